// The plug-in's shared library: its exported names, its entry routine, and
// its About dialog on the platform layer.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "pl_internal.h"
#include "pl_resource.h"
#include "res/about.h"

namespace {

const std::set<std::string> exports = {
    "HOVgetLibType",     "HOVgetLibName",     "HOVgetLibVersion",    "SPUconfigure",      "SPUabout",
    "SPUinit",           "SPUshutdown",       "SPUtest",             "SPUopen",           "SPUclose",
    "SPUplaySample",     "SPUstartChannels1", "SPUstartChannels2",   "SPUstopChannels1",  "SPUstopChannels2",
    "SPUputOne",         "SPUgetOne",         "SPUsetAddr",          "SPUsetPitch",       "SPUsetVolumeL",
    "SPUsetVolumeR",     "SPUplayADPCMchannel", "SPUopen2",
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

int32_t press_ok(const pl_box*)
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

    static const pl_box_front_end user = {can_show, press_ok};
    pl_ui_set_front_end(&user);
    EXPECT_EQ(about(), 0);

    pl_ui_set_front_end(nullptr);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(about(), -1);  // headless: no box, no hang

    dlclose(p.handle);
    p.handle = nullptr;
    EXPECT_EQ(pl_resource_find_dialog(module, IDD_ABOUT), nullptr);  // withdrawn at unload
}

}  // namespace
