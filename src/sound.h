// The DirectSound output device and the secondary buffers built on it.
#pragma once

#include <cstdint>

#include "win32.h"

inline constexpr uint32_t SOUND_STEREO = 0x1;
inline constexpr uint32_t SOUND_LOOPING = 0x2;

// One secondary buffer of 16-bit PCM with the settings last given to it. A
// plain value that owns dsbuffer; the all-zero record holds none.
struct sound_buffer {
    LPDIRECTSOUNDBUFFER dsbuffer;
    int32_t frequency;     // Hz, 100 to 100000
    int32_t volume_left;   // 0 to 127
    int32_t volume_right;  // 0 to 127
    uint32_t flags;        // SOUND_STEREO, SOUND_LOOPING
    uint32_t block_align;  // bytes per sample frame
    uint32_t size;         // bytes
    int32_t playing;
};

int32_t sound_init(HWND window, int32_t rate, int32_t bits, int32_t stereo);
void sound_shutdown();
// 1 while a DirectSound object is held, also one that is only partly open.
int32_t sound_is_open();
const char* sound_error_text(HRESULT code);
void sound_fill_format(WAVEFORMATEX* format, int32_t rate, int32_t bits, int32_t stereo);

int32_t sound_buffer_new(sound_buffer* buffer, const void* data, uint32_t count, int32_t frequency, int32_t volume_left,
                         int32_t volume_right, uint32_t flags);
int32_t sound_reload_buffer(sound_buffer* buffer, uint32_t offset, const void* data, uint32_t count);
void sound_buffer_free(sound_buffer* buffer);
int32_t sound_buffer_play(sound_buffer* buffer);
int32_t sound_buffer_stop(sound_buffer* buffer);
int32_t sound_buffer_set_volume(sound_buffer* buffer, int32_t left, int32_t right);
int32_t sound_buffer_set_frequency(sound_buffer* buffer, int32_t frequency);
// 1 while the buffer was started and DirectSound still plays it: a one-shot
// buffer that reached its end keeps `playing` but no longer sounds.
int32_t sound_buffer_is_sounding(sound_buffer* buffer);
uint32_t sound_buffer_get_position(sound_buffer* buffer);
