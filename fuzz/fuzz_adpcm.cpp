// The ADPCM block decoder against the tests' reference decoder: the input is
// a starting history (two 32-bit values) and then 16-byte blocks, decoded in
// a row with output step 1 and with step 2 into arrays of exactly the size
// the decoder may write. The reference works in 64 bits and wraps the
// prediction to 32 bits explicitly, so it does not share the decoder's
// shortcuts. Any difference aborts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adpcm.h"
#include "adpcm_reference.h"

namespace {

constexpr int16_t untouched = 0x5A5A;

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
    ref_history ref{start[0], start[1]};
    for (size_t b = 0; b < blocks; ++b) {
        auto block = std::make_unique<uint8_t[]>(16);
        memcpy(block.get(), data + 8 + 16 * b, 16);
        int16_t expected[28];
        ref_decode_block(&ref, block.get(), expected);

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
