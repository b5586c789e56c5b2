// The stream under both of its threads at once, for the thread sanitizer
// above all: frames from the host's thread, watchdog calls without pause
// from the timer's, the clock moved so that the watchdog tears the stream
// down now and then, and the plug-in closed and opened in between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "deadline.h"
#include "fake.h"
#include "spu.h"
#include "spu_stream.h"

namespace {

using namespace std::chrono_literals;

TEST(StreamStress, HostFramesWatchdogAndClosingInterleave)
{
    constexpr int cycles = 2000;
    deadline guard(60s, "stream stress");
    // A watchdog call may wait for the host's frame; the host's kill of the
    // watchdog never waits for a call.

    std::atomic<bool> done{false};
    std::thread timer_thread([&done] {
        while (!done)
            if (!fake_fire())
                std::this_thread::sleep_for(10us);
    });

    std::vector<uint8_t> record(32 + 1008);
    const int32_t rate = 18900;
    std::memcpy(record.data(), &rate, 4);
    const auto* frame = reinterpret_cast<const adpcm_channel_frame*>(record.data());

    std::mt19937 random(7);
    int refused = 0;  // frames that the watchdog's teardown beat to the ring: none
    for (int cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
        const int frames = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < frames; ++i) {
            if (random() % 6 == 0) {
                // Long enough without a frame: give the watchdog a chance to close.
                fake_advance(600);
                std::this_thread::sleep_for(100us);
            } else {
                fake_advance(27);
            }
            if (SPUplayADPCMchannel(frame) != 0)
                ++refused;
        }
        fake_clear_events();  // the fake keeps them all otherwise
        EXPECT_EQ(SPUclose(), 0);
    }
    done = true;
    timer_thread.join();

    EXPECT_EQ(fake_errors(), fake_list{});  // no double release, no call on a released buffer or timer
    EXPECT_EQ(fake_live_buffers(), std::vector<int>{});
    EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});
    EXPECT_EQ(fake_live_devices(), 0);
    for (int n = 1; n <= fake_buffer_count(); ++n)
        ASSERT_EQ(fake_buffer(n).releases, 1) << "buffer #" << n;
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(fake_boxes().size(), 0u);

    // One primary buffer per opening; every ring beyond one per cycle was
    // opened after the watchdog had closed the one before.
    const int rings = fake_buffer_count() - fake_device_count();
    EXPECT_EQ(fake_device_count(), cycles);
    EXPECT_GT(rings, cycles) << "the watchdog never tore a stream down";
    std::printf("%d cycles, %d rings, %d frames refused\n", cycles, rings, refused);
}

}  // namespace
