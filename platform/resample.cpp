#include "resample.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t phase_bits = 8;
constexpr uint32_t phases = 1u << phase_bits;
constexpr uint32_t blend_bits = 0xffffu << (16 - phase_bits);  // of a position's fraction: its place between two phases

// Upsampling (and the output rate itself): tones up to 0.42 of the source
// rate pass within 0.3 dB, 0.45 of it within 2.5 dB, and every image, at
// 0.55 of the source rate and beyond, lies 67 dB down, from 0.58 on 87 dB.
constexpr uint32_t up_taps = 32;
constexpr double up_cutoff = 0.47;   // cycles per source sample
constexpr double kaiser_beta = 8.5;  // 86 dB stop band
// Downsampling: the stop band begins at the output's Nyquist frequency, so
// that nothing folds back above -70 dB: this window is 70 dB down from
// stop_taps / taps above its cutoff on (and 0.3 dB down 1.63 / taps below
// it). The length stays at twice the upsampling one, which keeps a mix with
// a few fast voices within its cost; the pass band narrows as the ratio
// grows instead: tones pass within 0.3 dB up to 18.8 kHz at 46000 and
// 48000 Hz, 17.7 kHz at 64000 Hz, 15.5 kHz at 96000 Hz, 8.8 kHz at 200000 Hz.
constexpr uint32_t down_taps = 2 * rs_pad;
constexpr double stop_of_output = 0.5;
constexpr double stop_taps = 2.59;
// Above the output rate the bands grow by band_growth each, up to 200000 Hz:
// a band's filter stops at the Nyquist frequency for its highest ratio, 1%
// below it for its lowest.
constexpr double band_growth = 1.01;
constexpr uint32_t band_count = 153;  // band 0 up to 1, then up to 1.01, 1.01^2 ... 1.01^152 = 4.539

}  // namespace

// Rows on cache lines, so that the kernels' loads of them never straddle two
// and SSE's arithmetic can take them from memory.
constexpr size_t row_align = 64;

struct rs_filter {
    uint32_t taps;
    float* table;  // phases + 1 rows of taps coefficients; tap k sits at offset k - (taps/2 - 1) - phase/phases
};

namespace {

// The largest step of each band.
struct band_tops {
    uint64_t top[band_count];
    band_tops()
    {
        double ratio = 1;
        for (uint32_t b = 0; b < band_count; ++b, ratio *= band_growth)
            top[b] = static_cast<uint64_t>(std::ceil(ratio * rs_unit));
    }
};
const band_tops bands;
std::atomic<rs_filter*> band_filter[band_count];
std::mutex band_lock;  // held while a band is designed

double bessel_i0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

uint32_t band_of(uint64_t step)
{
    if (step <= bands.top[0])
        return 0;
    return static_cast<uint32_t>(std::lower_bound(bands.top + 1, bands.top + band_count - 1, step) - bands.top);
}

rs_filter* design(uint32_t band)
{
    uint32_t taps = up_taps;
    double cutoff = up_cutoff;
    if (band > 0) {  // the stop edge where the band's highest ratio puts the Nyquist frequency
        taps = down_taps;
        cutoff = stop_of_output / std::pow(band_growth, band) - stop_taps / taps;
    }
    auto* f = new rs_filter{taps, new (std::align_val_t{row_align}) float[(phases + 1) * taps]};
    // The windowed sinc's own gain, not each phase's sum scaled to one: that
    // would lift the images near the source rate by 5 dB. Phase phases - p
    // is phase p backwards (the sinc and the window are even), so only half
    // the table takes the Bessel sums, the design's time on the caller's
    // thread.
    const double half = taps / 2.0, scale = 2 * cutoff / bessel_i0(kaiser_beta);
    for (uint32_t p = 0; p <= phases / 2; ++p)
        for (uint32_t k = 0; k < taps; ++k) {
            const double t = (static_cast<double>(k) - (half - 1)) - static_cast<double>(p) / phases;
            const double x = 2 * cutoff * t, w = t / half;
            const double sinc = x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
            const double window = std::abs(w) >= 1 ? 0 : bessel_i0(kaiser_beta * std::sqrt(1 - w * w));
            f->table[p * taps + k] = f->table[(phases - p) * taps + (taps - 1 - k)] =
                static_cast<float>(scale * sinc * window);
        }
    return f;
}

// The kernels' vectors: four lanes, a register of SSE or NEON, for the
// baseline copies; eight, an AVX register, for the x86-64-v3 ones. GCC
// splits wider vectors than the registers hold, and builds some (a lane
// copied into all) in memory.
using vec4 = float __attribute__((vector_size(16)));
using vec8 = rs_vec8;

template <typename V>
__attribute__((always_inline)) inline V load(const float* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
__attribute__((always_inline)) inline float sum(const V& v)
{
    if constexpr (sizeof(V) == sizeof(vec8)) {
        return sum(__builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7));
    } else {
        const vec4 a = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
        return a[0] + a[1];
    }
}

// A frame's sums of products: with the phase below its position (a) and the
// one above (b), for each channel, each in two chains, which halves their
// latency.
template <typename V>
struct sums {
    V a0[2], a1[2], b0[2], b1[2];
};

// Sixteen taps from tap k on into the sums; the first block starts them.
// With `BlendTaps` the two phases' taps are blended by t before the products,
// into the a sums, once for both channels.
template <typename V, uint32_t Channels, bool Blend, bool BlendTaps, bool First>
__attribute__((always_inline)) inline void block(sums<V>& s, const float* c, uint32_t taps, const float* x0,
                                                 const float* x1, uint32_t k, float t)
{
    constexpr uint32_t lanes = sizeof(V) / sizeof(float);
    auto take = [](V & into, const V& product, bool start) __attribute__((always_inline))
    {
        if (start)
            into = product;
        else
            into += product;
    };
#pragma GCC unroll 4
    for (uint32_t j = 0; j < 16; j += lanes) {
        const uint32_t chain = j / lanes % 2;
        const bool start = First && j < 2 * lanes;
        const V v0 = load<V>(x0 + k + j), v1 = load<V>(x1 + k + j);
        const V ca = load<V>(c + k + j), cb = load<V>(c + taps + k + j);
        if constexpr (BlendTaps) {
            const V cm = ca + t * (cb - ca);
            take(s.a0[chain], cm * v0, start);
            if constexpr (Channels == 2)
                take(s.a1[chain], cm * v1, start);
            continue;
        }
        take(s.a0[chain], ca * v0, start);
        if constexpr (Channels == 2)
            take(s.a1[chain], ca * v1, start);
        if constexpr (Blend) {
            take(s.b0[chain], cb * v0, start);
            if constexpr (Channels == 2)
                take(s.b1[chain], cb * v1, start);
        }
    }
}

// A position's place between its two phases, 0 up to 1.
__attribute__((always_inline)) inline float blend_of(uint32_t frac)
{
    return static_cast<float>((frac & blend_bits) >> (16 - phase_bits)) * (1.0f / 65536);
}

// A frame's sums of products, its chains added: with the phase below its
// position (a) and the one above (b), for each channel; a alone, the blended
// taps', with BlendTaps.
template <typename V>
struct frame_sums {
    V a[2], b[2];
};

template <typename V, uint32_t Channels, uint32_t Taps, bool Blend, bool BlendTaps>
__attribute__((always_inline)) inline frame_sums<V> frame(const float* table, const float* s0, const float* s1,
                                                          uint64_t pos)
{
    static_assert(Taps % 16 == 0);  // the rows after a cache-aligned one are so too
    const float t = BlendTaps ? blend_of(static_cast<uint32_t>(pos)) : 0;
    const auto idx = static_cast<uint32_t>(pos >> 32);
    const auto* c = static_cast<const float*>(
        __builtin_assume_aligned(table + (static_cast<uint32_t>(pos) >> (32 - phase_bits)) * Taps, row_align));
    const float* x0 = s0 + idx;
    const float* x1 = s1 + idx;
    sums<V> s;
    block<V, Channels, Blend, BlendTaps, true>(s, c, Taps, x0, x1, 0, t);
    // Unrolled, the four-lane loop of the longer filter runs out of registers.
    if constexpr (sizeof(V) == sizeof(vec8)) {
#pragma GCC unroll 8
        for (uint32_t k = 16; k < Taps; k += 16)
            block<V, Channels, Blend, BlendTaps, false>(s, c, Taps, x0, x1, k, t);
    } else {
#pragma GCC unroll 1
        for (uint32_t k = 16; k < Taps; k += 16)
            block<V, Channels, Blend, BlendTaps, false>(s, c, Taps, x0, x1, k, t);
    }
    frame_sums<V> r{};
    r.a[0] = s.a0[0] + s.a0[1];
    if constexpr (Channels == 2)
        r.a[1] = s.a1[0] + s.a1[1];
    if constexpr (Blend && !BlendTaps) {
        r.b[0] = s.b0[0] + s.b0[1];
        if constexpr (Channels == 2)
            r.b[1] = s.b1[0] + s.b1[1];
    }
    return r;
}

// One kernel loop, inlined into each copy, for filters of `Taps` taps. Each
// frame is the dot product of the taps with the two phases on either side of
// the position, blended by the position's place between them; without
// `Blend` for runs whose every position falls on a phase (a step of 1/2 or
// 1/4 from a position on one), which need only that phase's.
template <typename V, uint32_t Channels, uint32_t Taps, bool Blend, bool BlendTaps = false>
__attribute__((always_inline)) inline uint64_t run_body(const rs_filter* f, const float* const planes[2], uint64_t pos,
                                                        uint64_t step, uint32_t n, float* out0, float* out1)
{
    const float* s0 = planes[0] - (Taps / 2 - 1);
    const float* s1 = planes[Channels - 1] - (Taps / 2 - 1);
    for (uint32_t i = 0; i < n; ++i, pos += step) {
        const frame_sums<V> s = frame<V, Channels, Taps, Blend, BlendTaps>(f->table, s0, s1, pos);
        V a0 = s.a[0], a1 = s.a[1];
        if constexpr (Blend && !BlendTaps) {
            const float t = blend_of(static_cast<uint32_t>(pos));
            a0 += t * (s.b[0] - a0);
            if constexpr (Channels == 2)
                a1 += t * (s.b[1] - a1);
        }
        out0[i] = sum(a0);
        if constexpr (Channels == 2)
            out1[i] = sum(a1);
    }
    return pos;
}

// Four vectors' sums across their lanes, in the lanes of one: each pair's
// lanes added pairwise (p0+p2, q0+q2, p1+p3, q1+q3), then the two pairs'.
__attribute__((always_inline)) inline vec4 fold(const vec4& p, const vec4& q)
{
    return __builtin_shufflevector(p, q, 0, 4, 1, 5) + __builtin_shufflevector(p, q, 2, 6, 3, 7);
}

__attribute__((always_inline)) inline vec4 sums4(const vec4& v0, const vec4& v1, const vec4& v2, const vec4& v3)
{
    const vec4 p = fold(v0, v1), q = fold(v2, v3);
    return __builtin_shufflevector(p, q, 0, 1, 4, 5) + __builtin_shufflevector(p, q, 2, 3, 6, 7);
}

// A loaded vector that several products use, kept in a register: GCC would
// load it again for each of them, as SSE's operand from memory.
__attribute__((always_inline)) inline vec4 in_register(vec4 v)
{
#if defined(__SSE__)
    asm("" : "+x"(v));
#elif defined(__aarch64__)
    asm("" : "+w"(v));
#endif
    return v;
}

// Four mono frames of a run on phases whose frames repeat each other's rows
// or sample positions: `Sets` sets of samples (frame j reads set
// j / (4 / Sets)) and `Rows` rows of coefficients (frame j takes row
// j % Rows), each loaded once for the four. Each frame's sums are added in
// the order a single frame's are, so the sound is the same.
template <uint32_t Taps, uint32_t Sets, uint32_t Rows>
__attribute__((always_inline)) inline uint64_t run_shared(const float* table, const float* s0, uint64_t pos,
                                                          uint64_t step, uint32_t groups, float* out)
{
    for (uint32_t g = 0; g < groups; ++g, out += 4) {
        const float* x[Sets];
        const float* c[Rows];
#pragma GCC unroll 4
        for (uint32_t j = 0; j < 4; ++j, pos += step) {
            if (j % (4 / Sets) == 0)
                x[j / (4 / Sets)] = s0 + (pos >> 32);
            if (j < Rows)
                c[j] = static_cast<const float*>(__builtin_assume_aligned(
                    table + (static_cast<uint32_t>(pos) >> (32 - phase_bits)) * Taps, row_align));
        }
        vec4 s[4][2];
        auto taps4 = [&](uint32_t k, uint32_t chain, bool start) __attribute__((always_inline))
        {
            vec4 xs[Sets], cs[Rows];
#pragma GCC unroll 4
            for (uint32_t i = 0; i < Sets; ++i)
                xs[i] = in_register(load<vec4>(x[i] + k));
#pragma GCC unroll 4
            for (uint32_t i = 0; i < Rows; ++i)
                cs[i] = in_register(load<vec4>(c[i] + k));
#pragma GCC unroll 4
            for (uint32_t j = 0; j < 4; ++j) {
                const vec4 product = cs[j % Rows] * xs[j / (4 / Sets)];
                s[j][chain] = start ? product : s[j][chain] + product;
            }
        };
        taps4(0, 0, true);
        taps4(4, 1, true);
#pragma GCC unroll 1
        for (uint32_t k = 8; k < Taps; k += 8) {
            taps4(k, 0, false);
            taps4(k + 4, 1, false);
        }
        const vec4 a = sums4(s[0][0] + s[0][1], s[1][0] + s[1][1], s[2][0] + s[2][1], s[3][0] + s[3][1]);
        std::memcpy(out, &a, sizeof a);
    }
    return pos;
}

// A mono run on phases at a step of a quarter frame, half a frame or a whole
// number of half frames, in groups of four that share rows or samples: the
// frames before the first group one by one, up to a position from which
// four frames a quarter frame apart share their samples (two of them half a
// frame apart); the frames after the last group one by one. Returns false,
// having done nothing, for any other run.
template <uint32_t Taps>
__attribute__((always_inline)) inline bool run_repeating(const rs_filter* f, const float* const planes[2],
                                                         uint64_t& pos, uint64_t step, uint32_t n, float* out)
{
    const auto frac = static_cast<uint32_t>(pos);
    const auto lo = static_cast<uint32_t>(step);
    uint32_t ahead = 0;  // the frames before the first group
    if (step == rs_unit / 4)
        ahead = (4 - (frac >> 30)) % 4;
    else if (step == rs_unit / 2)
        ahead = frac >> 31;
    else if (step < rs_unit || (lo != 0 && lo != 1u << 31))
        return false;
    ahead = std::min(ahead, n);
    pos = run_body<vec4, 1, Taps, false>(f, planes, pos, step, ahead, out, nullptr);
    const uint32_t groups = (n - ahead) / 4;
    const float* s0 = planes[0] - (Taps / 2 - 1);
    float* at = out + ahead;
    if constexpr (Taps == up_taps) {  // steps up to one frame
        if (step == rs_unit / 4)
            pos = run_shared<Taps, 1, 4>(f->table, s0, pos, step, groups, at);
        else if (step == rs_unit / 2)
            pos = run_shared<Taps, 2, 2>(f->table, s0, pos, step, groups, at);
        else
            pos = run_shared<Taps, 4, 1>(f->table, s0, pos, step, groups, at);
    } else if (lo == 0) {
        pos = run_shared<Taps, 4, 1>(f->table, s0, pos, step, groups, at);
    } else {
        pos = run_shared<Taps, 4, 2>(f->table, s0, pos, step, groups, at);
    }
    at += 4 * groups;
    pos = run_body<vec4, 1, Taps, false>(f, planes, pos, step, n - ahead - 4 * groups, at, nullptr);
    return true;
}

// The four-lane kernel loop: four frames at a time, whose sums take their
// lanes in one vector, so that the sums across lanes, the blend and the
// store are a few vector operations for the four rather than each frame's
// own; the frames left over one by one. A stereo frame blends its taps once
// for both channels, fewer operations than a second pair of sums (which
// mono's blend of its two sums is not, nor stereo's with fused multiplies
// and adds).
template <uint32_t Channels, uint32_t Taps, bool Blend>
__attribute__((always_inline)) inline uint64_t run_body4(const rs_filter* f, const float* const planes[2], uint64_t pos,
                                                         uint64_t step, uint32_t n, float* out0, float* out1)
{
    using uint4 = uint32_t __attribute__((vector_size(16)));
    using int4 = int32_t __attribute__((vector_size(16)));
    if constexpr (Channels == 1 && !Blend)
        if (run_repeating<Taps>(f, planes, pos, step, n, out0))
            return pos;
    const float* s0 = planes[0] - (Taps / 2 - 1);
    const float* s1 = planes[Channels - 1] - (Taps / 2 - 1);
    // The fractions of the four positions, which wrap as the positions' low words do.
    const auto lo = static_cast<uint32_t>(step);
    uint4 frac = static_cast<uint32_t>(pos) + uint4{0, lo, 2 * lo, 3 * lo};
    constexpr bool blend_taps = Channels == 2 && Blend;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4, frac += 4 * lo) {
        frame_sums<vec4> s[4];
#pragma GCC unroll 4
        for (uint32_t j = 0; j < 4; ++j, pos += step)
            s[j] = frame<vec4, Channels, Taps, Blend, blend_taps>(f->table, s0, s1, pos);
        float* const out[2] = {out0 + i, out1 + i};
#pragma GCC unroll 2
        for (uint32_t c = 0; c < Channels; ++c) {
            vec4 a = sums4(s[0].a[c], s[1].a[c], s[2].a[c], s[3].a[c]);
            if constexpr (Blend && !blend_taps) {
                const vec4 b = sums4(s[0].b[c], s[1].b[c], s[2].b[c], s[3].b[c]);
                const vec4 t =
                    __builtin_convertvector((int4)((frac & blend_bits) >> (16 - phase_bits)), vec4) * (1.0f / 65536);
                a += t * (b - a);
            }
            std::memcpy(out[c], &a, sizeof a);
        }
    }
    return run_body<vec4, Channels, Taps, Blend, blend_taps>(f, planes, pos, step, n - i, out0 + i, out1 + i);
}

// Sixteen-bit samples to floats, eight frames a step. A stereo frame read as
// one 32-bit word holds the left sample in its low half (little-endian).
template <uint32_t Channels>
__attribute__((always_inline)) inline void convert_body(float* const planes[2], const int16_t* samples, uint32_t frames)
{
    static_assert(std::endian::native == std::endian::little);
    using short8 = int16_t __attribute__((vector_size(16)));
    using int8 = int32_t __attribute__((vector_size(32)));
    float* l = planes[0];
    float* r = planes[Channels - 1];
    uint32_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        if constexpr (Channels == 1) {
            short8 s;
            std::memcpy(&s, samples + f, sizeof s);
            rs_store8(l + f, __builtin_convertvector(__builtin_convertvector(s, int8), rs_vec8));
        } else {
            int8 s;
            std::memcpy(&s, samples + 2 * f, sizeof s);
            const int8 left = (s << 16) >> 16, right = s >> 16;
            // Lane by lane, which GCC vectorises for NEON too: the whole
            // vector's conversion it splits there into single lanes.
            rs_vec8 lf, rf;
#pragma GCC unroll 8
            for (uint32_t i = 0; i < 8; ++i) {
                lf[i] = static_cast<float>(left[i]);
                rf[i] = static_cast<float>(right[i]);
            }
            rs_store8(l + f, lf);
            rs_store8(r + f, rf);
        }
    }
    for (; f < frames; ++f) {
        l[f] = samples[Channels * f];
        if constexpr (Channels == 2)
            r[f] = samples[2 * f + 1];
    }
}

using run_fn = uint64_t (*)(const rs_filter*, const float* const[2], uint64_t, uint64_t, uint32_t, float*, float*);

// The copies of the kernels for one instruction set, in a table by channels,
// length (the upsampling one, the downsampling one) and blending.
using run_table = run_fn[2][2][2];
template <template <uint32_t, uint32_t, bool> class Copy>
struct runs_of {
    static constexpr run_table table = {{{Copy<1, up_taps, false>::run, Copy<1, up_taps, true>::run},
                                         {Copy<1, down_taps, false>::run, Copy<1, down_taps, true>::run}},
                                        {{Copy<2, up_taps, false>::run, Copy<2, up_taps, true>::run},
                                         {Copy<2, down_taps, false>::run, Copy<2, down_taps, true>::run}}};
};

template <uint32_t Channels, uint32_t Taps, bool Blend>
struct plain_copy {
    static uint64_t run(const rs_filter* f, const float* const planes[2], uint64_t pos, uint64_t step, uint32_t n,
                        float* out0, float* out1)
    {
        return run_body4<Channels, Taps, Blend>(f, planes, pos, step, n, out0, out1);
    }
};

// The blended copies scheduled before registers are allocated too, which GCC
// does on x86 only when asked: it interleaves the four frames' loads and
// products, a few percent faster. The copies above, whose frames share
// their loads, are slower so.
#if defined(__clang__)
#define RS_SCHEDULED
#else
#define RS_SCHEDULED __attribute__((optimize("schedule-insns", "sched-pressure")))
#endif
template <uint32_t Channels, uint32_t Taps>
struct plain_copy<Channels, Taps, true> {
    RS_SCHEDULED static uint64_t run(const rs_filter* f, const float* const planes[2], uint64_t pos, uint64_t step,
                                     uint32_t n, float* out0, float* out1)
    {
        return run_body4<Channels, Taps, true>(f, planes, pos, step, n, out0, out1);
    }
};
#undef RS_SCHEDULED

template <uint32_t Channels>
void convert_plain(float* const planes[2], const int16_t* samples, uint32_t frames)
{
    convert_body<Channels>(planes, samples, frames);
}

using convert_fn = void (*)(float* const[2], const int16_t*, uint32_t);

constexpr convert_fn converts_plain[2] = {convert_plain<1>, convert_plain<2>};

#if defined(__x86_64__)
template <uint32_t Channels, uint32_t Taps, bool Blend>
struct v3_copy {
    __attribute__((target("arch=x86-64-v3"))) static uint64_t run(const rs_filter* f, const float* const planes[2],
                                                                  uint64_t pos, uint64_t step, uint32_t n, float* out0,
                                                                  float* out1)
    {
        return run_body<vec8, Channels, Taps, Blend>(f, planes, pos, step, n, out0, out1);
    }
};

// GCC widens a vector of eight 16-bit samples in two halves; AVX2 does it in
// one instruction.
__attribute__((target("arch=x86-64-v3"))) void convert_v3_mono(float* const planes[2], const int16_t* samples,
                                                               uint32_t frames)
{
    uint32_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + f));
        _mm256_storeu_ps(planes[0] + f, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(s)));
    }
    float* const rest[2] = {planes[0] + f, nullptr};
    convert_body<1>(rest, samples + f, frames - f);
}

__attribute__((target("arch=x86-64-v3"))) void convert_v3_stereo(float* const planes[2], const int16_t* samples,
                                                                 uint32_t frames)
{
    convert_body<2>(planes, samples, frames);
}
constexpr convert_fn converts_v3[2] = {convert_v3_mono, convert_v3_stereo};

// x86-64-v3 by the features that clang too can test for (it knows no name
// for the level, nor F16C, LZCNT or MOVBE, which every processor with AVX2
// and BMI2 has). Plain tables rather than resolver functions, which run
// before sanitizer runtimes are ready.
bool has_v3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
}
#endif

// The instruction sets, from the baseline up: x86-64's (SSE2) and
// x86-64-v3 (AVX2 and FMA), or aarch64's (NEON).
struct level {
    const char* name;
    const run_table* runs;
    const convert_fn* converts;
};
#if defined(__x86_64__)
constexpr level levels[] = {{"sse2", &runs_of<plain_copy>::table, converts_plain},
                            {"avx2", &runs_of<v3_copy>::table, converts_v3}};
const bool level_ok[] = {true, has_v3()};
#else
constexpr level levels[] = {{"neon", &runs_of<plain_copy>::table, converts_plain}};
const bool level_ok[] = {true};
#endif
constexpr auto level_count = static_cast<int32_t>(std::size(levels));

int32_t best_level()
{
    int32_t l = level_count - 1;
    while (!level_ok[l])
        --l;
    return l;
}
std::atomic<int32_t> chosen{best_level()};

}  // namespace

int32_t rs_level()
{
    return chosen.load(std::memory_order_relaxed);
}

const char* rs_level_name(int32_t l)
{
    return l >= 0 && l < level_count ? levels[l].name : nullptr;
}

int32_t rs_use_level(int32_t l)
{
    if (l < 0 || l >= level_count || !level_ok[l])
        return -1;
    chosen.store(l, std::memory_order_relaxed);
    return 0;
}

uint64_t rs_step(uint32_t hz)
{
    return ((static_cast<uint64_t>(hz) << 32) + rs_rate / 2) / rs_rate;
}

const rs_filter* rs_filter_for(uint64_t step)
{
    const uint32_t band = band_of(step);
    if (rs_filter* f = band_filter[band].load(std::memory_order_acquire))
        return f;
    std::lock_guard<std::mutex> hold(band_lock);
    rs_filter* f = band_filter[band].load(std::memory_order_relaxed);
    if (!f) {
        f = design(band);
        band_filter[band].store(f, std::memory_order_release);
    }
    return f;
}

const rs_filter* rs_filter_made(uint64_t step)
{
    return band_filter[band_of(step)].load(std::memory_order_acquire);
}

void rs_release(void)
{
    for (std::atomic<rs_filter*>& band : band_filter)
        if (rs_filter* f = band.exchange(nullptr)) {
            ::operator delete[](f->table, std::align_val_t{row_align});
            delete f;
        }
}

uint64_t rs_run(const rs_filter* f, const float* const planes[2], uint32_t channels, uint64_t pos, uint64_t step,
                uint32_t n, float* out0, float* out1)
{
    if (step == rs_unit && static_cast<uint32_t>(pos) == 0) {
        const uint32_t idx = static_cast<uint32_t>(pos >> 32);
        std::memcpy(out0, planes[0] + idx, n * sizeof(float));
        if (channels == 2)
            std::memcpy(out1, planes[1] + idx, n * sizeof(float));
        return pos + n * rs_unit;
    }
    const bool blend = ((pos | step) & blend_bits) != 0;
    return (*levels[rs_level()].runs)[channels - 1][f->taps == up_taps ? 0 : 1][blend](f, planes, pos, step, n, out0,
                                                                                       out1);
}

void rs_convert(float* const planes[2], uint32_t channels, const int16_t* samples, uint32_t frames)
{
    levels[rs_level()].converts[channels - 1](planes, samples, frames);
}
