// Sound buffers on the fake's DirectSound: creation, writes (wrapping, the
// lost buffer), play and stop, volume and pan, frequency, position, free.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "events.h"
#include "fake.h"
#include "reports.h"
#include "sound.h"

namespace {

// Runs the sound_buffer functions on the fake and checks the fields of the record, the DirectSound
// calls logged and the bytes in the fake's buffer. The fixture opens the device first, so the
// primary buffer is number 1 and the first buffer a test makes is number 2. Patterned data is
// copied in, while blank prefills a buffer with 0xEE, so that written and untouched bytes can be
// told apart. marked and same_fields do the same for the record's fields. The lost-buffer cases
// run as a table through SoundReload, which builds on the same fixture.
std::vector<uint8_t> pattern(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    // The cast keeps the low eight bits: the bytes run 3, 10, 17 and so on, and byte 37 is 262 -
    // 256 = 6. The sequence repeats after 256 bytes, so a copy that starts a few bytes off does
    // not match.
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

// Checks the half-open range from `from` up to but not including `to`. Both must lie within the
// vector, and an empty range counts as equal.
bool all_equal(const std::vector<uint8_t>& bytes, size_t from, size_t to, uint8_t value)
{
    return std::all_of(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to),
                       [value](uint8_t b) { return b == value; });
}

// A record whose every field but dsbuffer holds a recognisable value.
sound_buffer marked()
{
    // The null dsbuffer is what makes the record empty for the functions under test. The other
    // values differ from one another, and 77 is neither of the values that play and stop store in
    // playing, so a write to a field shows.
    return sound_buffer{nullptr, 1111, 22, 33, 0x44, 55, 66, 77};
}

// The eight fields (the record has padding, so no memcmp).
testing::AssertionResult same_fields(const sound_buffer& a, const sound_buffer& b)
{
    if (a.dsbuffer == b.dsbuffer && a.frequency == b.frequency && a.volume_left == b.volume_left &&
        a.volume_right == b.volume_right && a.flags == b.flags && a.block_align == b.block_align && a.size == b.size &&
        a.playing == b.playing)
        return testing::AssertionSuccess();
    // Prints a record in field order, so a failed comparison shows both records whole and not just
    // that they differ.
    auto show = [](const sound_buffer& r) {
        return testing::Message() << "{" << r.dsbuffer << ", " << r.frequency << ", " << r.volume_left << ", "
                                  << r.volume_right << ", " << r.flags << ", " << r.block_align << ", " << r.size
                                  << ", " << r.playing << "}";
    };
    return testing::AssertionFailure() << show(a) << " is not " << show(b);
}

// Fixture with an open device. Tests name their buffers by number, 2 for the first and 3 for the
// second, which holds as long as the primary buffer is the one buffer made before them.
class SoundBuffer : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a closed
        // device. The clearing afterwards keeps the opening's calls out of the lists the tests
        // compare.
        ASSERT_EQ(sound_init(FAKE_WINDOW, 44100, 16, 1), 0);
        fake_clear_events();
    }
    void TearDown() override { EXPECT_EQ(fake_errors(), fake_list{}); }

    // A buffer with no initial data, its bytes set to 0xEE, events cleared.
    sound_buffer blank(uint32_t frames, uint32_t flags)
    {
        sound_buffer b{};
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function returns the record. The length is in frames: 100 frames take 200 bytes in mono
        // and 400 in stereo.
        EXPECT_EQ(sound_buffer_new(&b, nullptr, frames, 44100, 100, 100, flags), 0);
        fake_fill_buffer(fake_buffer_number(b.dsbuffer), 0xEE);
        fake_clear_events();
        return b;
    }
};

TEST_F(SoundBuffer, NewCopiesTheDataAndSetsVolumeWithoutFrequencyCall)
{
    const std::vector<uint8_t> data = pattern(2000);
    sound_buffer b{};
    // The count is in frames: 1000 frames of 16-bit mono take the 2000 bytes of data.
    EXPECT_EQ(sound_buffer_new(&b, data.data(), 1000, 22050, 127, 127, SOUND_LOOPING), 0);
    // The data is written before volume and pan are set. The rate goes in with the buffer's
    // format, so no SetFrequency follows.
    EXPECT_EQ(fake_events(), (fake_list{ev_create_buffer(0x140E0, 2000, 22050, 1), ev_lock(2, 0, 2000),
                                        ev_buffer(2, "Unlock"), ev_set_volume(2, -39), ev_set_pan(2, 0)}));
    EXPECT_EQ(fake_buffer_number(b.dsbuffer), 2);
    EXPECT_EQ(b.frequency, 22050);
    EXPECT_EQ(b.volume_left, 127);
    EXPECT_EQ(b.volume_right, 127);
    EXPECT_EQ(b.flags, SOUND_LOOPING);
    EXPECT_EQ(b.block_align, 2u);
    EXPECT_EQ(b.size, 2000u);
    EXPECT_EQ(b.playing, 0);

    const fake_buffer_state st = fake_buffer(2);
    EXPECT_EQ(st.bytes, data);
    EXPECT_FALSE(st.playing);
    EXPECT_EQ(st.format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(st.format.nAvgBytesPerSec, 44100u);
    EXPECT_EQ(st.desc.dwReserved, 0u);
}

// One row: the flags, length and data handed in, then the shape expected. count is in frames, size
// in bytes, and locks is the number of Lock calls the initial write may make.
struct shape_case {
    uint32_t flags, count;
    bool with_data;
    uint32_t block_align, size;
    WORD channels;
    int locks;
};

TEST_F(SoundBuffer, ShapeFollowsTheStereoFlagAndEmptyDataWritesNothing)
{
    const std::vector<uint8_t> data = pattern(4000);
    // size is count * block_align, so 1000 stereo frames take 4000 bytes, as many as the data
    // holds. The last two rows expect no Lock: one passes no data, the other passes data but a
    // length of 0.
    const shape_case cases[] = {
        {0, 1000, true, 2, 2000, 1, 1},
        {SOUND_STEREO, 1000, true, 4, 4000, 2, 1},
        {SOUND_STEREO | SOUND_LOOPING, 1000, true, 4, 4000, 2, 1},
        {SOUND_LOOPING, 1000, true, 2, 2000, 1, 1},
        {SOUND_STEREO | SOUND_LOOPING, 1000, false, 4, 4000, 2, 0},
        {0, 0, true, 2, 0, 1, 0},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " count " << c.count << " data " << c.with_data);
        fake_clear_events();
        sound_buffer b{};
        ASSERT_EQ(sound_buffer_new(&b, c.with_data ? data.data() : nullptr, c.count, 44100, 0, 0, c.flags), 0);
        EXPECT_EQ(b.block_align, c.block_align);
        EXPECT_EQ(b.size, c.size);
        EXPECT_EQ(b.flags, c.flags);
        // Each round makes a new buffer with a new number, so the number is taken from the record.
        const fake_buffer_state st = fake_buffer(fake_buffer_number(b.dsbuffer));
        EXPECT_EQ(st.desc.dwBufferBytes, c.size);
        EXPECT_EQ(st.desc.dwFlags, 0x140E0u);
        EXPECT_EQ(st.format.nChannels, c.channels);
        EXPECT_EQ(st.format.nBlockAlign, c.block_align);
        EXPECT_EQ(st.format.wBitsPerSample, 16);
        EXPECT_EQ(fake_count("::Lock"), c.locks);
        sound_buffer_free(&b);
    }
}

TEST_F(SoundBuffer, FrequencyIsClampedAtCreationAndWhenSet)
{
    // Pairs of the rate asked for and the rate used. The range is 100 to 100000 with both ends
    // allowed: 99 becomes 100 and 100001 becomes 100000, and a negative rate ends at the lower
    // bound as well.
    const std::pair<int32_t, int32_t> cases[] = {
        {50, 100},      {-1, 100},        {99, 100},        {100, 100},
        {44100, 44100}, {100000, 100000}, {100001, 100000}, {200000, 100000},
    };
    for (auto [asked, used] : cases) {
        SCOPED_TRACE(asked);
        fake_clear_events();
        sound_buffer b{};
        ASSERT_EQ(sound_buffer_new(&b, nullptr, 100, asked, 0, 0, 0), 0);
        EXPECT_EQ(b.frequency, used);
        const int n = fake_buffer_number(b.dsbuffer);
        EXPECT_EQ(fake_buffer(n).format.nSamplesPerSec, static_cast<DWORD>(used));
        EXPECT_EQ(fake_count("SetFrequency"), 0);

        // Creation has already stored the expected rate, so the field is spoiled first; otherwise
        // a sound_buffer_set_frequency that stored nothing would pass.
        b.frequency = 12345;
        EXPECT_EQ(sound_buffer_set_frequency(&b, asked), 0);
        EXPECT_EQ(b.frequency, used);
        EXPECT_EQ(fake_events("SetFrequency"), fake_list{ev_set_frequency(n, static_cast<uint32_t>(used))});
        sound_buffer_free(&b);
    }
}

// The first pair is the input, volume and pan are what DirectSound must be given, in hundredths of
// a decibel, and the last pair is what the record holds after clamping.
struct volume_case {
    int32_t left, right;
    LONG volume, pan;
    int32_t stored_left, stored_right;
};

// A louder left side pans towards the left (negative), as DirectSound
// reads the pan.
TEST_F(SoundBuffer, VolumeFollowsTheLouderSideAndPanTheBalance)
{
    // The volumes fit -5000 divided by the louder side, truncated: 127 gives -39 and 64 gives -78,
    // while silence on both sides gives -10000. The pan is (right - left) * 10000 / 128, so 64 and
    // 127 give 63 * 10000 / 128 = 4921. Sides above 127 are cut to 127 before either is worked
    // out, which is why 300 and 128 give the same as 127.
    const volume_case cases[] = {
        {127, 127, -39, 0, 127, 127}, {110, 110, -45, 0, 110, 110},  {64, 64, -78, 0, 64, 64},
        {1, 1, -5000, 0, 1, 1},       {0, 0, -10000, 0, 0, 0},       {127, 0, -39, -9921, 127, 0},
        {0, 127, -39, 9921, 0, 127},  {1, 0, -5000, -78, 1, 0},      {0, 1, -5000, 78, 0, 1},
        {100, 100, -50, 0, 100, 100}, {64, 127, -39, 4921, 64, 127}, {127, 64, -39, -4921, 127, 64},
        {300, 0, -39, -9921, 127, 0}, {0, 1000, -39, 9921, 0, 127},  {128, 0, -39, -9921, 127, 0},
    };
    // One buffer serves all rows. No row has a negative side, so none depends on what the row
    // before it stored.
    sound_buffer b = blank(10, 0);
    for (const volume_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << ", " << c.right);
        fake_clear_events();
        EXPECT_EQ(sound_buffer_set_volume(&b, c.left, c.right), 0);
        EXPECT_EQ(fake_events(), (fake_list{ev_set_volume(2, c.volume), ev_set_pan(2, c.pan)}));
        EXPECT_EQ(b.volume_left, c.stored_left);
        EXPECT_EQ(b.volume_right, c.stored_right);
    }
}

TEST_F(SoundBuffer, NewClampsVolumesAbove127)
{
    sound_buffer b{};
    // The clamped value is the one used for the sound too: 300 becomes 127, which gives volume -39
    // and pan -127 * 10000 / 128 = -9921.
    ASSERT_EQ(sound_buffer_new(&b, nullptr, 10, 44100, 300, 0, 0), 0);
    EXPECT_EQ(b.volume_left, 127);
    EXPECT_EQ(b.volume_right, 0);
    EXPECT_EQ(fake_buffer(2).volume, -39);
    EXPECT_EQ(fake_buffer(2).pan, -9921);
}

TEST_F(SoundBuffer, NegativeVolumeKeepsThatSide)
{
    sound_buffer b{};
    ASSERT_EQ(sound_buffer_new(&b, nullptr, 10, 44100, 100, 20, 0), 0);
    fake_clear_events();
    // The kept left side of 100 still takes part in the sum: it is the louder one, so the volume
    // is -5000 / 100 = -50.
    EXPECT_EQ(sound_buffer_set_volume(&b, -1, 50), 0);
    EXPECT_EQ(b.volume_left, 100);
    EXPECT_EQ(b.volume_right, 50);
    // (50 - 100) * 10000 / 128 = -3906.25, truncated toward zero.
    EXPECT_EQ(fake_events(), (fake_list{ev_set_volume(2, -50), ev_set_pan(2, -3906)}));

    fake_clear_events();
    // The right side kept here is the 50 of the call before, not the 20 from creation. The volume
    // is -5000 / 50 = -100 and the pan 25 * 10000 / 128 = 1953.
    EXPECT_EQ(sound_buffer_set_volume(&b, 25, -1), 0);
    EXPECT_EQ(b.volume_left, 25);
    EXPECT_EQ(b.volume_right, 50);
    EXPECT_EQ(fake_events(), (fake_list{ev_set_volume(2, -100), ev_set_pan(2, 1953)}));
}

TEST_F(SoundBuffer, SettingsRefusedByDirectSoundAreStillStored)
{
    sound_buffer b = blank(10, 0);
    fake_fail("IDirectSoundBuffer::SetVolume", DSERR_CONTROLUNAVAIL);
    fake_fail("IDirectSoundBuffer::SetPan", DSERR_CONTROLUNAVAIL);
    fake_fail("IDirectSoundBuffer::SetFrequency", DSERR_CONTROLUNAVAIL);
    // The answer is 0 although DirectSound refuses, so the record tells what was last asked for,
    // not what is heard.
    EXPECT_EQ(sound_buffer_set_volume(&b, 10, 20), 0);
    EXPECT_EQ(sound_buffer_set_frequency(&b, 30000), 0);
    EXPECT_EQ(b.volume_left, 10);
    EXPECT_EQ(b.volume_right, 20);
    EXPECT_EQ(b.frequency, 30000);
    // Three calls mean that the refused SetVolume did not keep SetPan from being tried.
    EXPECT_EQ(fake_count("::Set"), 3);
    EXPECT_EQ(reports(), fake_list{});
}

TEST_F(SoundBuffer, PlayLoopsByFlagAndStopClearsPlaying)
{
    sound_buffer looping = blank(10, SOUND_LOOPING | SOUND_STEREO);
    sound_buffer once = blank(10, SOUND_STEREO);
    EXPECT_EQ(sound_buffer_play(&looping), 0);
    EXPECT_EQ(sound_buffer_play(&once), 0);
    EXPECT_EQ(looping.playing, 1);
    EXPECT_EQ(once.playing, 1);
    // The second argument of ev_play is the looping flag, taken from the flags the record was made
    // with.
    EXPECT_EQ(fake_events(), (fake_list{ev_play(2, 1), ev_play(3, 0)}));

    fake_clear_events();
    EXPECT_EQ(sound_buffer_stop(&looping), 0);
    EXPECT_EQ(looping.playing, 0);
    EXPECT_EQ(fake_events(), fake_list{ev_buffer(2, "Stop")});

    // Failures: Play leaves playing as it was, Stop clears it anyway.
    fake_fail("IDirectSoundBuffer::Play", DSERR_GENERIC);
    // Both failures stay in force for the rest of the test. At this point looping is stopped and
    // once is still marked as playing, so the failed Play is seen with playing at 0 and at 1.
    fake_fail("IDirectSoundBuffer::Stop", DSERR_GENERIC);
    EXPECT_EQ(sound_buffer_play(&looping), -1);
    EXPECT_EQ(looping.playing, 0);
    EXPECT_EQ(sound_buffer_play(&once), -1);
    EXPECT_EQ(once.playing, 1);
    EXPECT_EQ(sound_buffer_stop(&once), -1);
    EXPECT_EQ(once.playing, 0);
    EXPECT_EQ(reports(), fake_list{});
}

TEST_F(SoundBuffer, EmptyRecordRefusesEverythingAndCallsNothing)
{
    sound_buffer b = marked();
    EXPECT_EQ(sound_buffer_play(&b), -1);
    EXPECT_EQ(sound_buffer_set_volume(&b, 10, 10), -1);
    EXPECT_EQ(sound_buffer_set_frequency(&b, 22050), -1);
    // This value means that there is no buffer. A buffer whose position cannot be read gives 0
    // instead, as PositionIsThePlayCursorInFrames shows.
    EXPECT_EQ(sound_buffer_get_position(&b), 0xFFFFFFFFu);
    // Freeing an empty record leaves its other fields as they are; zeroing happens only when there
    // is a buffer to release.
    sound_buffer_free(&b);
    sound_buffer expected = marked();
    EXPECT_TRUE(same_fields(b, expected));

    // Stop is kept apart from the calls above because it does change an empty record: it returns
    // -1 but still clears playing, here from 77 to 0.
    EXPECT_EQ(sound_buffer_stop(&b), -1);
    EXPECT_EQ(b.playing, 0);
    b.playing = 0;
    EXPECT_EQ(sound_buffer_play(&b), -1);
    EXPECT_EQ(b.playing, 0);
    EXPECT_EQ(fake_events(), fake_list{});
}

TEST_F(SoundBuffer, PositionIsThePlayCursorInFrames)
{
    sound_buffer mono = blank(2000, 0);
    sound_buffer stereo = blank(2000, SOUND_STEREO);
    // The fake's cursor is in bytes. Byte 2000 is frame 1000 with 2-byte mono frames and frame 500
    // with 4-byte stereo frames; byte 2003 still divides down to 500.
    fake_set_play_cursor(2, 2000);
    fake_set_play_cursor(3, 2000);
    EXPECT_EQ(sound_buffer_get_position(&mono), 1000u);
    EXPECT_EQ(sound_buffer_get_position(&stereo), 500u);
    fake_set_play_cursor(3, 2003);  // inside a frame
    EXPECT_EQ(sound_buffer_get_position(&stereo), 500u);

    fake_fail("IDirectSoundBuffer::GetCurrentPosition", DSERR_GENERIC);
    // A failed query gives 0, which a caller cannot tell from a cursor at the start of the buffer.
    EXPECT_EQ(sound_buffer_get_position(&mono), 0u);
}

TEST_F(SoundBuffer, FreeReleasesOnceAndZeroesTheRecord)
{
    sound_buffer b = blank(100, SOUND_STEREO | SOUND_LOOPING);
    ASSERT_EQ(sound_buffer_play(&b), 0);
    fake_clear_events();
    sound_buffer_free(&b);
    // A playing buffer is released without a Stop before it.
    EXPECT_EQ(fake_events(), fake_list{ev_buffer(2, "Release")});
    const sound_buffer zero{};
    EXPECT_TRUE(same_fields(b, zero));
    // The first call left dsbuffer null, so this one finds an empty record and must not release
    // the buffer again.
    sound_buffer_free(&b);
    EXPECT_EQ(fake_buffer(2).releases, 1);
    EXPECT_EQ(fake_live_buffers(), std::vector<int>{1});
}

TEST_F(SoundBuffer, CreationFailureReportsAndWritesOnlyBlockAlign)
{
    fake_fail("IDirectSound::CreateSoundBuffer", DSERR_OUTOFMEMORY);
    const std::vector<uint8_t> data = pattern(400);
    sound_buffer b = marked();
    EXPECT_EQ(sound_buffer_new(&b, data.data(), 100, 44100, 127, 127, SOUND_STEREO), -1);
    EXPECT_EQ(reports(), fake_list{"sound : 230 | DSERR_OUTOFMEMORY: The DirectSound subsystem could not allocate "
                                   "sufficient memory to complete the caller's request."});
    sound_buffer expected = marked();
    // block_align is set before DirectSound is asked for the buffer, so it holds 4 for stereo even
    // though the creation failed. dsbuffer stays null and the record still counts as empty.
    expected.block_align = 4;
    EXPECT_TRUE(same_fields(b, expected));
    EXPECT_EQ(fake_buffer_count(), 1);
    EXPECT_EQ(fake_count("::Lock"), 0);
}

TEST_F(SoundBuffer, FailedInitialWriteStillMakesTheBuffer)
{
    // The count of 1 limits the failure to the Lock of the initial write.
    fake_fail("IDirectSoundBuffer::Lock", DSERR_GENERIC, 1);
    const std::vector<uint8_t> data = pattern(200);
    sound_buffer b{};
    // The answer is 0 although no data went in; the report is the one sign of it. The steps after
    // the write still run, so size, frequency and volume are set as usual.
    EXPECT_EQ(sound_buffer_new(&b, data.data(), 100, 44100, 64, 64, 0), 0);
    EXPECT_EQ(reports(), fake_list{"sound : 190 | sound_reload_buffer(): Cannot lock the ds buffer"});
    EXPECT_NE(b.dsbuffer, nullptr);
    EXPECT_EQ(b.size, 200u);
    EXPECT_EQ(b.frequency, 44100);
    EXPECT_EQ(fake_buffer(2).volume, -78);
}

TEST(SoundBufferClosed, NewWithoutADeviceTouchesNothing)
{
    sound_buffer b = marked();
    const std::vector<uint8_t> data = pattern(200);
    // Without a device the call is refused before block_align is written and without a report,
    // unlike a creation that DirectSound refuses.
    EXPECT_EQ(sound_buffer_new(&b, data.data(), 100, 44100, 127, 127, 0), -1);
    sound_buffer expected = marked();
    EXPECT_TRUE(same_fields(b, expected));
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(reports(), fake_list{});
}

TEST_F(SoundBuffer, RangePastTheEndIsWrittenInTwoPieces)
{
    sound_buffer b = blank(100, SOUND_STEREO);  // 400 bytes
    const std::vector<uint8_t> data = pattern(80);
    // Position and length are in frames of 4 bytes: the write starts at byte 360 and is 80 bytes
    // long. 40 bytes fit before the end at 400 and the other 40 go to the start.
    EXPECT_EQ(sound_reload_buffer(&b, 90, data.data(), 20), 0);
    // One Lock and one Unlock cover both pieces, since Lock can return a second region for the
    // part that wraps.
    EXPECT_EQ(fake_events(), (fake_list{ev_lock(2, 360, 80), ev_buffer(2, "Unlock")}));
    const std::vector<uint8_t> bytes = fake_buffer(2).bytes;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 40, bytes.begin() + 360));
    EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), bytes.begin()));
    EXPECT_TRUE(all_equal(bytes, 40, 360, 0xEE));
}

TEST_F(SoundBuffer, LastFrameOfARingIsFilledExactly)
{
    for (uint32_t flags : {0u, SOUND_STEREO}) {
        SCOPED_TRACE(flags);
        sound_buffer ring = blank(5040, flags | SOUND_LOOPING);
        const uint32_t align = ring.block_align;
        const std::vector<uint8_t> frame = pattern(504 * align);
        // 4536 is nine times 504, so this write ends exactly at 5040. Nothing may wrap, which the
        // untouched bytes from 0 on confirm.
        EXPECT_EQ(sound_reload_buffer(&ring, 4536, frame.data(), 504), 0);
        const int n = fake_buffer_number(ring.dsbuffer);
        EXPECT_EQ(fake_events("::Lock"), fake_list{ev_lock(n, 4536 * align, 504 * align)});
        const std::vector<uint8_t> bytes = fake_buffer(n).bytes;
        ASSERT_EQ(bytes.size(), 5040u * align);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + 4536 * align));
        EXPECT_TRUE(all_equal(bytes, 0, 4536 * align, 0xEE));
        sound_buffer_free(&ring);
    }
}

// One row: the failures to set up in order, then the answer, the reports, the calls and whether
// the data arrived. A rule's last number, where given, says how often it strikes.
struct reload_case {
    const char* name;
    std::vector<fake_rule> rules;
    int32_t result;
    fake_list reports;
    fake_list events;  // of DirectSound and the buffer (#2)
    bool written;
};

void PrintTo(const reload_case& row, std::ostream* os)
{
    *os << row.name;
}

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class SoundReload : public SoundBuffer, public testing::WithParamInterface<reload_case> {};

// A lost buffer is restored and locked again once. If the second Lock fails, whether lost again or
// for another reason, the write gives up with -1 and the Lock report. A failed Unlock changes
// nothing in the answer, as the data is already in.
TEST_P(SoundReload, FailuresAndTheLostBufferRetry)
{
    const reload_case& row = GetParam();
    sound_buffer b = blank(100, 0);
    // The rules are set after blank, so they cannot disturb the making of the buffer.
    for (const fake_rule& rule : row.rules)
        fake_fail(rule);
    const std::vector<uint8_t> data = pattern(40);
    // Frame 10 of a mono buffer is byte 20 and 20 frames are 40 bytes, so bytes 20 to 59 may
    // change and the rest must stay 0xEE.
    EXPECT_EQ(sound_reload_buffer(&b, 10, data.data(), 20), row.result);
    EXPECT_EQ(reports(), row.reports);
    EXPECT_EQ(fake_events_prefix("IDirectSound"), row.events);

    const std::vector<uint8_t> bytes = fake_buffer(2).bytes;
    if (row.written) {
        EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 20));
        EXPECT_TRUE(all_equal(bytes, 0, 20, 0xEE));
        EXPECT_TRUE(all_equal(bytes, 60, 200, 0xEE));
    } else {
        EXPECT_TRUE(all_equal(bytes, 0, 200, 0xEE));
    }
}

// The expected calls and reports that the rows share. The numbers belong to the write in the test
// above: buffer 2, byte 20, 40 bytes. Changing that call means changing them here too.
const std::string LOCK = ev_lock(2, 20, 40);
const std::string UNLOCK = ev_buffer(2, "Unlock");
const std::string RESTORE = ev_buffer(2, "Restore");
// A failed call is logged as well, with its code, so the rows can tell the first Lock from the one
// after Restore.
const std::string LOCK_LOST = ev_failed(LOCK, DSERR_BUFFERLOST);
const std::string RESTORE_FAILED = "sound : 182 | sound_reload_buffer(): Cannot restore the lost buffer";
const std::string LOCK_FAILED = "sound : 190 | sound_reload_buffer(): Cannot lock the ds buffer";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, SoundReload,
    testing::Values(
        reload_case{"Written", {}, 0, {}, {LOCK, UNLOCK}, true},
        reload_case{"LostThenRestored",
                    {{"IDirectSoundBuffer::Lock", DSERR_BUFFERLOST, 1}},
                    0,
                    {},
                    {LOCK_LOST, RESTORE, LOCK, UNLOCK},
                    true},
        reload_case{"RestoreFails",
                    {{"IDirectSoundBuffer::Lock", DSERR_BUFFERLOST, 1}, {"IDirectSoundBuffer::Restore", DSERR_GENERIC}},
                    -1,
                    {RESTORE_FAILED},
                    {LOCK_LOST, ev_failed(RESTORE, DSERR_GENERIC)},
                    false},
        reload_case{"LostTwice",
                    {{"IDirectSoundBuffer::Lock", DSERR_BUFFERLOST, 2}},
                    -1,
                    {LOCK_FAILED},
                    {LOCK_LOST, RESTORE, LOCK_LOST},
                    false},
        reload_case{"LostThenLockFails",
                    {{"IDirectSoundBuffer::Lock", DSERR_BUFFERLOST, 1}, {"IDirectSoundBuffer::Lock", DSERR_GENERIC, 1}},
                    -1,
                    {LOCK_FAILED},
                    {LOCK_LOST, RESTORE, ev_failed(LOCK, DSERR_GENERIC)},
                    false},
        reload_case{"LockFails",
                    {{"IDirectSoundBuffer::Lock", DSERR_GENERIC, 1}},
                    -1,
                    {LOCK_FAILED},
                    {ev_failed(LOCK, DSERR_GENERIC)},
                    false},
        reload_case{"UnlockFails",
                    {{"IDirectSoundBuffer::Unlock", DSERR_GENERIC, 1}},
                    0,
                    {},
                    {LOCK, ev_failed(UNLOCK, DSERR_GENERIC)},
                    true}),
    [](const testing::TestParamInfo<reload_case>& row) { return std::string(row.param.name); });
// clang-format on

}  // namespace
