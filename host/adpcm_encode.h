// Our own 4-bit ADPCM encoder for the sound memory's 16-byte blocks: 28
// samples a block, each block with the shift and filter that leave the least
// squared error after decoding, the decoder's history carried across blocks.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr uint32_t enc_block_bytes = 16;
inline constexpr uint32_t enc_block_samples = 28;

// Flag-byte bits as a key-on reads them.
inline constexpr uint8_t enc_flag_end = 0x01;
inline constexpr uint8_t enc_flag_repeat = 0x02;
inline constexpr uint8_t enc_flag_loop_start = 0x04;

// Encodes `count` samples (the last block padded with silence) into whole
// blocks. The last block carries the end bit; with `loop`, the first block
// also carries loop start and the last one end and repeat. Zero samples give
// one silent block.
std::vector<uint8_t> enc_encode(const int16_t* samples, uint32_t count, bool loop);
