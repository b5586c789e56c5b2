// A host that loads the plug-in with dlopen and does not link the platform:
// the platform comes in as the plug-in's dependency and goes with it. A host
// may unload the plug-in at any time, also while it plays and without
// SPUclose; then nothing of the platform may stay behind: no thread, no
// sound that goes on, no WAV file left unfinished.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pl_control.h"
#include "wav.h"

namespace {

constexpr const char* platform_name = SPU_PLATFORM_PATH;

int thread_count()
{
    int n = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* e = tasks != nullptr ? readdir(tasks) : nullptr)
        n += e->d_name[0] != '.';
    if (tasks != nullptr)
        closedir(tasks);
    return n;
}

bool platform_loaded()
{
    void* p = dlopen(platform_name, RTLD_NOW | RTLD_NOLOAD);
    if (p != nullptr)
        dlclose(p);
    return p != nullptr;
}

// The platform's counters, through a handle of its own that is given back.
pl_counters counters()
{
    pl_counters c{};
    void* p = dlopen(platform_name, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(p, nullptr);
    if (p == nullptr)
        return c;
    auto get = reinterpret_cast<int32_t (*)(pl_counters*)>(dlsym(p, "pl_get_counters"));
    EXPECT_NE(get, nullptr);
    if (get != nullptr)
        get(&c);
    dlclose(p);
    return c;
}

struct plugin {
    void* handle = dlopen(SPU_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    template <typename F>
    F* entry(const char* name)
    {
        auto* f = reinterpret_cast<F*>(dlsym(handle, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
};

// Opens the plug-in, keys on a looping voice and starts the stream's ring
// (eight frames), then waits until the output took `frames`.
void play_without_close(plugin& p, uint64_t frames)
{
    ASSERT_EQ(p.entry<int32_t(HWND)>("SPUopen2")(reinterpret_cast<HWND>(0x10020)), 0);
    auto put = p.entry<void(uint32_t, uint32_t)>("SPUputOne");
    const uint32_t at = 0x1000;
    const uint8_t flags[2] = {0x04, 0x03};  // loop start; end and repeat
    for (uint32_t block = 0; block < 2; ++block)
        for (uint32_t i = 0; i < 16; i += 2) {
            const uint32_t lo = i == 0 ? 0x00 : 0x17 + i, hi = i == 0 ? flags[block] : 0x71 - i;
            put(at + 16 * block + i, lo | hi << 8);
        }
    p.entry<void(uint32_t, uint32_t)>("SPUsetAddr")(0, at / 8);
    p.entry<int32_t(uint32_t, uint32_t)>("SPUsetPitch")(0, 0x1000);
    p.entry<int32_t(uint32_t, uint32_t)>("SPUsetVolumeL")(0, 0x3FFF);
    p.entry<int32_t(uint32_t, uint32_t)>("SPUsetVolumeR")(0, 0x3FFF);
    p.entry<void(uint32_t)>("SPUstartChannels1")(1);

    std::vector<uint8_t> record(32 + 1008, 0x11);
    const int32_t rate = 18900, mono = 0;
    std::memcpy(record.data(), &rate, 4);
    std::memcpy(record.data() + 8, &mono, 4);
    auto frame = p.entry<int32_t(const void*)>("SPUplayADPCMchannel");
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(frame(record.data()), 0);

    const pl_counters c = counters();
    EXPECT_EQ(c.buffers_live, 2u);
    EXPECT_EQ(c.buffers_playing, 2u);
    while (counters().frames_output < frames)
        usleep(2000);
}

struct output_case {
    const char* name;
    const char* output;        // SPU_OUTPUT; a WAV file's path follows "wav:"
    const char* audio_driver;  // SDL_AUDIODRIVER
};

void PrintTo(const output_case& c, std::ostream* os)
{
    *os << c.name;
}

class UnloadWithoutClose : public testing::TestWithParam<output_case> {};

// Each round loads the plug-in and the platform afresh, plays, and unloads
// them while the voice and the ring loop.
TEST_P(UnloadWithoutClose, TakesThePlatformWithItAndEachRoundStartsFresh)
{
    const output_case& c = GetParam();
    const std::string wav = (std::filesystem::temp_directory_path() / ("unload-" + std::to_string(getpid()) + ".wav"));
    const bool to_file = std::strcmp(c.output, "wav:") == 0;
    setenv("SPU_OUTPUT", to_file ? (c.output + wav).c_str() : c.output, 1);
    setenv("SDL_AUDIODRIVER", c.audio_driver, 1);
    ASSERT_FALSE(platform_loaded());
    // A sanitizer's runtime starts a thread of its own with the first thread
    // that the process makes: that one is there before the count is taken.
    std::thread([] {}).join();
    const int threads = thread_count();

    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        plugin p;
        ASSERT_NE(p.handle, nullptr) << dlerror();
        const pl_counters fresh = counters();
        EXPECT_EQ(fresh.buffers_live, 0u);
        EXPECT_EQ(fresh.frames_output, 0u);
        EXPECT_EQ(fresh.timers_fired, 0u);
        play_without_close(p, 441);
        ASSERT_EQ(dlclose(p.handle), 0);

        ASSERT_FALSE(platform_loaded());
        EXPECT_EQ(thread_count(), threads);
        if (to_file) {
            EXPECT_EQ(wav_size_problem(wav), "");
            EXPECT_GE(std::filesystem::file_size(wav), 80u + 441 * 4);
        }
        if (HasFailure())
            break;
    }
    std::filesystem::remove(wav);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Outputs, UnloadWithoutClose, testing::Values(
    output_case{"WavFile", "wav:", "dummy"},
    output_case{"Device", "device", "dummy"}),
    [](const testing::TestParamInfo<output_case>& i) { return std::string(i.param.name); });
// clang-format on

// The entry routine tells DllMain an unload (reserved null) from the
// process's exit (not null), whether the platform goes with the library or
// stays, held by the host.
TEST(EntryRoutine, TellsAnUnloadFromTheProcessExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool host_holds_platform : {false, true}) {
        SCOPED_TRACE(host_holds_platform ? "the host holds the platform" : "the platform goes with the library");
        auto load = [host_holds_platform] {
            if (host_holds_platform && dlopen(platform_name, RTLD_NOW | RTLD_GLOBAL) == nullptr)
                std::_Exit(2);
            void* probe = dlopen(SPU_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
            if (probe == nullptr)
                std::_Exit(2);
            return probe;
        };
        auto unload = [&load] {
            dlclose(load());
            std::_Exit(0);
        };
        auto exit_loaded = [&load] {
            load();
            std::exit(0);
        };
        EXPECT_EXIT(unload(), testing::ExitedWithCode(0), "^detach: unload\n$");
        EXPECT_EXIT(exit_loaded(), testing::ExitedWithCode(0), "^detach: process exit\n$");
    }
}

}  // namespace
