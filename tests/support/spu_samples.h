// Samples in sound memory for the voice and closing tests: blocks written
// through SPUputOne, the same blocks decoded apart by the reference decoder
// for comparison, and the samples a fake buffer holds.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "adpcm_reference.h"
#include "events.h"
#include "fake.h"
#include "spu.h"

struct test_block {
    uint8_t header;  // shift and filter
    uint8_t flags;   // end 0x01, repeat 0x02, loop start 0x04
    uint8_t seed = 1;
};

// The 16 bytes of a block; its data bytes are never zero.
inline std::array<uint8_t, 16> block_bytes(const test_block& b)
{
    std::array<uint8_t, 16> bytes{b.header, b.flags};
    for (int i = 2; i < 16; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(1 + (b.seed * 31 + i * 13) % 255);
    return bytes;
}

// Writes the block at `unit` word by word. Words beyond sound memory are
// left out (the export would clamp them onto the last word), and read as
// zero in the bytes returned, as the key-on sees them.
inline std::array<uint8_t, 16> put_block(uint32_t unit, const test_block& b)
{
    std::array<uint8_t, 16> bytes = block_bytes(b);
    for (uint32_t j = 0; j < 16; j += 2) {
        const uint32_t address = 8 * unit + j;
        if (address >= SPU_RAM_BYTES) {
            bytes[j] = bytes[j + 1] = 0;
            continue;
        }
        SPUputOne(address, static_cast<uint32_t>(bytes[j] | bytes[j + 1] << 8));
    }
    return bytes;
}

// Writes the blocks at unit, unit + 2, ... and returns their samples decoded
// in one run from a zero history, as a key-on of all-stale blocks makes them.
inline std::vector<int16_t> put_sample(uint32_t unit, const std::vector<test_block>& blocks)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::array<uint8_t, 16> block = put_block(unit + 2 * static_cast<uint32_t>(i), blocks[i]);
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    return ref_decode(bytes);
}

// One block decoded on its own from the history given.
inline std::vector<int16_t> decode_block(const test_block& b, ref_history history = {})
{
    return ref_decode(block_bytes(b).data(), 1, history);
}

inline std::vector<int16_t> mirror(uint32_t index, uint32_t count)
{
    return std::vector<int16_t>(spu_pcm + index, spu_pcm + index + count);
}

inline std::vector<int16_t> buffer_samples(int number)
{
    const std::vector<uint8_t> bytes = fake_buffer(number).bytes;
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), 2 * samples.size());
    return samples;
}

// The event of creating a mono 16-bit voice buffer of `samples` samples.
inline std::string voice_buffer_event(uint32_t samples, uint32_t rate)
{
    return ev_create_buffer(0x140E0, 2 * samples, rate, 1);
}
