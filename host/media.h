// Sound files and ADPCM sample files. Sound files are read by their content:
// every format libsndfile reads (WAV, AIFF, FLAC, Ogg, ...; float samples
// scaled to full scale), or, in a build without libsndfile, plain PCM WAV
// files. ADPCM sample files are .vag files (a 48-byte big-endian header, the
// blocks from byte 48) or raw blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

struct media_sound {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint64_t frames = 0;
    std::string type;              // the container: "WAV", "FLAC", "OGG", "AIFF", ...
    std::string encoding;          // its samples: "16-bit PCM", "32-bit float", "Vorbis", ...
    std::vector<int16_t> samples;  // interleaved
};

// At most this many samples (frames times channels) are read into memory.
inline constexpr uint64_t media_sound_max_samples = uint64_t{1} << 30;

// A look at a sound file's header before its samples are read: empty to go
// on, else why the file is refused.
using media_check = std::string (*)(const media_sound& header);

// 0; -1 with a message in `error`, also for a file without samples, one that
// `check` refuses and one of more than media_sound_max_samples, which are
// refused before their samples are read; -2 when the file is in no format
// that this build reads, with what it seems to be and the reader's reason.
int32_t media_read_sound(const std::string& path, media_sound* out, std::string* error, media_check check = nullptr);
// Writes a 16-bit PCM WAV file (in a build with libsndfile).
int32_t media_write_wav(const std::string& path, const media_sound& sound, std::string* error);

// Converts mono samples from rate `from` to rate `to`. 0, or -1 with a
// message when this build has no resampler.
int32_t media_resample(std::vector<int16_t>* samples, uint32_t from, uint32_t to, std::string* error);

inline constexpr uint32_t media_vag_header = 48;

struct media_adpcm {
    std::vector<uint8_t> blocks;
    uint32_t rate = 0;     // from a .vag header; 0 for raw blocks
    uint32_t version = 0;  // from a .vag header
    std::string name;      // from a .vag header: its printable characters
};
enum class media_adpcm_form {
    raw,      // the file's bytes as they are
    vag,      // a .vag file: its header, then the blocks
    content,  // a .vag file when it starts as one, else raw blocks
};
// Reads ADPCM blocks in `form`: sound memory's 512 KiB at most (after a .vag
// header); a larger file is refused before more than that is read.
int32_t media_read_adpcm(const std::string& path, media_adpcm_form form, media_adpcm* out, std::string* error);
int32_t media_write_vag(const std::string& path, const std::vector<uint8_t>& blocks, uint32_t rate, const char* name,
                        std::string* error);

// The file that a path names, whatever its spelling: its device and inode
// (on Windows its volume and file index).
struct media_file_id {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const media_file_id&) const = default;
};
// 0, or -1 when the path names nothing to look at (its reader says why).
int32_t media_file_identity(const std::string& path, media_file_id* out);

// Reading and parsing give "PATH: out of memory" for an allocation that
// fails, never an exception.

// Reads all of the file at `path` into `out`. Refuses a directory, and a file
// of more than `limit` bytes (`what` names the limit in the message) before
// reading more than that. 0, -1, or -2 when memory ran out.
int32_t media_read_file(const std::string& path, size_t limit, const char* what, std::vector<uint8_t>* out,
                        std::string* error);
// Reads the first `bytes` bytes of the file (fewer when it is shorter).
int32_t media_read_head(const std::string& path, size_t bytes, std::vector<uint8_t>* out, std::string* error);

// What a file is, as a message names it, from its first bytes: "empty",
// "text", "an ELF file (a Linux program or library)", ...
std::string media_what(const std::vector<uint8_t>& head);
// Whether the first bytes are those of an ELF file, or of any program or
// shared library (ELF or PE).
bool media_is_elf(const std::vector<uint8_t>& head);
bool media_is_library(const std::vector<uint8_t>& head);
// Whether they are a .vag file's.
bool media_is_vag(const std::vector<uint8_t>& head);

// Whether `path` ends in `ext` (".wav"), ignoring case.
bool media_has_ext(const std::string& path, const char* ext);
