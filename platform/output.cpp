#include "output.h"

#include <SDL.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mixer.h"

namespace {

enum class out_kind { device, null, wav };

struct out_choice {
    out_kind kind = out_kind::device;
    std::string path;
};

constexpr uint16_t device_period = 256;  // frames per SDL callback
constexpr uint32_t clock_period = 256;   // frames per step of the real-time thread

bool out_chosen;           // pl_output_set was called
out_choice out_set;        // what it chose
bool out_virtual;          // pl_output_virtual was called
bool out_open;             // between pl_out_open and pl_out_close
SDL_AudioDeviceID out_device;
SNDFILE* out_wav;
std::thread out_clock;
std::atomic<bool> out_clock_stop;
int16_t out_block[2 * pl_mix_block_max];  // virtual time renders here, on the caller's thread

bool parse(const char* spec, out_choice* out)
{
    if (!spec)
        return false;
    if (std::strcmp(spec, "device") == 0) {
        *out = {out_kind::device, {}};
        return true;
    }
    if (std::strcmp(spec, "null") == 0) {
        *out = {out_kind::null, {}};
        return true;
    }
    if (std::strncmp(spec, "wav:", 4) == 0 && spec[4] != '\0') {
        *out = {out_kind::wav, spec + 4};
        return true;
    }
    return false;
}

// pl_output_set, else SPU_OUTPUT, else the device (also when SPU_OUTPUT is not a valid choice).
out_choice chosen()
{
    if (out_chosen)
        return out_set;
    out_choice env;
    return parse(std::getenv("SPU_OUTPUT"), &env) ? env : out_choice{};
}

void write_wav(const int16_t* frames, uint32_t count)
{
    if (out_wav)
        sf_writef_short(out_wav, frames, count);
}

void SDLCALL device_fill(void*, Uint8* stream, int len)
{
    const auto start = std::chrono::steady_clock::now();
    auto* out = reinterpret_cast<int16_t*>(stream);
    auto frames = static_cast<uint32_t>(len) / 4;
    const uint32_t period = frames;
    while (frames > 0) {
        const uint32_t n = frames < pl_mix_block_max ? frames : pl_mix_block_max;
        pl_mix_block(out, n);
        out += 2 * n;
        frames -= n;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const auto spent = static_cast<uint32_t>(micros.count());
    pl_mix_note_period(spent, spent > period * 1000000ull / pl_mix_rate);
}

// The null and WAV outputs outside virtual time: pull the mixer at the real
// rate, catching up after a late wake-up so that the output keeps its length.
void clock_run()
{
    static int16_t block[2 * clock_period];
    const auto start = std::chrono::steady_clock::now();
    uint64_t done = 0;
    while (!out_clock_stop.load(std::memory_order_acquire)) {
        const auto due_at = start + std::chrono::microseconds((done + clock_period) * 1000000 / pl_mix_rate);
        std::this_thread::sleep_until(due_at);
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
        const uint64_t target = static_cast<uint64_t>(elapsed) * pl_mix_rate / 1000000;
        const bool late = target >= done + 2 * clock_period;
        while (done + clock_period <= target) {
            const auto t0 = std::chrono::steady_clock::now();
            pl_mix_block(block, clock_period);
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            pl_mix_note_period(static_cast<uint32_t>(micros.count()), late);
            write_wav(block, clock_period);
            done += clock_period;
        }
    }
}

void clock_stop()
{
    if (!out_clock.joinable())
        return;
    out_clock_stop.store(true, std::memory_order_release);
    out_clock.join();
}

int32_t device_open()
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return -1;
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(pl_mix_rate);
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = device_period;
    want.callback = device_fill;
    SDL_AudioSpec have{};
    out_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (out_device == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return -1;
    }
    SDL_PauseAudioDevice(out_device, 0);
    return 0;
}

// Stops whatever sink runs; the WAV file gets its final header.
void sink_close()
{
    clock_stop();
    if (out_device) {
        SDL_CloseAudioDevice(out_device);  // returns after the last callback
        out_device = 0;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    if (out_wav) {
        sf_close(out_wav);
        out_wav = nullptr;
    }
}

}  // namespace

int32_t pl_out_open(void)
{
    const out_choice choice = chosen();
    pl_mix_reset_counters();
    if (choice.kind == out_kind::device) {
        if (device_open() != 0)
            return -1;
    } else if (choice.kind == out_kind::wav) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(pl_mix_rate);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        out_wav = sf_open(choice.path.c_str(), SFM_WRITE, &info);
        if (!out_wav)
            return -1;
    }
    out_open = true;
    if (choice.kind != out_kind::device && !out_virtual) {
        out_clock_stop.store(false);
        out_clock = std::thread(clock_run);
    }
    return 0;
}

void pl_out_close(void)
{
    sink_close();
    out_open = false;
}

int32_t pl_output_set(const char* spec)
{
    out_choice choice;
    if (out_open || !parse(spec, &choice))
        return -1;
    out_set = choice;
    out_chosen = true;
    return 0;
}

int32_t pl_output_virtual(void)
{
    if (chosen().kind == out_kind::device)
        return -1;
    out_virtual = true;
    clock_stop();
    return 0;
}

int32_t pl_mix_render(uint32_t frames)
{
    if (!out_virtual)
        return -1;
    if (!out_open)
        return 0;
    while (frames > 0) {
        const uint32_t n = frames < pl_mix_block_max ? frames : pl_mix_block_max;
        pl_mix_block(out_block, n);
        write_wav(out_block, n);
        frames -= n;
    }
    return 0;
}

int32_t pl_output_finish(void)
{
    sink_close();
    return 0;
}
