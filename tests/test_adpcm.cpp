// The block decoder: known blocks, output stride, and a comparison against
// the tests' reference decoder (support/adpcm_reference.h) on random blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <sstream>
#include <vector>

#include "adpcm.h"
#include "adpcm_reference.h"

namespace {

using block = std::array<uint8_t, 16>;

// "0C 00 10 32": bytes given in hex; missing bytes repeat `fill`.
block make_block(const std::string& hex, uint8_t fill = 0)
{
    block b;
    b.fill(fill);
    std::istringstream in(hex);
    // Read as a number, since extraction into a uint8_t would take one character instead of a hex
    // value.
    unsigned value;
    for (size_t i = 0; in >> std::hex >> value; ++i)
        b[i] = static_cast<uint8_t>(value);
    return b;
}

// The whole pattern in order, as many times as asked: repeat({3, -4}, 14) makes the 28 samples of
// a block.
std::vector<int16_t> repeat(std::initializer_list<int16_t> pattern, size_t times)
{
    std::vector<int16_t> out;
    for (size_t i = 0; i < times; ++i)
        out.insert(out.end(), pattern);
    return out;
}

std::vector<int16_t> concat(std::vector<std::vector<int16_t>> parts)
{
    std::vector<int16_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The histories are at 16 times the output scale: an `after` of {1504, 1484} belongs to last
// samples of 94 and, rounded down, 92.
struct known_case {
    const char* name;
    block bytes;
    adpcm_state before;
    std::vector<int16_t> samples;
    adpcm_state after;
};

const std::vector<known_case>& known_cases()
{
    // Worked from the cases: with filter 1 and shift 12 a nibble of 7 gives 112, so the first
    // sample is 7. The next adds 960 * 112 / 1024 = 105, and 217 gives 13; the third adds 203.4
    // rounded up to 204, and 316 gives 19. In the wrapping case the history grows unclamped to
    // 2356634 at the sixth sample, whose product with 960 passes 2^31, so the seventh swings to
    // the negative limit.
    static const std::vector<known_case> cases = {
        {"nibble order and sign",
         make_block("0C 00 10 32 54 76 98 BA DC FE"),
         {0, 0},
         concat({{0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1}, repeat({0}, 12)}),
         {0, 0}},
        {"filter 1 rounds the prediction up",
         make_block("1C 00", 0x77),
         {0, 0},
         {7,  13, 19, 25, 31, 36, 40, 45, 49, 53, 57, 60, 63, 66,
          69, 72, 74, 77, 79, 81, 83, 85, 87, 88, 90, 91, 92, 94},
         {1504, 1484}},
        {"shift 13 loses low bits", make_block("0D 00", 0x87), {0, 0}, repeat({3, -4}, 14), {-64, 48}},
        {"shift 15",
         make_block("0F 00 87 10 FF 7F"),
         {0, 0},
         concat({{0, -1, 0, 0, -1, -1, -1, 0}, repeat({0}, 20)}),
         {0, 0}},
        {"filter 5 keeps the history", make_block("5C 00", 0x21), {1000, -500}, repeat({1, 2}, 14), {1000, -500}},
        {"products wrap past 32 bits",
         make_block("10 00", 0x77),
         {0, 0},
         concat({{28672},
                 repeat({32767}, 5),
                 repeat({-32768}, 2),
                 {-28285, 2154, 30692},
                 repeat({32767}, 5),
                 repeat({-32768}, 2),
                 {-27080, 3285, 31751},
                 repeat({32767}, 5),
                 repeat({-32768}, 2)}),
         {-940700, -1492749}},
    };
    return cases;
}

TEST(AdpcmDecode, KnownBlocks)
{
    for (const known_case& c : known_cases()) {
        SCOPED_TRACE(c.name);
        // The comparison below is with a vector of 28, so a row of another length is a mistake in
        // the table.
        ASSERT_EQ(c.samples.size(), 28u);
        adpcm_state state = c.before;
        std::vector<int16_t> out(28);
        EXPECT_EQ(adpcm_decode_block(&state, c.bytes.data(), out.data(), 1), &state);
        EXPECT_EQ(out, c.samples);
        EXPECT_EQ(state.prev1, c.after.prev1);
        EXPECT_EQ(state.prev2, c.after.prev2);
    }
}

TEST(AdpcmDecode, StepLeavesThePositionsBetweenUntouched)
{
    // The first case starts from a zero history, as the state below does; another case put in its
    // place would have to do the same.
    const known_case& c = known_cases()[0];
    // Exactly as long as the last written position needs, so that a write
    // beyond it shows under the address sanitizer.
    std::vector<int16_t> out(27 * 2 + 1, 0x5555);
    adpcm_state state{};
    adpcm_decode_block(&state, c.bytes.data(), out.data(), 2);
    // Sample i lies at position 2 * i, the last one at 54; the odd positions must still hold the
    // filler.
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], i % 2 ? 0x5555 : c.samples[i / 2]) << "position " << i;
}

TEST(AdpcmDecode, ResetClearsTheHistory)
{
    adpcm_state state{-7, 123456};
    EXPECT_EQ(adpcm_reset(&state), &state);
    EXPECT_EQ(state.prev1, 0);
    EXPECT_EQ(state.prev2, 0);
}

TEST(AdpcmDecode, MatchesAPlainRenderingOnRandomBlocks)
{
    std::mt19937 random(12345);
    // Histories from small values to the edges of 32 bits, where the
    // products wrap.
    const int32_t edges[] = {0, 1, -1, 2236962, -2236962, 0x7FFFFFFF, INT32_MIN, 0x7FFFF000, -0x7FFFF000};
    // An edge moved by -1000 to 1000. 2236962 is the largest value whose product with 960 stays
    // below 2^31, so the offsets fall on both sides of the wrap.
    auto history = [&] {
        const int32_t base = edges[random() % std::size(edges)];
        // The sum is unsigned, so it wraps instead of overflowing: 0x7FFFFFFF plus 1 becomes
        // INT32_MIN.
        return static_cast<int32_t>(static_cast<uint32_t>(base) + random() % 2001 - 1000);
    };
    // Every header byte is tried, so all 16 shifts meet all 16 filter numbers, those above 4
    // included.
    for (int header = 0; header < 256; ++header) {
        for (int trial = 0; trial < 20; ++trial) {
            adpcm_state state{history(), history()};
            ref_history expected_history{state.prev1, state.prev2};
            // A short run, so that the history a block leaves is used by the next.
            for (int run = 0; run < 3; ++run) {
                block b;
                for (uint8_t& byte : b)
                    byte = static_cast<uint8_t>(random());
                // The first block of a run has the header under test; the later ones draw theirs
                // at random.
                b[0] = run == 0 ? static_cast<uint8_t>(header) : static_cast<uint8_t>(random());
                int16_t out[28], expected[28];
                adpcm_decode_block(&state, b.data(), out, 1);
                ref_decode_block(&expected_history, b.data(), expected);
                ASSERT_TRUE(std::equal(out, out + 28, expected)) << "header " << header << " trial " << trial;
                // Each decoder carries its own history, so both values are compared after every
                // block, even where clamping makes the samples equal.
                ASSERT_EQ(state.prev1, expected_history.prev1);
                ASSERT_EQ(state.prev2, expected_history.prev2);
            }
        }
    }
}

}  // namespace
