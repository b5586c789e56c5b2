// A plain decoder of the sound memory's ADPCM blocks, written from the block
// format, to check the host's encoder and the plug-in's sound against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

struct ref_history {
    int32_t prev1 = 0;
    int32_t prev2 = 0;
};

inline void ref_decode_block(const uint8_t* block, ref_history* h, int16_t* out)
{
    static const int32_t k1[5] = {0, 960, 1840, 1568, 1952};
    static const int32_t k2[5] = {0, 0, 832, 880, 960};
    int shift = block[0] & 15;
    int filter = block[0] >> 4;
    for (int i = 0; i < 28; i++) {
        int nibble = (block[2 + i / 2] >> (i % 2 * 4)) & 15;
        int32_t r = (static_cast<int16_t>(nibble << 12) >> shift) * 16;
        int32_t x = r;
        if (filter < 5) {
            uint32_t d = static_cast<uint32_t>(k2[filter]) * static_cast<uint32_t>(h->prev2) -
                         static_cast<uint32_t>(k1[filter]) * static_cast<uint32_t>(h->prev1);
            x = r - (static_cast<int32_t>(d) >> 10);
            h->prev2 = h->prev1;
            h->prev1 = x;
        }
        out[i] = static_cast<int16_t>(std::clamp(x, -0x80000, 0x7FFF0) >> 4);
    }
}

// Decodes whole blocks from the start, one history for the run.
inline std::vector<int16_t> ref_decode(const std::vector<uint8_t>& blocks)
{
    std::vector<int16_t> out(blocks.size() / 16 * 28);
    ref_history h;
    for (size_t b = 0; b < blocks.size() / 16; b++)
        ref_decode_block(&blocks[b * 16], &h, &out[b * 28]);
    return out;
}
