// The default audio device through SDL2: one callback mixes each period,
// and the period adapts to the machine's load (out_period.h); a keeper
// thread moves the device to a new period, so that the sound goes on.
// pl_get_period (pl_control.h) is defined here.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>

#include "mixer.h"
#include "out_backend.h"
#include "out_period.h"
#include "pl_control.h"
#include "sdl_start.h"

namespace {

// Frames per SDL callback unless SPU_PERIOD fixes them: the period starts at
// 5.8 ms, which keeps a key-on's way to the speaker short, and grows in
// steps of as much up to 46 ms, which covers a machine whose every core is
// busy. A stretch of 30 s without a close call tries a shorter one.
constexpr uint32_t device_period_start = 256;
constexpr uint32_t device_period_step = 256;
constexpr uint32_t device_period_cap = 2048;
constexpr uint64_t device_shrink_wait = uint64_t{mix_rate} * 30;
constexpr uint64_t device_shrink_wait_max = uint64_t{mix_rate} * 60 * 16;
constexpr uint32_t pace_settling = 4;  // callbacks of a device starting up, not judged
constexpr uint32_t device_period_min = 64;
constexpr uint32_t device_period_max = 8192;

// The real-time hint while the device is open. A plain pointer: none of the
// device's state is destroyed, so that the unloading closes the device in
// whatever order the files' objects go.
sdl_hint_scope* out_realtime_hint;

// One opened SDL device. While the period changes, the next device opens
// beside the one playing and takes the mix over from it, so that the sound
// goes on; the one it replaces gives silence until it is closed.
struct device_slot {
    SDL_AudioDeviceID id = 0;
    uint32_t frames = 0;  // its period
    out_pace pace;        // its callback's alone
};
device_slot out_slots[2];
device_slot* out_device_playing;               // the keeper's while it runs, else the host's
std::atomic<device_slot*> out_device_mixing;   // the one whose callback mixes
std::atomic<uint32_t> out_device_period;       // out_device_playing's, 0 while closed
bool out_period_fixed;                         // SPU_PERIOD set it
out_period out_rule;                           // stepped by the mixing callback while nothing is wanted
std::atomic<uint32_t> out_period_wanted;       // a period for the keeper to open, 0: none
std::atomic<uint32_t> out_late_moving;         // the most frames late while a period was wanted
std::counting_semaphore<> out_keeper_wake{0};  // a wanted period, or the stop (some may be left from a closing)
std::atomic<bool> out_keeper_stop;
// An SDL thread, so that SDL frees what it keeps for the thread (a failed
// opening's error text) as the thread ends.
SDL_Thread* out_keeper;

void SDLCALL device_fill(void* userdata, Uint8* stream, int len)
{
    auto* slot = static_cast<device_slot*>(userdata);
    if (slot != out_device_mixing.load(std::memory_order_acquire)) {
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto* out = reinterpret_cast<int16_t*>(stream);
    auto frames = static_cast<uint32_t>(len) / 4;
    const uint32_t period = frames;
    while (frames > 0) {
        const uint32_t n = frames < mix_block_max ? frames : mix_block_max;
        mix_block(out, n);
        out += 2 * n;
        frames -= n;
    }
    out_take(reinterpret_cast<int16_t*>(stream), period);
    const auto micros = [](auto t) { return std::chrono::duration_cast<std::chrono::microseconds>(t).count(); };
    const auto spent = static_cast<uint32_t>(micros(std::chrono::steady_clock::now() - start));
    const int64_t late = out_pace_late(&slot->pace, micros(start.time_since_epoch()), period);
    // SDL keeps about one period queued on the device beyond the one it asks
    // for: a period that comes later than that, its mix counted, found it dry.
    const int64_t late_us = std::min<int64_t>(late + spent, 1000000);
    mix_note_period(spent, late_us > int64_t{period} * 1000000 / mix_rate);
    if (out_period_fixed)
        return;
    auto late_frames = static_cast<uint32_t>(late_us * mix_rate / 1000000);
    if (out_period_wanted.load(std::memory_order_acquire) != 0) {
        // The period asked for may be too short for what came late since:
        // that is judged once the move is done.
        uint32_t seen = out_late_moving.load(std::memory_order_relaxed);
        while (late_frames > seen && !out_late_moving.compare_exchange_weak(seen, late_frames)) {
        }
        return;
    }
    late_frames = std::max(late_frames, out_late_moving.exchange(0));
    const uint32_t next = out_period_played(&out_rule, late_frames);
    if (next != period) {
        out_period_wanted.store(next, std::memory_order_release);
        out_keeper_wake.release();
    }
}

// SPU_PERIOD, the frames of one SDL callback, or 0 when it is not set: 0, or
// -1 (and the failure recorded) when it is set to something else than a
// plain decimal number in range.
int32_t device_period(uint32_t* frames)
{
    *frames = 0;
    const char* env = std::getenv("SPU_PERIOD");
    if (env == nullptr || *env == '\0')
        return 0;
    uint32_t n = 0;
    const char* c = env;
    for (; *c >= '0' && *c <= '9' && n <= device_period_max; c++)
        n = 10 * n + static_cast<uint32_t>(*c - '0');
    if (*c != '\0' || n < device_period_min || n > device_period_max) {
        out_fail("SPU_PERIOD='" + out_shown(env) + "' is not a period: use a number of frames from " +
                 std::to_string(device_period_min) + " to " + std::to_string(device_period_max));
        return -1;
    }
    *frames = n;
    return 0;
}

// Opens `slot` on the default device with a period of `frames`, paused; 0,
// or -1 with SDL's error.
int32_t device_start(device_slot* slot, uint32_t frames)
{
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(mix_rate);
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(frames);
    want.callback = device_fill;
    want.userdata = slot;
    SDL_AudioSpec have{};
    slot->pace = {};
    slot->id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    slot->frames = have.samples;
    return slot->id != 0 ? 0 : -1;
}

// The keeper's move to a period of `frames`. SDL sets a device's period
// only as it opens it, and closing it drops what it holds: the next device
// opens beside the one playing and takes the mix over, and the one before
// plays out what it holds (silence after that) and closes, so the sound goes
// on. A driver that opens one device at a time closes it first, with a short
// gap, for a longer period only: that follows a callback that came late, a
// dropout heard already or close to one. It opens the longer period, or,
// should that not open, the one before. A shorter period is not worth a gap
// in clean sound: there the period stays.
void device_switch(uint32_t frames)
{
    device_slot* before = out_device_playing;
    device_slot* next = before == &out_slots[0] ? &out_slots[1] : &out_slots[0];
    if (device_start(next, frames) == 0) {
        out_device_mixing.store(next, std::memory_order_release);
        SDL_PauseAudioDevice(next->id, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{2} * before->frames * 1000000 / mix_rate));
        SDL_CloseAudioDevice(before->id);
    } else if (frames > before->frames) {
        SDL_CloseAudioDevice(before->id);
        out_device_mixing.store(next, std::memory_order_release);
        if (device_start(next, frames) != 0 && device_start(next, before->frames) != 0)
            out_fail(std::string("the audio device: ") + SDL_GetError());
        SDL_PauseAudioDevice(next->id, 0);
    } else {
        out_rule.frames = before->frames;
        return;
    }
    before->id = 0;
    out_device_playing = next;
    out_rule.frames = next->frames;
    out_device_period.store(next->frames, std::memory_order_relaxed);
}

int SDLCALL device_keep(void*)
{
    for (;;) {
        out_keeper_wake.acquire();
        if (out_keeper_stop.load(std::memory_order_acquire))
            return 0;
        const uint32_t frames = out_period_wanted.load(std::memory_order_acquire);
        if (frames == 0)
            continue;
        device_switch(frames);
        out_period_wanted.store(0, std::memory_order_release);
    }
}

int32_t device_open()
{
    uint32_t period = 0;
    if (device_period(&period) != 0)
        return -1;
    out_period_fixed = period != 0;
    // The adapted period carries over to the next opening: the machine's
    // load is the same.
    if (out_rule.frames == 0)
        out_rule = out_period_start();
    if (sdl_start(SDL_INIT_AUDIO) != 0) {
        out_fail(std::string("the audio device: ") + SDL_GetError());
        return -1;
    }
    // The mixing thread at real-time priority where the system grants it, so
    // that a loaded machine does not make the sound drop out. The thread
    // reads the hint as it starts, so the hint stays until the device closes.
    out_realtime_hint = new sdl_hint_scope(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
    device_slot* slot = &out_slots[0];
    out_device_mixing.store(slot, std::memory_order_release);
    if (device_start(slot, out_period_fixed ? period : out_rule.frames) != 0) {
        delete out_realtime_hint;
        out_realtime_hint = nullptr;
        out_fail(std::string("the audio device: ") + SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return -1;
    }
    out_device_playing = slot;
    if (!out_period_fixed)
        out_rule.frames = slot->frames;
    out_device_period.store(slot->frames, std::memory_order_relaxed);
    out_period_wanted.store(0, std::memory_order_relaxed);
    out_late_moving.store(0, std::memory_order_relaxed);
    if (!out_period_fixed) {
        out_keeper_stop.store(false);
        out_keeper = SDL_CreateThread(device_keep, "spu_period", nullptr);
        out_period_fixed = out_keeper == nullptr;  // without it the period stays
    }
    SDL_PauseAudioDevice(slot->id, 0);
    return 0;
}

// Opens the default device as device_open does, at the period it starts
// with, and closes it at once. Whether a device opens does not hang on the
// period: SPU_PERIOD is left for the opening to judge.
int32_t device_probe()
{
    if (out_device_playing != nullptr)
        return 0;
    if (sdl_start(SDL_INIT_AUDIO) != 0)
        return -1;
    int32_t opened = -1;
    {
        sdl_hint_scope realtime(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
        device_slot probe;
        opened = device_start(&probe, out_rule.frames != 0 ? out_rule.frames : out_period_start().frames);
        if (opened == 0)
            SDL_CloseAudioDevice(probe.id);
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return opened;
}

void device_close()
{
    // The keeper stops first: until then it may move the device playing.
    if (out_keeper != nullptr) {
        out_keeper_stop.store(true, std::memory_order_release);
        out_keeper_wake.release();
        SDL_WaitThread(out_keeper, nullptr);
        out_keeper = nullptr;
    }
    if (out_device_playing == nullptr)
        return;
    SDL_CloseAudioDevice(out_device_playing->id);  // returns after the last callback
    out_device_playing->id = 0;
    out_device_playing = nullptr;
    out_device_period.store(0, std::memory_order_relaxed);
    delete out_realtime_hint;
    out_realtime_hint = nullptr;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

// It pulls the mixer itself, from its callback.
const out_backend out_device = {
    .name = "device",
    .kind = pl_output_device,
    .open = device_open,
    .close = device_close,
    .probe = device_probe,
};

out_period out_period_start(void)
{
    return {device_period_start, 0, 0, device_shrink_wait, false};
}

// A busy machine's callbacks come late by some amount most of the time and
// by twice that now and then: a period late by more than half of itself has
// no room left for such a spike.
uint32_t out_period_played(out_period* p, uint32_t late)
{
    late = std::min(late, device_period_cap);
    if (2 * late > p->frames) {
        // A shorter period that did not last its first wait failed.
        if (p->shrunk && p->clean < p->shrink_after)
            p->shrink_after = std::min(2 * p->shrink_after, device_shrink_wait_max);
        // Twice the lateness, in whole steps: at least a step longer.
        const uint32_t cover = (2 * late + device_period_step - 1) / device_period_step * device_period_step;
        p->frames = std::min(cover, device_period_cap);
        *p = {p->frames, 0, 0, p->shrink_after, false};
        return p->frames;
    }
    p->clean += p->frames;
    p->worst = std::max(p->worst, late);
    if (p->clean >= p->shrink_after) {
        const bool shorter = p->frames > device_period_start && 2 * p->worst <= p->frames - device_period_step;
        *p = {shorter ? p->frames - device_period_step : p->frames, 0, 0, p->shrink_after, shorter};
    }
    return p->frames;
}

int64_t out_pace_late(out_pace* p, int64_t now_us, uint32_t frames)
{
    const int64_t due = p->base_us + static_cast<int64_t>(p->frames * 1000000 / mix_rate);
    p->frames += frames;
    if (!p->started) {
        p->started = true;
        p->base_us = now_us;
        return 0;
    }
    const int64_t late = now_us - due;
    // A device starting up may wait before it asks for the next periods.
    if (p->frames <= pace_settling * frames) {
        p->base_us += late;
        return 0;
    }
    if (late < 0) {
        p->base_us += late;  // a fuller device than seen before
        return 0;
    }
    if (late > int64_t{frames} * 1000000 / mix_rate)
        p->base_us += late;  // it ran dry and starts again from now
    else
        p->base_us += late / 256;  // a device clock slower than ours, or jitter
    return late;
}

extern "C" int32_t pl_get_period(void)
{
    return static_cast<int32_t>(out_device_period.load(std::memory_order_relaxed));
}
