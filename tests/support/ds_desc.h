// DirectSound's descriptions as the platform's tests and its fuzz target hand
// them over: a PCM format, and a buffer description in the five-field layout
// the plug-in uses.
#pragma once

#include "winapi.h"

inline WAVEFORMATEX pcm_format(DWORD rate, WORD channels, WORD bits = 16)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

inline DSBUFFERDESC buffer_desc(DWORD flags, DWORD bytes, WAVEFORMATEX* format)
{
    DSBUFFERDESC d{};
    d.dwSize = sizeof(DSBUFFERDESC1);
    d.dwFlags = flags;
    d.dwBufferBytes = bytes;
    d.lpwfxFormat = format;
    return d;
}
