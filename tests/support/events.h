// The fake's DirectSound and timer events as the tests expect them, built
// from their arguments in the grammar tests/fake/fake.h describes. The fake
// produces the events; these builders are the tests' own reading of that
// grammar, written apart from the fake's formatting, so that a test states
// the call it expects rather than assembling its text by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "winapi.h"

inline std::string ev_hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// --- IDirectSound --------------------------------------------------------------

inline std::string ev_cooperative_level(HWND window, uint32_t level)
{
    return "IDirectSound::SetCooperativeLevel hwnd=" + ev_hex(reinterpret_cast<uintptr_t>(window)) +
           " level=" + std::to_string(level);
}

// The primary buffer's description: no format, no bytes.
inline std::string ev_create_primary()
{
    return "IDirectSound::CreateSoundBuffer flags=0x1 bytes=0 size=" + std::to_string(sizeof(DSBUFFERDESC1));
}

// A secondary buffer of 16-bit samples.
inline std::string ev_create_buffer(uint32_t flags, uint32_t bytes, uint32_t rate, uint32_t channels)
{
    return "IDirectSound::CreateSoundBuffer flags=" + ev_hex(flags) + " bytes=" + std::to_string(bytes) +
           " rate=" + std::to_string(rate) + " ch=" + std::to_string(channels) +
           " bits=16 size=" + std::to_string(sizeof(DSBUFFERDESC1));
}

// --- IDirectSoundBuffer#number ---------------------------------------------------

// A call without arguments: "Unlock", "Stop", "Restore", "GetStatus", "Release", ...
inline std::string ev_buffer(int number, const std::string& method)
{
    return "IDirectSoundBuffer#" + std::to_string(number) + "::" + method;
}

inline std::string ev_lock(int number, uint32_t offset, uint32_t bytes)
{
    return ev_buffer(number, "Lock offset=" + std::to_string(offset) + " bytes=" + std::to_string(bytes));
}

inline std::string ev_play(int number, uint32_t flags)
{
    return ev_buffer(number, "Play flags=" + std::to_string(flags));
}

inline std::string ev_set_volume(int number, long volume)
{
    return ev_buffer(number, "SetVolume " + std::to_string(volume));
}

inline std::string ev_set_pan(int number, long pan)
{
    return ev_buffer(number, "SetPan " + std::to_string(pan));
}

inline std::string ev_set_frequency(int number, uint32_t hz)
{
    return ev_buffer(number, "SetFrequency " + std::to_string(hz));
}

inline std::string ev_set_format(int number, uint32_t rate, uint32_t bits, uint32_t channels)
{
    return ev_buffer(number, "SetFormat rate=" + std::to_string(rate) + " bits=" + std::to_string(bits) +
                                 " ch=" + std::to_string(channels));
}

// --- Results and timers ------------------------------------------------------------

// A call that a rule failed with an HRESULT.
inline std::string ev_failed(const std::string& event, HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return event + " -> " + text;
}

inline std::string ev_kill_timer(UINT id)
{
    return "timeKillEvent id=" + std::to_string(id);
}
