// Sound files: 16-bit WAV through libsndfile, and ADPCM sample files (.vag:
// a 48-byte big-endian header, the blocks from byte 48; anything else: raw
// blocks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct media_wav {
    uint32_t rate = 0;
    uint32_t channels = 0;
    bool pcm16 = false;            // the file's samples are 16-bit PCM
    std::vector<int16_t> samples;  // interleaved
};

// At most this many samples (frames times channels) are read into memory.
inline constexpr uint64_t media_wav_max_samples = uint64_t{1} << 30;

// 0, or -1 with a message in `error`: also for a file without samples, one
// longer than `max_frames`, and one of more than media_wav_max_samples, which
// are refused before their samples are read.
int32_t media_read_wav(const std::string& path, media_wav* out, std::string* error,
                       uint64_t max_frames = media_wav_max_samples);
int32_t media_write_wav(const std::string& path, const media_wav& wav, std::string* error);

struct media_adpcm {
    std::vector<uint8_t> blocks;
    uint32_t rate = 0;     // from a .vag header; 0 for raw blocks
    uint32_t version = 0;  // from a .vag header
    std::string name;      // from a .vag header: its printable characters
};
// Sound memory's 512 KiB at most (after a .vag header); a larger file is
// refused before it is read.
int32_t media_read_adpcm(const std::string& path, media_adpcm* out, std::string* error);
int32_t media_write_vag(const std::string& path, const std::vector<uint8_t>& blocks, uint32_t rate, const char* name,
                        std::string* error);

// Reads all of the file at `path` into `out`. Refuses a directory, and a file
// of more than `limit` bytes (`what` names the limit in the message) before
// reading more than that.
int32_t media_read_file(const std::string& path, size_t limit, const char* what, std::vector<uint8_t>* out,
                        std::string* error);

// Whether `path` ends in `ext` (".wav"), ignoring case.
bool media_has_ext(const std::string& path, const char* ext);

// `text` (a token, a name) as a message shows it: cut after 200 characters.
std::string media_shown(const std::string& text);
