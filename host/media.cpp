#include "media.h"

#ifndef HOST_NO_SNDFILE
#include <sndfile.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t media_vag_header = 48;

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
    *error = path + ": " + why;
    return -1;
}

}  // namespace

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

int32_t media_read_wav(const std::string& path, media_wav*, std::string* error)
{
    return media_fail(error, path, "this spu-host is built without WAV files (no libsndfile)");
}

int32_t media_write_wav(const std::string& path, const media_wav&, std::string* error)
{
    return media_fail(error, path, "this spu-host is built without WAV files (no libsndfile)");
}

#else

int32_t media_read_wav(const std::string& path, media_wav* out, std::string* error)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return media_fail(error, path, sf_strerror(nullptr));
    out->rate = static_cast<uint32_t>(info.samplerate);
    out->channels = static_cast<uint32_t>(info.channels);
    out->pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    out->samples.assign(static_cast<size_t>(info.frames) * out->channels, 0);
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
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return media_fail(error, path, std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);

    out->rate = 0;
    if (!media_has_ext(path, ".vag")) {
        out->blocks = std::move(bytes);
        return 0;
    }
    if (bytes.size() < media_vag_header || std::memcmp(bytes.data(), "VAGp", 4) != 0)
        return media_fail(error, path, "not a .vag file (no VAGp header)");
    uint32_t size = media_be32(&bytes[12]);
    out->rate = media_be32(&bytes[16]);
    size_t available = bytes.size() - media_vag_header;
    if (size == 0 || size > available)
        size = static_cast<uint32_t>(available);
    out->blocks.assign(bytes.begin() + media_vag_header, bytes.begin() + media_vag_header + size);
    return 0;
}

int32_t media_write_vag(const std::string& path, const std::vector<uint8_t>& blocks, uint32_t rate,
                        const char* name, std::string* error)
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
