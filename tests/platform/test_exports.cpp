// The plug-in's shared library: its exported names, its entry routine, and
// its About dialog on the platform layer.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pl_control.h"
#include "pl_resource.h"
#include "res/about.h"
#include "user.h"

namespace {

const std::set<std::string> exports = {
    "HOVgetLibType", "HOVgetLibName",       "HOVgetLibVersion",  "SPUconfigure",     "SPUabout",
    "SPUinit",       "SPUshutdown",         "SPUtest",           "SPUopen",          "SPUclose",
    "SPUplaySample", "SPUstartChannels1",   "SPUstartChannels2", "SPUstopChannels1", "SPUstopChannels2",
    "SPUputOne",     "SPUgetOne",           "SPUsetAddr",        "SPUsetPitch",      "SPUsetVolumeL",
    "SPUsetVolumeR", "SPUplayADPCMchannel", "SPUopen2",
};

TEST(PluginLibrary, ExportsTheEntryPointsAndNothingElse)
{
    ASSERT_EQ(exports.size(), 23u);
    FILE* nm = popen("nm -D --defined-only " SPU_PLUGIN_PATH, "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> found;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        char type = 0;
        char name[400] = {};
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2)
            found.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(found, exports);
}

struct plugin {
    void* handle = dlopen(SPU_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ~plugin()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    template <typename F>
    F* entry(const char* name)
    {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
};

TEST(PluginLibrary, LoadsAndEveryEntryPointIsFound)
{
    plugin p;
    ASSERT_NE(p.handle, nullptr) << dlerror();
    for (const std::string& name : exports)
        EXPECT_NE(dlsym(p.handle, name.c_str()), nullptr) << name;
    auto name = p.entry<const char*()>("HOVgetLibName");
    auto type = p.entry<int32_t()>("HOVgetLibType");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(name(), "Tolvane DirectSound Audio Driver");
    EXPECT_EQ(type(), 4);
}

int32_t press_ok(const user_box*)
{
    return IDOK;
}
int32_t can_show()
{
    return 1;
}

// SPUabout finds its template only when the entry routine recorded the same
// module handle that the template was registered under.
TEST(PluginLibrary, EntryRoutineRanAtLoadSoTheAboutDialogRuns)
{
    plugin p;
    ASSERT_NE(p.handle, nullptr) << dlerror();
    auto about = p.entry<int32_t()>("SPUabout");
    ASSERT_NE(about, nullptr);
    HINSTANCE module = pl_module_of(reinterpret_cast<const void*>(about));
    EXPECT_NE(pl_resource_find_dialog(module, IDD_ABOUT), nullptr);

    static const user_front_end user = {can_show, press_ok};
    user_set_front_end(&user);
    EXPECT_EQ(about(), 0);

    user_set_front_end(nullptr);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(about(), -1);  // headless: no box, no hang

    dlclose(p.handle);
    p.handle = nullptr;
    EXPECT_EQ(pl_resource_find_dialog(module, IDD_ABOUT), nullptr);  // withdrawn at unload
}

// Drives the loaded plug-in's stream in virtual time on the null output.
struct streaming_host {
    plugin p;
    int32_t (*play_frame)(const void*) = p.entry<int32_t(const void*)>("SPUplayADPCMchannel");
    std::vector<uint8_t> record = std::vector<uint8_t>(32 + 1008);

    streaming_host()
    {
        EXPECT_EQ(pl_set_output("null"), 0);
        EXPECT_EQ(pl_use_virtual_time(), 0);
        auto open = p.entry<int32_t(HWND)>("SPUopen2");
        EXPECT_EQ(open(pl_host_window()), 0);
        const int32_t rate = 18900;
        std::memcpy(record.data(), &rate, 4);
    }
    ~streaming_host()
    {
        if (p.handle != nullptr)
            p.entry<int32_t()>("SPUclose")();
    }
    // `frames` frames of 18900 Hz mono, 27 ms apart.
    void feed(int frames)
    {
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(play_frame(record.data()), 0);
            ASSERT_EQ(pl_advance(27), 0);
        }
    }
    std::vector<uint32_t> buffer_ids()
    {
        pl_buffer_info info[8]{};
        const int32_t n = pl_get_buffers(info, 8);
        std::vector<uint32_t> ids;
        for (int32_t i = 0; i < n && i < 8; ++i)
            ids.push_back(info[i].id);
        return ids;
    }
};

// Frames are stamped by GetTickCount, which here as on Windows moves in
// coarse steps ahead of the watchdog's timeGetTime: a stream fed in time
// keeps its one ring and plays on.
TEST(PluginLibrary, StreamFedInTimeKeepsPlaying)
{
    streaming_host host;
    ASSERT_NE(host.play_frame, nullptr);
    host.feed(8);
    const std::vector<uint32_t> ring = host.buffer_ids();
    ASSERT_EQ(ring.size(), 1u);
    host.feed(100);
    EXPECT_EQ(host.buffer_ids(), ring);
    pl_counters c{};
    pl_get_counters(&c);
    EXPECT_EQ(c.buffers_playing, 1u);
    EXPECT_GT(c.timers_fired, 25u);
    EXPECT_EQ(c.message_boxes, 0u);
}

// A host that unloads the library while the stream plays, without SPUclose:
// the watchdog, whose callback lived in the library, never fires again. In
// a child process, which ends without the leak check: the buffers the host
// never closed stay behind on purpose.
TEST(PluginLibrary, UnloadWhileTheStreamPlaysEndsTheWatchdog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto unload_while_streaming = [] {
        streaming_host host;
        host.feed(16);
        pl_counters before{};
        pl_get_counters(&before);
        dlclose(host.p.handle);
        host.p.handle = nullptr;
        pl_advance(1000);
        pl_counters after{};
        pl_get_counters(&after);
        std::fprintf(stderr, "watchdog calls: %u before the unload, %u after\n", before.timers_fired,
                     after.timers_fired - before.timers_fired);
        std::_Exit(before.timers_fired > 0 && after.timers_fired == before.timers_fired ? 0 : 1);
    };
    EXPECT_EXIT(unload_while_streaming(), testing::ExitedWithCode(0), "");
}

}  // namespace
