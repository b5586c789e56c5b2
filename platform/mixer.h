// The software mixer: every sounding voice (one secondary buffer's samples)
// resampled to 44100 Hz (resample.h) and mixed to stereo with its gains.
// The voice registry, the lock, the counters and the memory kept for the
// next key-ons live here. mix_block holds the lock for the mix of one block;
// the rate and gain setters take no lock at all (the mix picks their values
// up at its next block), the other functions take it briefly. The lock goes
// to its callers in the order they asked: a host call waits at most for the
// block in progress, also when the mix runs slower than real time.
// pl_get_buffers (pl_control.h) is defined here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pl_control.h"

inline constexpr uint32_t mix_rate = 44100;
inline constexpr uint32_t mix_block_max = 256;   // frames mixed under one hold of the lock
inline constexpr uint32_t mix_fade_frames = 64;  // a stopped voice fades out over 1.45 ms

struct mix_voice;

// A silent, stopped voice of `frames` sample frames (1 or 2 channels) at `rate` Hz.
// Allocates; never call it from an audio callback.
mix_voice* mix_voice_new(uint32_t frames, uint32_t channels, uint32_t rate);
// Releases the voice; one that still sounds fades out first, and its memory
// goes back with a later call of mix_voice_new or mix_voice_free.
void mix_voice_free(mix_voice* voice);

// The voice's own interleaved 16-bit samples, silence in a new voice, which
// the host writes and the mix converts to floats on its thread, just ahead
// of the first block that reads them: the host's thread only copies bytes.
// The host writes them after mix_voice_claim and tells which with
// mix_voice_commit (`first` a sample index, not a frame: a stereo frame
// holds two).
int16_t* mix_voice_samples(mix_voice* voice);
// Before the host writes samples: converts now what the mix has not yet,
// so that the mix never reads a sample while it is written. Takes the lock
// only when a sounding voice has some.
void mix_voice_claim(mix_voice* voice);
void mix_voice_commit(mix_voice* voice, uint32_t first, uint32_t count);
// Copies `count` samples in from sample index `first`: the three above.
void mix_voice_write(mix_voice* voice, uint32_t first, const int16_t* samples, uint32_t count);
void mix_voice_play(mix_voice* voice, bool looping);  // from the current position
// Stops at the current position, which the voice keeps and reports; what
// it was playing fades out over mix_fade_frames.
void mix_voice_stop(mix_voice* voice);
void mix_voice_set_rate(mix_voice* voice, uint32_t hz);  // 100..200000
// DirectSound units: volume -10000..0, pan -10000..10000 (hundredths of a dB).
void mix_voice_set_gain(mix_voice* voice, int32_t volume, int32_t pan);
// The play position in frames and whether the voice plays; a one-shot voice
// that reached its end reports 0 and not playing.
void mix_voice_position(mix_voice* voice, uint32_t* frame, bool* playing);

// Mixes `frames` (at most mix_block_max) output frames of interleaved
// left/right samples into `out`, rounded and saturated to 16 bits; or, for
// measurements of the mix itself, as floats in the same units.
void mix_block(int16_t* out, uint32_t frames);
void mix_block_float(float* out, uint32_t frames);
// The output is closing: fades of released voices end now, and their
// memory and all kept memory go back to the system.
void mix_end_fades(void);

// Memory for voices and for the buffers that feed them, on the host's
// threads (the mix never allocates). A freed block is kept for the next take
// of its size class (four to an octave), up to mix_kept_max bytes in all, so
// a key-on that follows a release reuses memory instead of asking the system.
inline constexpr uint32_t mix_kept_max = 2u << 20;
inline constexpr size_t mix_line = 64;            // blocks start on a cache line
void* mix_memory_take(size_t bytes);              // null when there is no memory
void mix_memory_give(void* block, size_t bytes);  // `bytes` as taken
uint32_t mix_memory_kept(void);                   // bytes kept now

// Counters kept for the output: cleared when an output opens; one record of
// the time a device period took to mix, and whether it came too late.
void mix_reset_counters(void);
void mix_note_period(uint32_t micros, bool underrun);
// Fills frames_mixed, underruns, longest_callback_us and buffers_* of `out`.
void mix_counters(pl_counters* out);
