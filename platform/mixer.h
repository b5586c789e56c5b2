// The software mixer: every sounding voice (one secondary buffer's samples)
// resampled to 44100 Hz (resample.h) and mixed to stereo with its gains.
// The voice registry, the lock and the counters live here. pl_mix_block
// holds the lock for the mix of one block; the rate and gain setters take no
// lock at all (the mix picks their values up at its next block), the other
// functions take it briefly.
#pragma once

#include <cstdint>

#include "pl_internal.h"

inline constexpr uint32_t pl_mix_rate = 44100;
inline constexpr uint32_t pl_mix_block_max = 256;  // frames mixed under one hold of the lock
inline constexpr uint32_t pl_fade_frames = 64;     // a stopped voice fades out over 1.45 ms

struct pl_voice;

// A silent, stopped voice of `frames` sample frames (1 or 2 channels) at `rate` Hz.
// Allocates; never call it from an audio callback.
pl_voice* pl_voice_new(uint32_t frames, uint32_t channels, uint32_t rate);
// Releases the voice; one that still sounds fades out first, and its memory
// goes back with a later call of pl_voice_new or pl_voice_free.
void pl_voice_free(pl_voice* voice);

// Copies `count` interleaved 16-bit samples in from sample index `first`
// (sample, not frame: a stereo frame holds two).
void pl_voice_write(pl_voice* voice, uint32_t first, const int16_t* samples, uint32_t count);
void pl_voice_play(pl_voice* voice, bool looping);  // from the current position
// Stops at the current position, which the voice keeps and reports; what
// it was playing fades out over pl_fade_frames.
void pl_voice_stop(pl_voice* voice);
void pl_voice_set_rate(pl_voice* voice, uint32_t hz);  // 100..200000
// DirectSound units: volume -10000..0, pan -10000..10000 (hundredths of a dB).
void pl_voice_set_gain(pl_voice* voice, int32_t volume, int32_t pan);
// The play position in frames and whether the voice plays; a one-shot voice
// that reached its end reports 0 and not playing.
void pl_voice_position(pl_voice* voice, uint32_t* frame, bool* playing);

// Mixes `frames` (at most pl_mix_block_max) output frames of interleaved
// left/right samples into `out`, rounded and saturated to 16 bits; or, for
// measurements of the mix itself, as floats in the same units.
void pl_mix_block(int16_t* out, uint32_t frames);
void pl_mix_block_float(float* out, uint32_t frames);
// The output is closing: fades of released voices end now, and their memory goes back.
void pl_mix_end_fades(void);

// Counters kept for the output: cleared when an output opens; one record of
// the time a device period took to mix, and whether it came too late.
void pl_mix_reset_counters(void);
void pl_mix_note_period(uint32_t micros, bool underrun);
