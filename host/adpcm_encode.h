// Our own 4-bit ADPCM encoder for the sound memory's 16-byte blocks: 28
// samples a block, each block with the shift and filter that leave the least
// squared error after decoding, the decoder's history carried across blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "spu_interface.h"

// Encodes `count` samples (the last block padded with silence) into whole
// blocks. The last block carries the end bit; with `loop`, the first block
// also carries loop start and the last one end and repeat. Zero samples give
// one silent block.
std::vector<uint8_t> enc_encode(const int16_t* samples, uint32_t count, bool loop);
