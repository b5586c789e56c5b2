// The program of fuzz_exports (in the form of program.h): export calls and
// the fake's clock, timer, failures and answers.
#pragma once

#include <cstdint>

#include "program.h"

enum fuzz_op : uint8_t {
    op_put,           // u32 address, u32 value (the plug-in keeps the low 16 bits)
    op_get,           // u32 address
    op_put_block,     // u16 unit, 16 bytes: one ADPCM block through SPUputOne
    op_set_addr,      // u8 voice, u32 value
    op_set_pitch,     // u8 voice, u32 value
    op_set_volume_l,  // u8 voice, u32 value
    op_set_volume_r,  // u8 voice, u32 value
    op_start1,        // u32 mask
    op_start2,        // u32 mask
    op_stop1,         // u32 mask
    op_stop2,         // u32 mask
    op_play_sample,   // u8 voice
    op_frame,         // u8 rate choice, u32 rate, u32 stereo, u8 fill: SPUplayADPCMchannel, with a record of
                      // exactly its own format's size
    op_open,          // u8: odd = the host's window, even = null
    op_close,         //
    op_advance,       // u16 milliseconds
    op_fire,          // the latest live timer
    op_fail,          // u8 call, u8 result, u8 times, u8 skip
    op_answer,        // u8: odd = OK, even = no box
    op_no_windows,    // u8: bit 0 no foreground window, bit 1 no desktop window
    op_play_cursor,   // u8 buffer (0 = the latest), u32 bytes, taken modulo its size
    op_no_frame,      // SPUplayADPCMchannel with a null pointer
    op_play_to_end,   // u8 voice: its buffer, if it plays once, reaches its end
    op_tick_ahead,    // u8 ms: GetTickCount runs this far ahead of timeGetTime
    op_count
};

// op_frame's rate choice: below these, the two rates the stream takes;
// otherwise the u32 that follows.
inline constexpr uint8_t FUZZ_RATE_18900 = 96;
inline constexpr uint8_t FUZZ_RATE_37800 = 192;

// The calls op_fail can make fail, and the results it gives.
inline constexpr const char* fuzz_fail_calls[] = {
    "IDirectSound::CreateSoundBuffer",
    "IDirectSoundBuffer::Lock",
    "timeSetEvent",
    "DirectSoundCreate",
    "IDirectSound::SetCooperativeLevel",
    "IDirectSoundBuffer::SetFormat",
    "IDirectSoundBuffer::Play",
    "IDirectSoundBuffer::Stop",
    "IDirectSoundBuffer::Restore",
    "IDirectSoundBuffer::SetFrequency",
    "IDirectSoundBuffer::SetVolume",
    "IDirectSoundBuffer::SetPan",
    "IDirectSoundBuffer::GetCurrentPosition",
    "IDirectSoundBuffer::GetStatus",
};
inline constexpr int32_t fuzz_fail_results[] = {
    static_cast<int32_t>(0x88780096u),  // DSERR_BUFFERLOST
    static_cast<int32_t>(0x8007000Eu),  // DSERR_OUTOFMEMORY
    static_cast<int32_t>(0x80070057u),  // DSERR_INVALIDPARAM
    static_cast<int32_t>(0x88780078u),  // DSERR_NODRIVER
    0,                                  // timeSetEvent's failure
};
