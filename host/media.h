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

// 0, or -1 with a message in `error`.
int32_t media_read_wav(const std::string& path, media_wav* out, std::string* error);
int32_t media_write_wav(const std::string& path, const media_wav& wav, std::string* error);

struct media_adpcm {
    std::vector<uint8_t> blocks;
    uint32_t rate = 0;  // from a .vag header; 0 for raw blocks
};
int32_t media_read_adpcm(const std::string& path, media_adpcm* out, std::string* error);
int32_t media_write_vag(const std::string& path, const std::vector<uint8_t>& blocks, uint32_t rate,
                        const char* name, std::string* error);

// Whether `path` ends in `ext` (".wav"), ignoring case.
bool media_has_ext(const std::string& path, const char* ext);
