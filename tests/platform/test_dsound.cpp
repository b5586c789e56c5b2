// DirectSound's objects as the plug-in sees them: what they accept and
// refuse, reference counts, Lock regions and cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "mixer.h"
#include "output.h"
#include "pl_control.h"
#include "test_mix_fixture.h"

using namespace mixtest;

namespace {

constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780064u);

// One way to alter a valid description, and what CreateSoundBuffer must then return.
struct desc_case {
    const char* what;
    std::function<void(DSBUFFERDESC&, WAVEFORMATEX&)> change;
    HRESULT expected;
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes; it
// must stay in the namespace of desc_case.
void PrintTo(const desc_case& c, std::ostream* os)
{
    *os << c.what;
}

class Description : public testing::TestWithParam<desc_case> {};

// Each case starts from a description that is accepted as it stands (the "plain" case), so a
// refusal can only come from the case's own change.
TEST_P(Description, CheckedAsDirectSoundDoes)
{
    const desc_case& c = GetParam();
    session s;
    WAVEFORMATEX f = pcm_format(22050, 1);
    DSBUFFERDESC d = buffer_desc(caps, 1000, &f);
    // The description points at f, so a change to f is seen through d as well; f has to live until
    // the call below is over.
    c.change(d, f);
    IDirectSoundBuffer* b = reinterpret_cast<IDirectSoundBuffer*>(&d);  // must come back null on failure
    EXPECT_EQ(s.ds->CreateSoundBuffer(&d, &b, nullptr), c.expected);
    // The pointer starts out non-null, so this also catches a failing call that leaves it
    // untouched.
    EXPECT_EQ(b != nullptr, c.expected == DS_OK);
    if (b)
        b->Release();
}

void keep(DSBUFFERDESC&, WAVEFORMATEX&) {}

// Limits come in pairs, one value on each side: 4 bytes pass and 2 fail, 0x0FFFFFFE passes and
// 0x10000000 fails, rates 100 and 200000 pass while 99 and 200001 fail. Half a frame is 1002 bytes
// at 4 bytes a stereo frame. The last two formats are consistent in themselves but of a kind not
// supported, hence the different error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Description,
    testing::Values(
        desc_case{"plain", keep, DS_OK},
        desc_case{"stereo", [](auto& d, auto& f) { f = pcm_format(22050, 2), d.dwBufferBytes = 1000; }, DS_OK},
        desc_case{"smallest", [](auto& d, auto&) { d.dwBufferBytes = 4; }, DS_OK},
        desc_case{"largest", [](auto& d, auto&) { d.dwBufferBytes = 0x0FFFFFFE; }, DS_OK},
        desc_case{"no flags", [](auto& d, auto&) { d.dwFlags = 0; }, DS_OK},
        desc_case{"lowest rate", [](auto&, auto& f) { f = pcm_format(100, 1); }, DS_OK},
        desc_case{"highest rate", [](auto&, auto& f) { f = pcm_format(200000, 1); }, DS_OK},
        desc_case{"size 0", [](auto& d, auto&) { d.dwSize = 0; }, DSERR_INVALIDPARAM},
        desc_case{"size 16", [](auto& d, auto&) { d.dwSize = 16; }, DSERR_INVALIDPARAM},
        desc_case{"2 bytes", [](auto& d, auto&) { d.dwBufferBytes = 2; }, DSERR_INVALIDPARAM},
        desc_case{"too long", [](auto& d, auto&) { d.dwBufferBytes = 0x10000000; }, DSERR_INVALIDPARAM},
        desc_case{"half a frame", [](auto& d, auto& f) { f = pcm_format(22050, 2), d.dwBufferBytes = 1002; },
                  DSERR_INVALIDPARAM},
        desc_case{"no format", [](auto& d, auto&) { d.lpwfxFormat = nullptr; }, DSERR_INVALIDPARAM},
        desc_case{"rate 99", [](auto&, auto& f) { f = pcm_format(99, 1); }, DSERR_INVALIDPARAM},
        desc_case{"rate 200001", [](auto&, auto& f) { f = pcm_format(200001, 1); }, DSERR_INVALIDPARAM},
        desc_case{"block align", [](auto&, auto& f) { f.nBlockAlign = 4; }, DSERR_INVALIDPARAM},
        desc_case{"byte rate", [](auto&, auto& f) { f.nAvgBytesPerSec = 1; }, DSERR_INVALIDPARAM},
        desc_case{"no channels", [](auto&, auto& f) { f.nChannels = 0, f.nBlockAlign = 0, f.nAvgBytesPerSec = 0; },
                  DSERR_INVALIDPARAM},
        desc_case{"12 bits", [](auto&, auto& f) { f.wBitsPerSample = 12; }, DSERR_INVALIDPARAM},
        desc_case{"unknown flag", [](auto& d, auto&) { d.dwFlags |= 0x1000; }, DSERR_INVALIDPARAM},
        desc_case{"hardware and software", [](auto& d, auto&) { d.dwFlags |= 0xC; }, DSERR_INVALIDPARAM},
        desc_case{"sticky and global focus", [](auto& d, auto&) { d.dwFlags |= 0x8000; }, DSERR_INVALIDPARAM},
        desc_case{"3D with pan", [](auto& d, auto&) { d.dwFlags |= 0x10; }, DSERR_INVALIDPARAM},
        desc_case{"primary with bytes", [](auto& d, auto&) { d.dwFlags = DSBCAPS_PRIMARYBUFFER; }, DSERR_INVALIDPARAM},
        desc_case{"8 bits", [](auto&, auto& f) { f.wBitsPerSample = 8, f.nBlockAlign = 1, f.nAvgBytesPerSec = 22050; },
                  DSERR_BADFORMAT},
        desc_case{"not PCM", [](auto&, auto& f) { f.wFormatTag = 3; }, DSERR_BADFORMAT}),
    [](const testing::TestParamInfo<desc_case>& i) {
        // Test names may hold only letters, digits and underscores, so "size 16" becomes
        // "size_16". Two names must not become equal by this, as GoogleTest refuses duplicates.
        std::string name = i.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(Device, CreateRefusesWhatItCannotDo)
{
    // Not null at first, so the null seen after the refused call proves that the call cleared it.
    IDirectSound* ds = reinterpret_cast<IDirectSound*>(1);
    EXPECT_EQ(DirectSoundCreate(nullptr, nullptr, nullptr), DSERR_INVALIDPARAM);
    ASSERT_EQ(pl_set_output("null"), 0);
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, reinterpret_cast<LPUNKNOWN>(&ds)), DSERR_NOAGGREGATION);
    EXPECT_EQ(ds, nullptr);
    // Choosing the output succeeds even though the directory does not exist; the file is first
    // needed by DirectSoundCreate, which reports the failure.
    ASSERT_EQ(pl_set_output("wav:/nonexistent-directory/out.wav"), 0);
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(ds, nullptr);
}

TEST(Device, NoSoundServerGivesNoDriver)
{
    // SDL takes its audio driver's name from this variable, and an unknown name makes opening the
    // audio fail. Choosing the device still returns 0, so the error shows at DirectSoundCreate.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    ASSERT_EQ(pl_set_output("device"), 0);
    IDirectSound* ds = nullptr;
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(ds, nullptr);
}

TEST(Device, CooperativeLevelNeedsAWindow)
{
    session s;
    EXPECT_EQ(s.ds->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DSERR_INVALIDPARAM);
    EXPECT_EQ(s.ds->SetCooperativeLevel(window(), 0), DSERR_INVALIDPARAM);
    // Level 2 is DSSCL_PRIORITY; with a window it is accepted, so the two refusals above come from
    // the null window and from level 0.
    EXPECT_EQ(s.ds->SetCooperativeLevel(window(), 2), DS_OK);
}

// As on Windows, a device's buffers play but are not heard until it has a
// cooperative level.
TEST(Device, BuffersAreSilentUntilACooperativeLevelIsSet)
{
    // The flag keeps the session from setting the level, so that the test can do so halfway
    // through.
    session s(false);
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(1000, 3000));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(441);
    ASSERT_EQ(s.ds->SetCooperativeLevel(window(), DSSCL_PRIORITY), DS_OK);
    // Plays again now that the level is set; the second 441 frames are the ones that must be
    // heard.
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(441);
    b->Release();
    const std::vector<double> left = channel(s.finish(), 0, 0, 882);
    ASSERT_EQ(left.size(), 882u);
    // The whole first half must be silent, but the second is sampled 300 frames in, so nothing is
    // said about how the sound begins right after the change.
    EXPECT_EQ(*std::max_element(left.begin(), left.begin() + 441), 0);
    EXPECT_EQ(left[441 + 300], 3000);
}

// GetStatus says whether the buffer plays: a one-shot buffer that reached its
// end has stopped by itself.
TEST(Device, StatusTellsWhetherTheBufferPlays)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(100, 1000));
    // A value no check below expects, so a status of 0 shows that the call wrote it.
    DWORD status = 7;
    EXPECT_EQ(b->GetStatus(nullptr), DSERR_INVALIDPARAM);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);
    ASSERT_EQ(b->Stop(), DS_OK);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DSBSTATUS_PLAYING);
    // At equal rates 441 output frames run well past the buffer's 100, so the one-shot play is
    // over.
    s.render(441);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);
    b->Release();
}

// A looping buffer stopped right at its end stands at 0 and, played once from
// there, plays its whole length.
TEST(Device, LoopStoppedAtItsEndPlaysOnceFromTheStart)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(441, 1000));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    // Source and output rates are equal, so 441 frames bring the loop exactly to its end.
    s.render(441);
    ASSERT_EQ(b->Stop(), DS_OK);
    DWORD play = 7;
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    EXPECT_EQ(play, 0u);
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    s.render(300);
    DWORD status = 0;
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DSBSTATUS_PLAYING);
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    // 300 mono frames of 2 bytes each: the cursor is at byte 600, which shows that the play began
    // at 0 and not at the old end.
    EXPECT_EQ(play, 2u * 300);
    b->Release();
}

// A looping buffer that has just come round to its start (its cursor shows
// 0) and is told to play once while it plays goes on from there for its whole
// length: 480 frames at 48000 Hz are 10 ms, 882 output frames two rounds.
TEST(Device, LoopAtItsStartToldToPlayOncePlaysItsLength)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(48000, 1, std::vector<int16_t>(480, 1000));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(882);
    DWORD play = 7, status = 0;
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    EXPECT_EQ(play, 0u);
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    // 300 output frames are about 326 of the buffer's 480, so it must still be playing. If the
    // turn of the loop were taken for the end, it would have stopped by now.
    s.render(300);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DSBSTATUS_PLAYING);
    b->Release();
}

// The play cursor lies inside the buffer at every moment, also for a looping
// buffer shorter than the mixer's step.
TEST(Device, PlayCursorStaysBelowTheBufferSize)
{
    session s;
    for (WORD channels : {WORD{1}, WORD{2}}) {
        for (DWORD frames : {2u, 3u, 441u}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames");
            // At 100000 Hz each output frame moves about 2.27 buffer frames, so a loop of 2 frames
            // wraps at every step and may wrap more than once.
            IDirectSoundBuffer* b = s.buffer(100000, channels, std::vector<int16_t>(frames * channels, 100));
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
            // Uneven amounts stop the loop at many different points, the single frames looking at
            // it step by step.
            for (uint32_t n : {1u, 1u, 2u, 3u, 7u, 64u, 100u, 1u, 255u}) {
                s.render(n);
                DWORD play = 0, write = 0;
                ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
                // Cursors count bytes: 3 stereo frames are 12 bytes, so 12 itself is already
                // outside.
                EXPECT_LT(play, frames * 2u * channels);
                EXPECT_LT(write, frames * 2u * channels);
            }
            b->Release();
        }
    }
}

// A buffer holds its device: the output stays open until the last of them goes.
TEST(Device, BufferKeepsTheOutputOpen)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(100, 1000));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    // The 1 left over is the buffer's own reference to the device.
    EXPECT_EQ(s.ds->Release(), 1u);
    // The session's reference is given up, so its pointer must not be used or released again.
    s.ds = nullptr;
    // The output cannot be changed while it is open, which makes this call a probe: -1 means open,
    // 0 further down means closed.
    EXPECT_EQ(pl_set_output("null"), -1) << "the output closed with the device's own reference";
    s.render(441);
    b->Release();
    // Must come before the file is read, as it shows that the last release closed the output.
    EXPECT_EQ(pl_set_output("null"), 0);
    const std::vector<int16_t> out = read_wav(s.path);
    // Two interleaved samples for each of the 441 frames, so index 2 * 200 is the left sample of
    // frame 200, in the third round of the 100-frame loop.
    ASSERT_EQ(out.size(), 2u * 441);
    EXPECT_EQ(out[2 * 200], 1000);
}

// A second DirectSoundCreate shares the one device and counts as a
// reference of its own: the output stays open until the last is released.
TEST(Device, SecondCreateSharesTheDeviceAndKeepsItOpen)
{
    session s;
    IDirectSound* second = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &second, nullptr), DS_OK);
    // Both creates hand out the same object, so each Release below counts down one shared number.
    EXPECT_EQ(second, s.ds);
    EXPECT_EQ(s.ds->Release(), 1u);
    // The session goes on with the second reference, through which the next buffer is made.
    s.ds = second;
    EXPECT_EQ(pl_set_output("null"), -1) << "the output closed while the second reference lived";
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(100, 1000));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(441);
    b->Release();
    // The buffer was released first, so this is the last reference and the count reaches 0.
    EXPECT_EQ(second->Release(), 0u);
    s.ds = nullptr;
    EXPECT_EQ(pl_set_output("null"), 0) << "the output stayed open after the last reference";
    const std::vector<int16_t> out = read_wav(s.path);
    ASSERT_EQ(out.size(), 2u * 441);
    EXPECT_EQ(out[2 * 200], 1000);
}

// Both calls for a primary buffer return one object with a count of 2, so the first Release leaves
// 1. Playing it without the looping flag is refused.
TEST(Primary, PlaysLoopingAndTakesPcmFormats)
{
    session s;
    DSBUFFERDESC d = buffer_desc(DSBCAPS_PRIMARYBUFFER, 0, nullptr);
    IDirectSoundBuffer* p = nullptr;
    IDirectSoundBuffer* again = nullptr;
    ASSERT_EQ(s.ds->CreateSoundBuffer(&d, &p, nullptr), DS_OK);
    ASSERT_EQ(s.ds->CreateSoundBuffer(&d, &again, nullptr), DS_OK);
    EXPECT_EQ(p, again);
    EXPECT_EQ(again->Release(), 1u);
    EXPECT_EQ(p->Play(0, 0, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(p->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    WAVEFORMATEX f = pcm_format(44100, 2);
    EXPECT_EQ(p->SetFormat(&f), DS_OK);
    f = pcm_format(22050, 1);
    EXPECT_EQ(p->SetFormat(&f), DS_OK);
    // A 16-bit mono frame has 2 bytes, so 3 contradicts the other fields and the format is
    // refused.
    f.nBlockAlign = 3;
    EXPECT_EQ(p->SetFormat(&f), DSERR_INVALIDPARAM);
    EXPECT_EQ(p->SetFormat(nullptr), DSERR_INVALIDPARAM);
    // The description asked for no volume control, so even a value in range is refused.
    EXPECT_EQ(p->SetVolume(0), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(p->Release(), 0u);
}

// Builds the device by hand, to give it a level just below the one SetFormat needs.
TEST(Primary, SetFormatNeedsThePriorityLevel)
{
    ASSERT_EQ(pl_set_output("null"), 0);
    // Virtual output lets the test run without a real sound device or its timing.
    ASSERT_EQ(out_virtual(), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    ASSERT_EQ(ds->SetCooperativeLevel(window(), DSSCL_PRIORITY - 1), DS_OK);
    DSBUFFERDESC d = buffer_desc(DSBCAPS_PRIMARYBUFFER, 0, nullptr);
    IDirectSoundBuffer* p = nullptr;
    ASSERT_EQ(ds->CreateSoundBuffer(&d, &p, nullptr), DS_OK);
    WAVEFORMATEX f = pcm_format(44100, 2);
    EXPECT_EQ(p->SetFormat(&f), DSERR_PRIOLEVELNEEDED);
    p->Release();
    ds->Release();
}

// A Lock call on a 1000-byte buffer and the regions it must give. For accepted calls the two
// lengths add up to what was locked; for refused ones they are not looked at.
struct lock_case {
    DWORD offset, bytes, flags;
    HRESULT expected;
    DWORD first, second;  // region lengths; the second starts at byte 0
};

void PrintTo(const lock_case& c, std::ostream* os)
{
    *os << "offset " << c.offset << " bytes " << c.bytes << " flags " << c.flags;
}

class Locking : public testing::TestWithParam<lock_case> {};

// Asks for both regions and checks their lengths and how they lie to each other, then gives them
// back with the same values, as Unlock expects.
TEST_P(Locking, GivesOneOrTwoRegions)
{
    const lock_case c = GetParam();
    session s;
    IDirectSoundBuffer* b = s.buffer(22050, 1, std::vector<int16_t>(500));  // 1000 bytes
    void *a1 = nullptr, *a2 = nullptr;
    // Starts at 7, so a second length of 0 must have been written by Lock.
    DWORD n1 = 7, n2 = 7;
    ASSERT_EQ(b->Lock(c.offset, c.bytes, &a1, &n1, &a2, &n2, c.flags), c.expected);
    if (c.expected == DS_OK) {
        EXPECT_EQ(n1, c.first);
        EXPECT_EQ(n2, c.second);
        EXPECT_EQ(a2 != nullptr, c.second != 0);
        if (a2) {
            // The second region begins at the buffer's first byte and the first one at the offset,
            // so their distance is the offset itself.
            EXPECT_EQ(static_cast<char*>(a1) - static_cast<char*>(a2), static_cast<ptrdiff_t>(c.offset));
        }
        EXPECT_EQ(b->Unlock(a1, n1, a2, n2), DS_OK);
    }
    b->Release();
}

// A lock of 400 bytes at 800 has 200 up to the end and 200 from the start. Flag 2 overrides the
// size: 1 byte asked for at 300 still gives 700 and 300. The refused calls are an offset equal to
// the size, no bytes, more bytes than the buffer has, and an unknown flag.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Locking,
    testing::Values(lock_case{0, 1000, 0, DS_OK, 1000, 0}, lock_case{200, 400, 0, DS_OK, 400, 0},
                    lock_case{600, 400, 0, DS_OK, 400, 0}, lock_case{800, 400, 0, DS_OK, 200, 200},
                    lock_case{998, 1000, 0, DS_OK, 2, 998}, lock_case{300, 1, 2, DS_OK, 700, 300},  // the entire buffer
                    lock_case{1000, 2, 0, DSERR_INVALIDPARAM, 0, 0}, lock_case{0, 0, 0, DSERR_INVALIDPARAM, 0, 0},
                    lock_case{0, 1002, 0, DSERR_INVALIDPARAM, 0, 0}, lock_case{0, 2, 8, DSERR_INVALIDPARAM, 0, 0}));

TEST(Locking, UnlockRefusesRegionsOutsideTheBuffer)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(22050, 1, std::vector<int16_t>(500));
    void *a1 = nullptr, *a2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(b->Lock(0, 100, &a1, &n1, &a2, &n2, 0), DS_OK);
    int16_t elsewhere[4];
    // The pointer is valid memory but not the buffer's, so only its address can be the ground for
    // refusal.
    EXPECT_EQ(b->Unlock(elsewhere, sizeof elsewhere, nullptr, 0), DSERR_INVALIDPARAM);
    // The right address with 2 bytes more than the whole buffer holds.
    EXPECT_EQ(b->Unlock(a1, 1002, nullptr, 0), DSERR_INVALIDPARAM);
    // The refused calls must not have ended the lock: the proper regions are still accepted.
    EXPECT_EQ(b->Unlock(a1, n1, a2, n2), DS_OK);
    b->Release();
}

TEST(Locking, WithoutASecondPlaceTheLockEndsAtTheBufferEnd)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(22050, 1, std::vector<int16_t>(500));
    void* a1 = nullptr;
    DWORD n1 = 0;
    // 900 + 200 passes the end by 100 bytes. With nowhere to report a second region, only the 100
    // bytes up to the end are locked and the call still succeeds.
    ASSERT_EQ(b->Lock(900, 200, &a1, &n1, nullptr, nullptr, 0), DS_OK);
    EXPECT_EQ(n1, 100u);
    EXPECT_EQ(b->Unlock(a1, n1, nullptr, 0), DS_OK);
    b->Release();
}

// Writing across the end wraps to the start: the samples land where the
// two regions say.
TEST(Locking, WrappedWriteIsHeard)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(1000));
    // 1600 bytes are 800 mono frames. Of the 400 written, 200 fit before the end and 200 go to the
    // start, so frames 200 to 799 stay silent.
    write(b, 1600, std::vector<int16_t>(400, 5000));  // frames 800..999 and 0..199
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    s.render(1000);
    b->Release();
    const std::vector<double> left = channel(s.finish(), 0, 0, 1000);
    // One sample from each part: the wrapped start, the untouched middle and the written end.
    EXPECT_EQ(left[100], 5000);
    EXPECT_EQ(left[500], 0);
    EXPECT_EQ(left[900], 5000);
}

// A released buffer's memory serves the next buffer of its size, whose Lock
// still hands out silence, not the old samples.
TEST(Locking, ReusedBufferLocksAsSilence)
{
    session s;
    // Filled with a sample whose two bytes are both non-zero, so leftovers cannot pass for
    // silence.
    IDirectSoundBuffer* old = s.buffer(22050, 1, std::vector<int16_t>(500, 12345));
    void *a1 = nullptr, *a2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(old->Lock(0, 1000, &a1, &n1, &a2, &n2, 0), DS_OK);
    const void* old_bytes = a1;
    // Unlocks with 0 bytes, since nothing was written; the lock was only taken to learn the
    // address.
    ASSERT_EQ(old->Unlock(a1, 0, nullptr, 0), DS_OK);
    old->Release();
    WAVEFORMATEX f = pcm_format(22050, 1);
    // Made directly from a description, because s.buffer is handed samples and the new buffer must
    // stay unwritten.
    const DSBUFFERDESC d = buffer_desc(caps, 1000, &f);
    IDirectSoundBuffer* fresh = nullptr;
    ASSERT_EQ(s.ds->CreateSoundBuffer(&d, &fresh, nullptr), DS_OK);
    ASSERT_EQ(fresh->Lock(0, 1000, &a1, &n1, &a2, &n2, 0), DS_OK);
    // Stops the test if the memory is a different block, as zeros there would not show that old
    // samples are cleared.
    ASSERT_EQ(a1, old_bytes) << "the freed block was not reused: the test proves nothing";
    ASSERT_EQ(n1, 1000u);
    const auto* bytes = static_cast<const unsigned char*>(a1);
    EXPECT_EQ(std::count(bytes, bytes + n1, 0), 1000);
    EXPECT_EQ(fresh->Unlock(a1, n1, a2, n2), DS_OK);
    fresh->Release();
}

// One call on a fresh buffer and its expected result. The text goes into the test's name
// unchanged, so it must be made of letters, digits and underscores and be unique.
struct control_case {
    const char* what;
    std::function<HRESULT(IDirectSoundBuffer*)> call;
    HRESULT expected;
};

void PrintTo(const control_case& c, std::ostream* os)
{
    *os << c.what;
}

class Controls : public testing::TestWithParam<control_case> {};

// Every case gets its own session and buffer, so no setting carries over from one call to the
// next.
TEST_P(Controls, RangesAsDirectSoundHasThem)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(22050, 1, std::vector<int16_t>(100));
    EXPECT_EQ(GetParam().call(b), GetParam().expected);
    b->Release();
}

// Both sides of each limit: volume from -10000 to 0, pan from -10000 to 10000, frequency from 100
// to 200000. Frequency 0 lies below the range but is accepted, as it asks for the buffer's
// original rate.
INSTANTIATE_TEST_SUITE_P(
    Cases, Controls,
    testing::Values(control_case{"volume_0", [](auto* b) { return b->SetVolume(0); }, DS_OK},
                    control_case{"volume_min", [](auto* b) { return b->SetVolume(-10000); }, DS_OK},
                    control_case{"volume_above", [](auto* b) { return b->SetVolume(1); }, DSERR_INVALIDPARAM},
                    control_case{"volume_below", [](auto* b) { return b->SetVolume(-10001); }, DSERR_INVALIDPARAM},
                    control_case{"pan_right", [](auto* b) { return b->SetPan(10000); }, DS_OK},
                    control_case{"pan_left", [](auto* b) { return b->SetPan(-10000); }, DS_OK},
                    control_case{"pan_beyond", [](auto* b) { return b->SetPan(10001); }, DSERR_INVALIDPARAM},
                    control_case{"frequency_100", [](auto* b) { return b->SetFrequency(100); }, DS_OK},
                    control_case{"frequency_200000", [](auto* b) { return b->SetFrequency(200000); }, DS_OK},
                    control_case{"frequency_original", [](auto* b) { return b->SetFrequency(0); }, DS_OK},
                    control_case{"frequency_99", [](auto* b) { return b->SetFrequency(99); }, DSERR_INVALIDPARAM},
                    control_case{"frequency_200001", [](auto* b) { return b->SetFrequency(200001); },
                                 DSERR_INVALIDPARAM},
                    control_case{"set_format", [](auto* b) { return b->SetFormat(nullptr); }, DSERR_INVALIDCALL},
                    control_case{"play_reserved", [](auto* b) { return b->Play(1, 0, 0); }, DSERR_INVALIDPARAM},
                    control_case{"play_priority", [](auto* b) { return b->Play(0, 1, 0); }, DSERR_INVALIDPARAM},
                    control_case{"restore", [](auto* b) { return b->Restore(); }, DS_OK}),
    [](const testing::TestParamInfo<control_case>& i) { return std::string(i.param.what); });

TEST(Controls, UnavailableWithoutTheirFlags)
{
    session s;
    WAVEFORMATEX f = pcm_format(22050, 1);
    // No control flags at all. The values used below are in range, so each refusal comes from the
    // missing flag.
    DSBUFFERDESC d = buffer_desc(0, 100, &f);
    IDirectSoundBuffer* b = nullptr;
    ASSERT_EQ(s.ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
    EXPECT_EQ(b->SetVolume(0), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(b->SetPan(0), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(b->SetFrequency(22050), DSERR_CONTROLUNAVAIL);
    b->Release();
}

// Counters and buffer records for a host's trace.
TEST(Trace, CountersAndBufferRecords)
{
    session s;
    IDirectSoundBuffer* a = s.buffer(22050, 1, std::vector<int16_t>(1000));
    IDirectSoundBuffer* b = s.buffer(37800, 2, std::vector<int16_t>(2000));
    ASSERT_EQ(b->SetVolume(-45), DS_OK);
    ASSERT_EQ(b->SetPan(-9921), DS_OK);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(441);
    pl_counters c{};
    mix_counters(&c);
    EXPECT_EQ(c.frames_mixed, 441u);
    EXPECT_EQ(c.buffers_live, 2u);
    EXPECT_EQ(c.buffers_playing, 1u);
    pl_buffer_info info[1]{};
    // The return value can exceed the room given, so a host can ask again with a larger array, as
    // the next call does.
    ASSERT_EQ(pl_get_buffers(info, 1), 2);  // the count of all, one record filled
    pl_buffer_info both[2]{};
    ASSERT_EQ(pl_get_buffers(both, 2), 2);
    EXPECT_EQ(both[0].id, info[0].id);
    // Ids go up by one with each buffer, which lets a trace tell them apart and order them.
    EXPECT_EQ(both[1].id, both[0].id + 1);  // in creation order
    EXPECT_EQ(both[1].frequency, 37800u);
    EXPECT_EQ(both[1].volume, -45);
    EXPECT_EQ(both[1].pan, -9921);
    // 2000 samples of 2 bytes, which are 1000 stereo frames of 4 bytes.
    EXPECT_EQ(both[1].bytes, 4000u);
    EXPECT_EQ(both[1].channels, 2u);
    // Divided by 4 bytes a frame, the cursor should be at 441 * 37800 / 44100 = 378, with one
    // frame allowed for rounding.
    EXPECT_NEAR(both[1].play_cursor / 4.0, 378, 1);  // 441 frames at 37800/44100
    EXPECT_EQ(both[1].playing, 1u);
    EXPECT_EQ(both[1].looping, 1u);
    a->Release();
    b->Release();
}

}  // namespace
