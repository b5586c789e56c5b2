// SPUclose on the fake: what it releases and in which order, what survives
// it, and opening again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "events.h"
#include "fake.h"
#include "spu.h"
#include "spu_samples.h"
#include "spu_stream.h"

namespace {

class Close : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(fake_errors(), fake_list{}); }
};

int key_on(uint32_t voice)
{
    EXPECT_EQ(SPUplaySample(voice), 0);
    return fake_buffer_number(spu_voices[voice].buffer.dsbuffer);
}

void play_stream(int frames)
{
    std::vector<uint8_t> record(32 + 1008);
    const int32_t rate = 18900;
    std::memcpy(record.data(), &rate, 4);
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(SPUplayADPCMchannel(reinterpret_cast<const adpcm_channel_frame*>(record.data())), 0);
}

// A host's own synchronous timer, whose callback takes the host's lock.
struct host_timer {
    std::mutex lock;
    std::atomic<bool> entered{false};
};

void CALLBACK host_tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    auto* h = reinterpret_cast<host_timer*>(user);
    h->entered = true;
    std::lock_guard held(h->lock);
}

TEST_F(Close, WithoutOpeningDoesNothing)
{
    EXPECT_EQ(SPUclose(), 0);
    EXPECT_EQ(SPUclose(), 0);
    EXPECT_EQ(fake_events(), fake_list{});
}

// The stream (its timer, then its ring), the voices in voice order whatever
// order they were made in, sounding or keyed off, then the primary buffer and
// the device. Voice buffers are released without being stopped.
TEST_F(Close, ReleasesStreamVoicesAndDeviceInOrder)
{
    ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
    put_sample(50, {{0x1C, 0x01}});
    for (uint32_t v : {23u, 0u, 5u})
        SPUsetAddr(v, 50);
    const int v23 = key_on(23), v0 = key_on(0), v5 = key_on(5);
    SPUstopChannels1(1u << 5);  // keyed off, still held
    play_stream(8);
    const int ring = fake_last_buffer();
    ASSERT_EQ(sstream_is_playing(), 1);

    const spu_voice v0_before = spu_voices[0];
    fake_clear_events();
    EXPECT_EQ(SPUclose(), 0);
    EXPECT_EQ(fake_events(), (fake_list{ev_kill_timer(1), ev_buffer(ring, "Release"), ev_buffer(v0, "Release"),
                                        ev_buffer(v5, "Release"), ev_buffer(v23, "Release"), ev_buffer(1, "Release"),
                                        "IDirectSound::Release"}));
    EXPECT_EQ(fake_live_buffers(), std::vector<int>{});
    EXPECT_EQ(fake_live_devices(), 0);
    EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});
    EXPECT_EQ(spu_is_open, 0);
    for (const spu_voice& v : spu_voices)
        EXPECT_EQ(v.buffer.dsbuffer, nullptr);
    EXPECT_EQ(spu_voices[0].start_address, v0_before.start_address);
    EXPECT_EQ(spu_voices[0].pitch_raw, v0_before.pitch_raw);
    EXPECT_EQ(spu_window, FAKE_WINDOW);
}

// winmm runs all of a process's timer callbacks on one thread, and the kill
// of a synchronous timer waits while any synchronous callback runs. A host
// whose own synchronous timer's callback waits for the host's lock, which
// the host holds while it closes the plug-in, would never get SPUclose back
// if the watchdog's kill waited for that callback.
TEST_F(Close, ReturnsWhileAHostTimerWaitsForTheHost)
{
    deadline guard(std::chrono::seconds(5), "SPUclose with the host's timer waiting");
    ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
    play_stream(8);
    ASSERT_NE(sstream.timer_id, 0u);
    host_timer host;
    const UINT tick =
        timeSetEvent(10, 1, host_tick, reinterpret_cast<DWORD_PTR>(&host), TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    {
        std::unique_lock held(host.lock);
        std::thread timer_thread([tick] { fake_fire(tick); });
        while (!host.entered)
            std::this_thread::yield();
        EXPECT_EQ(SPUclose(), 0);
        held.unlock();
        timer_thread.join();
    }
    EXPECT_EQ(fake_live_timers(), std::vector<UINT>{tick});
    EXPECT_EQ(timeKillEvent(tick), 0u);
    EXPECT_EQ(fake_live_buffers(), std::vector<int>{});
}

TEST_F(Close, ReopensOnANewWindow)
{
    const HWND other = reinterpret_cast<HWND>(0x5678);
    ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
    SPUclose();
    fake_clear_events();
    ASSERT_EQ(SPUopen2(other), 0);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(fake_events("SetCooperativeLevel"), fake_list{ev_cooperative_level(other, 2)});
    EXPECT_EQ(fake_count(ev_create_primary()), 1);  // a new primary buffer
    EXPECT_EQ(fake_device_count(), 2);
    EXPECT_EQ(fake_live_devices(), 1);
    EXPECT_EQ(spu_window, other);
}

// The voices' raw values, sound memory and its decoded mirror outlast a
// close: a key-on after opening again plays what was written before.
TEST_F(Close, VoiceValuesAndSoundMemorySurvive)
{
    ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
    const std::vector<int16_t> decoded = put_sample(300, {{0x1C, 0x04, 1}, {0x1C, 0x03, 2}});
    SPUsetAddr(9, 300);
    SPUsetPitch(9, 0x0800);
    SPUsetVolumeL(9, 0x3FFF);  // 127
    SPUsetVolumeR(9, 0x1000);  // 32
    key_on(9);
    SPUclose();

    // Opened again, here lazily by the key-on itself, on the window kept.
    spu_pcm[14 * 300 + 30] = 0x4321;  // a mark: the still valid blocks are not decoded again
    std::vector<int16_t> expected(decoded.begin(), decoded.end());
    expected[30] = 0x4321;
    fake_clear_events();
    const int number = key_on(9);
    EXPECT_EQ(spu_is_open, 1);
    EXPECT_EQ(fake_events("SetCooperativeLevel"), fake_list{ev_cooperative_level(FAKE_WINDOW, 2)});
    EXPECT_EQ(fake_count("GetForegroundWindow"), 0);
    EXPECT_EQ(fake_events("CreateSoundBuffer flags=0x140E0"), fake_list{voice_buffer_event(56, 22050)});
    EXPECT_EQ(buffer_samples(number), expected);
    EXPECT_TRUE(fake_in_order({ev_set_volume(number, -39), ev_set_pan(number, -7421), ev_play(number, 1)}));
}

}  // namespace
