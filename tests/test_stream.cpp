// The audio stream on the fake: the ring and its frames, the start after
// eight frames, the collision test, the watchdog, closing, and the failures
// with their reports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "events.h"
#include "fake.h"
#include "reports.h"
#include "spu.h"
#include "spu_stream.h"

namespace {
const char CANNOT_INIT[] = "spu : 331 | Cannot initialize sound streaming";

// A host frame record of exactly 32 + `bytes` bytes, so that reading past
// the frame shows under the address sanitizer.
struct host_frame {
    std::vector<uint8_t> data;

    host_frame(int32_t frequency, int32_t stereo, size_t bytes, uint8_t seed) : data(32 + bytes)
    {
        std::memcpy(&data[0], &frequency, 4);
        std::memcpy(&data[8], &stereo, 4);
        for (size_t i = 32; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(seed + i * 7);
    }
    int32_t send() const { return SPUplayADPCMchannel(reinterpret_cast<const adpcm_channel_frame*>(data.data())); }
    std::vector<uint8_t> pcm() const { return {data.begin() + 32, data.end()}; }
};

// Bytes in one frame of a stream opened with this format.
uint32_t frame_bytes(int32_t frequency, bool stereo)
{
    return (frequency == 37800 ? 2016u : 1008u) * (stereo ? 4u : 1u);
}

// The stream's ring buffer's number.
int ring()
{
    return fake_buffer_number(sstream.buffer.dsbuffer);
}

std::vector<uint8_t> ring_bytes(size_t offset, size_t count)
{
    const std::vector<uint8_t> bytes = fake_buffer(fake_buffer_number(sstream.buffer.dsbuffer)).bytes;
    return {bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + count)};
}

class Stream : public testing::Test {
protected:
    // Each test starts from a closed plug-in and a fresh fake, so that the
    // tests also pass when the whole program runs them in one process.
    void SetUp() override
    {
        SPUclose();
        fake_reset();
        ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
        fake_clear_events();
    }
    void TearDown() override { EXPECT_EQ(fake_errors(), fake_list{}); }

    // Feeds `count` frames of 18900 Hz mono; each must be taken.
    static void feed(int count, uint8_t seed = 1)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(host_frame(18900, 0, 1008, static_cast<uint8_t>(seed + i)).send(), 0);
    }
    // A stream of 18900 Hz mono that has just started playing.
    static void start_playing()
    {
        feed(8);
        ASSERT_EQ(sstream_is_playing(), 1);
    }
    // Closes and reopens the plug-in, so that the next frame opens a new stream.
    static void reopen()
    {
        SPUclose();
        ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
        fake_clear_events();
    }
};

TEST_F(Stream, FirstFrameOpensARingOfTenFrames)
{
    struct ring_case {
        int32_t frequency;
        int32_t stereo;
        unsigned ring_bytes;
        unsigned channels;
        uint32_t frame;  // F, sample frames
    };
    for (const ring_case& c : {ring_case{37800, 0, 20160, 1, 1008},
                               {37800, 1, 80640, 2, 2016},
                               {18900, 0, 10080, 1, 504},
                               {18900, 2, 40320, 2, 1008}}) {
        SCOPED_TRACE(std::to_string(c.frequency) + " stereo " + std::to_string(c.stereo));
        reopen();
        const uint32_t bytes = frame_bytes(c.frequency, c.stereo != 0);
        const host_frame first(c.frequency, c.stereo, bytes, 1);
        ASSERT_EQ(first.send(), 0);
        const int n = fake_last_buffer();
        EXPECT_EQ(fake_events(),
                  (fake_list{ev_create_buffer(0x140E0, c.ring_bytes, static_cast<uint32_t>(c.frequency), c.channels),
                             ev_set_volume(n, -45), ev_set_pan(n, 0), "GetTickCount", ev_lock(n, 0, bytes),
                             ev_buffer(n, "Unlock")}));
        EXPECT_EQ(ring_bytes(0, bytes), first.pcm());
        EXPECT_EQ(sstream.write_pos, c.frame);
        EXPECT_EQ(sstream.frame_size, c.frame);

        ASSERT_EQ(host_frame(c.frequency, c.stereo, bytes, 2).send(), 0);
        EXPECT_EQ(fake_events("Lock").back(), ev_lock(ring(), bytes, bytes));
    }
}

TEST_F(Stream, EighthFrameStartsPlaybackAndTheWatchdog)
{
    feed(7);
    EXPECT_EQ(fake_count("::Play"), 0);
    EXPECT_EQ(fake_count("timeSetEvent"), 0);

    fake_clear_events();
    feed(1, 8);
    EXPECT_EQ(fake_events(), (fake_list{"GetTickCount", ev_lock(ring(), 7056, 1008), ev_buffer(ring(), "Unlock"),
                                        ev_play(ring(), 1), "timeSetEvent delay=100 res=50 flags=1 -> 1"}));
    // Periodic and plain: its kill never waits for the timer thread, which
    // may be running a callback of the host's.
    const fake_timer_state timer = fake_timer(1);
    EXPECT_EQ(timer.flags, TIME_PERIODIC);
    EXPECT_EQ(timer.user, SSTREAM_TIMER_TAG);
    EXPECT_EQ(timer.callback, &sstream_timer_proc);
    EXPECT_EQ(sstream.write_pos, 8u * 504);
    EXPECT_EQ(fake_buffer(2).play_cursor, 0u);

    // Later frames never start it again; each asks for the play position.
    fake_clear_events();
    feed(12, 9);
    EXPECT_EQ(fake_count("::Play"), 0);
    EXPECT_EQ(fake_count("timeSetEvent"), 0);
    EXPECT_EQ(fake_count("GetCurrentPosition"), 12);
}

// A record holds the PCM of its own format only (the records here are exactly
// that long): a frame in another format closes the stream and opens a new one
// with this frame as its first, which sounds after eight frames again.
TEST_F(Stream, FrameInAnotherFormatStartsANewStream)
{
    struct format_case {
        int32_t frequency, stereo;  // the open stream's
        int frames;                 // taken before the other frame
        int32_t other_frequency, other_stereo;
        uint32_t other_frame;  // F of the new stream
    };
    for (const format_case& c : {format_case{18900, 0, 3, 37800, 1, 2016},
                                 {37800, 1, 3, 18900, 0, 504},
                                 {37800, 1, 9, 18900, 0, 504},
                                 {18900, 1, 8, 18900, 0, 504},
                                 {18900, 0, 9, 37800, 0, 1008}}) {
        SCOPED_TRACE(testing::Message() << c.frequency << "/" << c.stereo << " after " << c.frames << " then "
                                        << c.other_frequency << "/" << c.other_stereo);
        reopen();
        for (int i = 0; i < c.frames; ++i)
            ASSERT_EQ(host_frame(c.frequency, c.stereo, frame_bytes(c.frequency, c.stereo), 1).send(), 0);
        const int old_ring = fake_last_buffer();
        const UINT old_timer = sstream.timer_id;
        fake_clear_events();

        const host_frame other(c.other_frequency, c.other_stereo, frame_bytes(c.other_frequency, c.other_stereo), 9);
        ASSERT_EQ(other.send(), 0);
        EXPECT_EQ(fake_buffer(old_ring).releases, 1);
        EXPECT_EQ(fake_count("timeKillEvent"), old_timer ? 1 : 0);
        EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});
        EXPECT_NE(fake_last_buffer(), old_ring);
        EXPECT_EQ(ring_bytes(0, other.pcm().size()), other.pcm());
        EXPECT_EQ(sstream.frame_size, c.other_frame);
        EXPECT_EQ(sstream.write_pos, c.other_frame);
        EXPECT_EQ(sstream.frame_count, 1u);
        EXPECT_EQ(sstream_is_playing(), 0);
        EXPECT_EQ(reports(), fake_list{});
    }
    // Any nonzero stereo flag is the same format: no new stream.
    reopen();
    const size_t stereo_bytes = frame_bytes(18900, true);
    ASSERT_EQ(host_frame(18900, 2, stereo_bytes, 3).send(), 0);
    fake_clear_events();
    ASSERT_EQ(host_frame(18900, 1, stereo_bytes, 4).send(), 0);
    ASSERT_EQ(host_frame(18900, -1, stereo_bytes, 5).send(), 0);
    EXPECT_EQ(fake_count("CreateSoundBuffer"), 0);
    EXPECT_EQ(fake_count("Release"), 0);
    EXPECT_EQ(sstream.frame_count, 3u);
}

// A host may give the format in the first record only: a later record whose
// frequency is no stream frequency goes into the open stream, in its format,
// whatever its stereo flag says.
TEST_F(Stream, RecordWithoutAStreamFrequencyGoesIntoTheOpenStream)
{
    for (int frames : {3, 9}) {
        SCOPED_TRACE(frames);
        reopen();
        feed(frames);
        const int number = ring();
        const bool playing = sstream_is_playing() != 0;
        for (const int32_t frequency : {0, 44100, -1}) {
            const uint32_t at = sstream.write_pos;
            fake_set_play_cursor(number, (at + 2520) % 5040 * 2);  // far from the writer
            const host_frame frame(frequency, 1, 1008, static_cast<uint8_t>(frequency));
            EXPECT_EQ(frame.send(), 0);
            EXPECT_EQ(ring_bytes(2 * at, 1008), frame.pcm());
            EXPECT_EQ(sstream.write_pos, (at + 504) % 5040);
        }
        EXPECT_EQ(ring(), number);
        EXPECT_EQ(fake_count("CreateSoundBuffer"), 1);
        EXPECT_EQ(sstream.frame_count, static_cast<uint32_t>(frames + 3));
        EXPECT_EQ(sstream_is_playing(), playing ? 1 : 0);
        EXPECT_EQ(reports(), fake_list{});
    }
}

TEST_F(Stream, NullRecordIsRefusedAndChangesNothing)
{
    feed(2);
    fake_clear_events();
    EXPECT_EQ(SPUplayADPCMchannel(nullptr), -1);
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(sstream.frame_count, 2u);
    EXPECT_EQ(fake_boxes().size(), 0u);
}

// 18900 Hz mono: F 504, m 25, a ring of 5040 sample frames.
TEST_F(Stream, CollisionTestMovesTheWriterBehindThePlayer)
{
    struct collision_case {
        uint32_t write_pos;
        uint32_t play;
        uint32_t written_at;
        uint32_t write_pos_after;
    };
    start_playing();
    for (const collision_case& c : {collision_case{2016, 1991, 2016, 2520},
                                    {2016, 1992, 1512, 2016},
                                    {2016, 2495, 1512, 2016},
                                    {2016, 2496, 2016, 2520},
                                    {0, 5030, 0, 504}}) {
        SCOPED_TRACE(c.play);
        // Frames with the player far away bring the writer to its place.
        while (sstream.write_pos != c.write_pos) {
            fake_set_play_cursor(2, (sstream.write_pos + 2520) % 5040 * 2);
            feed(1);
        }
        fake_set_play_cursor(2, c.play * 2);
        fake_clear_events();
        const host_frame frame(18900, 0, 1008, 77);
        ASSERT_EQ(frame.send(), 0);
        EXPECT_EQ(fake_events("Lock"), fake_list{ev_lock(ring(), 2 * c.written_at, 1008)});
        EXPECT_EQ(ring_bytes(2 * c.written_at, 1008), frame.pcm());
        EXPECT_EQ(sstream.write_pos, c.write_pos_after);
    }
}

// Half a second after the last frame the watchdog stops and closes the
// stream, also across a wrap of the millisecond counter.
TEST_F(Stream, WatchdogClosesTheStreamAfter500ms)
{
    for (DWORD t : {DWORD{10000}, DWORD{0xFFFFFF00}}) {
        SCOPED_TRACE(t);
        reopen();
        fake_set_time(t);
        start_playing();
        const int number = fake_last_buffer();
        const UINT timer = sstream.timer_id;

        fake_set_time(t + 499);
        ASSERT_TRUE(fake_fire());
        EXPECT_EQ(fake_count("::Stop"), 0);
        EXPECT_EQ(sstream_is_playing(), 1);

        fake_set_time(t + 500);
        fake_clear_events();
        ASSERT_TRUE(fake_fire());
        EXPECT_EQ(fake_events(),
                  (fake_list{"timer fire id=" + std::to_string(timer), "timeGetTime", ev_buffer(number, "Stop"),
                             ev_kill_timer(timer), ev_buffer(number, "Release")}));
        EXPECT_EQ(sstream_is_open(), 0);
        EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});

        // The next frame opens a new stream, which sounds after eight frames.
        feed(7);
        EXPECT_EQ(fake_count("CreateSoundBuffer"), 1);
        EXPECT_EQ(fake_count("::Play"), 0);
        feed(1);
        EXPECT_EQ(fake_events("::Play"), fake_list{ev_play(ring(), 1)});
        EXPECT_NE(fake_last_buffer(), number);
    }
}

// Frames are stamped by GetTickCount, which can run ahead of the watchdog's
// timeGetTime: a stamp up to a second ahead is fresh, not four billion
// milliseconds old; the stream closes 500 ms after the stamp.
TEST_F(Stream, WatchdogTakesAStampAheadOfItsClockAsFresh)
{
    for (DWORD ahead : {DWORD{16}, DWORD{1000}}) {
        SCOPED_TRACE(ahead);
        reopen();
        fake_set_time(10000);
        fake_set_tick_ahead(ahead);
        start_playing();
        ASSERT_TRUE(fake_fire());
        EXPECT_EQ(sstream_is_playing(), 1);
        fake_set_time(10000 + ahead + 499);
        ASSERT_TRUE(fake_fire());
        EXPECT_EQ(sstream_is_playing(), 1);
        fake_set_time(10000 + ahead + 500);
        ASSERT_TRUE(fake_fire());
        EXPECT_EQ(sstream_is_open(), 0);
    }
}

// The watchdog does nothing, not even read the clock, for a call without
// the tag, of a timer that is not the stream's, or while the stream does
// not play.
TEST_F(Stream, WatchdogIgnoresCallsThatAreNotForAPlayingStream)
{
    struct ignored_case {
        const char* name;
        std::function<void()> setup;
        DWORD_PTR user;
        UINT id_offset;  // added to the stream's timer id
    };
    const std::vector<ignored_case> cases = {
        {"another tag", start_playing, SSTREAM_TIMER_TAG + 1, 0},
        {"another timer", start_playing, SSTREAM_TIMER_TAG, 1},
        {"filling", [] { feed(3); }, SSTREAM_TIMER_TAG, 0},
        {"stalled: the ring did not start",
         [] {
             fake_fail("IDirectSoundBuffer::Play", DSERR_GENERIC, 1);
             feed(8);
         },
         SSTREAM_TIMER_TAG, 0},
    };
    for (const ignored_case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        fake_set_time(1000);
        c.setup();
        fake_set_time(100000);
        fake_clear_events();
        sstream_timer_proc(sstream.timer_id + c.id_offset, 0, c.user, 0, 0);
        EXPECT_EQ(fake_events(), fake_list{});
        EXPECT_EQ(sstream_is_open(), 1);
    }
}

TEST_F(Stream, CloseKillsTheWatchdogBeforeReleasingTheRing)
{
    for (int frames : {3, 8}) {
        SCOPED_TRACE(frames);
        reopen();
        const int primary = fake_last_buffer();
        feed(frames);
        const UINT timer = sstream.timer_id;
        fake_list expected = {ev_buffer(ring(), "Release"), ev_buffer(primary, "Release"), "IDirectSound::Release"};
        if (frames == 8)
            expected.insert(expected.begin(), ev_kill_timer(timer));
        fake_clear_events();
        EXPECT_EQ(SPUclose(), 0);
        EXPECT_EQ(fake_events(), expected);
        EXPECT_EQ(sstream_is_open(), 0);
        EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});
    }
}

// A start that fails at the eighth frame is tried again with every later
// frame: the ring that did not start starts, the watchdog that could not be
// made is made, and the stream then plays and closes as any other. Until
// then the ring is silent, or loops over what the frames write without a
// collision test; a watchdog that cannot be made is reported once a stream.
struct start_failure {
    const char* name;
    const char* call;
    int times;  // failures; -1 = every call
    fake_list reports;
};

void PrintTo(const start_failure& row, std::ostream* os)
{
    *os << row.name;
}

class StreamStartFailure : public Stream, public testing::WithParamInterface<start_failure> {};

TEST_P(StreamStartFailure, LaterFramesTryAgain)
{
    const start_failure& c = GetParam();
    const bool no_ring = std::string(c.call) == "IDirectSoundBuffer::Play";
    fake_fail(c.call, no_ring ? DSERR_GENERIC : 0, c.times);
    fake_set_time(1000);
    feed(8);
    EXPECT_EQ(sstream_is_playing(), 0);
    EXPECT_EQ(fake_buffer(ring()).playing, !no_ring);
    EXPECT_EQ(fake_count("timeSetEvent"), no_ring ? 0 : 1);

    // Failing still: each frame tries again; nothing more is reported.
    fake_clear_events();
    fake_set_play_cursor(ring(), 2 * 2520);  // far from the writer
    feed(3, 9);
    const int tries = c.times == -1 ? 3 : 1;
    EXPECT_EQ(fake_count(no_ring ? "::Play" : "timeSetEvent"), tries);
    EXPECT_EQ(fake_count("::Play"), no_ring ? tries : 0);
    EXPECT_EQ(fake_events("Lock"),
              (fake_list{ev_lock(ring(), 8064, 1008), ev_lock(ring(), 9072, 1008), ev_lock(ring(), 0, 1008)}));
    EXPECT_EQ(reports(), c.reports);
    if (c.times == -1) {
        EXPECT_EQ(fake_count("GetCurrentPosition"), 0);
        EXPECT_FALSE(fake_fire());
        EXPECT_EQ(sstream_is_open(), 1);
        fake_clear_events();
        SPUclose();
        EXPECT_EQ(fake_count("timeKillEvent"), 0);
        EXPECT_EQ(fake_buffer(2).releases, 1);
        return;
    }

    // Recovered at the ninth frame: the ring plays under the watchdog, which
    // closes it half a second after the last frame.
    EXPECT_EQ(sstream_is_playing(), 1);
    EXPECT_TRUE(fake_buffer(ring()).playing);
    EXPECT_EQ(fake_live_timers(), std::vector<UINT>{sstream.timer_id});
    EXPECT_EQ(fake_count("GetCurrentPosition"), 2);
    fake_set_time(1500);
    ASSERT_TRUE(fake_fire());
    EXPECT_EQ(sstream_is_open(), 0);
    EXPECT_EQ(fake_live_timers(), std::vector<UINT>{});
}

const char NO_TIMER[] = "spu_stream : 259 | sstream_init: cannot create timer";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, StreamStartFailure,
    testing::Values(start_failure{"ring_starts_later", "IDirectSoundBuffer::Play", 1, {}},
                    start_failure{"ring_never_starts", "IDirectSoundBuffer::Play", -1, {}},
                    start_failure{"watchdog_made_later", "timeSetEvent", 1, {NO_TIMER}},
                    start_failure{"watchdog_never_made", "timeSetEvent", -1, {NO_TIMER}}),
    [](const testing::TestParamInfo<start_failure>& row) { return std::string(row.param.name); });
// clang-format on

// A copy that fails is reported by the ring; the frame still counts.
TEST_F(Stream, FrameWhoseCopyFailsStillCounts)
{
    feed(1);
    fake_fail("IDirectSoundBuffer::Lock", DSERR_INVALIDCALL, 1);
    EXPECT_EQ(host_frame(18900, 0, 1008, 2).send(), 0);
    EXPECT_EQ(reports(), fake_list{"sound : 190 | sound_reload_buffer(): Cannot lock the ds buffer"});
    EXPECT_EQ(sstream.write_pos, 1008u);
    feed(5);
    fake_fail("IDirectSoundBuffer::Lock", DSERR_INVALIDCALL, 1);
    feed(1);  // the eighth, not copied, starts playback all the same
    EXPECT_EQ(sstream_is_playing(), 1);
}

TEST_F(Stream, InitChecksTheWidthsFirstAndRefusesAnOpenStream)
{
    struct width_case {
        int32_t source_bits;
        int32_t dest_bits;
        fake_list reports;
    };
    for (const width_case& c : {width_case{4, 8, {"spu_stream : 120 | sstream_init: unsupported dest bit format"}},
                                {8, 16, {"spu_stream : 126 | sstream_init: unsupported source bit format"}},
                                {8, 8, {"spu_stream : 120 | sstream_init: unsupported dest bit format"}},
                                {4, 16, {"spu_stream : 137 | sstream_init: unsupported frequency"}}}) {
        const size_t boxes = fake_boxes().size();
        EXPECT_EQ(sstream_init(44100, c.source_bits, c.dest_bits, 0), -1);
        const fake_list all = reports();
        EXPECT_EQ(fake_list(all.begin() + static_cast<long>(boxes), all.end()), c.reports);
    }
    EXPECT_EQ(sstream_is_open(), 0);

    feed(2);
    const sound_buffer buffer = sstream.buffer;
    fake_clear_events();
    const size_t boxes = fake_boxes().size();
    EXPECT_EQ(sstream_init(37800, 4, 16, 1), -1);
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(fake_boxes().size(), boxes);
    EXPECT_EQ(sstream.open, 1);
    EXPECT_EQ(sstream.buffer.dsbuffer, buffer.dsbuffer);
    EXPECT_EQ(sstream.buffer.size, buffer.size);
    EXPECT_EQ(sstream.frame_size, 504u);
    EXPECT_EQ(sstream.frame_count, 2u);
    EXPECT_EQ(sstream.write_pos, 1008u);
}

TEST_F(Stream, NewtrackRefusesAClosedStream)
{
    const std::vector<uint8_t> pcm(1008);
    EXPECT_EQ(sstream_newtrack(pcm.data()), -1);
    EXPECT_EQ(fake_events(), fake_list{});
}

// A frame that cannot open the stream: every report in order, and the export
// returns the last one's answer (7 stands for any answer but Cancel, which
// would silence the reports of every later test in this process).
struct open_failure {
    const char* name;
    int32_t frequency;
    std::function<void()> setup;
    fake_list reports;
};

void PrintTo(const open_failure& row, std::ostream* os)
{
    *os << row.name;
}

class StreamOpenFailure : public Stream, public testing::WithParamInterface<open_failure> {};

TEST_P(StreamOpenFailure, ReportsInOrderAndReturnsTheLastAnswer)
{
    const open_failure& c = GetParam();
    c.setup();
    fake_clear_events();
    for (size_t i = 1; i < c.reports.size(); ++i)
        fake_answer(IDOK);
    fake_answer(7);
    EXPECT_EQ(host_frame(c.frequency, 0, 1008, 1).send(), 7);
    EXPECT_EQ(reports(), c.reports);
    EXPECT_EQ(sstream_is_open(), 0);
    EXPECT_EQ(fake_count("Lock"), 0);  // the frame is dropped

    // The next frame tries again, and reports again.
    EXPECT_EQ(host_frame(c.frequency, 0, 1008, 2).send(), IDOK);
    fake_list twice = c.reports;
    twice.insert(twice.end(), c.reports.begin(), c.reports.end());
    EXPECT_EQ(reports(), twice);
    EXPECT_EQ(sstream_is_open(), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, StreamOpenFailure,
    testing::Values(
        open_failure{"unsupported_frequency", 44100, [] {},
                     {"spu_stream : 137 | sstream_init: unsupported frequency", CANNOT_INIT}},
        open_failure{"ring_not_made", 18900,
                     [] { fake_fail("IDirectSound::CreateSoundBuffer", DSERR_OUTOFMEMORY); },
                     {"sound : 230 | DSERR_OUTOFMEMORY: The DirectSound subsystem could not allocate sufficient "
                      "memory to complete the caller's request.",
                      "spu_stream : 149 | sstream_init: sound_buffer_new() failed", CANNOT_INIT}},
        // Without a device the stream fails again on every frame; it never opens the device.
        open_failure{"device_not_open", 18900,
                     [] { SPUclose(); },
                     {"spu_stream : 149 | sstream_init: sound_buffer_new() failed", CANNOT_INIT}}),
    [](const testing::TestParamInfo<open_failure>& row) { return std::string(row.param.name); });
// clang-format on

// The device's closing refuses frames until it opens again.
TEST_F(Stream, FramesWaitForTheDevice)
{
    SPUclose();
    fake_clear_events();
    EXPECT_EQ(host_frame(18900, 0, 1008, 1).send(), IDOK);
    EXPECT_EQ(host_frame(18900, 0, 1008, 2).send(), IDOK);
    EXPECT_EQ(fake_count("CreateSoundBuffer"), 0);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 0);
    const fake_list twice = {"spu_stream : 149 | sstream_init: sound_buffer_new() failed", CANNOT_INIT,
                             "spu_stream : 149 | sstream_init: sound_buffer_new() failed", CANNOT_INIT};
    EXPECT_EQ(reports(), twice);
    ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
    EXPECT_EQ(host_frame(18900, 0, 1008, 3).send(), 0);
    EXPECT_EQ(sstream_is_open(), 1);
}

}  // namespace
