// The output device: opening, its failures and the states they leave,
// closing; the error texts and the PCM format description.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "events.h"
#include "fake.h"
#include "reports.h"
#include "sound.h"

namespace {

// Drives sound_init and sound_shutdown against the fake and compares the logged DirectSound calls,
// the reports and the live objects with the expected ones. Device state carries over between calls
// within a test, so a test clears the event log before the step it wants to look at, while the
// reports keep adding up. A table of failing calls runs through one parameterised test that opens,
// opens again, closes and opens afresh. The last tests need no device and check the error texts
// and sound_fill_format directly.
const fake_list GOOD_OPEN = {
    "DirectSoundCreate", ev_cooperative_level(FAKE_WINDOW, 2), ev_create_primary(),
    ev_play(1, 1),       ev_set_format(1, 44100, 16, 2),
};

TEST(SoundInit, OpensInOrderAndIgnoresALaterCall)
{
    // The last argument is the stereo flag: two channels of 16 bits give the 4-byte block, and
    // 44100 * 4 = 176400 bytes a second.
    EXPECT_EQ(sound_init(FAKE_WINDOW, 44100, 16, 1), 0);
    EXPECT_EQ(fake_events(), GOOD_OPEN);
    const fake_buffer_state primary = fake_buffer(1);
    EXPECT_TRUE(primary.primary);
    EXPECT_EQ(primary.desc.dwSize, sizeof(DSBUFFERDESC1));
    EXPECT_EQ(primary.desc.dwReserved, 0u);
    EXPECT_TRUE(primary.playing);
    EXPECT_TRUE(primary.looping);
    EXPECT_EQ(primary.format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(primary.format.nBlockAlign, 4);
    EXPECT_EQ(primary.format.nAvgBytesPerSec, 176400u);

    fake_clear_events();
    // An open device answers 0 whatever the arguments: another window and format lead to no call,
    // and the primary buffer keeps 44100 Hz and two channels.
    EXPECT_EQ(sound_init(reinterpret_cast<HWND>(0x777), 22050, 8, 0), 0);
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(fake_buffer(1).format.nSamplesPerSec, 44100u);
    EXPECT_EQ(fake_buffer(1).format.nChannels, 2);
    EXPECT_EQ(fake_device_count(), 1);
    EXPECT_EQ(reports(), fake_list{});
    EXPECT_EQ(fake_errors(), fake_list{});
}

TEST(SoundShutdown, ReleasesPrimaryThenDeviceAndTheNextInitStartsAgain)
{
    sound_shutdown();  // closed: nothing to do
    EXPECT_EQ(fake_events(), fake_list{});

    ASSERT_EQ(sound_init(FAKE_WINDOW, 44100, 16, 1), 0);
    fake_clear_events();
    sound_shutdown();
    EXPECT_EQ(fake_events(), (fake_list{ev_buffer(1, "Release"), "IDirectSound::Release"}));
    sound_shutdown();
    // The log was not cleared, so the two releases above are still in it; a third entry would mean
    // the second closing touched something already released.
    EXPECT_EQ(fake_events().size(), 2u);

    EXPECT_EQ(sound_init(FAKE_WINDOW, 44100, 16, 1), 0);
    // This count includes the closed device, the live count does not. Buffer numbers go on as
    // well, so the new primary buffer is number 2.
    EXPECT_EQ(fake_device_count(), 2);
    EXPECT_EQ(fake_live_devices(), 1);
    EXPECT_EQ(fake_live_buffers(), std::vector<int>{2});
    EXPECT_TRUE(fake_buffer(2).primary);
    EXPECT_EQ(fake_errors(), fake_list{});
}

// One row: the call made to fail, its code and what sound_init must leave behind. The result is -1
// without a DirectSound object and -2 for a failure in a later call, so -2 alone does not tell
// whether the device stayed open; kept does.
struct open_failure {
    const char* name;
    const char* call;
    HRESULT code;
    int32_t result;
    std::string report;        // empty: none
    bool kept;                 // the device stays open, and the next opening finds it so
    fake_list released;        // by the failed opening
    std::vector<int> buffers;  // alive afterwards
};

// GoogleTest finds this overload by its argument type; without it a failing row would be printed
// as raw bytes.
void PrintTo(const open_failure& row, std::ostream* os)
{
    *os << row.name;
}

class SoundInitFailure : public testing::TestWithParam<open_failure> {};

// Without a DirectSound object or a cooperative level nothing would sound:
// what was made is released and every later opening starts again (and
// reports again). Once those two succeed DirectSound plays secondary buffers
// whatever became of the primary one, so a failure of the primary buffer
// keeps the device open until sound_shutdown.
TEST_P(SoundInitFailure, LeavesTheDeviceClosedOrPartlyOpen)
{
    const open_failure& row = GetParam();
    const fake_list one_report = row.report.empty() ? fake_list{} : fake_list{row.report};
    // The failure stays in force until fake_clear_failures, so the second opening below can run
    // into it again.
    fake_fail(row.call, row.code);

    EXPECT_EQ(sound_init(FAKE_WINDOW, 44100, 16, 1), row.result);
    EXPECT_EQ(reports(), one_report);
    // Rows without a report show no box, so the loop has nothing to check there.
    for (const fake_box& box : fake_boxes())
        EXPECT_EQ(box.flags, 0x42011u);
    EXPECT_EQ(fake_events("Release"), row.released);
    EXPECT_EQ(fake_live_devices(), row.kept ? 1 : 0);
    EXPECT_EQ(fake_live_buffers(), row.buffers);
    // A buffer survives in the SetFormat row alone: it was already playing when the format was
    // refused. The PrimaryPlay row releases its silent buffer instead.
    for (int number : row.buffers) {
        EXPECT_TRUE(fake_buffer(number).playing);
        EXPECT_FALSE(fake_buffer(number).format_set);
    }

    fake_clear_events();
    if (row.kept) {
        // The first call returned -2, yet this one returns 0: the device counts as open, and the
        // primary buffer is not tried again.
        EXPECT_EQ(sound_init(FAKE_WINDOW, 44100, 16, 1), 0);
        EXPECT_EQ(fake_events(), fake_list{});
        EXPECT_EQ(reports(), one_report);
    } else {
        EXPECT_EQ(sound_init(FAKE_WINDOW, 44100, 16, 1), row.result);
        EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
        // SetCooperativeLevel is reached just when the creation succeeded, which in this branch is
        // the row with -2.
        EXPECT_EQ(fake_count("SetCooperativeLevel"), row.result == -2 ? 1 : 0);
        // fake_clear_events leaves the reports alone, so the list holds those of both attempts.
        const fake_list twice = row.report.empty() ? fake_list{} : fake_list{row.report, row.report};
        EXPECT_EQ(reports(), twice);
    }

    // sound_shutdown gives back what is held; the next opening starts afresh.
    fake_clear_failures();
    fake_clear_events();
    sound_shutdown();
    // Buffers go before the device that made them. For a row left closed the list stays empty, and
    // sound_shutdown must then call nothing.
    fake_list held;
    for (int number : row.buffers)
        held.push_back(ev_buffer(number, "Release"));
    if (row.kept)
        held.push_back("IDirectSound::Release");
    EXPECT_EQ(fake_events(), held);
    EXPECT_EQ(sound_init(FAKE_WINDOW, 44100, 16, 1), 0);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(fake_live_devices(), 1);
    EXPECT_EQ(fake_errors(), fake_list{});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, SoundInitFailure,
    testing::Values(
        open_failure{"DirectSoundCreate", "DirectSoundCreate", DSERR_NODRIVER, -1,
                     "sound : 137 | DSERR_NODRIVER: No sound driver is available for use.", false, {}, {}},
        open_failure{"SetCooperativeLevel", "IDirectSound::SetCooperativeLevel", DSERR_INVALIDPARAM, -2,
                     "sound : 143 | sound_init(): SetCooperativeLevel failed", false, {"IDirectSound::Release"}, {}},
        open_failure{"CreatePrimary", "IDirectSound::CreateSoundBuffer", DSERR_OUTOFMEMORY, -2, "", true, {}, {}},
        open_failure{"PrimaryPlay", "IDirectSoundBuffer::Play", DSERR_GENERIC, -2, "", true,
                     {ev_buffer(1, "Release")}, {}},
        open_failure{"SetFormat", "IDirectSoundBuffer::SetFormat", DSERR_INVALIDPARAM, -2, "", true, {}, {1}}),
    [](const testing::TestParamInfo<open_failure>& row) { return std::string(row.param.name); });
// clang-format on

TEST(SoundErrorText, TableCodes)
{
    EXPECT_STREQ(sound_error_text(DS_OK), "");
    EXPECT_STREQ(sound_error_text(DSERR_ALLOCATED),
                 "DSERR_ALLOCATED: The request failed because resources, such as a priority level, were already in "
                 "use by another caller.");
    EXPECT_STREQ(sound_error_text(DSERR_UNSUPPORTED),
                 "DSERR_UNSUPPORTED: The function called is not supported at this time. ");
}

TEST(SoundErrorText, UnknownCodesShareOneBufferAndTheLongestFits)
{
    const char* lost = sound_error_text(DSERR_BUFFERLOST);
    EXPECT_STREQ(lost, "DirectSound error -2005401450 88780096");
    // The second unknown code overwrites the text behind the first pointer, so a caller has to use
    // or copy such a text before asking for the next.
    const char* other = sound_error_text(0x12345678);
    EXPECT_EQ(other, lost);
    EXPECT_STREQ(lost, "DirectSound error 305419896 12345678");
    // 38 characters, the most a 32-bit code can give.
    EXPECT_STREQ(sound_error_text(static_cast<HRESULT>(0x80000000u)), "DirectSound error -2147483648 80000000");
}

struct format_case {
    int32_t rate, bits, stereo;
    WORD channels, block_align;
    DWORD bytes_per_second;
};

TEST(SoundFillFormat, Table)
{
    // A block is channels * bits / 8 bytes, so 37800 Hz in stereo gives 37800 * 4 = 151200 bytes a
    // second. The row with stereo 2 expects the same as stereo 1: the argument is a flag.
    const format_case cases[] = {
        {44100, 16, 1, 2, 4, 176400},
        {44100, 16, 2, 2, 4, 176400},
        {22050, 16, 0, 1, 2, 44100},
        {37800, 16, 1, 2, 4, 151200},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bits << "/" << c.stereo);
        WAVEFORMATEX format;
        // Filling the struct with 0xA5 first makes a member that sound_fill_format leaves unset
        // fail its comparison; cbSize must be written as 0.
        std::memset(&format, 0xA5, sizeof format);
        sound_fill_format(&format, c.rate, c.bits, c.stereo);
        EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(format.nChannels, c.channels);
        EXPECT_EQ(format.nSamplesPerSec, static_cast<DWORD>(c.rate));
        EXPECT_EQ(format.nBlockAlign, c.block_align);
        EXPECT_EQ(format.nAvgBytesPerSec, c.bytes_per_second);
        EXPECT_EQ(format.wBitsPerSample, c.bits);
        EXPECT_EQ(format.cbSize, 0);
    }
}

}  // namespace
