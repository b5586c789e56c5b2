#include "mixer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Resampling kernels: Kaiser-windowed sinc, 256 phases per source sample,
// linearly interpolated between neighbouring phases. Above 44100 Hz the
// cutoff follows the ratio in bands of 1/8 and the kernel widens with it.
constexpr uint32_t phase_bits = 8;
constexpr uint32_t phases = 1u << phase_bits;
constexpr uint32_t base_taps = 16;
constexpr uint32_t band_count = 13;  // ratios up to 1, 1.125, ..., 2.5
constexpr double band_step = 0.125;
constexpr double kaiser_beta = 9.0;
constexpr int32_t pad = 24;          // frames kept on either side of the samples, > half the widest kernel
constexpr uint32_t ramp_frames = 256; // gain and pitch changes glide over 5.8 ms

struct band {
    uint32_t taps = 0;
    std::vector<float> table;  // per phase: taps coefficients, then taps differences to the next phase
};

struct voice_list {
    pl_voice* head = nullptr;
    pl_voice* tail = nullptr;
};

}  // namespace

struct pl_voice {
    pl_voice* prev;
    pl_voice* next;
    uint32_t id;
    uint32_t frames;
    uint32_t channels;
    std::vector<float> store;  // one plane per channel of pad + frames + pad samples
    float* plane[2];           // sample 0 of each channel
    uint64_t pos;              // 32.32 frames
    uint64_t step;             // 32.32 frames per output frame
    uint64_t step_to;
    int64_t step_inc;
    float gain[2];
    float gain_to[2];
    float gain_inc[2];
    uint32_t ramp;  // output frames left of the current glide
    bool playing;
    bool looping;
    uint32_t rate;
    int32_t volume;
    int32_t pan;
};

namespace {

std::mutex mix_lock;
voice_list mix_voices;
uint32_t mix_next_id = 1;
band mix_bands[band_count];
float mix_left[pl_mix_block_max];
float mix_right[pl_mix_block_max];

std::atomic<uint64_t> mix_frames;
std::atomic<uint32_t> mix_underruns;
std::atomic<uint32_t> mix_longest_us;

double bessel_i0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

// Coefficients of one band: tap k sits at source offset k - (taps/2 - 1)
// from the frame the position is in; phase p puts the position p/phases past it.
void build_band(band& b, double ratio)
{
    const uint32_t taps = (static_cast<uint32_t>(std::ceil(base_taps * ratio)) + 7) / 8 * 8;
    const double cutoff = 0.5 / ratio;  // cycles per source sample
    const double half = taps / 2.0;
    std::vector<double> h((phases + 1) * taps);
    for (uint32_t p = 0; p <= phases; ++p) {
        double sum = 0;
        for (uint32_t k = 0; k < taps; ++k) {
            const double t = (static_cast<double>(k) - (half - 1)) - static_cast<double>(p) / phases;
            const double x = 2 * cutoff * t;
            const double sinc = t == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
            const double w = t / half;
            const double window = std::abs(w) >= 1 ? 0 : bessel_i0(kaiser_beta * std::sqrt(1 - w * w));
            h[p * taps + k] = 2 * cutoff * sinc * window;
            sum += h[p * taps + k];
        }
        for (uint32_t k = 0; k < taps; ++k)  // unit gain at DC in every phase
            h[p * taps + k] /= sum;
    }
    b.taps = taps;
    b.table.resize(phases * 2 * taps);
    for (uint32_t p = 0; p < phases; ++p)
        for (uint32_t k = 0; k < taps; ++k) {
            b.table[p * 2 * taps + k] = static_cast<float>(h[p * taps + k]);
            b.table[p * 2 * taps + taps + k] = static_cast<float>(h[(p + 1) * taps + k] - h[p * taps + k]);
        }
}

const band& band_for(uint64_t step)
{
    const double ratio = static_cast<double>(step) / 4294967296.0;
    if (ratio <= 1)
        return mix_bands[0];
    const auto i = static_cast<uint32_t>(std::ceil((ratio - 1) / band_step - 1e-9));
    return mix_bands[std::min(i, band_count - 1)];
}

uint64_t step_for(uint32_t hz)
{
    return ((static_cast<uint64_t>(hz) << 32) + pl_mix_rate / 2) / pl_mix_rate;
}

float db_gain(int32_t hundredths)
{
    return hundredths <= -10000 ? 0.0f : static_cast<float>(std::pow(10.0, hundredths / 2000.0));
}

// The pads repeat the samples across the loop point for a looping voice and
// are silent for one that plays once, so the kernel never needs a bounds test.
void fill_pads(pl_voice* v)
{
    const auto n = static_cast<int32_t>(v->frames);
    for (uint32_t c = 0; c < v->channels; ++c) {
        float* s = v->plane[c];
        for (int32_t j = 1; j <= pad; ++j) {
            s[-j] = v->looping ? s[((-j) % n + n) % n] : 0.0f;
            s[n - 1 + j] = v->looping ? s[(j - 1) % n] : 0.0f;
        }
    }
}

// Starts a glide from the current values towards the targets, or jumps
// there at once when the voice is silent anyway.
void retarget(pl_voice* v)
{
    if (!v->playing) {
        v->step = v->step_to;
        v->gain[0] = v->gain_to[0];
        v->gain[1] = v->gain_to[1];
        v->ramp = 0;
        return;
    }
    v->ramp = ramp_frames;
    v->step_inc = (static_cast<int64_t>(v->step_to) - static_cast<int64_t>(v->step)) / ramp_frames;
    for (int c = 0; c < 2; ++c)
        v->gain_inc[c] = (v->gain_to[c] - v->gain[c]) / ramp_frames;
}

// Eight-lane vectors: two SSE registers on a plain x86-64, one AVX register
// in the x86-64-v3 clone of mix_run. The helpers must always be inlined: a
// call from the AVX clone to a plain copy would pass them differently.
#pragma GCC diagnostic ignored "-Wpsabi"
using vec8 = float __attribute__((vector_size(32)));

__attribute__((always_inline)) inline vec8 load8(const float* p)
{
    vec8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline float sum8(vec8 v)
{
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// Mixes up to n frames of one voice into left/right, gliding by the given
// increments; returns the frames mixed (fewer when a one-shot voice ends).
// The kernel loop, inlined into one plain and one x86-64-v3 copy per
// kernel length (16, 24, 32 or 40 taps) and channel count.
template <uint32_t Channels, uint32_t Taps>
__attribute__((always_inline)) inline uint32_t mix_body(pl_voice* v, const band& b, float* left, float* right,
                                                        uint32_t n, int64_t step_inc, float inc_l, float inc_r)
{
    constexpr uint32_t taps = Taps;
    const float* table = b.table.data();
    const uint64_t end = static_cast<uint64_t>(v->frames) << 32;
    const float* s0 = v->plane[0] - (taps / 2 - 1);
    const float* s1 = v->plane[Channels - 1] - (taps / 2 - 1);
    uint64_t pos = v->pos, step = v->step;
    float gl = v->gain[0], gr = v->gain[1];
    uint32_t f = 0;
    for (; f < n; ++f) {
        if (pos >= end) {
            if (!v->looping) {
                v->playing = false;
                pos = 0;
                break;
            }
            pos %= end;
        }
        const auto idx = static_cast<uint32_t>(pos >> 32);
        const auto frac = static_cast<uint32_t>(pos);
        const float* c = table + (frac >> (32 - phase_bits)) * 2 * taps;
        const float t = static_cast<float>((frac >> (16 - phase_bits)) & 0xffff) * (1.0f / 65536);
        vec8 a0 = {}, a1 = {};
        for (uint32_t k = 0; k < taps; k += 8) {
            const vec8 kern = load8(c + k) + t * load8(c + taps + k);
            a0 += kern * load8(s0 + idx + k);
            if constexpr (Channels == 2)
                a1 += kern * load8(s1 + idx + k);
        }
        const float x0 = sum8(a0);
        const float x1 = Channels == 2 ? sum8(a1) : x0;
        left[f] += x0 * gl;
        right[f] += x1 * gr;
        gl += inc_l;
        gr += inc_r;
        pos += step;
        step = static_cast<uint64_t>(static_cast<int64_t>(step) + step_inc);
    }
    v->pos = pos;
    v->step = step;
    v->gain[0] = gl;
    v->gain[1] = gr;
    return f;
}

template <uint32_t Channels, uint32_t Taps>
uint32_t mix_plain(pl_voice* v, const band& b, float* left, float* right, uint32_t n, int64_t step_inc, float inc_l,
                   float inc_r)
{
    return mix_body<Channels, Taps>(v, b, left, right, n, step_inc, inc_l, inc_r);
}

template <uint32_t Channels, uint32_t Taps>
__attribute__((target("arch=x86-64-v3"))) uint32_t mix_v3(pl_voice* v, const band& b, float* left, float* right,
                                                         uint32_t n, int64_t step_inc, float inc_l, float inc_r)
{
    return mix_body<Channels, Taps>(v, b, left, right, n, step_inc, inc_l, inc_r);
}

// Chosen once by what the processor has (a plain dispatch table rather than
// resolver functions, which run before sanitizer runtimes are ready).
using mix_run_fn = uint32_t (*)(pl_voice*, const band&, float*, float*, uint32_t, int64_t, float, float);
constexpr mix_run_fn mix_runs_plain[2][4] = {
    {mix_plain<1, 16>, mix_plain<1, 24>, mix_plain<1, 32>, mix_plain<1, 40>},
    {mix_plain<2, 16>, mix_plain<2, 24>, mix_plain<2, 32>, mix_plain<2, 40>}};
constexpr mix_run_fn mix_runs_v3[2][4] = {{mix_v3<1, 16>, mix_v3<1, 24>, mix_v3<1, 32>, mix_v3<1, 40>},
                                          {mix_v3<2, 16>, mix_v3<2, 24>, mix_v3<2, 32>, mix_v3<2, 40>}};
static_assert(base_taps == 16 && band_count == 13, "kernels of 16 to 40 taps");
const mix_run_fn (*mix_runs)[4] = mix_runs_plain;

void build_bands()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (uint32_t i = 0; i < band_count; ++i)
            build_band(mix_bands[i], 1 + band_step * i);
        __builtin_cpu_init();
        // x86-64-v3 by the features that clang too can test for (it knows no
        // name for the level, nor F16C, LZCNT or MOVBE, which every processor
        // with AVX2 and BMI2 has).
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
            __builtin_cpu_supports("bmi2"))
            mix_runs = mix_runs_v3;
    });
}

void mix_voice(pl_voice* v, uint32_t frames)
{
    uint32_t done = 0;
    while (done < frames && v->playing) {
        uint32_t n = frames - done;
        const bool gliding = v->ramp != 0;
        if (gliding)
            n = std::min(n, v->ramp);
        const int64_t step_inc = gliding ? v->step_inc : 0;
        const uint64_t last = static_cast<uint64_t>(static_cast<int64_t>(v->step) + step_inc * n);
        const band& b = band_for(std::max(v->step, last));
        const float inc_l = gliding ? v->gain_inc[0] : 0, inc_r = gliding ? v->gain_inc[1] : 0;
        const uint32_t mixed =
            mix_runs[v->channels - 1][b.taps / 8 - 2](v, b, mix_left + done, mix_right + done, n, step_inc, inc_l, inc_r);
        if (gliding) {
            v->ramp -= n;
            if (v->ramp == 0) {
                v->step = v->step_to;
                v->gain[0] = v->gain_to[0];
                v->gain[1] = v->gain_to[1];
            }
        }
        done += mixed;
    }
}

// The frame the voice plays. A looping voice's position is brought back into
// the buffer only when it is next mixed, so it may lie at or past the end.
uint32_t frame_of(const pl_voice* v)
{
    return static_cast<uint32_t>((v->pos >> 32) % v->frames);
}

inline int16_t saturate(float x)
{
    x = std::clamp(x, -32768.0f, 32767.0f);
    return static_cast<int16_t>(x + (x >= 0 ? 0.5f : -0.5f));
}

}  // namespace

pl_voice* pl_voice_new(uint32_t frames, uint32_t channels, uint32_t rate)
{
    build_bands();
    auto* v = new pl_voice{};
    v->frames = frames;
    v->channels = channels;
    v->store.assign(static_cast<size_t>(channels) * (frames + 2 * pad), 0.0f);
    for (uint32_t c = 0; c < channels; ++c)
        v->plane[c] = v->store.data() + static_cast<size_t>(c) * (frames + 2 * pad) + pad;
    v->rate = rate;
    v->step = v->step_to = step_for(rate);
    v->gain[0] = v->gain[1] = v->gain_to[0] = v->gain_to[1] = 1.0f;

    std::lock_guard<std::mutex> hold(mix_lock);
    v->id = mix_next_id++;
    v->prev = mix_voices.tail;
    (mix_voices.tail ? mix_voices.tail->next : mix_voices.head) = v;
    mix_voices.tail = v;
    return v;
}

void pl_voice_free(pl_voice* v)
{
    {
        std::lock_guard<std::mutex> hold(mix_lock);
        (v->prev ? v->prev->next : mix_voices.head) = v->next;
        (v->next ? v->next->prev : mix_voices.tail) = v->prev;
    }
    delete v;
}

void pl_voice_write(pl_voice* v, uint32_t first, const int16_t* samples, uint32_t count)
{
    std::unique_lock<std::mutex> hold(mix_lock);
    // The mixer reads no sample of a voice that does not play, and only this
    // thread starts it: a long first fill runs without holding up the mix.
    if (!v->playing)
        hold.unlock();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t s = first + i;
        v->plane[s % v->channels][s / v->channels] = samples[i];
    }
    if (v->looping)
        fill_pads(v);
}

void pl_voice_play(pl_voice* v, bool looping)
{
    std::lock_guard<std::mutex> hold(mix_lock);
    if (v->looping != looping || !v->playing) {
        v->looping = looping;
        fill_pads(v);
    }
    v->playing = true;
}

void pl_voice_stop(pl_voice* v)
{
    std::lock_guard<std::mutex> hold(mix_lock);
    v->playing = false;
    retarget(v);
}

void pl_voice_set_rate(pl_voice* v, uint32_t hz)
{
    std::lock_guard<std::mutex> hold(mix_lock);
    v->rate = hz;
    v->step_to = step_for(hz);
    retarget(v);
}

void pl_voice_set_gain(pl_voice* v, int32_t volume, int32_t pan)
{
    std::lock_guard<std::mutex> hold(mix_lock);
    v->volume = volume;
    v->pan = pan;
    const float g = db_gain(volume);
    // A positive pan takes the left side down, a negative one the right side.
    v->gain_to[0] = g * db_gain(pan > 0 ? -pan : 0);
    v->gain_to[1] = g * db_gain(pan < 0 ? pan : 0);
    retarget(v);
}

void pl_voice_position(pl_voice* v, uint32_t* frame, bool* playing)
{
    std::lock_guard<std::mutex> hold(mix_lock);
    *frame = frame_of(v);
    *playing = v->playing;
}

void pl_mix_block(int16_t* out, uint32_t frames)
{
    std::lock_guard<std::mutex> hold(mix_lock);
    std::fill_n(mix_left, frames, 0.0f);
    std::fill_n(mix_right, frames, 0.0f);
    for (pl_voice* v = mix_voices.head; v; v = v->next)
        if (v->playing)
            mix_voice(v, frames);
    for (uint32_t f = 0; f < frames; ++f) {
        out[2 * f] = saturate(mix_left[f]);
        out[2 * f + 1] = saturate(mix_right[f]);
    }
    mix_frames.fetch_add(frames, std::memory_order_relaxed);
}

void pl_mix_reset_counters(void)
{
    mix_frames = 0;
    mix_underruns = 0;
    mix_longest_us = 0;
}

void pl_mix_note_period(uint32_t micros, bool underrun)
{
    if (underrun)
        mix_underruns.fetch_add(1, std::memory_order_relaxed);
    uint32_t longest = mix_longest_us.load(std::memory_order_relaxed);
    while (micros > longest && !mix_longest_us.compare_exchange_weak(longest, micros, std::memory_order_relaxed)) {
    }
}

void pl_mix_counters(pl_counters* out)
{
    out->frames_mixed = mix_frames.load(std::memory_order_relaxed);
    out->underruns = mix_underruns.load(std::memory_order_relaxed);
    out->longest_callback_us = mix_longest_us.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(mix_lock);
    out->buffers_live = out->buffers_playing = 0;
    for (pl_voice* v = mix_voices.head; v; v = v->next) {
        ++out->buffers_live;
        out->buffers_playing += v->playing;
    }
}

int32_t pl_mix_buffers(pl_buffer_info* out, int32_t max)
{
    std::lock_guard<std::mutex> hold(mix_lock);
    int32_t count = 0;
    for (pl_voice* v = mix_voices.head; v; v = v->next, ++count) {
        if (count >= max)
            continue;
        pl_buffer_info& info = out[count];
        info.id = v->id;
        info.frequency = v->rate;
        info.volume = v->volume;
        info.pan = v->pan;
        info.bytes = v->frames * v->channels * 2;
        info.channels = v->channels;
        info.play_cursor = frame_of(v) * v->channels * 2;
        info.playing = v->playing;
        info.looping = v->looping;
    }
    return count;
}
