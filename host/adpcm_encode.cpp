/*
 * Turns 16-bit samples into 16-byte ADPCM blocks by trial. For each block enc_encode has enc_try
 * code it under one filter and shift after another, decoding as it goes, and keeps the result with
 * the least squared error. The winner's decoded history, not the source samples, starts the next
 * block, so blocks must be coded in order and each one can make up for errors left by the last.
 */
#include "adpcm_encode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

// Prediction coefficients in 1/1024: K1 times the last sample, minus K2
// times the one before.
constexpr int32_t enc_k1[5] = {0, 960, 1840, 1568, 1952};
constexpr int32_t enc_k2[5] = {0, 0, 832, 880, 960};
constexpr uint32_t enc_max_shift = 12;  // shifts 13 to 15 lose the low bits

struct enc_history {
    int32_t prev1 = 0;  // 16 times the output scale, unclamped
    int32_t prev2 = 0;
};

// The decoder's prediction, in its wrapping 32-bit arithmetic.
int32_t enc_prediction(const enc_history& h, uint32_t filter)
{
    // Unsigned products wrap where signed ones would overflow. Shifting before negating rounds the
    // prediction upwards: with filter 1, prev1 = 1 and prev2 = 0, diff is -960, the shift gives -1
    // and the result is 1.
    uint32_t diff = static_cast<uint32_t>(enc_k2[filter]) * static_cast<uint32_t>(h.prev2) -
                    static_cast<uint32_t>(enc_k1[filter]) * static_cast<uint32_t>(h.prev1);
    return -(static_cast<int32_t>(diff) >> 10);
}

int32_t enc_output(int32_t x)
{
    return std::clamp(x, -0x80000, 0x7FFF0) >> 4;
}

struct enc_trial {
    std::array<uint8_t, iface_block_samples> nibbles{};
    enc_history after;
    uint64_t error = 0;
};

// Codes one block with one filter and shift, choosing each nibble for the
// least error of the decoded sample.
enc_trial enc_try(const int16_t* block, enc_history h, uint32_t filter, uint32_t shift)
{
    enc_trial t;
    const int32_t unit = 1 << (16 - shift);  // r = nibble × unit
    for (uint32_t i = 0; i < iface_block_samples; i++) {
        int32_t pred = enc_prediction(h, filter);
        int64_t wanted = static_cast<int64_t>(block[i]) * 16 - pred;
        int64_t guess = wanted >= 0 ? (wanted + unit / 2) / unit : -((-wanted + unit / 2) / unit);
        int32_t best_n = 0;
        int32_t best_x = 0;
        uint64_t best_e = std::numeric_limits<uint64_t>::max();
        // The guess is nearest before output, but enc_output drops four bits and clamps, so a
        // neighbour may decode closer. For a sample of 1000 with filter 0 and shift 4, unit is
        // 4096, wanted 16000 and guess 4, which decodes to 1024; 3 and 5 give 768 and 1280.
        for (int64_t n = guess - 1; n <= guess + 1; n++) {
            int32_t nib = static_cast<int32_t>(std::clamp<int64_t>(n, -8, 7));
            int32_t x = nib * unit + pred;
            int64_t d = enc_output(x) - block[i];
            uint64_t e = static_cast<uint64_t>(d * d);
            if (e < best_e) {
                best_e = e;
                best_n = nib;
                best_x = x;
            }
        }
        t.nibbles[i] = static_cast<uint8_t>(best_n & 15);
        t.error += best_e;
        h.prev2 = h.prev1;
        h.prev1 = best_x;
    }
    t.after = h;
    return t;
}

}  // namespace

std::vector<uint8_t> enc_encode(const int16_t* samples, uint32_t count, bool loop)
{
    uint32_t blocks = std::max<uint32_t>(1, (count + iface_block_samples - 1) / iface_block_samples);
    std::vector<uint8_t> out(blocks * iface_block_bytes, 0);
    enc_history h;
    for (uint32_t b = 0; b < blocks; b++) {
        int16_t block[iface_block_samples] = {};
        uint32_t first = b * iface_block_samples;
        uint32_t n = first < count ? std::min(iface_block_samples, count - first) : 0;
        std::memcpy(block, samples + first, n * sizeof(int16_t));

        enc_trial best;
        uint32_t best_header = 0;
        best.error = std::numeric_limits<uint64_t>::max();
        // Only a strictly smaller error replaces the best, so ties go to the lowest filter, then
        // the lowest shift, and a filter that reaches zero error is the last one tried.
        for (uint32_t filter = 0; filter < 5 && best.error > 0; filter++)
            for (uint32_t shift = 0; shift <= enc_max_shift; shift++) {
                enc_trial t = enc_try(block, h, filter, shift);
                if (t.error < best.error) {
                    best = t;
                    best_header = filter << 4 | shift;
                }
            }
        h = best.after;

        uint8_t* dst = &out[b * iface_block_bytes];
        dst[0] = static_cast<uint8_t>(best_header);
        for (uint32_t i = 0; i < iface_block_samples; i += 2)
            dst[2 + i / 2] = static_cast<uint8_t>(best.nibbles[i] | best.nibbles[i + 1] << 4);
    }
    out[iface_flag_byte] |= loop ? iface_flag_loop_start : 0;
    // The bits are ORed in because a single block is both first and last and must keep both sets.
    out[(blocks - 1) * iface_block_bytes + iface_flag_byte] |=
        loop ? iface_flag_end | iface_flag_repeat : iface_flag_end;
    return out;
}
