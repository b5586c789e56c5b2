// What the plug-in's interface fixes and spu-host relies on: sound memory,
// its ADPCM blocks and their marks, SPUsetAddr's units, the pitch and the
// output's rate, the frame record of CD audio and the stream's ring. Written once here for the host; the tests
// keep their own.
#pragma once

#include <cstdint>

inline constexpr uint32_t iface_ram_bytes = 0x80000;
inline constexpr uint32_t iface_addr_unit = 8;  // SPUsetAddr's start address counts 8-byte units

// The plug-in mixes and outputs at 44100 Hz. A voice's pitch is a 16-bit
// number: 0x1000 plays a sample at that rate, and the rate a pitch plays at
// is held from 100 Hz to 100 kHz.
inline constexpr uint32_t iface_rate = 44100;
inline constexpr uint32_t iface_pitch_unit = 0x1000;
inline constexpr uint32_t iface_pitch_max = 0xFFFF;
inline constexpr double iface_pitch_hz_min = 100.0;
inline constexpr double iface_pitch_hz_max = 100000.0;

// A 16-byte block decodes to 28 samples; byte 1 is its flag byte, of which
// a key-on reads three bits.
inline constexpr uint32_t iface_block_bytes = 16;
inline constexpr uint32_t iface_block_samples = 28;
inline constexpr uint32_t iface_flag_byte = 1;
inline constexpr uint8_t iface_flag_end = 0x01;
inline constexpr uint8_t iface_flag_repeat = 0x02;
inline constexpr uint8_t iface_flag_loop_start = 0x04;

// The frame record SPUplayADPCMchannel takes: 32-bit frequency and stereo
// flag at bytes 0 and 8, 16-bit PCM from byte 32.
inline constexpr uint32_t iface_record_frequency = 0;
inline constexpr uint32_t iface_record_stereo = 8;
inline constexpr uint32_t iface_record_header = 32;

// CD audio comes at 18900 or 37800 Hz.
inline constexpr bool iface_cd_rate(int64_t hz)
{
    return hz == 18900 || hz == 37800;
}
// The sample frames of one frame at `hz`: 504 at 18900 Hz, else 1008, and
// twice that when stereo, so a frame lasts 26.7 ms mono and 53.3 ms stereo.
inline constexpr uint32_t iface_frame_frames(int64_t hz, bool stereo)
{
    return (hz == 18900 ? 504u : 1008u) * (stereo ? 2u : 1u);
}

// The stream's ring holds ten frames and plays from its eighth frame on.
inline constexpr uint32_t iface_ring_frames = 10;
inline constexpr uint32_t iface_ring_start_frames = 8;
