// The plug-in boundary: identification, the exports that do nothing,
// SPUopen2 and the open state, the About dialog and the entry routine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "fake.h"
#include "reports.h"
#include "spu.h"
#include "spu_samples.h"
#include "spu_stream.h"

namespace {

// Calls the plug-in's exports against a fake of DirectSound, the timers and the message boxes,
// then compares the recorded events, the reports and the plug-in's own globals with the expected
// ones. The tests take for granted a closed plug-in, an empty event log and numbering from the
// start. A test that is interested only in later calls clears the log just before them. The
// expected texts come mostly from the builders in events.h, so the order of a whole list is
// checked as well as its content.
const HWND OTHER_WINDOW = reinterpret_cast<HWND>(0x5678);
const HINSTANCE INSTANCE = reinterpret_cast<HINSTANCE>(0xABC0);

TEST(Identification, BeforeAnyOtherCall)
{
    EXPECT_EQ(HOVgetLibType(), 4);
    EXPECT_EQ(HOVgetLibVersion(), 65540);
    EXPECT_STREQ(HOVgetLibName(), "Tolvane DirectSound Audio Driver");
    // Compares the pointers, not the text: two calls must return the same string.
    EXPECT_EQ(HOVgetLibName(), HOVgetLibName());
    EXPECT_EQ(fake_events(), fake_list{});
}

TEST(DoNothingExports, ReturnZeroAndNeitherOpenNorClose)
{
    using export_fn = int32_t (*)();
    // The same list runs twice, first with the plug-in closed and then open, since a stray open
    // shows only in the first state and a stray close only in the second.
    const export_fn exports[] = {SPUinit, SPUshutdown, SPUtest, SPUopen, SPUconfigure};
    for (export_fn f : exports)
        EXPECT_EQ(f(), 0);
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(spu_is_open, 0);

    // Open, with one sound buffer: SPUshutdown releases nothing.
    ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
    sound_buffer b{};
    ASSERT_EQ(sound_buffer_new(&b, nullptr, 100, 44100, 127, 127, 0), 0);
    fake_clear_events();
    for (export_fn f : exports)
        EXPECT_EQ(f(), 0);
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(spu_is_open, 1);
    EXPECT_EQ(fake_live_devices(), 1);
    // Buffer 1 is the primary one made by SPUopen2, buffer 2 the one made above; both must outlive
    // the calls.
    EXPECT_EQ(fake_live_buffers(), (std::vector<int>{1, 2}));
}

TEST(SPUopen2, OpensOnceAndKeepsTheFirstWindow)
{
    EXPECT_EQ(SPUopen2(FAKE_WINDOW), 0);
    EXPECT_EQ(spu_is_open, 1);
    EXPECT_EQ(spu_window, FAKE_WINDOW);
    EXPECT_EQ(fake_events("SetCooperativeLevel"), fake_list{ev_cooperative_level(FAKE_WINDOW, 2)});
    EXPECT_EQ(fake_events("SetFormat"), fake_list{ev_set_format(1, 44100, 16, 2)});

    fake_clear_events();
    // A second open succeeds without a single call to DirectSound, and the new window is ignored.
    EXPECT_EQ(SPUopen2(OTHER_WINDOW), 0);
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(spu_window, FAKE_WINDOW);
    EXPECT_EQ(fake_device_count(), 1);
    EXPECT_EQ(reports(), fake_list{});
}

// One call made to fail, and the one report expected of it as "caption | message".
struct open2_failure {
    const char* name;
    const char* call;
    const char* report;
};

// Found by googletest through the type's namespace, so a failing row prints its name instead of
// its raw bytes.
void PrintTo(const open2_failure& row, std::ostream* os)
{
    *os << row.name;
}

class SPUopen2Failure : public testing::TestWithParam<open2_failure> {};

TEST_P(SPUopen2Failure, LeavesItClosedOnTheWindowAndTheNextCallTriesAgain)
{
    const open2_failure& row = GetParam();
    fake_fail(row.call, DSERR_GENERIC);
    EXPECT_EQ(SPUopen2(FAKE_WINDOW), -62);
    EXPECT_EQ(spu_is_open, 0);
    // The window is stored even though the open failed; only the successful retry replaces it.
    EXPECT_EQ(spu_window, FAKE_WINDOW);
    EXPECT_EQ(reports(), fake_list{row.report});

    // The rule has to go before the retry, or the same call would fail again. Clearing the events
    // makes the counts below those of the retry alone.
    fake_clear_failures();
    fake_clear_events();
    EXPECT_EQ(SPUopen2(OTHER_WINDOW), 0);
    EXPECT_EQ(spu_is_open, 1);
    EXPECT_EQ(spu_window, OTHER_WINDOW);
    // The retry opens the device from the start, on the new window.
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(fake_events("SetCooperativeLevel"), fake_list{ev_cooperative_level(OTHER_WINDOW, 2)});
    EXPECT_EQ(fake_count(ev_create_primary()), 1);
    // Where SetCooperativeLevel failed, a device had already been created; one live device now
    // means that the failed attempt released its own.
    EXPECT_EQ(fake_live_devices(), 1);
    // Reports are not cleared with the events, so this one is the first attempt's and the retry
    // added none.
    EXPECT_EQ(reports().size(), 1u);
}

// The rows' names become parts of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, SPUopen2Failure,
    testing::Values(
        open2_failure{"DirectSoundCreate", "DirectSoundCreate",
                      "sound : 137 | DSERR_GENERIC: An undetermined error occurred inside the DirectSound subsystem."},
        open2_failure{"SetCooperativeLevel", "IDirectSound::SetCooperativeLevel",
                      "sound : 143 | sound_init(): SetCooperativeLevel failed"}),
    [](const testing::TestParamInfo<open2_failure>& row) { return std::string(row.param.name); });

struct about_case {
    UINT message;
    WPARAM wparam;
    INT_PTR result;
    bool posts_close;
};

TEST(AboutProcedure, AnswersAndPostsWmClose)
{
    // The ID is the low word of wparam: 0x10001 gives 1, which is IDOK, and posts the close, while
    // 0x10000 gives 0 and does not. A command with another ID is still answered TRUE; messages of
    // other kinds get FALSE.
    const about_case cases[] = {
        {WM_INITDIALOG, 0, TRUE, false},    {WM_COMMAND, IDOK, TRUE, true},
        {WM_COMMAND, IDCANCEL, TRUE, true}, {WM_COMMAND, 3, TRUE, false},
        {WM_COMMAND, 0, TRUE, false},       {WM_COMMAND, 0x10001, TRUE, true},  // a notification code above the ID
        {WM_COMMAND, 0x10000, TRUE, false}, {0x0200, 1, FALSE, false},
        {0x0000, 0, FALSE, false},
    };
    for (const about_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "message 0x" << std::hex << c.message << " wparam 0x" << c.wparam);
        fake_clear_events();
        EXPECT_EQ(spu_about_proc(FAKE_DIALOG, c.message, c.wparam, 0), c.result);
        EXPECT_EQ(fake_events(),
                  c.posts_close ? fake_list{"PostMessageA hwnd=0xD1A0 msg=WM_CLOSE wparam=0 lparam=0"} : fake_list{});
    }
}

struct about_run {
    std::vector<fake_message> script;
    INT_PTR result;
};

TEST(SPUabout, RunsTemplate101OfTheInstanceUntilTheDialogCloses)
{
    // SPUabout takes its instance from what DllMain stored, which is why the first event below
    // shows 0xABC0.
    EXPECT_EQ(DllMain(INSTANCE, DLL_PROCESS_ATTACH, nullptr), TRUE);
    fake_dialog_script({{WM_COMMAND, IDOK}});
    EXPECT_EQ(SPUabout(), 0);
    // The button only posts WM_CLOSE; EndDialog comes when that message is handled, so the order
    // of these lines matters.
    EXPECT_EQ(fake_events(), (fake_list{
                                 "DialogBoxParamA id=101 instance=0xABC0",
                                 "dialog WM_INITDIALOG -> 1",
                                 "dialog WM_COMMAND id=1 -> 1",
                                 "PostMessageA hwnd=0xD1A0 msg=WM_CLOSE wparam=0 lparam=0",
                                 "dialog WM_CLOSE -> 1",
                                 "EndDialog result=0",
                                 "DialogBoxParamA -> 0",
                             }));

    // The second script runs out with the dialog still open, which the fake reports by its own
    // result; the third goes past two ignored messages to the button that closes.
    const about_run runs[] = {
        {{{WM_COMMAND, IDCANCEL}}, 0},
        {{{WM_COMMAND, 3}}, FAKE_DIALOG_LEFT_OPEN},
        {{{WM_COMMAND, 3}, {0x0200, 0}, {WM_COMMAND, IDOK}}, 0},
        {{{WM_CLOSE, 0}}, 0},
    };
    for (const about_run& run : runs) {
        SCOPED_TRACE(run.script.size());
        fake_dialog_script(run.script);
        EXPECT_EQ(SPUabout(), run.result);
    }
    EXPECT_EQ(fake_errors(), fake_list{});
    EXPECT_EQ(spu_is_open, 0);
}

TEST(SPUabout, ReturnsTheFailureOfADialogThatCannotBeMade)
{
    // -1 is how DialogBoxParamA reports failure, and SPUabout hands it on unchanged.
    fake_fail("DialogBoxParamA", -1);
    EXPECT_EQ(SPUabout(), -1);
}

TEST(DllMain, StoresTheInstanceForEveryReasonAndOpensNothing)
{
    const DWORD reasons[] = {DLL_PROCESS_ATTACH, 2, 3, DLL_PROCESS_DETACH};
    // Raised before each use, so the four calls get 0x2000 to 0x5000; a reason that stored nothing
    // would leave the previous value and fail.
    uintptr_t n = 0x1000;
    for (DWORD reason : reasons) {
        const HINSTANCE instance = reinterpret_cast<HINSTANCE>(n += 0x1000);
        EXPECT_EQ(DllMain(instance, reason, nullptr), TRUE);
        EXPECT_EQ(spu_instance, instance);
    }
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(spu_is_open, 0);
}

// Unloaded by FreeLibrary without SPUclose while a looping voice and the
// stream play, the library stops the ring and every voice's buffer and
// releases nothing; it kills the watchdog and waits, bounded, for the timer
// thread to pass a fence (a one-shot timer that sets an event), so that no
// call of the watchdog is still on its way into the code that goes. A call
// that would come after it changes nothing. At process exit (reserved not
// null) the other threads have ended and nothing is called.
TEST(DllMain, UnloadStopsWhatPlaysAndEndsTheWatchdog)
{
    ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
    // Flags 0x03 are end and repeat together, which makes the voice loop; a voice that ran out by
    // itself would not need stopping. Unit 50 is byte address 400.
    put_sample(50, {{0x1C, 0x03}});
    SPUsetAddr(4, 50);
    ASSERT_EQ(SPUplaySample(4), 0);
    const int voice = fake_buffer_number(spu_voices[4].buffer.dsbuffer);
    ASSERT_TRUE(fake_buffer(voice).looping);
    // A record is 32 bytes of header, the rate in the first four, and 1008 bytes of sound data,
    // here all zero.
    std::vector<uint8_t> record(32 + 1008);
    const int32_t rate = 18900;
    std::memcpy(record.data(), &rate, 4);
    // Enough records to have the stream playing and its watchdog set, which the check of the
    // timer's ID confirms.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(SPUplayADPCMchannel(reinterpret_cast<const adpcm_channel_frame*>(record.data())), 0);
    const UINT timer = sstream.timer_id;
    const int ring = fake_buffer_number(sstream.buffer.dsbuffer);
    ASSERT_NE(timer, 0u);

    fake_clear_events();
    // Only the address counts: any reserved pointer that is not null means process exit. This call
    // goes first because it must leave everything playing for the unload that follows.
    int exiting = 0;
    EXPECT_EQ(DllMain(INSTANCE, DLL_PROCESS_DETACH, &exiting), TRUE);
    EXPECT_EQ(fake_events(), fake_list{});

    // The timer thread passes the fence as soon as it is set.
    const UINT fence = timer + 1;
    // DllMain blocks while it waits for the fence, so another thread has to fire it. The thread
    // tries about every millisecond, up to 2000 times, until the timer exists.
    std::thread timer_thread([fence] {
        for (int i = 0; i < 2000 && !fake_fire(fence); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(DllMain(INSTANCE, DLL_PROCESS_DETACH, nullptr), TRUE);
    timer_thread.join();
    // The firing is logged by the other thread, at no fixed place among the calls, so it is left
    // out of the ordered list and counted apart.
    fake_list calls;
    for (const std::string& event : fake_events())
        if (!event.starts_with("timer fire"))
            calls.push_back(event);
    // The watchdog is killed before the fence is set, so that no new call of it can begin behind
    // the fence; the voice is stopped only after the wait.
    EXPECT_EQ(calls,
              (fake_list{ev_kill_timer(timer), ev_buffer(ring, "Stop"), "CreateEventA manual=1 initial=0 -> event#1",
                         "timeSetEvent delay=1 res=0 flags=16 -> " + std::to_string(fence),
                         "WaitForSingleObject event#1 ms=200", "CloseHandle event#1", ev_buffer(voice, "Stop")}));
    EXPECT_EQ(fake_count("timer fire id=" + std::to_string(fence)), 1);
    EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});
    EXPECT_FALSE(fake_buffer(ring).playing);
    EXPECT_FALSE(fake_buffer(voice).playing);

    fake_clear_events();
    // A late call with the killed timer's ID must find nothing to do.
    sstream_timer_proc(timer, 0, SSTREAM_TIMER_TAG, 0, 0);
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(fake_errors(), fake_list{});
}

}  // namespace
