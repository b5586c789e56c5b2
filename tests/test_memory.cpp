// Sound memory through the word exports, and the decoded mirror with its
// validity flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "adpcm_reference.h"
#include "fake.h"
#include "spu.h"

namespace {

TEST(SoundMemory, ReadsZeroEverywhereAfterLoad)
{
    for (uint32_t address = 0; address < SPU_RAM_BYTES; ++address)
        ASSERT_EQ(SPUgetOne(address), 0) << address;
    EXPECT_TRUE(std::all_of(std::begin(spu_block_valid), std::end(spu_block_valid), [](uint8_t f) { return !f; }));
    EXPECT_TRUE(std::all_of(std::begin(spu_pcm), std::end(spu_pcm), [](int16_t s) { return !s; }));
}

TEST(SoundMemory, WordsAreLittleEndianAtTheEvenAddress)
{
    SPUputOne(0x12345, 0xBEEF);
    EXPECT_EQ(spu_ram[0x12344], 0xEF);
    EXPECT_EQ(spu_ram[0x12345], 0xBE);
    EXPECT_EQ(spu_ram[0x12343], 0);
    EXPECT_EQ(spu_ram[0x12346], 0);
    EXPECT_EQ(SPUgetOne(0x12344), 0xBEEF);
    EXPECT_EQ(SPUgetOne(0x12345), 0xBEEF);
}

TEST(SoundMemory, AddressesBeyondMemoryUseTheLastWord)
{
    const uint32_t addresses[] = {0x80000, 0x80001, 0xFFFFFFFF, 0x7FFFF};
    uint16_t value = 0x1111;
    for (uint32_t address : addresses) {
        SCOPED_TRACE(address);
        spu_block_valid[65535] = 1;
        SPUputOne(address, value);
        EXPECT_EQ(spu_ram[0x7FFFE] | spu_ram[0x7FFFF] << 8, value);
        EXPECT_EQ(spu_block_valid[65535], 0);
        EXPECT_EQ(SPUgetOne(address), value);
        value = static_cast<uint16_t>(value + 0x1111);
    }
    // The zeros after memory stay zero.
    EXPECT_TRUE(std::all_of(spu_ram + SPU_RAM_BYTES, spu_ram + SPU_RAM_BYTES + 8, [](uint8_t b) { return !b; }));
}

// A word lies in the block that starts at its unit and in the second half of
// the block that starts one unit before: both are stale after a write.
TEST(SoundMemory, AWriteClearsTheFlagsOfBothBlocksThatHoldIt)
{
    const struct {
        uint32_t address;
        uint32_t unit;
    } cases[] = {{0x1008, 513}, {0x1006, 512}, {0x1009, 513}, {0x100F, 513}, {0x7FFFE, 65535}, {8, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::fill(std::begin(spu_block_valid), std::end(spu_block_valid), 1);
        SPUputOne(c.address, 0x1234);
        EXPECT_EQ(spu_block_valid[c.unit], 0);
        EXPECT_EQ(spu_block_valid[c.unit - 1], 0);
        EXPECT_EQ(std::count(std::begin(spu_block_valid), std::end(spu_block_valid), 0), 2);
    }
    // The first unit has no block before it.
    std::fill(std::begin(spu_block_valid), std::end(spu_block_valid), 1);
    SPUputOne(0, 0x1234);
    EXPECT_EQ(spu_block_valid[0], 0);
    EXPECT_EQ(std::count(std::begin(spu_block_valid), std::end(spu_block_valid), 0), 1);
}

TEST(DecodeCache, LastUnitReadsZerosBeyondMemory)
{
    // Bytes 0x7FFF8-0x7FFFF: shift 12, filter 0, then nibbles 0 to -5.
    const uint16_t words[] = {0x000C, 0x3210, 0x7654, 0xBA98};
    for (uint32_t i = 0; i < 4; ++i)
        SPUputOne(0x7FFF8 + 2 * i, words[i]);
    spu_pcm[917489] = 0x5555;
    adpcm_state state{};
    spu_decode_block(&state, 65535);
    EXPECT_EQ(spu_block_valid[65535], 1);
    const int16_t expected[28] = {0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5};
    EXPECT_TRUE(std::equal(expected, expected + 28, spu_pcm + 917490));
    EXPECT_EQ(spu_pcm[917489], 0x5555);
}

TEST(DecodeCache, AdjacentBlocksShareHalfTheirSamples)
{
    // Units 100 to 102 hold distinct nibbles; 100 and 101 both have
    // filter 0 and shift 12 in their header bytes.
    for (uint32_t i = 0; i < 12; ++i)
        SPUputOne(800 + 2 * i, static_cast<uint32_t>(0x1111 * (i + 1)));
    SPUputOne(800, 0x000C);
    SPUputOne(808, 0x000C);
    auto decoded = [](uint32_t unit) { return ref_decode(&spu_ram[8 * unit], 1); };
    const auto block100 = decoded(100), block101 = decoded(101);
    ASSERT_NE(block100, block101);

    // A block's decoding overwrites half of each neighbour's samples, whose
    // flags it clears; the flags further away stay.
    std::fill(spu_block_valid + 98, spu_block_valid + 105, 1);
    adpcm_state state{};
    spu_decode_block(&state, 100);
    spu_decode_block(adpcm_reset(&state), 101);
    EXPECT_TRUE(std::equal(block100.begin(), block100.begin() + 14, spu_pcm + 1400));
    EXPECT_TRUE(std::equal(block101.begin(), block101.end(), spu_pcm + 1414));
    const uint8_t flags[] = {1, 0, 0, 1, 0, 1, 1};  // units 98 to 104
    EXPECT_TRUE(std::equal(flags, flags + 7, spu_block_valid + 98));
}

// Through key-on: a block is taken from the mirror while its flag is set,
// and decoded again once a write has cleared it.
TEST(DecodeCache, KeyOnDecodesOnlyStaleBlocks)
{
    const uint16_t words[] = {0x010C, 0x3210, 0x7654, 0xBA98, 0xFEDC, 0x1111, 0x2222, 0x3333};
    for (uint32_t i = 0; i < 8; ++i)
        SPUputOne(800 + 2 * i, words[i]);
    ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
    SPUsetAddr(0, 100);
    SPUsetPitch(0, 0x1000);

    auto key_on_sample = [] {
        SPUstartChannels1(1);
        const auto bytes = fake_buffer(fake_last_buffer()).bytes;
        EXPECT_GE(bytes.size(), 12u);
        return bytes.size() < 12 ? 0 : bytes[10] | bytes[11] << 8;  // sample 5
    };
    EXPECT_EQ(key_on_sample(), 5);
    EXPECT_EQ(spu_block_valid[100], 1);

    spu_pcm[1405] = 0x5555;
    EXPECT_EQ(key_on_sample(), 0x5555);  // taken from the mirror as it is
    SPUputOne(806, 0xBA98);              // same value, but the flag is cleared
    EXPECT_EQ(spu_block_valid[100], 0);
    EXPECT_EQ(key_on_sample(), 5);
    EXPECT_EQ(spu_pcm[1405], 5);

    // Bytes 8 to 15 of the block lie in the next unit: rewritten in place,
    // the sample plays its new sound (sample 16 is the low nibble of byte 10).
    auto sample16 = [] {
        SPUstartChannels1(1);
        const auto bytes = fake_buffer(fake_last_buffer()).bytes;
        EXPECT_GE(bytes.size(), 34u);
        return bytes.size() < 34 ? 0 : bytes[32] | bytes[33] << 8;
    };
    EXPECT_EQ(sample16(), 1);
    SPUputOne(810, 0x1113);
    EXPECT_EQ(sample16(), 3);
    EXPECT_EQ(fake_errors(), fake_list{});
}

}  // namespace
