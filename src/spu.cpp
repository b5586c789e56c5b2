#include "spu.h"

#include <cstring>

#include "res/about.h"
#include "spu_stream.h"

// --- Sound memory and decode cache ------------------------------------------

uint8_t spu_ram[SPU_RAM_BYTES + 8];
int16_t spu_pcm[SPU_PCM_SAMPLES];
uint8_t spu_block_valid[SPU_UNITS];

static uint32_t spu_clamp_address(uint32_t address)
{
    return address >= SPU_RAM_BYTES ? SPU_RAM_BYTES - 1 : address;
}

SPU_EXPORT void WINAPI SPUputOne(uint32_t address, uint32_t value)
{
    address = spu_clamp_address(address) & ~1u;
    spu_ram[address] = static_cast<uint8_t>(value);
    spu_ram[address + 1] = static_cast<uint8_t>(value >> 8);
    spu_block_valid[address >> 3] = 0;
}

SPU_EXPORT int32_t WINAPI SPUgetOne(uint32_t address)
{
    address = spu_clamp_address(address) & ~1u;
    return spu_ram[address] | spu_ram[address + 1] << 8;
}

adpcm_state* spu_decode_block(adpcm_state* state, uint32_t unit)
{
    spu_block_valid[unit] = 1;
    return adpcm_decode_block(state, &spu_ram[8 * unit], &spu_pcm[14 * unit], 1);
}
