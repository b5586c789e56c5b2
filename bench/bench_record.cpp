// The recorder's cost on the host's thread: the same calls made straight to
// the real plug-in and through the recorder, which forwards to that very
// instance, in alternated runs in one process; the figures are ratios of
// the least thread CPU times of each, so that the writer's thread, and other
// work on the machine, count on neither side.
//   - words into sound memory, at consecutive addresses (an upload, which
//     the recorder gathers into one load) and scattered (a line each);
//   - a key-on (SPUstartChannels1), and a key-on with its pitch and volume
//     writes, as a host sends them.
// The recording goes to a temporary folder, in virtual time, so the clock
// adds no wait lines at random.
// Usage: bench_record PLUGIN RECORDER
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_time.h"

namespace {

struct exports {
    int32_t (*init)(void);
    int32_t (*open2)(void*);
    int32_t (*close)(void);
    void (*put)(uint32_t, uint32_t);
    void (*set_addr)(uint32_t, uint32_t);
    int32_t (*set_pitch)(uint32_t, uint32_t);
    int32_t (*set_left)(uint32_t, uint32_t);
    int32_t (*set_right)(uint32_t, uint32_t);
    void (*start)(uint32_t);
};

template <class F>
void bind(void* library, const char* name, F* out)
{
    void* p = dlsym(library, name);
    if (p == nullptr) {
        std::fprintf(stderr, "bench_record: no %s\n", name);
        std::exit(2);
    }
    *out = reinterpret_cast<F>(p);
}

exports bind_all(void* library)
{
    exports e{};
    bind(library, "SPUinit", &e.init);
    bind(library, "SPUopen2", &e.open2);
    bind(library, "SPUclose", &e.close);
    bind(library, "SPUputOne", &e.put);
    bind(library, "SPUsetAddr", &e.set_addr);
    bind(library, "SPUsetPitch", &e.set_pitch);
    bind(library, "SPUsetVolumeL", &e.set_left);
    bind(library, "SPUsetVolumeR", &e.set_right);
    bind(library, "SPUstartChannels1", &e.start);
    return e;
}

constexpr uint32_t words = 4096;
constexpr uint32_t keys = 512;

void upload(const exports& e)
{
    for (uint32_t i = 0; i < words; i++)
        e.put(0x10000 + 2 * i, i);
}

void scattered(const exports& e)
{
    for (uint32_t i = 0; i < words; i++)
        e.put(0x20000 + ((i * 0x1F6u) & 0x3FFFEu), i);
}

void key_on(const exports& e)
{
    for (uint32_t i = 0; i < keys; i++)
        e.start(1u << (i % 16));
}

void key_on_set(const exports& e)
{
    for (uint32_t i = 0; i < keys; i++) {
        const uint32_t voice = i % 16;
        e.set_addr(voice, 0x200);
        e.set_pitch(voice, 0x1000 + i);
        e.set_left(voice, 0x3FFF);
        e.set_right(voice, 0x2000);
        e.start(1u << voice);
    }
}

// A goal as a ratio to the direct call.
void line(const char* what, double direct, double recorded, double goal)
{
    const double ratio = recorded / direct;
    std::printf("  %-46s %8.1f ns direct %8.1f ns recorded %6.2fx  goal <= %.1fx %s\n", what, direct * 1e9,
                recorded * 1e9, ratio, goal, ratio <= goal ? "met" : "NOT MET");
}

// A goal as the time added to a call that costs next to nothing itself.
void line_added(const char* what, double direct, double recorded, double goal_ns)
{
    const double added = (recorded - direct) * 1e9;
    std::printf("  %-46s %8.1f ns direct %8.1f ns recorded %6.2fx  goal <= %.0f ns added %s\n", what, direct * 1e9,
                recorded * 1e9, recorded / direct, goal_ns, added <= goal_ns ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_record PLUGIN RECORDER\n");
        return 2;
    }
    char folder[] = "/tmp/bench_record-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 2;
    const std::string script = std::string(folder) + "/take.spu";
    setenv("SPU_OUTPUT", "null", 1);
    setenv("SPU_RECORD", script.c_str(), 1);
    setenv("SPU_RECORD_PLUGIN", argv[1], 1);
    // The same path: the recorder's dlopen finds this instance of the plug-in.
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void* recorder = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr || recorder == nullptr) {
        std::fprintf(stderr, "bench_record: %s\n", dlerror());
        return 2;
    }
    int32_t (*virtual_time)(void) = nullptr;
    void* (*host_window)(void) = nullptr;
    bind(recorder, "pl_use_virtual_time", &virtual_time);
    bind(recorder, "pl_host_window", &host_window);
    virtual_time();
    const exports direct = bind_all(plugin), recorded = bind_all(recorder);
    recorded.init();
    if (recorded.open2(host_window()) != 0) {
        std::fprintf(stderr, "bench_record: the plug-in does not open\n");
        return 2;
    }
    // A looping block for the key-ons to start.
    direct.put(0x1000, 0x0601);
    direct.put(0x1002, 0x1234);
    upload(direct);

    std::printf("The recorder on the host's thread: a call through it against the direct call\n");
    const int reps = 300;
    std::vector<double> t = least_times(reps, {[&] { upload(direct); }, [&] { upload(recorded); },
                                               [&] { scattered(direct); }, [&] { scattered(recorded); }});
    // A word is a store and a mark in the plug-in, a few nanoseconds, so a
    // ratio to it says little: the goal is the time added. An upload, at
    // 50 ns a word, costs all 512 KiB of sound memory (262144 words) 13 ms
    // more, once, as the host loads; scattered words, a host's patches of a
    // flag or a header, come a few dozen a frame, and at 250 ns each a
    // hundred of them take 0.15 % of a 16.7 ms frame.
    line_added("SPUputOne, consecutive words (an upload)", t[0] / words, t[1] / words, 50);
    line_added("SPUputOne, scattered words (a line each)", t[2] / words, t[3] / words, 250);
    t = least_times(reps, {[&] { key_on(direct); }, [&] { key_on(recorded); }, [&] { key_on_set(direct); },
                           [&] { key_on_set(recorded); }});
    // A key-on starts a sound buffer: a line of text beside it is a small
    // part of that, and a host keys on at most a few dozen voices a frame.
    line("SPUstartChannels1 (a key-on)", t[0] / keys, t[1] / keys, 1.5);
    line("a key-on with its address, pitch and volumes", t[2] / keys, t[3] / keys, 1.5);

    recorded.close();
    dlclose(recorder);  // ends the recording: the writer's thread writes the rest
    std::error_code ignored;
    const auto size = std::filesystem::file_size(script, ignored);
    std::printf("  the recording: %.1f MB of script, written on the recorder's own thread\n",
                static_cast<double>(size) / 1e6);
    std::filesystem::remove_all(folder, ignored);
    dlclose(plugin);
    return 0;
}
