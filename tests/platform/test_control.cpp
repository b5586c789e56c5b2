// The control surface: virtual time renders exactly each millisecond's
// frames and runs the timers that fall due after their deadline's frame;
// the counters gather both sides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "pl_control.h"
#include "timer.h"
#include "winapi.h"

namespace {

// Each call notes how many frames were mixed before it.
void CALLBACK note_call(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    pl_counters c{};
    pl_get_counters(&c);
    reinterpret_cast<std::vector<uint64_t>*>(user)->push_back(c.frames_mixed);
}

TEST(ControlSurface, VirtualTimeRendersEachMillisecondsFramesAndRunsDueTimers)
{
    ASSERT_EQ(pl_set_output("null"), 0);
    ASSERT_EQ(pl_use_virtual_time(), 0);
    EXPECT_EQ(timer_is_virtual(), 1);
    LPDIRECTSOUND ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    ASSERT_EQ(ds->SetCooperativeLevel(pl_host_window(), DSSCL_PRIORITY), DS_OK);
    std::vector<uint64_t> calls;
    UINT id = timeSetEvent(100, 50, note_call, reinterpret_cast<DWORD_PTR>(&calls), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    std::vector<uint64_t> once;
    ASSERT_NE(timeSetEvent(7, 0, note_call, reinterpret_cast<DWORD_PTR>(&once), TIME_ONESHOT), 0u);
    DWORD t0 = timeGetTime();

    // 44.1 frames a millisecond, the tenths carried on.
    struct step {
        uint32_t ms;
        uint64_t frames_after;
    } steps[] = {{1, 44}, {9, 441}, {1, 485}, {989, 44100}};
    for (const step& s : steps) {
        ASSERT_EQ(pl_advance(s.ms), 0);
        pl_counters c{};
        ASSERT_EQ(pl_get_counters(&c), 0);
        EXPECT_EQ(c.frames_mixed, s.frames_after) << "after " << s.ms << " ms more";
    }
    EXPECT_EQ(timeGetTime(), t0 + 1000);
    // However much is mixed at once, a callback comes right after its
    // deadline's frame: 441 frames every 10 ms.
    EXPECT_EQ(once, std::vector<uint64_t>{308});
    ASSERT_EQ(calls.size(), 10u);
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], 4410 * (i + 1)) << "call " << i + 1;
    pl_counters c{};
    ASSERT_EQ(pl_get_counters(&c), 0);
    EXPECT_EQ(c.timers_fired, 11u);
    EXPECT_EQ(timeKillEvent(id), 0u);
    ds->Release();
}

TEST(ControlSurface, RefusesVirtualTimeWithTheDeviceAndAdvanceOutsideIt)
{
    ASSERT_EQ(pl_set_output("device"), 0);
    EXPECT_EQ(pl_use_virtual_time(), -1);
    EXPECT_EQ(timer_is_virtual(), 0);
    EXPECT_EQ(pl_advance(10), -1);
    EXPECT_EQ(pl_get_counters(nullptr), -1);

    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    testing::internal::CaptureStderr();
    MessageBoxA(nullptr, "text", "caption", MB_OK);
    testing::internal::GetCapturedStderr();
    pl_counters c{};
    ASSERT_EQ(pl_get_counters(&c), 0);
    EXPECT_EQ(c.message_boxes, 1u);
}

}  // namespace
