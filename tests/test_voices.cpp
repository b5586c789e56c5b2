// Voices on the fake's DirectSound: the setters, key-on (the walk, the trim,
// the decode cache), key-off, the masks, the lazy opening and its window,
// and the failures of a key-on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adpcm_reference.h"
#include "events.h"
#include "fake.h"
#include "reports.h"
#include "spu.h"
#include "spu_samples.h"

namespace {

class Voices : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(fake_errors(), fake_list{}); }

    static void open()
    {
        ASSERT_EQ(SPUopen2(FAKE_WINDOW), 0);
        fake_clear_events();
    }
    // Keys the voice on from `start` at 44100 Hz and returns its new buffer's
    // number. The voice is keyed off first, so that the address is only stored.
    static int key_on(uint32_t voice, uint32_t start)
    {
        SPUstopChannels1(1u << voice);
        SPUstopChannels2(1u << voice >> 16);
        SPUsetAddr(voice, start);
        SPUsetPitch(voice, 0x1000);
        EXPECT_EQ(SPUplaySample(voice), 0);
        return fake_buffer_number(spu_voices[voice].buffer.dsbuffer);
    }
};

// The host's looping instrument on voice 3, export by export.
TEST_F(Voices, TypicalRequest)
{
    open();
    const uint32_t s = 0x200;  // byte 0x1000
    const std::vector<int16_t> decoded =
        put_sample(s, {{0x1C, 0x00, 1}, {0x1C, 0x04, 2}, {0x1C, 0x00, 3}, {0x1C, 0x03, 4}});

    SPUsetAddr(3, s);
    EXPECT_EQ(SPUsetPitch(3, 0x1000), -1);
    EXPECT_EQ(SPUsetVolumeL(3, 0x3FFF), -1);
    EXPECT_EQ(SPUsetVolumeR(3, 0x3FFF), -1);
    EXPECT_EQ(fake_events(), fake_list{});  // stored only

    // Key-on: the loop region, blocks 1 to 3, into a mono buffer that loops.
    SPUstartChannels1(0x0008);
    EXPECT_EQ(fake_events(), (fake_list{voice_buffer_event(84, 44100), ev_lock(2, 0, 168), ev_buffer(2, "Unlock"),
                                        ev_set_volume(2, -39), ev_set_pan(2, 0), ev_play(2, 1)}));
    const std::vector<int16_t> loop(decoded.begin() + 28, decoded.end());
    EXPECT_EQ(mirror(14 * s, 112), decoded);
    EXPECT_EQ(buffer_samples(2), loop);
    for (uint32_t u = s; u < s + 8; u += 2)
        EXPECT_EQ(spu_block_valid[u], 1) << u;
    EXPECT_TRUE(fake_buffer(2).looping);

    fake_clear_events();
    EXPECT_EQ(SPUsetPitch(3, 0x0800), 0);
    EXPECT_EQ(fake_events(), fake_list{ev_set_frequency(2, 22050)});

    fake_clear_events();
    SPUstopChannels1(0x0008);
    EXPECT_EQ(fake_events(), fake_list{ev_buffer(2, "Stop")});
    EXPECT_EQ(fake_buffer(2).releases, 0);

    // Every block is still valid: the second key-on takes the mirror as it
    // stands (a mark put into it shows up in the new buffer) and decodes nothing.
    spu_pcm[14 * s + 28] = 0x1234;
    std::vector<int16_t> marked = loop;
    marked[0] = 0x1234;
    const std::vector<int16_t> pcm_before(spu_pcm, spu_pcm + SPU_PCM_SAMPLES);
    const std::vector<uint8_t> valid_before(spu_block_valid, spu_block_valid + SPU_UNITS);
    fake_clear_events();
    SPUstartChannels1(0x0008);
    EXPECT_TRUE(std::vector<int16_t>(spu_pcm, spu_pcm + SPU_PCM_SAMPLES) == pcm_before);
    EXPECT_TRUE(std::vector<uint8_t>(spu_block_valid, spu_block_valid + SPU_UNITS) == valid_before);
    EXPECT_EQ(buffer_samples(3), marked);
    EXPECT_EQ(fake_events("CreateSoundBuffer"), fake_list{voice_buffer_event(84, 22050)});
    EXPECT_TRUE(fake_in_order({ev_play(3, 1), ev_buffer(2, "Stop"), ev_buffer(2, "Release")}));
    EXPECT_EQ(fake_buffer(2).releases, 1);
    EXPECT_EQ(fake_buffer_number(spu_voices[3].buffer.dsbuffer), 3);
}

// Where the buffer starts, how long it is and whether it loops, from the
// flag bytes and the zero bytes at the sample's end.
TEST_F(Voices, KeyOnWalksTrimsAndFindsTheLoop)
{
    struct walk_case {
        const char* name;
        uint32_t start;
        std::vector<test_block> blocks;
        int before;     // the byte before the first block, -1 = leave it
        uint32_t loop;  // first sample played, from the start address
        uint32_t length;
        bool looping;
    };
    // clang-format off
    const std::vector<walk_case> cases = {
        {"one block, nothing trimmed", 100, {{0x1C, 0x01}}, 0x55, 0, 28, false},
        {"zero byte before the block", 100, {{0x1C, 0x01}}, 0, 0, 26, false},
        {"zero byte before, zero header", 100, {{0x00, 0x01}}, 0, 0, 24, false},
        {"flags 00 00 06 03", 200, {{0x1C, 0x00, 1}, {0x1C, 0x00, 2}, {0x1C, 0x06, 3}, {0x1C, 0x03, 4}}, -1, 56,
         56, true},
        {"the later loop start counts", 300, {{0x1C, 0x04, 1}, {0x1C, 0x00, 2}, {0x1C, 0x04, 3}, {0x1C, 0x03, 4}},
         -1, 56, 56, true},
        // Marks on blocks 1 and 2: a walk that keeps the first mark, or takes
        // a loop start of 0 for "none yet", gives 28 here.
        {"the later of two loop starts past the first block", 350,
         {{0x1C, 0x00, 1}, {0x1C, 0x04, 2}, {0x1C, 0x04, 3}, {0x1C, 0x03, 4}}, -1, 56, 56, true},
        {"loop start and repeat on the last block", 400, {{0x1C, 0x00, 1}, {0x1C, 0x00, 2}, {0x1C, 0x07, 3}}, -1,
         56, 28, true},
        {"repeat on an earlier block", 500, {{0x1C, 0x02, 1}, {0x1C, 0x00, 2}, {0x1C, 0x01, 3}}, -1, 0, 84, true},
        {"one block at unit 0", 0, {{0x1C, 0x01}}, -1, 0, 26, false},
        {"start 0xFFFF: one block, its second half zero", 0xFFFF, {{0x1C, 0x00}}, 0, 0, 26, false},
        {"odd start ends at unit 0xFFFF", 0xFFFD, {{0x1C, 0x00, 1}, {0x1C, 0x00, 2}}, -1, 0, 56, false},
    };
    // clang-format on
    open();
    int previous = 0;
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before >= 0)
            SPUputOne(8 * c.start - 2, static_cast<uint32_t>(c.before) << 8);
        const std::vector<int16_t> decoded = put_sample(c.start, c.blocks);
        fake_clear_events();
        const int number = key_on(7, c.start);
        const std::vector<int16_t> played(decoded.begin() + c.loop, decoded.begin() + c.loop + c.length);
        EXPECT_EQ(fake_events("CreateSoundBuffer"), fake_list{voice_buffer_event(c.length, 44100)});
        EXPECT_EQ(buffer_samples(number), played);
        EXPECT_EQ(mirror(14 * c.start + c.loop, c.length), played);
        EXPECT_EQ(fake_buffer(number).looping, c.looping);
        if (previous) {
            EXPECT_EQ(fake_buffer(previous).releases, 1);
        }
        previous = number;
    }
}

// Sound memory all zero: no end bit anywhere, so the walk runs to the end of
// memory, (65537 - s) / 2 blocks, and the trim takes the full 16 samples.
TEST_F(Voices, WalkWithoutEndBitRunsToTheEndOfMemory)
{
    struct end_case {
        uint32_t start;
        uint32_t blocks;
    };
    open();
    for (const end_case& c : {end_case{0, 32768}, {1, 32768}, {0x8001, 16384}, {0xFFFE, 1}}) {
        SCOPED_TRACE(c.start);
        fake_clear_events();
        key_on(9, c.start);
        EXPECT_EQ(fake_events("CreateSoundBuffer"), fake_list{voice_buffer_event(28 * c.blocks - 16, 44100)});
        EXPECT_EQ(spu_block_valid[c.start + 2 * (c.blocks - 1)], 1);
        EXPECT_EQ(fake_events("Play"), fake_list{ev_play(fake_last_buffer(), 0)});
    }
}

TEST_F(Voices, UnwrittenVoicePlaysUnitZeroAt100HzInSilence)
{
    open();
    EXPECT_EQ(SPUplaySample(5), 0);
    EXPECT_EQ(fake_events(),
              (fake_list{voice_buffer_event(28 * 32768 - 16, 100), ev_lock(2, 0, 1834976), ev_buffer(2, "Unlock"),
                         ev_set_volume(2, -10000), ev_set_pan(2, 0), ev_play(2, 0)}));
}

// A key-on plays its sample as decoding it from its first block gives it,
// whatever the mirror held: a rewritten block after valid ones is decoded
// from the history the blocks before it leave, and a word rewritten with the
// value it holds changes nothing.
TEST_F(Voices, StaleBlockAfterValidBlocksDecodesFromTheHistoryBeforeIt)
{
    open();
    const uint32_t s = 600;
    const std::vector<int16_t> first = put_sample(s, {{0x1C, 0x00, 1}, {0x1C, 0x00, 2}, {0x1C, 0x01, 3}});
    ASSERT_EQ(buffer_samples(key_on(2, s)), first);

    SPUputOne(8 * (s + 4) + 6, static_cast<uint32_t>(SPUgetOne(8 * (s + 4) + 6)));
    ASSERT_EQ(spu_block_valid[s + 4], 0);
    EXPECT_EQ(buffer_samples(key_on(2, s)), first);

    const test_block rewritten{0x1C, 0x01, 9};
    put_block(s + 4, rewritten);
    const std::vector<int16_t> expected = ref_decode(&spu_ram[8 * s], 3);
    ASSERT_NE(std::vector<int16_t>(expected.begin() + 56, expected.end()),
              decode_block(rewritten));  // the fixture tells the histories apart
    EXPECT_EQ(buffer_samples(key_on(2, s)), expected);
}

// Blocks that share mirror positions or are reached with other histories:
// after each key-on its buffer holds the reference decoding of its sample
// from its start address, from sound memory as it is.
TEST_F(Voices, KeyOnsOfSamplesThatShareBlocksOrMirrorPlayWhatMemoryHolds)
{
    open();
    // Units 100 to 103 as bytes: a sample of two blocks at 100 and 102, and
    // one of a single block at 101 (bytes 808 to 823, its flag byte 809 the
    // end bit), all with prediction filters.
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(1 + (i * 37 + 11) % 251);
    bytes[0] = 0x2A;   // block 100: shift 10, filter 2
    bytes[1] = 0x00;   // not the end
    bytes[8] = 0x1B;   // block 101: shift 11, filter 1
    bytes[9] = 0x01;   // its end
    bytes[16] = 0x39;  // block 102: shift 9, filter 3
    bytes[17] = 0x01;  // its end
    for (uint32_t j = 0; j < bytes.size(); j += 2)
        SPUputOne(800 + j, static_cast<uint32_t>(bytes[j] | bytes[j + 1] << 8));
    ASSERT_NE(ref_decode(&spu_ram[800], 1)[14], ref_decode(&spu_ram[808], 1)[0]);  // the halves differ

    // A sample of three blocks at 200 whose second block starts one at 202.
    const std::vector<int16_t> from200 = put_sample(200, {{0x1C, 0x00, 1}, {0x2B, 0x00, 2}, {0x1C, 0x01, 3}});
    ASSERT_NE(ref_decode(&spu_ram[8 * 202], 2), std::vector<int16_t>(from200.begin() + 28, from200.end()));

    struct start_case {
        uint32_t start;
        size_t blocks;
    };
    const start_case key_ons[] = {{100, 2}, {101, 1}, {100, 2}, {101, 1}, {200, 3}, {202, 2}, {200, 3}, {202, 2}};
    for (const start_case& c : key_ons) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(buffer_samples(key_on(0, c.start)), ref_decode(&spu_ram[8 * c.start], c.blocks));
    }
}

TEST_F(Voices, PitchGivesTheClampedFrequency)
{
    struct pitch_case {
        uint32_t pitch;
        uint32_t hz;
    };
    open();
    put_sample(50, {{0x1C, 0x01}});
    SPUsetAddr(4, 50);
    for (const pitch_case& c : {pitch_case{0x1000, 44100},
                                {0x0800, 22050},
                                {0x4000, 100000},
                                {0xFFFF, 100000},
                                {9, 100},
                                {0, 100},
                                {0x11000, 44100}}) {
        SCOPED_TRACE(c.pitch);
        fake_clear_events();
        const bool sounding = spu_voices[4].buffer.dsbuffer != nullptr;
        EXPECT_EQ(SPUsetPitch(4, c.pitch), sounding ? 0 : -1);
        EXPECT_EQ(spu_voices[4].pitch_raw, c.pitch & 0xFFFF);
        if (sounding) {
            EXPECT_EQ(fake_events("SetFrequency"), fake_list{ev_set_frequency(fake_last_buffer(), c.hz)});
        }
        // A key-on makes its buffer at the same frequency.
        SPUplaySample(4);
        EXPECT_EQ(fake_events("CreateSoundBuffer"), fake_list{voice_buffer_event(26, c.hz)});
    }
}

// One side from the raw value shifted by 7 and clamped to 127, the other side
// kept: seen in the volume (the louder side) and the pan (the balance).
TEST_F(Voices, VolumeSetsOneSideAndKeepsTheOther)
{
    struct volume_case {
        bool left;
        uint32_t raw;
        int volume;  // DirectSound's
        int pan;
    };
    open();
    put_sample(50, {{0x1C, 0x01}});
    SPUsetVolumeL(6, 0x2000);  // 64
    SPUsetVolumeR(6, 0x2000);
    const int number = key_on(6, 50);
    for (const volume_case& c : {volume_case{true, 0x3FFF, -39, (64 - 127) * 10000 / 128},
                                 {true, 0x8000, -39, (64 - 127) * 10000 / 128},
                                 {true, 0x007F, -78, 64 * 10000 / 128},
                                 {false, 0x3FFF, -39, (127 - 64) * 10000 / 128},
                                 {false, 0x10080, -78, (1 - 64) * 10000 / 128}}) {
        SCOPED_TRACE(c.raw);
        SPUsetVolumeL(6, 0x2000);
        SPUsetVolumeR(6, 0x2000);
        fake_clear_events();
        EXPECT_EQ(c.left ? SPUsetVolumeL(6, c.raw) : SPUsetVolumeR(6, c.raw), 0);
        EXPECT_EQ(fake_events(), (fake_list{ev_set_volume(number, c.volume), ev_set_pan(number, c.pan)}));
        EXPECT_EQ(c.left ? spu_voices[6].volume_left_raw : spu_voices[6].volume_right_raw, c.raw & 0xFFFF);
    }
}

TEST_F(Voices, MasksKeyVoicesInOrder)
{
    open();
    put_sample(50, {{0x1C, 0x01}});
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) {
        SPUsetAddr(v, 50);
        SPUsetPitch(v, 0x100 * (v + 1));  // tells the voices' buffers apart
    }
    SPUstartChannels2(0x0100);
    SPUstartChannels1(0x10000);
    EXPECT_EQ(fake_count("CreateSoundBuffer"), 0);

    SPUstartChannels2(0x0081);
    EXPECT_EQ(fake_events("CreateSoundBuffer"), (fake_list{voice_buffer_event(26, 17 * 0x100 * 44100 / 4096),
                                                           voice_buffer_event(26, 24 * 0x100 * 44100 / 4096)}));
    EXPECT_EQ(fake_buffer_number(spu_voices[16].buffer.dsbuffer), 2);
    EXPECT_EQ(fake_buffer_number(spu_voices[23].buffer.dsbuffer), 3);

    fake_clear_events();
    SPUstartChannels1(0x8001);
    EXPECT_EQ(fake_events("CreateSoundBuffer"), (fake_list{voice_buffer_event(26, 1 * 0x100 * 44100 / 4096),
                                                           voice_buffer_event(26, 16 * 0x100 * 44100 / 4096)}));

    // Key-off: only sounding voices of the mask; a Silent or keyed-off one is left alone.
    fake_clear_events();
    SPUstopChannels2(0x0180);
    SPUstopChannels1(0x0003);
    EXPECT_EQ(fake_events(), (fake_list{ev_buffer(3, "Stop"), ev_buffer(4, "Stop")}));
    fake_clear_events();
    SPUstopChannels2(0x0080);
    SPUstopChannels1(0x0001);
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_EQ(spu_voices[23].buffer.playing, 0);
    EXPECT_EQ(spu_voices[16].buffer.playing, 1);
}

TEST_F(Voices, SetAddrKeysOnlyASoundingVoiceAgain)
{
    open();
    put_sample(50, {{0x1C, 0x01, 1}});
    const std::vector<int16_t> other = put_sample(80, {{0x1C, 0x00, 5}, {0x1C, 0x01, 6}});

    // Never keyed on, then keyed off: the address is stored, nothing happens.
    SPUsetAddr(1, 50);
    EXPECT_EQ(fake_events(), fake_list{});
    const int first = key_on(1, 50);
    SPUstopChannels1(0x0002);
    fake_clear_events();
    SPUsetAddr(1, 80);
    EXPECT_EQ(spu_voices[1].start_address, 80u);
    EXPECT_EQ(fake_events(), fake_list{});

    // A one-shot that still sounds starts again at once from a new address;
    // the buffer is asked whether it still plays.
    const int oneshot = key_on(1, 50);
    ASSERT_FALSE(fake_buffer(oneshot).looping);
    fake_clear_events();
    SPUsetAddr(1, 0x10032);  // the low 16 bits: 50
    EXPECT_EQ(spu_voices[1].start_address, 50u);
    SPUsetAddr(1, 80);
    const int again = fake_last_buffer();
    EXPECT_EQ(fake_events("GetStatus").front(), ev_buffer(oneshot, "GetStatus"));
    EXPECT_EQ(fake_count("CreateSoundBuffer"), 2);
    EXPECT_EQ(buffer_samples(again), std::vector<int16_t>(other.begin(), other.end()));
    EXPECT_TRUE(
        fake_in_order({ev_buffer(again, "Play"), ev_buffer(again - 1, "Stop"), ev_buffer(again - 1, "Release")}));
    EXPECT_EQ(fake_buffer(first).releases, 1);

    // One that has played to its end is silent: the address is only stored,
    // and the old sound does not come back before the next key-on.
    fake_play_to_end(again);
    fake_clear_events();
    SPUsetAddr(1, 50);
    EXPECT_EQ(spu_voices[1].start_address, 50u);
    EXPECT_EQ(fake_events(), fake_list{ev_buffer(again, "GetStatus")});
    EXPECT_EQ(fake_errors(), fake_list{});
}

// Voice numbers are the low 8 bits; 24 to 255 name no voice and touch nothing.
TEST_F(Voices, NumbersBeyondTheTableAreIgnored)
{
    open();
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(spu_voices),
                                      reinterpret_cast<uint8_t*>(spu_voices + SPU_VOICE_COUNT));
    for (uint32_t voice : {24u, 100u, 255u, 0x118u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(voice);
        SPUsetAddr(voice, 50);
        EXPECT_EQ(SPUsetPitch(voice, 0x1000), -1);
        EXPECT_EQ(SPUsetVolumeL(voice, 0x3FFF), -1);
        EXPECT_EQ(SPUsetVolumeR(voice, 0x3FFF), -1);
        EXPECT_EQ(SPUplaySample(voice), -1);
    }
    EXPECT_EQ(fake_events(), fake_list{});
    EXPECT_TRUE(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(spu_voices),
                                     reinterpret_cast<uint8_t*>(spu_voices + SPU_VOICE_COUNT)) == before);

    // 0x103 is voice 3.
    SPUsetPitch(0x103, 0x0800);
    EXPECT_EQ(spu_voices[3].pitch_raw, 0x0800u);
}

TEST_F(Voices, LazyOpeningFindsAWindowAndKeepsIt)
{
    struct window_case {
        const char* name;
        bool host_window;  // SPUopen2 was called once and failed
        HWND foreground;
        HWND expected;
        fake_list asked;
    };
    const std::vector<window_case> cases = {
        {"the host's window", true, FAKE_FOREGROUND, FAKE_WINDOW, {}},
        {"the foreground window", false, FAKE_FOREGROUND, FAKE_FOREGROUND, {"GetForegroundWindow"}},
        {"the desktop window", false, nullptr, FAKE_DESKTOP, {"GetForegroundWindow", "GetDesktopWindow"}},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.name);
        spu_window = nullptr;
        fake_set_foreground(c.foreground);
        if (c.host_window) {
            fake_fail("DirectSoundCreate", DSERR_NODRIVER, 1);
            EXPECT_EQ(SPUopen2(FAKE_WINDOW), -62);
        }
        // The first attempt fails: the window found stays for the next one.
        fake_fail("DirectSoundCreate", DSERR_NODRIVER, 1);
        fake_clear_events();
        EXPECT_EQ(SPUplaySample(0), -1);
        EXPECT_EQ(spu_window, c.expected);
        EXPECT_EQ(spu_is_open, 0);
        EXPECT_EQ(fake_events_prefix("Get"), c.asked);

        fake_set_foreground(FAKE_FOREGROUND);
        fake_advance(1000);  // the failed opening is tried again a second later
        fake_clear_events();
        EXPECT_EQ(SPUplaySample(0), 0);
        EXPECT_EQ(fake_events_prefix("Get"), fake_list{});
        EXPECT_EQ(fake_events("SetCooperativeLevel"), fake_list{ev_cooperative_level(c.expected, 2)});
        EXPECT_EQ(spu_is_open, 1);
        SPUclose();
    }
}

// A device that cannot be opened: the result comes back and the voice is
// untouched; a mask tries, and reports, once for all its voices.
TEST_F(Voices, KeyOnWhenTheDeviceCannotOpen)
{
    struct device_case {
        const char* call;
        int32_t result;
        const char* report;
    };
    for (const device_case& c :
         {device_case{"DirectSoundCreate", -1, "sound : 137 | DSERR_NODRIVER: No sound driver is available for use."},
          {"IDirectSound::SetCooperativeLevel", -2, "sound : 143 | sound_init(): SetCooperativeLevel failed"}}) {
        SCOPED_TRACE(c.call);
        SPUclose();
        fake_advance(1000);
        SPUsetAddr(2, 50);
        SPUsetPitch(2, 0x1234);
        const spu_voice before = spu_voices[2];
        fake_fail(c.call, DSERR_NODRIVER, 1);
        const size_t boxes = fake_boxes().size();
        EXPECT_EQ(SPUplaySample(2), c.result);
        EXPECT_EQ(std::memcmp(&spu_voices[2], &before, sizeof before), 0);
        EXPECT_EQ(spu_is_open, 0);
        EXPECT_EQ(fake_count("CreateSoundBuffer flags=0x140E0"), 0);
        ASSERT_EQ(reports().size(), boxes + 1);
        EXPECT_EQ(reports().back(), c.report);
        fake_clear_failures();
    }

    SPUclose();
    fake_advance(1000);
    fake_fail("DirectSoundCreate", DSERR_NODRIVER, 2);
    fake_clear_events();
    const size_t boxes = fake_boxes().size();
    SPUstartChannels1(0x0006);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(fake_boxes().size(), boxes + 1);
    EXPECT_EQ(fake_box_captions().back(), "sound : 137");
}

// An opening costs the host's thread milliseconds and may show a box: a
// failed lazy opening is tried at most once in an export and again only a
// second later (by timeGetTime, across its wrap); until then a key-on returns
// the failure's result and reports nothing. SPUopen2 always tries.
TEST_F(Voices, FailedLazyOpeningIsTriedAgainOnlyASecondLater)
{
    const std::vector<int16_t> decoded = put_sample(50, {{0x1C, 0x01}});
    for (uint32_t v = 0; v < 16; ++v)
        SPUsetAddr(v, 50);
    const std::string refused = "sound : 143 | sound_init(): SetCooperativeLevel failed";
    fake_fail("IDirectSound::SetCooperativeLevel", DSERR_INVALIDPARAM);
    fake_set_time(0xFFFFFF00);
    SPUstartChannels1(0xFFFF);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(reports(), fake_list{refused});

    fake_advance(999);
    fake_clear_events();
    EXPECT_EQ(SPUplaySample(3), -2);
    SPUstartChannels2(0xFF);
    SPUsetAddr(4, 50);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 0);
    EXPECT_EQ(fake_events_prefix("Get"), fake_list{});
    EXPECT_EQ(reports(), fake_list{refused});

    EXPECT_EQ(SPUopen2(FAKE_WINDOW), -62);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(reports().size(), 2u);

    fake_advance(1);
    fake_clear_events();
    EXPECT_EQ(SPUplaySample(3), -2);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(reports().size(), 3u);

    // Once it opens, every voice of the mask plays.
    fake_clear_failures();
    fake_advance(1000);
    fake_clear_events();
    SPUstartChannels1(0x0003);
    EXPECT_EQ(spu_is_open, 1);
    EXPECT_EQ(fake_count(voice_buffer_event(26, 100)), 2);

    // An opening since the last failure wipes it out: after a close the next
    // key-on tries at once.
    SPUclose();
    fake_fail("IDirectSound::SetCooperativeLevel", DSERR_INVALIDPARAM, 1);
    EXPECT_EQ(SPUplaySample(0), -2);
    EXPECT_EQ(SPUopen2(FAKE_WINDOW), 0);
    SPUclose();
    fake_clear_events();
    EXPECT_EQ(SPUplaySample(0), 0);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(buffer_samples(fake_buffer_number(spu_voices[0].buffer.dsbuffer)),
              std::vector<int16_t>(decoded.begin(), decoded.begin() + 26));
}

// SPUopen2 fails when the primary buffer cannot be made, started or given
// its format, but the device stays open: the next key-on finds it so, opens
// the plug-in and plays.
TEST_F(Voices, KeyOnAfterAPrimaryBufferFailurePlays)
{
    const std::vector<int16_t> decoded = put_sample(50, {{0x1C, 0x01}});
    const std::vector<int16_t> played(decoded.begin(), decoded.begin() + 26);
    SPUsetAddr(0, 50);
    SPUsetPitch(0, 0x1000);
    for (const char* call :
         {"IDirectSound::CreateSoundBuffer", "IDirectSoundBuffer::Play", "IDirectSoundBuffer::SetFormat"}) {
        SCOPED_TRACE(call);
        SPUclose();
        fake_fail(call, DSERR_GENERIC, 1);
        EXPECT_EQ(SPUopen2(FAKE_WINDOW), -62);
        EXPECT_EQ(spu_is_open, 0);

        fake_clear_events();
        EXPECT_EQ(SPUplaySample(0), 0);
        EXPECT_EQ(spu_is_open, 1);
        EXPECT_EQ(fake_count("DirectSoundCreate"), 0);
        const int number = fake_buffer_number(spu_voices[0].buffer.dsbuffer);
        EXPECT_EQ(fake_events("CreateSoundBuffer"), fake_list{voice_buffer_event(26, 44100)});
        EXPECT_EQ(buffer_samples(number), played);
        EXPECT_TRUE(fake_buffer(number).playing);
    }
    EXPECT_EQ(reports(), fake_list{});

    // The lazy opening keeps the device as well: the first voice of a mask
    // sees the failure, the next one opens at once and plays.
    SPUclose();
    SPUsetAddr(1, 50);
    fake_fail("IDirectSound::CreateSoundBuffer", DSERR_GENERIC, 1);
    fake_clear_events();
    SPUstartChannels1(0x0003);
    EXPECT_EQ(spu_is_open, 1);
    EXPECT_EQ(fake_count("DirectSoundCreate"), 1);
    EXPECT_EQ(spu_voices[0].buffer.dsbuffer, nullptr);
    EXPECT_TRUE(fake_buffer(fake_buffer_number(spu_voices[1].buffer.dsbuffer)).playing);
}

TEST_F(Voices, KeyOnWhenTheNewBufferCannotBeMade)
{
    open();
    put_sample(50, {{0x1C, 0x01}});
    const int old = key_on(8, 50);
    fake_clear_events();
    fake_fail("IDirectSound::CreateSoundBuffer", DSERR_OUTOFMEMORY, 1);
    EXPECT_EQ(SPUplaySample(8), 0);
    EXPECT_EQ(fake_count("::Play"), 0);
    EXPECT_TRUE(fake_in_order({"CreateSoundBuffer", ev_buffer(old, "Stop"), ev_buffer(old, "Release")}));
    EXPECT_EQ(spu_voices[8].buffer.dsbuffer, nullptr);  // Silent
    EXPECT_EQ(spu_voices[8].buffer.playing, 0);
    EXPECT_EQ(reports(), fake_list{"sound : 230 | DSERR_OUTOFMEMORY: The DirectSound subsystem could not allocate "
                                   "sufficient memory to complete the caller's request."});
    EXPECT_EQ(SPUsetPitch(8, 0x1000), -1);
}

TEST_F(Voices, KeyOnWhenTheNewBufferCannotStart)
{
    open();
    put_sample(50, {{0x1C, 0x01}});
    const int old = key_on(8, 50);
    fake_fail("IDirectSoundBuffer::Play", DSERR_GENERIC, 1);
    EXPECT_EQ(SPUplaySample(8), 0);
    const int fresh = fake_last_buffer();
    EXPECT_EQ(fake_buffer_number(spu_voices[8].buffer.dsbuffer), fresh);  // Keyed off with the new buffer
    EXPECT_EQ(spu_voices[8].buffer.playing, 0);
    EXPECT_EQ(fake_buffer(old).releases, 1);
    EXPECT_EQ(fake_boxes().size(), 0u);

    fake_clear_events();
    SPUsetAddr(8, 50);  // keyed off: stored only
    EXPECT_EQ(fake_events(), fake_list{});
}

}  // namespace
