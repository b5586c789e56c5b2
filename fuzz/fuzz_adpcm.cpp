// The ADPCM block decoder against a plain reference: the input is a
// starting history (two 32-bit values) and then 16-byte blocks, decoded in a
// row with output step 1 and with step 2 into arrays of exactly the size
// the decoder may write. The reference works in 64 bits and wraps the
// prediction to 32 bits explicitly, so it does not share the decoder's
// shortcuts. Any difference aborts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adpcm.h"

namespace {

constexpr int64_t filters[5][2] = {{0, 0}, {960, 0}, {1840, 832}, {1568, 880}, {1952, 960}};
constexpr int16_t untouched = 0x5A5A;

// Rounds toward minus infinity, for any sign.
int64_t floor_div(int64_t a, int64_t d)
{
    int64_t q = a / d;
    return (a % d != 0 && a < 0) ? q - 1 : q;
}

// The value modulo 2^32, read as two's complement.
int64_t wrap32(int64_t v)
{
    int64_t m = ((v % 4294967296) + 4294967296) % 4294967296;
    return m >= 2147483648 ? m - 4294967296 : m;
}

struct ref_state {
    int64_t prev1, prev2;
};

void reference_block(ref_state& s, const uint8_t* block, int16_t* out)
{
    const int64_t shift = block[0] & 15, filter = block[0] >> 4;
    for (int i = 0; i < 28; ++i) {
        const int64_t nibble_bits = (block[2 + i / 2] >> (i % 2 ? 4 : 0)) & 15;
        const int64_t n = nibble_bits >= 8 ? nibble_bits - 16 : nibble_bits;
        const int64_t r = floor_div(n * 4096, int64_t{1} << shift) * 16;
        int64_t x = r;
        if (filter < 5) {
            const int64_t sum = wrap32(filters[filter][1] * s.prev2 - filters[filter][0] * s.prev1);
            x = r - floor_div(sum, 1024);
            s.prev2 = s.prev1;
            s.prev1 = x;
        }
        const int64_t clamped = x < -0x80000 ? -0x80000 : x > 0x7FFF0 ? 0x7FFF0 : x;
        out[i] = static_cast<int16_t>(floor_div(clamped, 16));
    }
}

[[noreturn]] void fail(const char* what, size_t block, size_t sample)
{
    fprintf(stderr, "fuzz_adpcm: %s at block %zu, sample %zu\n", what, block, sample);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    int32_t start[2];
    memcpy(start, data, 8);
    const size_t blocks = (size - 8) / 16;
    // Each block in an allocation of its own, so a read past its 16 bytes is caught.
    adpcm_state one{start[0], start[1]}, two = one;
    ref_state ref{start[0], start[1]};
    for (size_t b = 0; b < blocks; ++b) {
        auto block = std::make_unique<uint8_t[]>(16);
        memcpy(block.get(), data + 8 + 16 * b, 16);
        int16_t expected[28];
        reference_block(ref, block.get(), expected);

        auto out1 = std::make_unique<int16_t[]>(28);
        auto out2 = std::make_unique<int16_t[]>(2 * 27 + 1);
        for (size_t i = 0; i < 2 * 27 + 1; ++i)
            out2[i] = untouched;
        if (adpcm_decode_block(&one, block.get(), out1.get(), 1) != &one ||
            adpcm_decode_block(&two, block.get(), out2.get(), 2) != &two)
            fail("the decoder returned another state", b, 28);
        for (size_t i = 0; i < 28; ++i) {
            if (out1[i] != expected[i])
                fail("step 1 sample differs from the reference", b, i);
            if (out2[2 * i] != expected[i])
                fail("step 2 sample differs from the reference", b, i);
            if (i < 27 && out2[2 * i + 1] != untouched)
                fail("step 2 wrote between its samples", b, i);
        }
        if (one.prev1 != ref.prev1 || one.prev2 != ref.prev2 || two.prev1 != ref.prev1 || two.prev2 != ref.prev2)
            fail("the history differs from the reference", b, 28);
    }
    return 0;
}
