// The recording stand-in itself: the parts other tests lean on without
// seeing them (wrapping locks, failure rules, timer threads, the dialog loop).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fake.h"

namespace {

// Drives the fake directly through the Windows calls it replaces and checks what it records. Each
// call leaves an event text, misuse is added to a separate error list without failing the test,
// and queued rules or answers change what later calls return. Buffers and timers are numbered from
// 1, so the tests that expect fixed numbers need fresh state. Timer callbacks run on another
// thread, and a dialog runs its whole message loop inside one call. This helper makes the buffers;
// it returns null, with a failed expectation, when creation fails.
LPDIRECTSOUNDBUFFER make_buffer(LPDIRECTSOUND ds, DWORD bytes)
{
    // 16-bit mono: 2 bytes per sample, so 44100 samples take 88200 bytes a second.
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
    DSBUFFERDESC desc{sizeof(DSBUFFERDESC), 0x140E0, bytes, 0, &format};
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    EXPECT_EQ(ds->CreateSoundBuffer(&desc, &buffer, nullptr), DS_OK);
    return buffer;
}

TEST(Fake, LockPastTheEndGivesTwoRegionsAndUnlockMustReturnThem)
{
    LPDIRECTSOUND ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    LPDIRECTSOUNDBUFFER b = make_buffer(ds, 100);
    ASSERT_EQ(fake_buffer_number(b), 1);

    void *a1, *a2;
    DWORD n1, n2;
    // Ten bytes remain from offset 90 to the end of the 100, so the other ten wrap round to offset
    // 0. The fills of 1 and 2 then show up at 90 and at 0 to 9, and byte 10 stays untouched.
    ASSERT_EQ(b->Lock(90, 20, &a1, &n1, &a2, &n2, 0), DS_OK);
    EXPECT_EQ(n1, 10u);
    EXPECT_EQ(n2, 10u);
    memset(a1, 1, n1);
    memset(a2, 2, n2);
    EXPECT_EQ(b->Unlock(a1, n1, a2, n2), DS_OK);
    const auto bytes = fake_buffer(1).bytes;
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[9], 2);
    EXPECT_EQ(bytes[10], 0);
    EXPECT_EQ(bytes[90], 1);
    EXPECT_EQ(fake_errors(), fake_list{});

    ASSERT_EQ(b->Lock(0, 10, &a1, &n1, &a2, &n2, 0), DS_OK);
    EXPECT_EQ(a2, nullptr);
    // Gives back 4 bytes where 10 were locked, the first of three deliberate misuses. The calls
    // after the first Release work only because the fake still accepts a released buffer's
    // pointer, so that it can report them.
    b->Unlock(a1, 4, nullptr, 0);
    b->Release();
    b->Release();
    b->Stop();
    EXPECT_EQ(fake_errors(),
              (fake_list{"IDirectSoundBuffer#1::Unlock with other regions than Lock gave",
                         "IDirectSoundBuffer#1::Release again", "IDirectSoundBuffer#1::Stop after Release"}));
    EXPECT_EQ(fake_live_buffers(), std::vector<int>{});
    EXPECT_EQ(
        fake_events_prefix("IDirectSoundBuffer#1::Lock"),
        (fake_list{"IDirectSoundBuffer#1::Lock offset=90 bytes=20", "IDirectSoundBuffer#1::Lock offset=0 bytes=10"}));
}

TEST(Fake, RulesSkipFailCountAndPickABuffer)
{
    LPDIRECTSOUND ds = nullptr;
    // The last argument limits the rule to one call, so the second creation succeeds.
    fake_fail("DirectSoundCreate", DSERR_NODRIVER, 1);
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(ds, nullptr);
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    LPDIRECTSOUNDBUFFER b1 = make_buffer(ds, 8);
    LPDIRECTSOUNDBUFFER b2 = make_buffer(ds, 8);

    // Only calls on buffer 2 count towards skip and times: its first call passes, the second and
    // third fail, the fourth passes. If calls on buffer 1 counted too, its first call would use up
    // the skip and buffer 2 would fail at once.
    fake_fail({.call = "IDirectSoundBuffer::SetVolume", .result = DSERR_GENERIC, .times = 2, .skip = 1, .buffer = 2});
    const HRESULT expected[][2] = {{DS_OK, DS_OK}, {DS_OK, DSERR_GENERIC}, {DS_OK, DSERR_GENERIC}, {DS_OK, DS_OK}};
    for (const auto& row : expected) {
        // The row's distance from the start of the table gives the call number, 1 to 4.
        SCOPED_TRACE(testing::Message() << "call " << &row - expected + 1);
        EXPECT_EQ(b1->SetVolume(-1), row[0]);
        EXPECT_EQ(b2->SetVolume(-1), row[1]);
    }
    EXPECT_EQ(fake_count("-> 0x80004005"), 2);
    // A failed call is recorded as well, with its result after the arrow.
    EXPECT_EQ(fake_events("DirectSoundCreate"), (fake_list{"DirectSoundCreate -> 0x88780078", "DirectSoundCreate"}));

    fake_fail("IDirectSound::CreateSoundBuffer", DSERR_OUTOFMEMORY);
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
    DSBUFFERDESC desc{sizeof(DSBUFFERDESC), 0, 8, 0, &format};
    // Starts as a valid pointer, so the null below can only come from the failing call itself.
    LPDIRECTSOUNDBUFFER b3 = b1;
    EXPECT_EQ(ds->CreateSoundBuffer(&desc, &b3, nullptr), DSERR_OUTOFMEMORY);
    EXPECT_EQ(b3, nullptr);
    // The refused creation used up no buffer number.
    EXPECT_EQ(fake_buffer_count(), 2);
}

// Plain variables written on the timer's thread. The test may read them because fake_fire returns
// only after the callback has finished.
DWORD_PTR seen_user;
std::thread::id seen_thread;

// Kills the timer from inside its own callback, so the kill must not wait for that callback to
// end.
void CALLBACK kill_self(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    seen_user = user;
    seen_thread = std::this_thread::get_id();
    timeKillEvent(id);
}

TEST(Fake, TimerFiresOnASecondThreadAndCanKillItself)
{
    // The refused timer returns 0 and takes no id, which is why the next one gets 1.
    fake_fail("timeSetEvent", 0, 1);
    EXPECT_EQ(timeSetEvent(100, 50, kill_self, 7, TIME_PERIODIC), 0u);
    const UINT id = timeSetEvent(100, 50, kill_self, 42, TIME_PERIODIC);
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(fake_fire());
    EXPECT_EQ(seen_user, 42u);
    EXPECT_NE(seen_thread, std::this_thread::get_id());
    // The timer died in its first callback: firing it again reports false and adds no event.
    EXPECT_FALSE(fake_fire(id));
    EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});
    EXPECT_EQ(fake_events(),
              (fake_list{"timeSetEvent delay=100 res=50 flags=1 -> 0", "timeSetEvent delay=100 res=50 flags=1 -> 1",
                         "timer fire id=1", "timeKillEvent id=1"}));
    EXPECT_EQ(fake_errors(), fake_list{});
}

std::atomic<int> hammered_calls;

// Reads the fake's clock on the timer's thread while the test's main thread advances it, so the
// two compete for the same state.
void CALLBACK count_call(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)
{
    hammered_calls.fetch_add(1);
    timeGetTime();
}

// A test thread that fires without pause while the timer is made and
// killed again: fires of a dead timer call nothing, and nothing races
// (run under the thread sanitizer).
TEST(Fake, FiringFromAnotherThreadWhileTimersComeAndGo)
{
    std::atomic<bool> done{false};
    std::thread hammer([&] {
        while (!done)
            fake_fire();
    });
    for (int i = 0; i < 200; ++i) {
        const UINT id = timeSetEvent(100, 50, count_call, 0, TIME_PERIODIC);
        // Waits until the running total passes i, so that at least 200 callbacks have run by the
        // last round. An earlier round with several calls lets later ones pass without waiting.
        while (hammered_calls.load() <= i)
            std::this_thread::yield();
        fake_advance(10);
        // The other thread keeps firing, so this kill can arrive while the callback is running.
        EXPECT_EQ(timeKillEvent(id), 0u);
    }
    // Must be set before the join, or the firing loop would never end. The flag is captured by
    // reference, so the thread has to finish before it goes out of scope.
    done = true;
    hammer.join();
    EXPECT_FALSE(fake_fire());
    EXPECT_EQ(fake_errors(), fake_list{});
}

// OK doesn't end the dialog directly but posts WM_CLOSE, which ends it with 5, so both message
// paths get used. The zero returned for 0x200 alone lets the test see that the procedure's own
// result is recorded.
INT_PTR CALLBACK close_on_ok(HWND dialog, UINT message, WPARAM wparam, LPARAM)
{
    if (message == WM_COMMAND && LOWORD(wparam) == IDOK)
        PostMessageA(dialog, WM_CLOSE, 0, 0);
    if (message == WM_CLOSE)
        EndDialog(dialog, 5);
    return message != 0x200;
}

TEST(Fake, DialogDeliversTheScriptAndPostedMessagesUntilEndDialog)
{
    // The WM_CLOSE posted during IDOK is delivered ahead of the rest of the script and ends the
    // dialog, so the last entry, id 4, never arrives.
    fake_dialog_script({{WM_COMMAND, 3}, {0x200}, {WM_COMMAND, IDOK}, {WM_COMMAND, 4}});
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(101), nullptr, close_on_ok, 0), 5);
    EXPECT_EQ(fake_events(),
              (fake_list{"DialogBoxParamA id=101", "dialog WM_INITDIALOG -> 1", "dialog WM_COMMAND id=3 -> 1",
                         "dialog 0x200 -> 0", "dialog WM_COMMAND id=1 -> 1",
                         "PostMessageA hwnd=0xD1A0 msg=WM_CLOSE wparam=0 lparam=0", "dialog WM_CLOSE -> 1",
                         "EndDialog result=5", "DialogBoxParamA -> 5"}));

    fake_dialog_script({{WM_COMMAND, 3}});
    // Here the script runs out without EndDialog. The fake returns a special value instead of
    // waiting for more messages.
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(101), nullptr, close_on_ok, 0), FAKE_DIALOG_LEFT_OPEN);
    fake_fail("DialogBoxParamA", -1, 1);
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(101), nullptr, close_on_ok, 0), -1);
    EndDialog(FAKE_DIALOG, 0);
    EXPECT_EQ(fake_errors(), fake_list{"EndDialog outside the dialog, on 0xD1A0"});
}

TEST(Fake, BoxesAnswerFromTheQueueThenOk)
{
    // Answers are used in the order they were queued, and 0 is a real answer, not a sign of an
    // empty queue. The third box finds the queue empty and gets IDOK.
    fake_answer(IDCANCEL);
    fake_answer(0);
    EXPECT_EQ(MessageBoxA(nullptr, "a", "c1", 0x42011), IDCANCEL);
    EXPECT_EQ(MessageBoxA(nullptr, "b", "c2", 0), 0);
    EXPECT_EQ(MessageBoxA(FAKE_WINDOW, "c", "c3", 0), IDOK);
    EXPECT_EQ(fake_box_captions(), (fake_list{"c1", "c2", "c3"}));
    EXPECT_EQ(fake_boxes()[2].text, "c");
    // The owner appears in the event only when the box has one.
    EXPECT_EQ(fake_events("MessageBoxA"),
              (fake_list{"MessageBoxA caption=c1 flags=0x42011 -> 2", "MessageBoxA caption=c2 flags=0x0 -> 0",
                         "MessageBoxA caption=c3 flags=0x0 owner=0x1234 -> 1"}));
}

TEST(Fake, ResetStartsAnotherRunAsAtStart)
{
    // First leaves something in every kind of state checked below: a live device and timer, an
    // unused failure rule and answer, a changed clock and foreground window, and an error.
    LPDIRECTSOUND ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    make_buffer(ds, 100)->Release();
    ASSERT_NE(timeSetEvent(
                  100, 50, [](UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, 0, TIME_PERIODIC),
              0u);
    fake_fail("IDirectSound::CreateSoundBuffer", DSERR_OUTOFMEMORY);
    fake_answer(IDCANCEL);
    fake_set_time(5000);
    fake_set_foreground(nullptr);
    timeKillEvent(99);  // misuse, so an error to forget

    fake_reset();
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(fake_errors(), fake_list{});
    EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});
    EXPECT_EQ(fake_live_devices(), 0);
    EXPECT_EQ(fake_buffer_count(), 0);
    EXPECT_EQ(fake_time(), 0u);
    EXPECT_EQ(GetForegroundWindow(), FAKE_FOREGROUND);
    // IDOK shows that the queued IDCANCEL is gone; the buffer made below likewise shows that the
    // failure rule no longer applies.
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", 0), IDOK);
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    // Numbering starts over: this buffer and the timer after it both get 1, although one of each
    // existed before the reset.
    EXPECT_EQ(fake_buffer_number(make_buffer(ds, 100)), 1);
    EXPECT_EQ(timeSetEvent(
                  100, 50, [](UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, 0, TIME_PERIODIC),
              1u);
}

}  // namespace
