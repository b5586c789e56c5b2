/*
 * Turns sound files into interleaved 16-bit samples and ADPCM files into blocks, writes WAV and
 * .vag files, and tells what a file is from its first bytes. A sound passes through a media_source
 * that is opened, read and closed; opening it fills in the header, so the counts, the rate and the
 * caller's check are settled before the sample buffer is allocated. HOST_PLAIN_WAV chooses between
 * two sets of the same three source functions, so media_read_sound serves both. A failure travels
 * as a reason string, empty for success, until media_fail joins it to the path and supplies the
 * result code.
 */
#include "media.h"

#ifndef HOST_PLAIN_WAV
#include <samplerate.h>
#include <sndfile.h>
#endif

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "spu_interface.h"

namespace {

constexpr size_t media_chunk_frames = 4096;  // read at a time, converted to 16 bits
constexpr size_t media_head_bytes = 512;     // enough to tell text from binary data

// Big-endian: the bytes 00 00 AC 44 give 44100. Each byte is widened before its shift, since a
// byte of 0x80 or more shifted by 24 as a plain int would run into the sign bit.
uint32_t media_be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The inverse of media_be32; each cast keeps the low 8 bits of the shifted value.
void media_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Returns `result` so that a caller can report and leave in one statement. `error` is written
// without a test, so it must point to a string.
int32_t media_fail(std::string* error, const std::string& path, const std::string& why, int32_t result = -1)
{
    *error = host_shown(path) + ": " + why;
    return result;
}

// media_read_file compares a reason with this text to choose its result of -2, so whatever reports
// a failed allocation to it must use this constant.
const char media_no_memory[] = "out of memory";

// Reads up to `limit` bytes of the file into `out`: why not, or empty; `over`
// when the file holds more, found before reading past the limit.
std::string media_read_upto(const std::string& path, size_t limit, std::vector<uint8_t>* out, bool* over)
{
    *over = false;
    out->clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::strerror(errno);
    struct stat st {};
    std::string why;
    // Asks the open file rather than the path, so the size and type belong to the file that is
    // then read.
    if (fstat(fileno(f), &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "a directory, not a file";
    else
        *over = static_cast<uint64_t>(st.st_size) > limit;
    // Devices and pipes have no size to check first: read one byte past the limit.
    uint8_t chunk[4096];
    size_t n;
    try {
        // The two tests come before the read, so a directory or a file already known to be too
        // large is not read at all. With a limit of 5000, a pipe giving 6000 bytes adds 4096, then
        // finds 4096 + 1904 over the limit and drops that chunk.
        while (why.empty() && !*over && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            *over = out->size() + n > limit;
            if (!*over)
                out->insert(out->end(), chunk, chunk + n);
        }
    } catch (const std::bad_alloc&) {
        // Caught here rather than by the caller, so that the file is still closed below.
        why = media_no_memory;
    }
    // fread gives 0 both at the end and on an error; ferror tells them apart. The message is taken
    // before fclose, which may change errno.
    if (why.empty() && std::ferror(f))
        why = std::strerror(errno);
    std::fclose(f);
    // A failed read hands back no partial data. Swapping with an empty vector also gives up the
    // memory, which clear() would keep.
    if (!why.empty() || *over)
        std::vector<uint8_t>().swap(*out);
    return why;
}

// Why `path` is not a file to read: empty when it is one.
std::string media_not_a_file(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    // On POSIX systems a directory can be opened for reading and fails only at the read, so it is
    // recognised here, before any open.
    return S_ISDIR(st.st_mode) ? "a directory, not a file" : "";
}

#ifdef HOST_PLAIN_WAV

// A plain PCM WAV file: the RIFF chunks up to "data", whose samples are then
// read as they come.
struct media_source {
    // Held from a successful media_source_open until media_source_close; null again after a failed
    // open.
    FILE* file = nullptr;
    uint32_t bytes = 0;  // of one sample
};

// libsndfile's limit too; and whole frames of it fit the read buffer.
constexpr uint32_t media_wav_max_channels = 1024;

// Little-endian, starting from the highest byte: 44 AC 00 00 with `bytes` 4 gives 44100. At most 4
// bytes fit the result.
uint32_t media_le(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// On success the file stands at the first byte of the samples, where media_source_read goes on.
// The result -2 means no WAV file at all, which makes media_read_sound look at what the file is;
// -1 means a WAV file that cannot be used.
int32_t media_wav_header(media_source* src, media_sound* header, std::string* why)
{
    uint8_t riff[12];
    if (std::fread(riff, 1, sizeof riff, src->file) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        *why = "not a WAV file, and this spu-host reads no other sound files";
        return -2;
    }
    uint8_t fmt[40] = {};
    bool have_fmt = false;
    // The length is measured once, to check each skip against, and the position then returns to
    // the first chunk after the 12-byte RIFF header.
    std::fseek(src->file, 0, SEEK_END);
    const long length = std::ftell(src->file);
    std::fseek(src->file, sizeof riff, SEEK_SET);
    for (;;) {
        uint8_t chunk[8];
        if (std::fread(chunk, 1, sizeof chunk, src->file) != sizeof chunk) {
            *why = "a WAV file without its data chunk";
            return -1;
        }
        // A chunk starts with a four-character name and a size that does not count these 8 bytes.
        const uint32_t size = media_le(chunk + 4, 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) {
                *why = "a WAV file without its format chunk";
                return -1;
            }
            // Writers that stream give the data no size: take what the file holds.
            const long at = std::ftell(src->file);
            std::fseek(src->file, 0, SEEK_END);
            const uint64_t there = static_cast<uint64_t>(std::max(0L, std::ftell(src->file) - at));
            std::fseek(src->file, at, SEEK_SET);
            // The format chunk has been accepted by now, so the divisor is not 0. The division
            // drops an incomplete last frame: 16-bit stereo with a size of 0xFFFFFFFF and 1002
            // bytes present gives 1002 / 4 = 250 frames.
            header->frames = std::min<uint64_t>(size, there) / (header->channels * src->bytes);
            return 0;
        }
        size_t take = 0;  // of the chunk, read here; the rest is skipped
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The first 16 bytes hold the fields every format chunk has, so fewer is an error. A
            // chunk longer than the buffer is cut to 40 bytes, and the rest is skipped below.
            take = std::min<size_t>(size, sizeof fmt);
            if (std::fread(fmt, 1, take, src->file) != take || take < 16) {
                *why = "a WAV file with a short format chunk";
                return -1;
            }
            const uint32_t tag = media_le(fmt, 2), bits = media_le(fmt + 14, 2);
            // WAVE_FORMAT_PCM, or WAVE_FORMAT_EXTENSIBLE whose subformat is PCM.
            const bool pcm = tag == 1 || (tag == 0xFFFE && take >= 26 && media_le(fmt + 24, 2) == 1);
            header->channels = media_le(fmt + 2, 2);
            header->rate = media_le(fmt + 4, 4);
            header->type = "WAV";
            header->encoding = std::to_string(bits) + "-bit PCM";
            if (!pcm || bits % 8 != 0 || bits < 8 || bits > 32 || header->channels == 0) {
                *why = "a WAV file of format " + std::to_string(tag) + " with " + std::to_string(bits) +
                       "-bit samples; this spu-host reads only 8- to 32-bit integer PCM";
                return -1;
            }
            if (header->channels > media_wav_max_channels) {
                *why = "a WAV file of " + std::to_string(header->channels) + " channels; this spu-host reads " +
                       std::to_string(media_wav_max_channels) + " at most";
                return -1;
            }
            src->bytes = bits / 8;
            have_fmt = true;
        }
        // A size past the end would wrap as a long and seek back.
        const uint64_t skip = uint64_t{size} - take + (size & 1);
        // `skip` counts the padding byte that follows a chunk of odd size: 5 unread bytes take 6.
        // The tests run in this order so that the subtraction cannot go below 0 before it is cast
        // to unsigned.
        const long at = std::ftell(src->file);
        if (at < 0 || length < at || skip > static_cast<uint64_t>(length - at)) {
            *why = "a WAV file without its data chunk";
            return -1;
        }
        if (std::fseek(src->file, static_cast<long>(skip), SEEK_CUR) != 0) {
            *why = std::strerror(errno);
            return -1;
        }
    }
}

int32_t media_source_open(const std::string& path, media_source* src, media_sound* header, std::string* why)
{
    src->file = std::fopen(path.c_str(), "rb");
    if (src->file == nullptr) {
        *why = std::strerror(errno);
        return -1;
    }
    int32_t result = media_wav_header(src, header, why);
    // A failed open closes its own file, so media_read_sound calls media_source_close only after a
    // successful one.
    if (result != 0) {
        std::fclose(src->file);
        src->file = nullptr;
    }
    return result;
}

// The top 16 bits of each sample; 8-bit samples are unsigned.
uint64_t media_source_read(media_source* src, int16_t* out, uint64_t frames, uint32_t channels)
{
    // Room for media_chunk_frames samples of the widest kind, 4 bytes, whatever the channel count.
    // For 24-bit stereo a frame is 6 bytes, so one read takes 16384 / 6 = 2730 frames.
    uint8_t bytes[media_chunk_frames * 4];
    static_assert(sizeof bytes >= media_wav_max_channels * 4, "a frame that fits no read would read nothing for ever");
    const size_t per_frame = size_t{channels} * src->bytes;
    uint64_t done = 0;
    while (done < frames) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(frames - done, sizeof bytes / per_frame));
        // With a frame as the item size, fread counts only complete frames.
        const size_t got = std::fread(bytes, per_frame, want, src->file);
        for (size_t i = 0; i < got * channels; i++) {
            // Samples are little-endian, so the top 16 bits are the last two bytes: the 24-bit
            // sample 56 34 12 becomes 0x1234, its low byte dropped without rounding. In 8 bits, 0
            // becomes -32768, 128 becomes 0 and 255 becomes 32512.
            const uint8_t* p = &bytes[i * src->bytes];
            out[done * channels + i] = src->bytes == 1 ? static_cast<int16_t>((p[0] - 128) * 256)
                                                       : static_cast<int16_t>(media_le(p + src->bytes - 2, 2));
        }
        done += got;
        // The file ended early or failed. The smaller count tells media_read_sound that the
        // samples fall short of the header.
        if (got < want)
            break;
    }
    return done;
}

// Needs a source whose open succeeded, as fclose does not accept null.
void media_source_close(media_source* src)
{
    std::fclose(src->file);
}

#else

struct media_source {
    SNDFILE* file = nullptr;
    bool pcm16 = false;  // 16-bit samples, which libsndfile gives as they are
};

// A format's name as libsndfile gives it, without its explanation in brackets.
std::string media_format_name(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format;
    // sf_command returns 0 on success and finds the entry by the format already set in `info`.
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr)
        return "format 0x" + std::to_string(format);
    std::string name = info.name;
    // "WAV (Microsoft)" becomes "WAV". Without a bracket find gives npos, and substr then keeps
    // the whole name.
    return name.substr(0, name.find(" ("));
}

// Common encodings get fixed names in one wording, signed and unsigned 8-bit alike; the rest go by
// libsndfile's own names.
std::string media_encoding_name(int subtype)
{
    // clang-format off
    switch (subtype) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return "8-bit PCM";
    case SF_FORMAT_PCM_16: return "16-bit PCM";
    case SF_FORMAT_PCM_24: return "24-bit PCM";
    case SF_FORMAT_PCM_32: return "32-bit PCM";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    default: return media_format_name(subtype);
    }
    // clang-format on
}

int32_t media_source_open(const std::string& path, media_source* src, media_sound* header, std::string* why)
{
    // Zeroed because libsndfile wants the format field 0 when it is to detect the format itself.
    SF_INFO info{};
    src->file = sf_open(path.c_str(), SFM_READ, &info);
    if (src->file == nullptr) {
        *why = std::string("libsndfile: ") + sf_strerror(nullptr);
        // There is no handle after a failed open, so null asks for the error of that last open.
        // Only an unrecognised format gives -2; a missing file, for one, gives -1.
        return sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT ? -2 : -1;
    }
    // libsndfile's fields are signed. A negative value becomes 0 rather than a huge unsigned
    // number, and media_read_sound refuses a 0 in any of the three.
    header->rate = static_cast<uint32_t>(std::max(0, info.samplerate));
    header->channels = static_cast<uint32_t>(std::max(0, info.channels));
    header->frames = static_cast<uint64_t>(std::max<sf_count_t>(0, info.frames));
    header->type = media_format_name(info.format & SF_FORMAT_TYPEMASK);
    header->encoding = media_encoding_name(info.format & SF_FORMAT_SUBMASK);
    src->pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    return 0;
}

// Read as floats, which libsndfile gives every encoding in on one scale
// (integers divided by their full scale), then rounded to 16 bits; 16-bit
// samples, which would come back as they are, straight.
uint64_t media_source_read(media_source* src, int16_t* out, uint64_t frames, uint32_t channels)
{
    // Counts are in frames, not samples, and the data goes directly into `out` without the float
    // buffer.
    if (src->pcm16)
        return static_cast<uint64_t>(
            std::max<sf_count_t>(0, sf_readf_short(src->file, out, static_cast<sf_count_t>(frames))));
    std::vector<float> chunk(media_chunk_frames * channels);
    uint64_t done = 0;
    while (done < frames) {
        const sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(frames - done, media_chunk_frames));
        const sf_count_t got = sf_readf_float(src->file, chunk.data(), want);
        // Both the end of the data and an error stop the loop; the caller sees only the short
        // count.
        if (got <= 0)
            break;
        // 0.5 becomes 16384 and -1.0 becomes -32768, but 1.0 gives 32768, which does not fit. The
        // clamp makes it 32767, and does the same for float files that go past full scale; the
        // cast alone would wrap to the opposite sign.
        for (size_t i = 0; i < static_cast<size_t>(got) * channels; i++)
            out[done * channels + i] =
                static_cast<int16_t>(std::clamp(std::lrint(chunk[i] * 32768.0f), -32768L, 32767L));
        done += static_cast<uint64_t>(got);
    }
    return done;
}

void media_source_close(media_source* src)
{
    sf_close(src->file);
}

#endif

}  // namespace

// Symbolic links are followed, so a link and its target give the same identity. `out` is left as
// it was on failure. The Windows handle asks for no access to the contents, and its backup flag is
// what lets a directory be opened.
int32_t media_file_identity(const std::string& path, media_file_id* out)
{
#ifdef _WIN32
    // The C library's stat gives no inode on Windows.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!known)
        return -1;
    out->device = info.dwVolumeSerialNumber;
    // The file index comes as two 32-bit halves; the high one is widened before the shift so that
    // its bits are kept.
    out->inode = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
#else
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
#endif
    return 0;
}

int32_t media_read_file(const std::string& path, size_t limit, const char* what, std::vector<uint8_t>* out,
                        std::string* error)
{
    bool over = false;
    const std::string why = media_read_upto(path, limit, out, &over);
    // The texts are compared, not the pointers, as `why` is a copy. On this path and the one for a
    // file over the limit, `out` is already empty.
    if (!why.empty())
        return media_fail(error, path, why, why == media_no_memory ? -2 : -1);
    if (over)
        return media_fail(error, path, std::string("larger than ") + what + " (" + std::to_string(limit) + " bytes)");
    return 0;
}

int32_t media_read_head(const std::string& path, size_t bytes, std::vector<uint8_t>* out, std::string* error)
{
    const std::string why = media_not_a_file(path);
    if (!why.empty())
        return media_fail(error, path, why);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return media_fail(error, path, std::strerror(errno));
    out->assign(bytes, 0);
    // Cuts the buffer to what was read: 512 bytes asked of a 100-byte file leave 100, so the zero
    // filling never passes for file content.
    out->resize(std::fread(out->data(), 1, bytes, f));
    std::fclose(f);
    return 0;
}

bool media_is_elf(const std::vector<uint8_t>& head)
{
    return head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

bool media_is_library(const std::vector<uint8_t>& head)
{
    // MZ is the mark of the DOS header that Windows programs and DLLs begin with.
    return media_is_elf(head) || (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z');
}

bool media_is_vag(const std::vector<uint8_t>& head)
{
    return head.size() >= 4 && std::memcmp(head.data(), "VAGp", 4) == 0;
}

// The order matters: media_is_library also accepts ELF files, so those are named first, and the
// known formats come before the scan that would call them binary data.
std::string media_what(const std::vector<uint8_t>& head)
{
    if (head.empty())
        return "an empty file";
    if (media_is_elf(head))
        return "an ELF file (a Linux program or library)";
    if (media_is_library(head))
        return "a Windows program or DLL";
    if (head.size() >= 4 && std::memcmp(head.data(), "PK\3\4", 4) == 0)
        return "a ZIP archive";
    if (media_is_vag(head))
        return "a .vag file";
    // Control characters other than tab, newline and carriage return mean binary. Bytes from 0x80
    // up pass, so UTF-8 text still counts as text.
    for (uint8_t b : head)
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F)
            return "binary data";
    return "text";
}

// Only the path's characters are lowered, so `ext` must be given in lower case. For "A.WAV" and
// ".wav" the comparison starts at index 1.
bool media_has_ext(const std::string& path, const char* ext)
{
    size_t n = std::strlen(ext);
    if (path.size() < n)
        return false;
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != ext[i])
            return false;
    return true;
}

int32_t media_read_sound(const std::string& path, media_sound* out, std::string* error, media_check check)
{
    *out = {};
    std::string why = media_not_a_file(path);
    if (!why.empty())
        return media_fail(error, path, why);
    media_source src;
    if (int32_t result = media_source_open(path, &src, out, &why)) {
        std::vector<uint8_t> head;
        // `error` only serves as scratch space here, since media_fail overwrites it below. If the
        // head cannot be read, the reader's own reason stands.
        if (result == -2 && media_read_head(path, media_head_bytes, &head, error) == 0)
            why = media_what(head) + ", not a sound file (" + why + ")";
        return media_fail(error, path, why, result);
    }
    const uint64_t samples = out->frames * out->channels;
    // The caller's check comes last, so it sees only a header with frames, channels and a rate
    // that are not 0 and a sample count within the limit. Its `samples` are still empty.
    if (out->frames == 0 || out->channels == 0)
        why = "no samples in it";
    else if (out->rate == 0)
        why = "no sample rate in its header";
    else if (samples > media_sound_max_samples)
        why = "too large to read (" + std::to_string(samples) + " samples)";
    else if (check != nullptr)
        why = check(*out);
    if (why.empty()) {
        // Allocation failures are caught here so that control still reaches media_source_close,
        // the one close for success, refusal and failure.
        try {
            out->samples.assign(static_cast<size_t>(samples), 0);
            if (media_source_read(&src, out->samples.data(), out->frames, out->channels) != out->frames)
                why = "shorter than its header says";
        } catch (const std::bad_alloc&) {
            why = "out of memory for its " + std::to_string(samples) + " samples";
        }
    }
    media_source_close(&src);
    // No partial sound is handed back: the sample memory is released, though the header fields
    // stay filled in.
    if (!why.empty()) {
        std::vector<int16_t>().swap(out->samples);
        return media_fail(error, path, why);
    }
    return 0;
}

#ifdef HOST_PLAIN_WAV

// The samples are left alone. The message names no path, as this function is given none; the same
// holds for the other media_resample.
int32_t media_resample(std::vector<int16_t>*, uint32_t from, uint32_t to, std::string* error)
{
    *error = "its rate of " + std::to_string(from) + " Hz would have to become " + std::to_string(to) +
             " Hz, and this spu-host has no resampler";
    return -1;
}

#else

int32_t media_write_wav(const std::string& path, const media_sound& sound, std::string* error)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(sound.rate);
    info.channels = static_cast<int>(sound.channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return media_fail(error, path, sf_strerror(nullptr));
    // Counted from the samples held, not from sound.frames, so a caller may leave that field at 0.
    sf_count_t frames = static_cast<sf_count_t>(sound.samples.size() / sound.channels);
    sf_count_t put = sf_writef_short(f, sound.samples.data(), frames);
    sf_close(f);
    return put == frames ? 0 : media_fail(error, path, "short write");
}

// The function-level try also covers the first two vectors. The work is done on copies, and
// `samples` is written only after the last step, so a failure leaves it unchanged.
int32_t media_resample(std::vector<int16_t>* samples, uint32_t from, uint32_t to, std::string* error)
try {
    std::vector<float> in(samples->size()), out;
    src_short_to_float_array(samples->data(), in.data(), static_cast<int>(in.size()));
    // libsamplerate changes a rate by a factor of 256 at most: larger
    // changes go in steps.
    for (uint64_t rate = from; rate != to;) {
        // From 100 to 48000 the first step stops at 25600 and the second arrives. From 48000 to
        // 100 it goes by way of 188: rounding up matters, since 187 would be a factor of more than
        // 256.
        const uint64_t next = std::clamp<uint64_t>(to, (rate + 255) / 256, rate * 256);
        const double ratio = static_cast<double>(next) / static_cast<double>(rate);
        // Rounded up with one sample to spare, so the output has room for all that the ratio
        // yields; the length really produced is set after the call.
        out.assign(static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * ratio)) + 1, 0.0f);
        SRC_DATA data{};
        data.data_in = in.data();
        data.input_frames = static_cast<long>(in.size());
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = ratio;
        // Converts the whole buffer in one call, with no state kept between calls. The 1 is the
        // channel count, hence the mono samples.
        if (int status = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1)) {
            *error = std::string("libsamplerate: ") + src_strerror(status);
            return -1;
        }
        out.resize(static_cast<size_t>(data.output_frames_gen));
        // This step's result becomes the next step's input without a copy.
        in.swap(out);
        rate = next;
    }
    samples->resize(in.size());
    src_float_to_short_array(in.data(), samples->data(), static_cast<int>(samples->size()));
    return 0;
} catch (const std::bad_alloc&) {
    *error = "out of memory to resample it";
    return -1;
}

#endif

int32_t media_read_adpcm(const std::string& path, media_adpcm_form form, media_adpcm* out, std::string* error)
{
    *out = {};
    std::vector<uint8_t> bytes;
    bool over = false;
    const std::string why =
        media_read_upto(path, iface_ram_bytes + (form != media_adpcm_form::raw ? media_vag_header : 0), &bytes, &over);
    // The read allows the extra header bytes whenever the file might be a .vag, because its form
    // is not known until it has been read.
    if (!why.empty())
        return media_fail(error, path, why);
    const bool vag = form == media_adpcm_form::vag || (form == media_adpcm_form::content && media_is_vag(bytes));
    // Catches raw blocks that used the header's allowance: in the `content` form, a raw file of
    // 524300 bytes passes the read's limit of 524336 but is more than the 524288 of sound memory.
    if (over || (!vag && bytes.size() > iface_ram_bytes))
        return media_fail(error, path, "larger than sound memory (" + std::to_string(iface_ram_bytes) + " bytes)");
    if (!vag) {
        out->blocks = std::move(bytes);
        return 0;
    }
    // Can fail only for the `vag` form, since `content` has already found the mark.
    if (!media_is_vag(bytes))
        return media_fail(error, path, "not a .vag file (no VAGp header)");
    // Must come before the fields below, which are read at fixed offsets within the header.
    if (bytes.size() < media_vag_header)
        return media_fail(error, path,
                          "a .vag file cut short: " + std::to_string(bytes.size()) + " bytes, less than its " +
                              std::to_string(media_vag_header) + "-byte header");
    uint32_t size = media_be32(&bytes[12]);
    out->rate = media_be32(&bytes[16]);
    out->version = media_be32(&bytes[4]);
    out->name.clear();
    // The name runs to its first zero byte or to the end of the header, 16 bytes at most;
    // unprintable characters are left out.
    for (size_t i = 32; i < media_vag_header && bytes[i] != 0; i++)
        if (std::isprint(bytes[i]))
            out->name += static_cast<char>(bytes[i]);
    size_t available = bytes.size() - media_vag_header;
    // A size of 0, or one beyond the end, means all that follows the header: a 1000-byte file then
    // gives 952 bytes. A smaller size is kept and cuts off what comes after the blocks.
    if (size == 0 || size > available)
        size = static_cast<uint32_t>(available);
    bytes.erase(bytes.begin(), bytes.begin() + media_vag_header);
    bytes.resize(size);
    out->blocks = std::move(bytes);
    return 0;
}

int32_t media_write_vag(const std::string& path, const std::vector<uint8_t>& blocks, uint32_t rate, const char* name,
                        std::string* error)
{
    // The bytes not named here start as 0, so the header fields not set below are written as 0.
    uint8_t header[media_vag_header] = {'V', 'A', 'G', 'p'};
    media_put_be32(&header[4], 0x20);  // format version
    media_put_be32(&header[12], static_cast<uint32_t>(blocks.size()));
    media_put_be32(&header[16], rate);
    // 15 of the field's 16 bytes, so a longer name is cut and a zero byte still ends it for
    // media_read_adpcm.
    std::strncpy(reinterpret_cast<char*>(&header[32]), name, 15);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return media_fail(error, path, std::strerror(errno));
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
              (blocks.empty() || std::fwrite(blocks.data(), 1, blocks.size(), f) == blocks.size());
    // fclose stands first so that it runs even after a failed write. Its result counts too,
    // because buffered data may fail to reach the file only then.
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : media_fail(error, path, "write failed");
}
