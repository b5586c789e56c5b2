// Module spu: the exports, the open state, the voices, and sound memory with
// its decode cache.
#pragma once

#include <cstdint>

#include "adpcm.h"
#include "sound.h"
#include "win32.h"

#ifdef _WIN32
#define SPU_EXPORT extern "C"
#else
#define SPU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The host's record of one frame of streamed audio.
struct adpcm_channel_frame {
    int32_t frequency;  // byte 0
    int32_t unused1;
    int32_t stereo;  // byte 8
    int32_t unused2[5];
    // 16-bit PCM from byte 32
};

SPU_EXPORT int32_t WINAPI HOVgetLibType(void);
SPU_EXPORT const char* WINAPI HOVgetLibName(void);
SPU_EXPORT int32_t WINAPI HOVgetLibVersion(void);
SPU_EXPORT int32_t WINAPI SPUconfigure(void);
SPU_EXPORT int32_t WINAPI SPUabout(void);
SPU_EXPORT int32_t WINAPI SPUinit(void);
SPU_EXPORT int32_t WINAPI SPUshutdown(void);
SPU_EXPORT int32_t WINAPI SPUtest(void);
SPU_EXPORT int32_t WINAPI SPUopen(void);
SPU_EXPORT int32_t WINAPI SPUclose(void);
SPU_EXPORT int32_t WINAPI SPUplaySample(uint32_t voice);
SPU_EXPORT void WINAPI SPUstartChannels1(uint32_t mask);
SPU_EXPORT void WINAPI SPUstartChannels2(uint32_t mask);
SPU_EXPORT void WINAPI SPUstopChannels1(uint32_t mask);
SPU_EXPORT void WINAPI SPUstopChannels2(uint32_t mask);
SPU_EXPORT void WINAPI SPUputOne(uint32_t address, uint32_t value);
SPU_EXPORT int32_t WINAPI SPUgetOne(uint32_t address);
SPU_EXPORT void WINAPI SPUsetAddr(uint32_t voice, uint32_t start_address);
SPU_EXPORT int32_t WINAPI SPUsetPitch(uint32_t voice, uint32_t pitch);
SPU_EXPORT int32_t WINAPI SPUsetVolumeL(uint32_t voice, uint32_t volume);
SPU_EXPORT int32_t WINAPI SPUsetVolumeR(uint32_t voice, uint32_t volume);
SPU_EXPORT int32_t WINAPI SPUplayADPCMchannel(const adpcm_channel_frame* frame);
SPU_EXPORT int32_t WINAPI SPUopen2(HWND window);

// The library's entry point, called by the system as it loads and unloads it.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

// --- For the tests: the module's state and its inner operations -------------

inline constexpr uint32_t SPU_RAM_BYTES = 0x80000;
inline constexpr uint32_t SPU_UNITS = SPU_RAM_BYTES / 8;
inline constexpr uint32_t SPU_PCM_SAMPLES = 14 * (SPU_UNITS - 1) + 28;
inline constexpr uint32_t SPU_VOICE_COUNT = 24;

// Sound memory, with 8 bytes after it that read as zero for a block at the
// last unit; its decoded mirror (unit U decodes from index 14U); one
// validity flag per 8-byte unit, cleared by a write in either unit of the
// block and by the decoding of a block at the unit before or after.
extern uint8_t spu_ram[SPU_RAM_BYTES + 8];
extern int16_t spu_pcm[SPU_PCM_SAMPLES];
extern uint8_t spu_block_valid[SPU_UNITS];
// The decoder history each valid block was decoded from, and the one it
// left: a walk that reaches the block with another history decodes it again.
extern adpcm_state spu_block_history_in[SPU_UNITS];
extern adpcm_state spu_block_history_out[SPU_UNITS];

struct spu_voice {
    sound_buffer buffer;
    uint32_t volume_left_raw;
    uint32_t volume_right_raw;
    uint32_t start_address;  // 8-byte units
    uint32_t pitch_raw;      // 0x1000 is 44100 Hz
};
extern spu_voice spu_voices[SPU_VOICE_COUNT];

extern int32_t spu_is_open;
extern HWND spu_window;
extern HINSTANCE spu_instance;
// The key-on's last lazy opening: its result when it failed (0 once the
// device has opened since), and the time it ended.
extern int32_t spu_open_failure;
extern DWORD spu_open_failed_at;

adpcm_state* spu_decode_block(adpcm_state* state, uint32_t unit);
INT_PTR CALLBACK spu_about_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
