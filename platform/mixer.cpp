#include "mixer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "resample.h"

// The resampler is built for one output rate: the mixer's.
static_assert(rs_rate == mix_rate);

namespace {

constexpr uint32_t ramp_frames = 256;  // gain changes glide over 5.8 ms
constexpr float silence[2] = {0, 0};
// Released voices fading at once, at most; past that the oldest fade ends
// early (a host that keys voices on faster than fades end, in virtual time
// that stands still, must not pile them up).
constexpr uint32_t fading_max = 64;

// One reading of a voice's samples: the playing one, or the fading tail of
// one that was stopped.
struct voice_reader {
    uint64_t pos;  // 32.32 frames
    uint64_t step;
    const rs_filter* filter;
    float gain[2];  // where the glide began, or the gain while none runs
    float gain_to[2];
    float gain_inc[2];
    uint32_t ramp;       // output frames left of the glide towards gain_to
    uint32_t ramp_from;  // the glide's length
};

}  // namespace

// Its samples follow it in the same allocation.
struct mix_voice {
    mix_voice* prev;  // in the list of live voices, or of released ones still fading
    mix_voice* next;
    uint32_t id;
    uint32_t frames;
    uint32_t channels;
    float* store;     // after the record: one plane per channel of rs_pad + frames + rs_pad samples, and alignment
    float* plane[2];  // sample 0 of each channel
    int16_t* pcm;     // after the planes: the host's interleaved samples
    // Under the lock: the frames [unconverted_from, unconverted_to) of `pcm`
    // that the planes do not hold yet (all of them in a new voice), and
    // whether the pads are made for `looping`; the mix brings both up to
    // date before it reads a sounding voice.
    uint32_t unconverted_from;
    uint32_t unconverted_to;
    bool padded;
    // Set while the voice sounds with unconverted frames, which the mix may
    // convert at any block: mix_voice_claim's test without the lock.
    std::atomic<bool> mix_may_read;
    // Set by the host's thread without the lock; the mix takes them up at its next block.
    std::atomic<uint64_t> step_set;
    std::atomic<uint64_t> level_set;  // volume and pan in hundredths of a decibel, as two 32-bit halves
    std::atomic<uint32_t> rate;
    // Under the lock.
    uint64_t level_taken;  // the level_set that `play` glides to
    voice_reader play;
    voice_reader tail;  // sounds while tail.ramp > 0
    bool playing;
    bool looping;
    // The last write: the frame after its end, the frames it left ahead of
    // the play position, and mix_frames when it came.
    uint32_t written_end;
    uint32_t written_ahead;
    uint64_t written_at;
};

namespace {

struct voice_list {
    mix_voice* head = nullptr;
    mix_voice* tail = nullptr;
    uint32_t count = 0;

    void add(mix_voice* v)
    {
        v->prev = tail;
        v->next = nullptr;
        (tail ? tail->next : head) = v;
        tail = v;
        ++count;
    }
    void remove(mix_voice* v)
    {
        (v->prev ? v->prev->next : head) = v->next;
        (v->next ? v->next->prev : tail) = v->prev;
        --count;
    }
};

// Taken in the order asked for: the mixing thread, which asks again as soon
// as a block is done when the mix runs slower than real time, waits behind
// a host call that asked first instead of taking the lock again at once, so
// that a host call waits at most for the block in progress (a plain mutex
// lets the thread that just let it go take it back before a sleeping waiter
// wakes). A waiter spins for as long as a block of a few dozen voices
// takes, so that most hand-overs cost no wake-up of a sleeping thread, then
// sleeps on `serving` (a longer mix, or a holder that the system stopped).
struct fair_lock {
    static constexpr auto spin_time = std::chrono::microseconds(200);

    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> serving{0};

    void lock()
    {
        const uint32_t ticket = next.fetch_add(1, std::memory_order_relaxed);
        if (serving.load(std::memory_order_acquire) == ticket)
            return;
        const auto spin_end = std::chrono::steady_clock::now() + spin_time;
        while (serving.load(std::memory_order_acquire) != ticket && std::chrono::steady_clock::now() < spin_end)
            pause();
        for (uint32_t now; (now = serving.load(std::memory_order_acquire)) != ticket;)
            serving.wait(now, std::memory_order_acquire);
    }
    void unlock()
    {
        serving.fetch_add(1, std::memory_order_release);
        serving.notify_all();  // no system call while nobody sleeps
    }
};

fair_lock mix_lock;
voice_list mix_voices;  // live voices, in creation order
voice_list mix_fading;  // released voices whose tail still sounds
uint32_t mix_next_id = 1;
float mix_left[mix_block_max];
float mix_right[mix_block_max];
float mix_run[2][mix_block_max];  // one voice's resampled channels

// Freed blocks kept for the next take of their size class, which then
// writes memory that is still in the cache; never touched by the mix.
constexpr uint32_t class_count = 4 * (std::bit_width(mix_kept_max - 1) + 1);  // up to mix_kept_max
std::mutex kept_lock;
void* kept[class_count];  // each class's blocks, chained through their first word
uint32_t kept_bytes;

std::atomic<uint64_t> mix_frames;
std::atomic<uint32_t> mix_underruns;
std::atomic<uint32_t> mix_longest_us;

// Gains for 0 to -200 dB in hundredths, as the product of a whole-decibel
// step and a hundredths step.
struct gain_table {
    float db[201];
    float hundredths[100];
    gain_table()
    {
        for (int i = 0; i <= 200; ++i)
            db[i] = static_cast<float>(std::pow(10.0, -i / 20.0));
        for (int i = 0; i < 100; ++i)
            hundredths[i] = static_cast<float>(std::pow(10.0, -i / 2000.0));
    }
};
const gain_table gains;

// `hundredths` of a decibel, -20000 < hundredths <= 0.
float db_gain(int32_t hundredths)
{
    const int32_t down = -hundredths;
    return gains.db[down / 100] * gains.hundredths[down % 100];
}

uint64_t pack_level(int32_t volume, int32_t pan)
{
    return static_cast<uint32_t>(volume) | static_cast<uint64_t>(static_cast<uint32_t>(pan)) << 32;
}

int32_t volume_of(uint64_t level)
{
    return static_cast<int32_t>(static_cast<uint32_t>(level));
}

int32_t pan_of(uint64_t level)
{
    return static_cast<int32_t>(static_cast<uint32_t>(level >> 32));
}

// A positive pan takes the left side down, a negative one the right side;
// -10000 on either count is silence.
void gains_of(uint64_t level, float out[2])
{
    const int32_t volume = volume_of(level), pan = pan_of(level);
    const int32_t left = pan > 0 ? -pan : 0, right = pan < 0 ? pan : 0;
    const bool mute = volume <= -10000;
    out[0] = mute || left <= -10000 ? 0.0f : db_gain(volume + left);
    out[1] = mute || right <= -10000 ? 0.0f : db_gain(volume + right);
}

// A glide's gain at each frame is reckoned from where it began, never from
// the last block's end: the sound is the same however the mix is cut into
// blocks.
void glide(voice_reader& rd, const float to[2], uint32_t frames)
{
    const auto done = static_cast<float>(rd.ramp_from - rd.ramp);
    for (int i = 0; i < 2; ++i) {
        if (rd.ramp)
            rd.gain[i] += rd.gain_inc[i] * done;
        rd.gain_to[i] = to[i];
        rd.gain_inc[i] = (to[i] - rd.gain[i]) / static_cast<float>(frames);
    }
    rd.ramp = frames;
    rd.ramp_from = frames;
}

// One pad's worth of floats, in vectors: a string move instruction, which
// the compiler makes of a memcpy or fill this short, takes longer to start.
static_assert(rs_pad % 8 == 0);
void pad_copy(float* to, const float* from)
{
    for (int32_t i = 0; i < rs_pad; i += 8)
        rs_store8(to + i, rs_load8(from + i));
}

// The pads repeat the samples across the loop point for a looping voice and
// are silent for one that plays once, so the kernels never need a bounds test.
void fill_pads(mix_voice* v)
{
    const uint32_t n = v->frames;
    for (uint32_t c = 0; c < v->channels; ++c) {
        float* s = v->plane[c];
        if (!v->looping) {
            for (int32_t i = 0; i < rs_pad; i += 8) {
                rs_store8(s - rs_pad + i, rs_vec8{});
                rs_store8(s + n + i, rs_vec8{});
            }
        } else if (n >= rs_pad) {
            pad_copy(s - rs_pad, s + n - rs_pad);
            pad_copy(s + n, s);
        } else {
            for (uint32_t j = 0, k = (n - rs_pad % n) % n; j < rs_pad; ++j, k = k + 1 == n ? 0 : k + 1)
                s[static_cast<int32_t>(j) - rs_pad] = s[k];
            for (uint32_t j = 0, k = 0; j < rs_pad; ++j, k = k + 1 == n ? 0 : k + 1)
                s[n + j] = s[k];
        }
    }
}

bool has_unconverted(const mix_voice* v)
{
    return v->unconverted_from < v->unconverted_to;
}

// Under the lock: the unconverted frames into the planes, and the pads
// again for a looping voice when those reach either end.
void convert(mix_voice* v)
{
    const uint32_t from = v->unconverted_from, to = v->unconverted_to;
    float* const planes[2] = {v->plane[0] + from, v->plane[v->channels - 1] + from};
    rs_convert(planes, v->channels, v->pcm + size_t{from} * v->channels, to - from);
    if (v->looping && (from < static_cast<uint32_t>(rs_pad) || to + rs_pad > v->frames))
        v->padded = false;
    v->unconverted_from = v->frames;
    v->unconverted_to = 0;
    v->mix_may_read.store(false, std::memory_order_release);
}

// What a sounding voice's next block reads, made on the mixing thread: the
// host's samples converted once, and the pads.
void prepare(mix_voice* v)
{
    if (has_unconverted(v))
        convert(v);
    if (!v->padded) {
        fill_pads(v);
        v->padded = true;
    }
}

// Adds `n` frames of the voice's resampled channels into the mix at the
// reader's gains, gliding while its ramp lasts.
void add_to_mix(voice_reader& rd, const float* x0, const float* x1, uint32_t n, uint32_t at)
{
    float* l = mix_left + at;
    float* r = mix_right + at;
    uint32_t f = 0;
    const uint32_t gliding = std::min(n, rd.ramp);
    if (gliding) {
        const float g0 = rd.gain[0], g1 = rd.gain[1], i0 = rd.gain_inc[0], i1 = rd.gain_inc[1];
        const uint32_t done = rd.ramp_from - rd.ramp;
        for (; f < gliding; ++f) {
            const auto k = static_cast<float>(done + f + 1);
            l[f] += x0[f] * (g0 + i0 * k);
            r[f] += x1[f] * (g1 + i1 * k);
        }
        rd.ramp -= gliding;
        if (rd.ramp == 0)
            for (int i = 0; i < 2; ++i)
                rd.gain[i] = rd.gain_to[i];
    }
    const rs_vec8 g0 = rd.gain[0] + rs_vec8{}, g1 = rd.gain[1] + rs_vec8{};
    for (; f + 8 <= n; f += 8) {
        rs_store8(l + f, rs_load8(l + f) + rs_load8(x0 + f) * g0);
        rs_store8(r + f, rs_load8(r + f) + rs_load8(x1 + f) * g1);
    }
    for (; f < n; ++f) {
        l[f] += x0[f] * rd.gain[0];
        r[f] += x1[f] * rd.gain[1];
    }
}

// Mixes up to `frames` frames of one reader of the voice from output frame
// `at` on; returns the frames mixed, fewer when a one-shot voice ends.
uint32_t mix_reader(const mix_voice* v, voice_reader& rd, uint32_t frames, uint32_t at)
{
    const uint64_t end = static_cast<uint64_t>(v->frames) << 32;
    const float* const planes[2] = {v->plane[0], v->plane[v->channels - 1]};
    float* out0 = mix_run[0];
    float* out1 = v->channels == 2 ? mix_run[1] : mix_run[0];
    uint32_t done = 0;
    while (done < frames) {
        if (rd.pos >= end) {
            if (!v->looping)
                break;
            rd.pos %= end;
        }
        const uint64_t to_end = (end - rd.pos + rd.step - 1) / rd.step;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(frames - done, to_end));
        rd.pos = rs_run(rd.filter, planes, v->channels, rd.pos, rd.step, n, out0 + done, out1 + done);
        done += n;
    }
    // A looping voice that came round with the block's last frame stands at
    // its start: it is there for whatever asks or changes next.
    if (v->looping && rd.pos >= end)
        rd.pos %= end;
    add_to_mix(rd, out0, out1, done, at);
    return done;
}

void render_voice(mix_voice* v, uint32_t frames)
{
    if (v->playing) {
        const uint64_t step = v->step_set.load(std::memory_order_acquire);
        if (step != v->play.step) {
            v->play.step = step;
            v->play.filter = rs_filter_made(step);
        }
        const uint64_t level = v->level_set.load(std::memory_order_relaxed);
        if (level != v->level_taken) {
            float to[2];
            gains_of(level, to);
            glide(v->play, to, ramp_frames);
            v->level_taken = level;
        }
        // A one-shot voice ends with its last frame, also when that was the
        // last of the block: it stops there and stands at its start again.
        const uint64_t end = static_cast<uint64_t>(v->frames) << 32;
        if (mix_reader(v, v->play, frames, 0) < frames || (!v->looping && v->play.pos >= end)) {
            v->playing = false;
            v->play.pos = 0;
        }
    }
    if (v->tail.ramp) {
        const uint32_t n = std::min(frames, v->tail.ramp);
        if (mix_reader(v, v->tail, n, 0) < n)
            v->tail.ramp = 0;
    }
}

// The frame the voice plays: inside the buffer, since a looping voice wraps
// at the end of every mix and a one-shot voice ends there.
uint32_t frame_of(const mix_voice* v)
{
    return static_cast<uint32_t>(v->play.pos >> 32);
}

bool sounding(const mix_voice* v)
{
    return v->playing || v->tail.ramp;
}

// Takes the released voices whose fade has ended off the fading list, which
// holds them in the order of their release and so, all fades being alike,
// of their end; returns them chained by `next`, to be deleted without the lock.
mix_voice* take_faded()
{
    mix_voice* done = nullptr;
    while (mix_voice* v = mix_fading.head) {
        if (v->tail.ramp)
            break;
        mix_fading.remove(v);
        v->next = done;
        done = v;
    }
    return done;
}

// Four classes to an octave: a block of at most 5/4, 6/4, 7/4 or 8/4 of
// the power of two below it, so a kept block wastes at most a quarter.
uint32_t class_of(size_t bytes)
{
    const auto top = static_cast<uint32_t>(std::bit_width(std::max<size_t>(bytes, 8) - 1));  // 2^top >= bytes
    const size_t quarter = size_t{1} << (top - 3);
    return 4 * top + static_cast<uint32_t>((bytes + quarter - 1) / quarter) - 5;
}

size_t class_bytes(uint32_t c)
{
    return (size_t{5} + c % 4) << (c / 4 - 3);
}

// The bytes a block taken for `bytes` holds.
size_t block_bytes(size_t bytes)
{
    return bytes > mix_kept_max ? bytes : class_bytes(class_of(bytes));
}

// A voice's block: the record, then each channel's plane with sample 0 on
// a cache line, where the conversion's and the kernels' vectors do not
// straddle two lines, then the host's samples from a line on.
size_t round_to_line(size_t bytes)
{
    return (bytes + mix_line - 1) / mix_line * mix_line;
}

size_t store_offset()
{
    return round_to_line(sizeof(mix_voice) + rs_pad * sizeof(float)) - rs_pad * sizeof(float);
}

size_t plane_floats(uint32_t frames)
{
    return round_to_line((frames + 2 * size_t{rs_pad}) * sizeof(float)) / sizeof(float);
}

size_t pcm_offset(uint32_t frames, uint32_t channels)
{
    return round_to_line(store_offset() + channels * plane_floats(frames) * sizeof(float));
}

size_t voice_bytes(uint32_t frames, uint32_t channels)
{
    return pcm_offset(frames, channels) + size_t{frames} * channels * sizeof(int16_t);
}

void delete_voices(mix_voice* v)
{
    while (v) {
        mix_voice* next = v->next;
        const size_t bytes = voice_bytes(v->frames, v->channels);
        v->~mix_voice();
        mix_memory_give(v, bytes);
        v = next;
    }
}

void mix(uint32_t frames)
{
    std::fill_n(mix_left, frames, 0.0f);
    std::fill_n(mix_right, frames, 0.0f);
    for (voice_list* list : {&mix_voices, &mix_fading})
        for (mix_voice* v = list->head; v; v = v->next)
            if (sounding(v)) {
                prepare(v);
                render_voice(v, frames);
            }
    mix_frames.fetch_add(frames, std::memory_order_relaxed);
}

// The mix rounded to 16 bits, half away from zero, saturated, interleaved.
void round_mix(int16_t* out, uint32_t frames)
{
    using int8 = int32_t __attribute__((vector_size(32)));
    using short8 = int16_t __attribute__((vector_size(16)));
    using short16 = int16_t __attribute__((vector_size(32)));
    auto round = [](const rs_vec8& mixed) {
        rs_vec8 x = mixed < -32768.0f ? -32768.0f : mixed;
        x = x > 32767.0f ? 32767.0f : x;
        return __builtin_convertvector(__builtin_convertvector(x + (x >= 0 ? 0.5f : -0.5f), int8), short8);
    };
    uint32_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        const short16 lr = __builtin_shufflevector(round(rs_load8(mix_left + f)), round(rs_load8(mix_right + f)), 0, 8,
                                                   1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
        std::memcpy(out + 2 * f, &lr, sizeof lr);
    }
    for (; f < frames; ++f)
        for (uint32_t c = 0; c < 2; ++c) {
            const float x = std::clamp(c ? mix_right[f] : mix_left[f], -32768.0f, 32767.0f);
            out[2 * f + c] = static_cast<int16_t>(x + (x >= 0 ? 0.5f : -0.5f));
        }
}

}  // namespace

mix_voice* mix_voice_new(uint32_t frames, uint32_t channels, uint32_t rate)
{
    const size_t plane = plane_floats(frames);
    void* block = mix_memory_take(voice_bytes(frames, channels));
    if (!block)
        throw std::bad_alloc();
    auto* v = new (block) mix_voice{};
    v->frames = frames;
    v->channels = channels;
    // A new voice is silence: its samples cleared here, the planes and pads
    // made from them before it first sounds.
    v->store = reinterpret_cast<float*>(static_cast<char*>(block) + store_offset());
    for (uint32_t c = 0; c < channels; ++c)
        v->plane[c] = v->store + c * plane + rs_pad;
    v->pcm = reinterpret_cast<int16_t*>(static_cast<char*>(block) + pcm_offset(frames, channels));
    std::memset(v->pcm, 0, size_t{frames} * channels * sizeof(int16_t));
    v->unconverted_to = frames;
    v->rate = rate;
    v->play.step = rs_step(rate);
    v->play.filter = rs_filter_for(v->play.step);
    v->step_set = v->play.step;
    v->play.gain[0] = v->play.gain[1] = 1.0f;

    mix_voice* faded;
    {
        std::lock_guard<fair_lock> hold(mix_lock);
        v->id = mix_next_id++;
        mix_voices.add(v);
        faded = take_faded();
    }
    delete_voices(faded);
    return v;
}

void mix_voice_free(mix_voice* v)
{
    mix_voice* faded;
    {
        std::lock_guard<fair_lock> hold(mix_lock);
        mix_voices.remove(v);
        if (v->playing) {
            v->tail = v->play;
            v->playing = false;
            glide(v->tail, silence, mix_fade_frames);
        }
        faded = take_faded();
        if (v->tail.ramp && mix_fading.count == fading_max) {
            mix_voice* oldest = mix_fading.head;
            mix_fading.remove(oldest);
            oldest->next = faded;
            faded = oldest;
        }
        if (v->tail.ramp) {
            mix_fading.add(v);
        } else {
            v->next = faded;
            faded = v;
        }
    }
    delete_voices(faded);
}

int16_t* mix_voice_samples(mix_voice* v)
{
    return v->pcm;
}

void mix_voice_claim(mix_voice* v)
{
    if (!v->mix_may_read.load(std::memory_order_acquire))
        return;
    std::lock_guard<fair_lock> hold(mix_lock);
    if (has_unconverted(v))
        convert(v);
}

void mix_voice_commit(mix_voice* v, uint32_t first, uint32_t count)
{
    const uint32_t channels = v->channels;
    const uint32_t from = first / channels, to = (first + count + channels - 1) / channels;
    std::lock_guard<fair_lock> hold(mix_lock);
    v->written_end = to % v->frames;
    v->written_ahead = (v->written_end + v->frames - frame_of(v)) % v->frames;
    v->written_at = mix_frames.load(std::memory_order_relaxed);
    if (from >= to)
        return;
    // What is unconverted stays one run of frames, all of them committed:
    // the frames between two runs may be in a lock of the host's.
    if (has_unconverted(v) && (to < v->unconverted_from || from > v->unconverted_to))
        convert(v);
    v->unconverted_from = std::min(v->unconverted_from, from);
    v->unconverted_to = std::max(v->unconverted_to, to);
    if (sounding(v))
        v->mix_may_read.store(true, std::memory_order_relaxed);
}

void mix_voice_write(mix_voice* v, uint32_t first, const int16_t* samples, uint32_t count)
{
    mix_voice_claim(v);
    std::memcpy(v->pcm + first, samples, size_t{count} * sizeof(int16_t));
    mix_voice_commit(v, first, count);
}

void mix_voice_play(mix_voice* v, bool looping)
{
    std::lock_guard<fair_lock> hold(mix_lock);
    if (v->looping != looping) {
        v->looping = looping;
        v->padded = false;
    }
    if (!v->playing) {
        // A silent voice takes its settings at once.
        v->play.step = v->step_set.load(std::memory_order_relaxed);
        v->play.filter = rs_filter_made(v->play.step);
        v->level_taken = v->level_set.load(std::memory_order_relaxed);
        gains_of(v->level_taken, v->play.gain);
        v->play.ramp = 0;
        v->playing = true;
    }
    if (has_unconverted(v))
        v->mix_may_read.store(true, std::memory_order_relaxed);
}

void mix_voice_stop(mix_voice* v)
{
    std::lock_guard<fair_lock> hold(mix_lock);
    if (!v->playing)
        return;
    // What plays goes on from here in the tail, fading; the voice keeps its place.
    v->tail = v->play;
    v->playing = false;
    glide(v->tail, silence, mix_fade_frames);
}

void mix_voice_set_rate(mix_voice* v, uint32_t hz)
{
    const uint64_t step = rs_step(hz);
    rs_filter_for(step);  // made before the mix can see the step
    v->rate.store(hz, std::memory_order_relaxed);
    v->step_set.store(step, std::memory_order_release);
}

void mix_voice_set_gain(mix_voice* v, int32_t volume, int32_t pan)
{
    v->level_set.store(pack_level(volume, pan), std::memory_order_relaxed);
}

void mix_voice_position(mix_voice* v, uint32_t* frame, bool* playing)
{
    std::lock_guard<fair_lock> hold(mix_lock);
    *frame = frame_of(v);
    *playing = v->playing;
}

void mix_block(int16_t* out, uint32_t frames)
{
    std::lock_guard<fair_lock> hold(mix_lock);
    mix(frames);
    round_mix(out, frames);
}

void mix_block_float(float* out, uint32_t frames)
{
    std::lock_guard<fair_lock> hold(mix_lock);
    mix(frames);
    for (uint32_t f = 0; f < frames; ++f) {
        out[2 * f] = mix_left[f];
        out[2 * f + 1] = mix_right[f];
    }
}

void mix_end_fades(void)
{
    mix_voice* faded;
    {
        std::lock_guard<fair_lock> hold(mix_lock);
        for (mix_voice* v = mix_fading.head; v; v = v->next)
            v->tail.ramp = 0;
        faded = take_faded();
    }
    delete_voices(faded);
    std::lock_guard<std::mutex> hold(kept_lock);
    for (void*& head : kept)
        while (void* block = head) {
            head = *static_cast<void**>(block);
            ::operator delete (block, std::align_val_t{mix_line});
        }
    kept_bytes = 0;
}

void* mix_memory_take(size_t bytes)
{
    if (bytes <= mix_kept_max) {
        const uint32_t c = class_of(bytes);
        std::lock_guard<std::mutex> hold(kept_lock);
        if (void* block = kept[c]) {
            kept[c] = *static_cast<void**>(block);
            kept_bytes -= static_cast<uint32_t>(class_bytes(c));
            return block;
        }
    }
    return ::operator new (block_bytes(bytes), std::align_val_t{mix_line}, std::nothrow);
}

void mix_memory_give(void* block, size_t bytes)
{
    if (bytes <= mix_kept_max) {
        const uint32_t c = class_of(bytes);
        const auto size = static_cast<uint32_t>(class_bytes(c));
        std::lock_guard<std::mutex> hold(kept_lock);
        if (kept_bytes + size <= mix_kept_max) {
            *static_cast<void**>(block) = kept[c];
            kept[c] = block;
            kept_bytes += size;
            return;
        }
    }
    ::operator delete (block, std::align_val_t{mix_line});
}

uint32_t mix_memory_kept(void)
{
    std::lock_guard<std::mutex> hold(kept_lock);
    return kept_bytes;
}

void mix_reset_counters(void)
{
    mix_frames = 0;
    mix_underruns = 0;
    mix_longest_us = 0;
}

void mix_note_period(uint32_t micros, bool underrun)
{
    if (underrun)
        mix_underruns.fetch_add(1, std::memory_order_relaxed);
    uint32_t longest = mix_longest_us.load(std::memory_order_relaxed);
    while (micros > longest && !mix_longest_us.compare_exchange_weak(longest, micros, std::memory_order_relaxed)) {
    }
}

void mix_counters(pl_counters* out)
{
    out->frames_mixed = mix_frames.load(std::memory_order_relaxed);
    out->underruns = mix_underruns.load(std::memory_order_relaxed);
    out->longest_callback_us = mix_longest_us.load(std::memory_order_relaxed);
    std::lock_guard<fair_lock> hold(mix_lock);
    out->buffers_live = out->buffers_playing = 0;
    for (mix_voice* v = mix_voices.head; v; v = v->next) {
        ++out->buffers_live;
        out->buffers_playing += v->playing;
    }
}

namespace {

// Frames from the play position to the end of the last write. Once a
// playing voice has played what that write left ahead of it, it goes round
// over old sound: nothing new is ahead.
uint32_t written_ahead(const mix_voice* v)
{
    const uint64_t mixed = mix_frames.load(std::memory_order_relaxed);
    const uint64_t played = mixed > v->written_at ? (mixed - v->written_at) * v->rate.load() / mix_rate : 0;
    if (v->playing && played >= v->written_ahead)
        return 0;
    return (v->written_end + v->frames - frame_of(v)) % v->frames;
}

}  // namespace

extern "C" int32_t pl_get_buffers(pl_buffer_info* out, int32_t max)
{
    std::lock_guard<fair_lock> hold(mix_lock);
    int32_t count = 0;
    for (mix_voice* v = mix_voices.head; v; v = v->next, ++count) {
        if (count >= max)
            continue;
        pl_buffer_info& info = out[count];
        info.id = v->id;
        info.frequency = v->rate.load(std::memory_order_relaxed);
        const uint64_t level = v->level_set.load(std::memory_order_relaxed);
        info.volume = volume_of(level);
        info.pan = pan_of(level);
        info.bytes = v->frames * v->channels * 2;
        info.channels = v->channels;
        info.play_cursor = frame_of(v) * v->channels * 2;
        info.write_ahead = written_ahead(v) * v->channels * 2;
        info.playing = v->playing;
        info.looping = v->looping;
    }
    return count;
}
