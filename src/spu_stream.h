// Streamed CD audio: a looping ring of ten frames, started after eight and
// closed by a watchdog timer half a second after the last frame.
#pragma once

#include <cstdint>

#include "sound.h"

// Holds the stream's lock for a scope: the export holds it across the test,
// the opening and the write of one frame.
struct sstream_hold {
    sstream_hold();
    ~sstream_hold();
    sstream_hold(const sstream_hold&) = delete;
    sstream_hold& operator=(const sstream_hold&) = delete;
};

int32_t sstream_init(int32_t frequency, int32_t source_bits, int32_t dest_bits, int32_t stereo);
int32_t sstream_newtrack(const void* pcm);
void sstream_stop();
// For the library's unload by FreeLibrary: silences the ring, ends the
// watchdog and returns once no call of it runs in the library's code or can
// start there; the lock is gone afterwards. Waits for no other thread's lock.
void sstream_unload();
int32_t sstream_is_open();
// 1 when a record of this frequency and stereo flag (bit 0) goes into the
// open stream: one of the stream's own format, or one whose frequency is no
// stream format at all (the host gave the format in the first record only).
int32_t sstream_takes_format(int32_t frequency, int32_t stereo);

// --- For the tests: the stream's state and its watchdog ----------------------

struct sstream_record {
    uint8_t open;
    uint8_t playing;
    sound_buffer buffer;     // the ring
    uint32_t write_pos;      // sample frames, on a frame boundary
    uint32_t frame_size;     // F, sample frames per frame
    uint32_t frame_count;    // frames taken since the stream opened
    uint32_t timer_id;       // the watchdog; 0 when none runs
    uint8_t timer_reported;  // the watchdog could not be made, and that was reported
};

// Shared with the watchdog's thread; read it from elsewhere only while the
// stream is quiet.
extern sstream_record sstream;

// The watchdog timer's user data.
inline constexpr DWORD_PTR SSTREAM_TIMER_TAG = 0x5354524D;

void CALLBACK sstream_timer_proc(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2);
int32_t sstream_is_playing();
