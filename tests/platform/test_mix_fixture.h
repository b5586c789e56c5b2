// Helpers for the tests of DirectSound, the mixer and the outputs: a device
// on a WAV file in virtual time, buffers filled through Lock and Unlock, and
// measurements of the rendered sound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ds_desc.h"
#include "winapi.h"

namespace mixtest {

inline constexpr DWORD caps =
    DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_STICKYFOCUS | DSBCAPS_GETCURRENTPOSITION2;

HWND window();
std::string temp_path(const char* name);

// A DirectSound device rendering in virtual time into a temporary WAV file,
// with a cooperative level unless told otherwise.
struct session {
    explicit session(bool cooperative = true);
    ~session();
    // A secondary buffer holding `samples` (interleaved when stereo).
    IDirectSoundBuffer* buffer(DWORD rate, WORD channels, const std::vector<int16_t>& samples);
    void render(uint32_t frames);
    // Closes the file and reads it back as interleaved left/right samples.
    std::vector<int16_t> finish();

    std::string path;
    IDirectSound* ds = nullptr;
};

// Writes `samples` into `b` from byte `offset` through Lock and Unlock.
void write(IDirectSoundBuffer* b, DWORD offset, const std::vector<int16_t>& samples);
std::vector<int16_t> read_wav(const std::string& path);

// One channel (0 left, 1 right) of `frames` frames from `first`, as doubles.
std::vector<double> channel(const std::vector<int16_t>& stereo, int which, size_t first, size_t frames);
// `frames` frames of a sine of `hz` at `rate` (`amplitude` in sample units), from phase 0.
std::vector<int16_t> sine(size_t frames, double rate, double hz, double amplitude);
// THD+N in dB: what is left after the best fit of a sine of `hz` (and DC),
// relative to that sine, at 44100 Hz.
double thd_n_db(const std::vector<double>& x, double hz);
// Frequency from the first and last rising zero crossings at 44100 Hz.
double frequency(const std::vector<double>& x);

}  // namespace mixtest
