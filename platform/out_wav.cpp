// The WAV file output: 16-bit stereo PCM at 44100 Hz behind a fixed header
// of 80 bytes. A JUNK chunk holds the room of a ds64 chunk, so that the file
// turns into RF64 in place when its sizes outgrow 32 bits; below that it is a
// plain WAV file. The path "-" is standard output. There, and on any file that
// cannot seek (a pipe), the header is written once, before the sound, with
// the largest sizes, as streaming WAV writers do: readers take the sound up
// to its end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "mixer.h"
#include "out_backend.h"

namespace {

constexpr uint32_t wav_header_bytes = 80;
constexpr uint64_t wav_riff_max = 0xFFFFFFFFu;
// The header's sizes are brought up to date after every second of sound, so
// that a file cut off by a crash still reads up to about there.
constexpr uint64_t wav_header_every = uint64_t{mix_rate} * 4;

// Sound goes to the file in writes of 64 KiB, not one for every millisecond
// that virtual time renders.
constexpr size_t wav_pending_max = 64 * 1024;

struct wav_file {
    int fd = -1;
    uint64_t data_bytes = 0;  // in the file
    uint64_t header_at = 0;   // data_bytes when the header was last written
    bool failed = false;      // a write failed: the file keeps what it had then
    bool stream = false;      // written in order only: the header cannot be brought up to date
    size_t pending_bytes = 0;
    uint8_t pending[wav_pending_max];  // taken, not yet written
};

void wav_put(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes all of `n` bytes at `offset` (-1: at the end); 0, or errno.
int wav_write(int fd, const void* data, size_t n, off_t offset)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = offset < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return put < 0 ? errno : ENOSPC;
        p += put;
        n -= static_cast<size_t>(put);
        if (offset >= 0)
            offset += put;
    }
    return 0;
}

// Writes what is pending at the file's end; 0, or errno.
int wav_flush(wav_file* w)
{
    if (w->pending_bytes == 0)
        return 0;
    const int error = wav_write(w->fd, w->pending, w->pending_bytes, -1);
    if (error == 0)
        w->data_bytes += w->pending_bytes;
    w->pending_bytes = 0;
    return error;
}

int wav_write_header(wav_file* w)
{
    const uint64_t riff = w->stream ? wav_riff_max : w->data_bytes + wav_header_bytes - 8;
    const bool rf64 = riff > wav_riff_max;
    uint8_t h[wav_header_bytes] = {};
    std::memcpy(h, rf64 ? "RF64" : "RIFF", 4);
    wav_put(h + 4, rf64 ? wav_riff_max : riff, 4);
    std::memcpy(h + 8, rf64 ? "WAVEds64" : "WAVEJUNK", 8);
    wav_put(h + 16, 28, 4);
    if (rf64) {
        wav_put(h + 20, riff, 8);
        wav_put(h + 28, w->data_bytes, 8);
        wav_put(h + 36, w->data_bytes / 4, 8);  // sample frames; h + 44: no table
    }
    std::memcpy(h + 48, "fmt ", 4);
    wav_put(h + 52, 16, 4);
    wav_put(h + 56, 1, 2);  // PCM
    wav_put(h + 58, 2, 2);
    wav_put(h + 60, mix_rate, 4);
    wav_put(h + 64, mix_rate * 4, 4);
    wav_put(h + 68, 4, 2);
    wav_put(h + 70, 16, 2);
    std::memcpy(h + 72, "data", 4);
    wav_put(h + 76, rf64 || w->stream ? wav_riff_max : w->data_bytes, 4);
    w->header_at = w->data_bytes;
    return wav_write(w->fd, h, sizeof h, w->stream ? -1 : 0);
}

// Nothing to destroy: the unloading writes the final header in whatever
// order the files' objects go.
wav_file out_wav;
static_assert(std::is_trivially_destructible_v<wav_file>);

// The path as messages name it.
std::string wav_name(const std::string& path)
{
    return path == "-" ? "standard output" : path;
}

// A write of the WAV file failed: it takes no more, and what a partial write
// left past the last whole write goes, so that the final header tells the
// file's length.
void wav_fail(int error)
{
    out_wav.failed = true;
    out_fail_errno(wav_name(out_path()), "cannot write", error);
    if (!out_wav.stream && ::ftruncate(out_wav.fd, static_cast<off_t>(wav_header_bytes + out_wav.data_bytes)) != 0)
        out_fail_errno(out_path(), "cannot truncate", errno);
}

int32_t wav_take(const int16_t* frames, uint32_t count)
{
    if (out_wav.fd < 0 || out_wav.failed)
        return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frames);
    size_t left = size_t{count} * 4;
    int error = 0;
    while (left > 0 && error == 0) {
        const size_t n = std::min(left, wav_pending_max - out_wav.pending_bytes);
        std::memcpy(out_wav.pending + out_wav.pending_bytes, bytes, n);
        out_wav.pending_bytes += n;
        bytes += n;
        left -= n;
        if (out_wav.pending_bytes == wav_pending_max)
            error = wav_flush(&out_wav);
    }
    if (error == 0 && !out_wav.stream &&
        out_wav.data_bytes + out_wav.pending_bytes - out_wav.header_at >= wav_header_every) {
        error = wav_flush(&out_wav);
        if (error == 0)
            error = wav_write_header(&out_wav);
    }
    if (error != 0) {
        wav_fail(error);
        return -1;
    }
    return 0;
}

bool wav_failed()
{
    return out_wav.failed;
}

// The file is created when its session begins.
int32_t wav_begin(const std::string& path)
{
    out_wav = {};
    // Standard output may be a file opened for appending, or one with data
    // before it: it is written in order, as a pipe is.
    out_wav.stream = path == "-";
    out_wav.fd = out_wav.stream ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                                : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out_wav.fd < 0) {
        out_fail_errno(wav_name(path), "cannot create", errno);
        return -1;
    }
    out_wav.stream = out_wav.stream || (::lseek(out_wav.fd, 0, SEEK_CUR) < 0 && errno == ESPIPE);
    int error = wav_write_header(&out_wav);
    if (error == 0 && !out_wav.stream && ::lseek(out_wav.fd, wav_header_bytes, SEEK_SET) < 0)
        error = errno;
    if (error != 0) {
        out_fail_errno(wav_name(path), "cannot write", error);
        ::close(out_wav.fd);
        out_wav.fd = -1;
        return -1;
    }
    return 0;
}

// The final header, then the close, each checked.
void wav_end()
{
    if (out_wav.fd < 0)
        return;
    if (int error = out_wav.failed ? 0 : wav_flush(&out_wav))
        wav_fail(error);
    if (int error = out_wav.stream ? 0 : wav_write_header(&out_wav))
        out_fail_errno(out_path(), "cannot write the header", error);
    if (::close(out_wav.fd) != 0)
        out_fail_errno(wav_name(out_path()), "cannot close", errno);
    out_wav.fd = -1;
}

}  // namespace

// The real-time thread pulls the mixer for it, as for the null output.
const out_backend out_wav_file = {
    .name = "wav",
    .kind = pl_output_wav,
    .takes_path = true,
    .virtual_time = true,
    .begin = wav_begin,
    .end = wav_end,
    .take = wav_take,
    .failed = wav_failed,
};
