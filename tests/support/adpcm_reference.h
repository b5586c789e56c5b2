// The tests' own decoder of the sound memory's ADPCM blocks, written from
// the block format and never from the plug-in's code: 64-bit values, floor
// divisions, and the 32-bit wrap of the prediction made explicit. The
// expected samples of every test come from here, so that a fault in the
// plug-in's decoder cannot hide in its own oracle.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The two previous samples at 16 times the output scale, unclamped.
struct ref_history {
    int32_t prev1 = 0;  // most recent
    int32_t prev2 = 0;
};

inline int64_t ref_floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The value modulo 2^32, read as two's complement.
inline int64_t ref_wrap32(int64_t v)
{
    v = ((v % 4294967296) + 4294967296) % 4294967296;
    return v >= 2147483648 ? v - 4294967296 : v;
}

// Decodes the 28 samples of one 16-byte block into out[0..27]: a header byte
// (shift in the low nibble, filter in the high one), a flag byte, then the
// nibbles, low one first. Filters 5 to 15 predict nothing and keep the history.
inline void ref_decode_block(ref_history* h, const uint8_t* block, int16_t* out)
{
    static const int64_t k[5][2] = {{0, 0}, {960, 0}, {1840, 832}, {1568, 880}, {1952, 960}};
    const int shift = block[0] & 15;
    const int filter = block[0] >> 4;
    int64_t prev1 = h->prev1, prev2 = h->prev2;
    for (int i = 0; i < 28; ++i) {
        int n = (block[2 + i / 2] >> (i % 2 * 4)) & 15;
        if (n >= 8)
            n -= 16;
        int64_t x = ref_floor_div(n * 4096, int64_t{1} << shift) * 16;
        if (filter < 5) {
            x -= ref_floor_div(ref_wrap32(k[filter][1] * prev2 - k[filter][0] * prev1), 1024);
            x = ref_wrap32(x);
            prev2 = prev1;
            prev1 = x;
        }
        out[i] = static_cast<int16_t>(ref_floor_div(std::clamp<int64_t>(x, -0x80000, 0x7FFF0), 16));
    }
    h->prev1 = static_cast<int32_t>(prev1);
    h->prev2 = static_cast<int32_t>(prev2);
}

// Decodes `count` blocks in a row, one history carried from the first to the last.
inline std::vector<int16_t> ref_decode(const uint8_t* blocks, size_t count, ref_history h = {})
{
    std::vector<int16_t> out(28 * count);
    for (size_t b = 0; b < count; ++b)
        ref_decode_block(&h, blocks + 16 * b, &out[28 * b]);
    return out;
}

// Whole blocks from a zero history; bytes after the last whole block are not read.
inline std::vector<int16_t> ref_decode(const std::vector<uint8_t>& blocks)
{
    return ref_decode(blocks.data(), blocks.size() / 16);
}
