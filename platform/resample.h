// The resampler: band-limited interpolation of float sample planes to the
// output rate. Filters are Kaiser-windowed sincs, one per band of rate
// ratios, tabulated in 256 phases per source sample and blended linearly
// between neighbouring phases. Kernels see only planes, a position and a
// step: looping, one-shot ends, gains and locking are the mixer's.
#pragma once

#include <cstdint>
#include <cstring>

inline constexpr uint32_t rs_rate = 44100;              // the output rate
inline constexpr uint64_t rs_unit = uint64_t{1} << 32;  // one frame in 32.32 positions and steps
// Samples a plane must hold before its sample 0 and after its last one, so
// that every tap of a kernel centred on a frame inside the plane is there.
inline constexpr int32_t rs_pad = 72;  // half the longest kernel, that of 200000 Hz

struct rs_filter;

// The 32.32 step that plays `hz` at the output rate.
uint64_t rs_step(uint32_t hz);

// The filter for a step, designed the first time its band is asked for
// (allocates; never from an audio callback). Steps up to that of 200000 Hz.
const rs_filter* rs_filter_for(uint64_t step);
// The same filter when an earlier rs_filter_for made it, else null; never allocates.
const rs_filter* rs_filter_made(uint64_t step);
// Frees every filter made; only once nothing mixes any more (the library's
// unloading), since voices hold their filters.
void rs_release(void);

// `n` output frames of one or two planes (sample 0 of each) from 32.32
// position `pos` on, `step` apart, into out0 (and out1 for the second
// plane). Every frame the run reads must lie inside the planes (the caller
// splits runs at loop points and ends). Returns the position after the run.
// A step of exactly one frame from a whole position copies the samples.
uint64_t rs_run(const rs_filter* filter, const float* const planes[2], uint32_t channels, uint64_t pos, uint64_t step,
                uint32_t n, float* out0, float* out1);

// Converts `frames` frames of interleaved 16-bit samples into the planes
// from their sample 0 on.
void rs_convert(float* const planes[2], uint32_t channels, const int16_t* samples, uint32_t frames);

// The instruction sets the kernels are built for ("sse2", "avx2"; "neon"),
// from 0, the architecture's baseline, up; the best one the processor has
// runs. The tests and the benchmark, which compare them, may choose another
// while no mix runs: rs_use_level returns 0, or -1 for a level the processor
// lacks.
int32_t rs_level(void);
const char* rs_level_name(int32_t level);  // null past the last
int32_t rs_use_level(int32_t level);

// Eight-lane float vectors, for the mixer's gain loops and the conversion of
// samples: two SSE registers on a plain x86-64, one AVX register in the
// x86-64-v3 copies of the kernels, two NEON registers on aarch64. The
// helpers must always be inlined: a call from an AVX copy to a plain one
// would pass them differently.
#pragma GCC diagnostic ignored "-Wpsabi"
using rs_vec8 = float __attribute__((vector_size(32)));

__attribute__((always_inline)) inline rs_vec8 rs_load8(const float* p)
{
    rs_vec8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void rs_store8(float* p, const rs_vec8& v)
{
    std::memcpy(p, &v, sizeof v);
}
