// The program of fuzz_dsound (in the form of program.h): calls on the
// platform's DirectSound objects and moves of its virtual clock.
#pragma once

#include <cstdint>

#include "program.h"

enum dsound_op : uint8_t {
    ds_device,     // DirectSoundCreate and the priority level when no device is held, else its Release
    ds_cooperate,  // u8 level: bits 0-2 the level (0 and 5 to 7 are none), bit 3 a null window
    ds_create,     // u8 shape, u32 flags, u32 rate, u32 length: CreateSoundBuffer (see below)
    ds_primary,    // u8 what: dsp_* below
    ds_lock,       // u8 buffer, u32 offset, u32 bytes, u8 how (dsl_* below), u8 fill: Lock, write, Unlock
    ds_play,       // u8 buffer, u8: bit 0 looping, bit 1 a nonzero reserved value
    ds_stop,       // u8 buffer
    ds_frequency,  // u8 buffer, u8 exact (odd: the u32 as it is), u32 Hz
    ds_volume,     // u8 buffer, u8 exact, u32 hundredths of a dB
    ds_pan,        // u8 buffer, u8 exact, u32 pan
    ds_position,   // u8 buffer: GetCurrentPosition
    ds_release,    // u8 buffer
    ds_advance,    // u8 milliseconds of virtual time (taken modulo 101)
    ds_status,     // u8 buffer, u8: odd = no place for the status: GetStatus
    ds_op_count
};

// A buffer argument picks one of the live secondary buffers, in creation
// order, modulo their count.

// ds_create's shape: bit 1 a description as given (flags, rate and length
// in bytes as they are, bits 2-3 the channels, bits 4-5 the sample width
// from 16, 8, 12, 16, bit 6 a wrong block alignment); else a valid one:
// bit 0 stereo, bits 2-4 one of fuzz_dsound's valid flag sets (0 the
// plug-in's, 1 none), the rate 100 + rate modulo the span of DirectSound's
// rates, and 2 + length modulo 16383 sample frames.
inline constexpr uint32_t DSC_STEREO = 0x01;
inline constexpr uint32_t DSC_AS_GIVEN = 0x02;

// What ds_primary does.
enum dsound_primary_op : uint8_t { dsp_create, dsp_set_format, dsp_play, dsp_position, dsp_release, dsp_count };

// ds_lock's how: bit 0 from the write cursor, bit 1 the entire buffer, bit 2
// no second region, bit 3 offset and size as they are (else into range),
// bits 4-5 the Unlock: as locked, shorter, past the buffer's end, or a
// region that is not the buffer's.
inline constexpr uint32_t DSL_FROM_WRITE = 0x01;
inline constexpr uint32_t DSL_ENTIRE = 0x02;
inline constexpr uint32_t DSL_ONE_REGION = 0x04;
inline constexpr uint32_t DSL_AS_GIVEN = 0x08;
enum dsound_unlock : uint8_t { dsu_as_locked, dsu_shorter, dsu_past_end, dsu_foreign };
