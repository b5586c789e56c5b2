// 4-bit ADPCM blocks: a header byte (shift, filter), a flag byte the decoder
// skips, then 28 nibbles read as seven little-endian words of four.
#include "adpcm.h"

#include <algorithm>
#include <cstddef>

namespace {

// Prediction coefficients in 1/1024: K1 weighs prev1 (added), K2 prev2
// (subtracted). Filter values 5 to 15 predict nothing and keep the history.
constexpr uint32_t adpcm_filters[5][2] = {{0, 0}, {960, 0}, {1840, 832}, {1568, 880}, {1952, 960}};

}  // namespace

adpcm_state* adpcm_reset(adpcm_state* state)
{
    state->prev1 = 0;
    state->prev2 = 0;
    return state;
}

adpcm_state* adpcm_decode_block(adpcm_state* state, const uint8_t* block, int16_t* out, int32_t step)
{
    const int shift = block[0] & 15;
    const unsigned filter = block[0] >> 4u;
    const bool predict = filter < 5;
    const uint32_t k1 = predict ? adpcm_filters[filter][0] : 0;
    const uint32_t k2 = predict ? adpcm_filters[filter][1] : 0;
    int32_t prev1 = state->prev1;
    int32_t prev2 = state->prev2;

    for (std::ptrdiff_t word_index = 0; word_index < 7; ++word_index) {
        unsigned word = block[2 + 2 * word_index] | unsigned{block[3 + 2 * word_index]} << 8u;
        for (std::ptrdiff_t i = 0; i < 4; ++i, word >>= 4u) {
            // The nibble in bits 12-15 of a signed 16-bit word; shifts 13 to 15
            // lose its low bits.
            const int nibble = static_cast<int16_t>(static_cast<uint16_t>((word & 15u) << 12u));
            int32_t x = (nibble >> shift) * 16;
            if (predict) {
                // The history can exceed what 960 * prev1 holds: the products
                // wrap modulo 2^32, as the format's own decoders do.
                const uint32_t sum = k2 * static_cast<uint32_t>(prev2) - k1 * static_cast<uint32_t>(prev1);
                x -= static_cast<int32_t>(sum) >> 10;
                prev2 = prev1;
                prev1 = x;
            }
            out[(word_index * 4 + i) * step] = static_cast<int16_t>(std::clamp(x, -0x80000, 0x7FFF0) >> 4);
        }
    }
    state->prev1 = prev1;
    state->prev2 = prev2;
    return state;
}
