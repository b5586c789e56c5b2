#include "media.h"

#ifndef HOST_NO_SNDFILE
#include <sndfile.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "spu_interface.h"

namespace {

constexpr uint32_t media_vag_header = 48;
constexpr size_t media_shown_max = 200;

uint32_t media_be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void media_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

int32_t media_fail(std::string* error, const std::string& path, const std::string& why)
{
    *error = media_shown(path) + ": " + why;
    return -1;
}

}  // namespace

std::string media_shown(const std::string& text)
{
    if (text.size() <= media_shown_max)
        return text;
    return text.substr(0, media_shown_max) + "... (" + std::to_string(text.size()) + " characters)";
}

int32_t media_read_file(const std::string& path, size_t limit, const char* what, std::vector<uint8_t>* out,
                        std::string* error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return media_fail(error, path, std::strerror(errno));
    struct stat st {};
    const std::string too_large = std::string("larger than ") + what + " (" + std::to_string(limit) + " bytes)";
    std::string why;
    if (fstat(fileno(f), &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "a directory, not a file";
    else if (static_cast<uint64_t>(st.st_size) > limit)
        why = too_large;
    // Devices and pipes have no size to check first: read one byte past the limit.
    out->clear();
    uint8_t chunk[4096];
    size_t n;
    while (why.empty() && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (out->size() + n > limit)
            why = too_large;
        else
            out->insert(out->end(), chunk, chunk + n);
    }
    if (why.empty() && std::ferror(f))
        why = std::strerror(errno);
    std::fclose(f);
    if (!why.empty()) {
        out->clear();
        return media_fail(error, path, why);
    }
    return 0;
}

bool media_has_ext(const std::string& path, const char* ext)
{
    size_t n = std::strlen(ext);
    if (path.size() < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != ext[i])
            return false;
    return true;
}

#ifdef HOST_NO_SNDFILE

int32_t media_read_wav(const std::string& path, media_wav*, std::string* error, uint64_t)
{
    return media_fail(error, path, "this spu-host is built without WAV files (no libsndfile)");
}

int32_t media_write_wav(const std::string& path, const media_wav&, std::string* error)
{
    return media_fail(error, path, "this spu-host is built without WAV files (no libsndfile)");
}

#else

int32_t media_read_wav(const std::string& path, media_wav* out, std::string* error, uint64_t max_frames)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return media_fail(error, path, std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        std::string why = S_ISDIR(st.st_mode) ? "a directory, not a file" : std::strerror(errno);
        close(fd);
        return media_fail(error, path, why);
    }
    SF_INFO info{};
    SNDFILE* f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (f == nullptr)
        return media_fail(error, path, sf_strerror(nullptr));
    const uint64_t frames = static_cast<uint64_t>(info.frames), channels = static_cast<uint64_t>(info.channels);
    std::string why;
    if (frames == 0)
        why = "no samples in it";
    else if (frames > max_frames)
        why = "longer than " + std::to_string(max_frames) + " sample frames, the most it can be here";
    else if (frames * channels > media_wav_max_samples)
        why = "too large to read (" + std::to_string(frames * channels) + " samples)";
    if (!why.empty()) {
        sf_close(f);
        return media_fail(error, path, why);
    }
    out->rate = static_cast<uint32_t>(info.samplerate);
    out->channels = static_cast<uint32_t>(info.channels);
    out->pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    out->samples.assign(frames * channels, 0);
    sf_count_t got = sf_readf_short(f, out->samples.data(), info.frames);
    sf_close(f);
    if (got != info.frames)
        return media_fail(error, path, "short read");
    return 0;
}

int32_t media_write_wav(const std::string& path, const media_wav& wav, std::string* error)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(wav.rate);
    info.channels = static_cast<int>(wav.channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return media_fail(error, path, sf_strerror(nullptr));
    sf_count_t frames = static_cast<sf_count_t>(wav.samples.size() / wav.channels);
    sf_count_t put = sf_writef_short(f, wav.samples.data(), frames);
    sf_close(f);
    return put == frames ? 0 : media_fail(error, path, "short write");
}

#endif

int32_t media_read_adpcm(const std::string& path, media_adpcm* out, std::string* error)
{
    const bool vag = media_has_ext(path, ".vag");
    std::vector<uint8_t> bytes;
    if (media_read_file(path, iface_ram_bytes + (vag ? media_vag_header : 0), "sound memory", &bytes, error) != 0)
        return -1;
    *out = {};
    if (!vag) {
        out->blocks = std::move(bytes);
        return 0;
    }
    if (bytes.size() < media_vag_header || std::memcmp(bytes.data(), "VAGp", 4) != 0)
        return media_fail(error, path, "not a .vag file (no VAGp header)");
    uint32_t size = media_be32(&bytes[12]);
    out->rate = media_be32(&bytes[16]);
    out->version = media_be32(&bytes[4]);
    out->name.clear();
    for (size_t i = 32; i < media_vag_header && bytes[i] != 0; i++)
        if (std::isprint(bytes[i]))
            out->name += static_cast<char>(bytes[i]);
    size_t available = bytes.size() - media_vag_header;
    if (size == 0 || size > available)
        size = static_cast<uint32_t>(available);
    out->blocks.assign(bytes.begin() + media_vag_header, bytes.begin() + media_vag_header + size);
    return 0;
}

int32_t media_write_vag(const std::string& path, const std::vector<uint8_t>& blocks, uint32_t rate, const char* name,
                        std::string* error)
{
    uint8_t header[media_vag_header] = {'V', 'A', 'G', 'p'};
    media_put_be32(&header[4], 0x20);  // format version
    media_put_be32(&header[12], static_cast<uint32_t>(blocks.size()));
    media_put_be32(&header[16], rate);
    std::strncpy(reinterpret_cast<char*>(&header[32]), name, 15);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return media_fail(error, path, std::strerror(errno));
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
              std::fwrite(blocks.data(), 1, blocks.size(), f) == blocks.size();
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : media_fail(error, path, "write failed");
}
