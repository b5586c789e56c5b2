// Real time on the sound server: how long a key-on takes to be heard. The
// plug-in plays on the default device (SDL2 on a PulseAudio server whose
// default sink is a null sink); beside it this program records the sink's
// monitor and times the first loud frame after each key-on, from the moment
// the key-on was called to the moment the frame was read back, so the
// recording's own latency counts against the plug-in.
//
// With DROPOUT_SECONDS it then plays 24 voices for that long, the host's
// calls going on as an emulator's do, and counts the gaps in the recording:
// the dropouts a listener hears, whether the sound server or the mixer was
// late. It prints the device's period and the underruns the platform
// counted after the key-ons and at the end.
//
//   bench_realtime PLUGIN MONITOR [DROPOUT_SECONDS]   (run by bench/realtime.sh)
#include <dlfcn.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "pl_control.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int key_ons = 40;
constexpr double rate = 44100;

// What the recording read: each chunk's samples (left channel) and the time
// its last frame arrived.
struct recording {
    std::mutex lock;
    std::vector<std::pair<clock_type::time_point, std::vector<int16_t>>> chunks;
};

void record(const char* monitor, recording* r, std::atomic<bool>* stop, std::atomic<bool>* ready)
{
    const pa_sample_spec spec = {PA_SAMPLE_S16LE, 44100, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = 128 * 4;  // 2.9 ms a read
    int error = 0;
    pa_simple* s =
        pa_simple_new(nullptr, "bench_realtime", PA_STREAM_RECORD, monitor, "monitor", &spec, nullptr, &attr, &error);
    if (!s) {
        std::fprintf(stderr, "cannot record %s: %d\n", monitor, error);
        std::exit(2);
    }
    *ready = true;
    std::vector<int16_t> frames(2 * 128);
    while (!*stop) {
        if (pa_simple_read(s, frames.data(), frames.size() * 2, &error) < 0)
            break;
        const auto at = clock_type::now();
        std::vector<int16_t> left(128);
        for (size_t i = 0; i < left.size(); ++i)
            left[i] = frames[2 * i];
        std::lock_guard<std::mutex> held(r->lock);
        r->chunks.emplace_back(at, std::move(left));
    }
    pa_simple_free(s);
}

template <typename F>
F* entry(void* plugin, const char* name)
{
    void* p = dlsym(plugin, name);
    if (!p) {
        std::fprintf(stderr, "no %s in the plug-in\n", name);
        std::exit(2);
    }
    return reinterpret_cast<F*>(p);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: bench_realtime PLUGIN MONITOR [DROPOUT_SECONDS]\n");
        return 2;
    }
    const int dropout_seconds = argc == 4 ? std::atoi(argv[3]) : 0;
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto open2 = entry<int32_t(void*)>(plugin, "SPUopen2");
    auto put = entry<void(uint32_t, uint32_t)>(plugin, "SPUputOne");
    auto set_addr = entry<void(uint32_t, uint32_t)>(plugin, "SPUsetAddr");
    auto set = [&](const char* name, uint32_t value) { entry<int32_t(uint32_t, uint32_t)>(plugin, name)(0, value); };
    auto start = entry<void(uint32_t)>(plugin, "SPUstartChannels1");
    auto stop_voices = entry<void(uint32_t)>(plugin, "SPUstopChannels1");
    auto close = entry<int32_t()>(plugin, "SPUclose");
    auto host_window = entry<void*()>(plugin, "pl_host_window");
    auto get_period = entry<int32_t()>(plugin, "pl_get_period");
    auto get_counters = entry<int32_t(pl_counters*)>(plugin, "pl_get_counters");
    // The device's period and its underruns so far, as the status line shows them.
    auto device_state = [&](const char* when, uint32_t* underruns) {
        pl_counters c{};
        get_counters(&c);
        const int32_t period = get_period();
        std::printf("device period %s: %d frames (%.1f ms), %u underruns since it opened\n", when, period,
                    period * 1000.0 / rate, c.underruns);
        *underruns = c.underruns;
    };

    recording r;
    std::atomic<bool> stop{false}, ready{false};
    std::thread recorder(record, argv[2], &r, &stop, &ready);
    while (!ready)
        std::this_thread::sleep_for(1ms);
    if (open2(host_window()) != 0) {
        std::fprintf(stderr, "SPUopen2 failed\n");
        return 2;
    }
    // Two blocks of a full-scale square wave (shift 0: nibble 7 and -8),
    // looping from the first.
    for (uint32_t b = 0; b < 2; ++b) {
        const uint32_t at = 0x1000 + 16 * b;
        put(at, b == 0 ? 0x0400 : 0x0300);
        for (uint32_t i = 2; i < 16; i += 2)
            put(at + i, i < 9 ? 0x7777 : 0x8888);
    }
    for (uint32_t v = 0; v < 24; ++v)
        entry<void(uint32_t, uint32_t)>(plugin, "SPUsetAddr")(v, 0x200);
    set_addr(0, 0x200);
    set("SPUsetPitch", 0x1000);
    set("SPUsetVolumeL", 0x3FFF);
    set("SPUsetVolumeR", 0x3FFF);

    // Key-ons on a device that has been playing for a while: the null sink
    // and its monitor take a few seconds to settle at a low latency, which
    // would be counted against the plug-in otherwise.
    std::this_thread::sleep_for(3s);
    std::vector<clock_type::time_point> keyed;
    for (int k = 0; k < key_ons; ++k) {
        keyed.push_back(clock_type::now());
        start(1);
        std::this_thread::sleep_for(120ms);
        stop_voices(1);
        std::this_thread::sleep_for(130ms);
    }

    uint32_t underruns_before = 0, underruns_after = 0;
    device_state("after the key-ons", &underruns_before);

    // Dropouts: voice 0 sounds without a pause while 23 more voices at
    // assorted pitches and a low volume give the mixer the work of 24.
    const auto sounding_from = clock_type::now();
    if (dropout_seconds > 0) {
        for (uint32_t v = 1; v < 24; ++v) {
            entry<int32_t(uint32_t, uint32_t)>(plugin, "SPUsetPitch")(v, 0x0400 + 0x0140 * v);
            entry<int32_t(uint32_t, uint32_t)>(plugin, "SPUsetVolumeL")(v, 0x0100);
            entry<int32_t(uint32_t, uint32_t)>(plugin, "SPUsetVolumeR")(v, 0x0100);
        }
        start(0xFFFF);
        entry<void(uint32_t)>(plugin, "SPUstartChannels2")(0xFF);
        // The host's calls go on all the while, as an emulator's do: a pitch
        // moved every millisecond and a voice keyed on again (a new buffer
        // made and filled) every tenth, each waiting for the mixer's lock.
        const auto until = sounding_from + std::chrono::seconds(dropout_seconds);
        for (uint32_t tick = 0; clock_type::now() < until; ++tick) {
            const uint32_t v = 1 + tick / 10 % 15;
            entry<int32_t(uint32_t, uint32_t)>(plugin, "SPUsetPitch")(v, 0x0400 + 0x0140 * v + (tick & 0x3F));
            if (tick % 10 == 0)
                start(1u << v);
            std::this_thread::sleep_for(1ms);
        }
    }
    const auto sounding_to = clock_type::now();
    if (dropout_seconds > 0)
        device_state("at the end", &underruns_after);
    std::this_thread::sleep_for(200ms);
    close();
    stop = true;
    recorder.join();

    // Each frame's time: its chunk's arrival less the frames after it.
    std::vector<double> latency_ms;
    size_t c = 0;
    for (const auto& t : keyed) {
        bool found = false;
        for (; c < r.chunks.size() && !found; ++c) {
            const auto& [at, left] = r.chunks[c];
            for (size_t i = 0; i < left.size(); ++i) {
                const auto when = at - std::chrono::duration_cast<clock_type::duration>(
                                           std::chrono::duration<double>(static_cast<double>(left.size() - i) / rate));
                if (when >= t && std::abs(static_cast<int>(left[i])) > 8000) {
                    latency_ms.push_back(std::chrono::duration<double, std::milli>(when - t).count());
                    found = true;
                    break;
                }
            }
        }
        // Skip what is left of this key-on's sound.
        while (c < r.chunks.size() && r.chunks[c].first < t + 200ms)
            ++c;
    }
    if (latency_ms.size() < key_ons / 2) {
        std::printf("key-on to output: only %zu of %d key-ons were heard\n", latency_ms.size(), key_ons);
        return 1;
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    std::printf("key-on to output over %zu key-ons: median %.1f ms, 90th percentile %.1f ms (goal: median <= 20 ms)\n",
                latency_ms.size(), latency_ms[latency_ms.size() / 2], latency_ms[latency_ms.size() * 9 / 10]);
    if (dropout_seconds == 0)
        return 0;

    // A dropout: 2 ms or more without the square wave, whose samples are
    // never near zero, between 100 ms after the voices started and their end.
    int dropouts = 0, quiet = 0;
    for (const auto& [at, left] : r.chunks) {
        for (size_t i = 0; i < left.size(); ++i) {
            const auto when = at - std::chrono::duration_cast<clock_type::duration>(
                                       std::chrono::duration<double>(static_cast<double>(left.size() - i) / rate));
            if (when < sounding_from + 100ms || when > sounding_to)
                continue;
            if (std::abs(static_cast<int>(left[i])) < 4000) {
                if (++quiet == 88)
                    ++dropouts;
            } else {
                quiet = 0;
            }
        }
    }
    std::printf("dropouts in %d s of 24 voices: %d (goal: 0); underruns counted in them: %u\n", dropout_seconds,
                dropouts, underruns_after - underruns_before);
    return dropouts == 0 ? 0 : 1;
}
