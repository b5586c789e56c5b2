// Decoder of the 16-byte, 28-sample 4-bit ADPCM blocks of sound memory.
#pragma once

#include <cstdint>

// Two-sample history at 16 times the output scale, unclamped.
struct adpcm_state {
    int32_t prev1;  // most recent sample
    int32_t prev2;  // the one before it
};

adpcm_state* adpcm_reset(adpcm_state* state);

// Decodes one block into out[0], out[step], ... out[27 * step] and advances
// the history (filters 0 to 4 only).
adpcm_state* adpcm_decode_block(adpcm_state* state, const uint8_t* block, int16_t* out, int32_t step);
