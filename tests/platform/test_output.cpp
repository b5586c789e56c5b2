// The outputs: how one is chosen, the real-time thread of the null and WAV
// outputs, and the default audio device through SDL2 on a private sound
// server with a null sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mixer.h"
#include "out_period.h"
#include "output.h"
#include "pl_control.h"
#include "test_mix_fixture.h"
#include "wav.h"

extern char** environ;

using namespace mixtest;
using namespace std::chrono_literals;

namespace {

std::string output_error()
{
    char text[512] = "";
    pl_get_output_error(text, sizeof text);
    return text;
}

TEST(Choice, OnlyTheKnownTexts)
{
    for (const char* bad : {"", "wav:", "speaker", "null ", "Device"}) {
        EXPECT_EQ(pl_set_output(bad), -1) << bad;
        EXPECT_EQ(output_error(), "'" + std::string(bad) + "' is not an output: use device, null or wav:PATH");
    }
    for (const char* good : {"device", "null", "wav:/tmp/x.wav"}) {
        EXPECT_EQ(pl_set_output(good), 0) << good;
        EXPECT_EQ(output_error(), "") << good;
    }
}

// A host that asks applies SPU_OUTPUT at once and learns what it chose:
// whether nothing chose, the output's kind and its path. A text that is no
// output is the host's to tell, not said on standard error.
TEST(Choice, TheEnvironmentsChoiceAppliedAndToldOnAsking)
{
    const struct {
        const char* env;  // null: unset
        int32_t set;
        int32_t kind;
        const char* path;
    } cases[] = {
        {nullptr, 1, pl_output_device, ""},
        {"", 1, pl_output_device, ""},
        {"null", 0, pl_output_null, ""},
        {"wav:-", 0, pl_output_wav, "-"},
        {"wav:/tmp/out.wav", 0, pl_output_wav, "/tmp/out.wav"},
        {"speaker", -1, -1, ""},
    };
    for (const auto& c : cases) {
        const std::string env = c.env != nullptr ? c.env : "(unset)";
        if (c.env != nullptr)
            setenv("SPU_OUTPUT", c.env, 1);
        else
            unsetenv("SPU_OUTPUT");
        ASSERT_EQ(pl_set_output("null"), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pl_set_output(nullptr), c.set) << env;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << env;
        EXPECT_EQ(output_error(),
                  c.set < 0 ? "SPU_OUTPUT='speaker' is not an output: use device, null or wav:PATH" : "")
            << env;
        char path[64] = "unchanged";
        EXPECT_EQ(pl_get_output(path, sizeof path), c.kind) << env;
        if (c.kind >= 0) {
            EXPECT_STREQ(path, c.path) << env;
        }
    }
    // The host's own choice comes first, and its path is cut to the room given.
    ASSERT_EQ(pl_set_output("wav:/tmp/long-name.wav"), 0);
    char path[9];
    EXPECT_EQ(pl_get_output(path, sizeof path), pl_output_wav);
    EXPECT_STREQ(path, "/tmp/lon");
    EXPECT_EQ(pl_get_output(nullptr, 0), pl_output_wav);
}

// The probe opens the device and closes it: no failure is kept from it, and
// nothing stays open. The file outputs need no probing.
TEST(Choice, ProbeTellsWhetherTheDeviceOpens)
{
    ASSERT_EQ(pl_set_output("device"), 0);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_EQ(pl_probe_output(), 0);
    EXPECT_EQ(pl_get_period(), 0) << "closed again";
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_EQ(pl_probe_output(), -1);
    EXPECT_EQ(output_error(), "");
    for (const char* other : {"null", "wav:/nonexistent/dir/x.wav"}) {
        ASSERT_EQ(pl_set_output(other), 0);
        EXPECT_EQ(pl_probe_output(), 0) << other;
    }
    setenv("SPU_OUTPUT", "speaker", 1);
    ASSERT_EQ(pl_set_output(nullptr), -1);
    EXPECT_EQ(pl_probe_output(), -1) << "no output to probe";
}

// A buffer reports how much of its last write is still ahead of the play
// cursor: it shrinks as the buffer plays, is gone once the cursor passed
// it, and stays while the buffer is stopped.
TEST(BufferInfo, WriteAheadFollowsTheLastUnlock)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(4410));
    const auto ahead = [] {
        pl_buffer_info info{};
        EXPECT_EQ(pl_get_buffers(&info, 1), 1);
        return info.write_ahead;
    };
    write(b, 0, std::vector<int16_t>(1000, 100));
    EXPECT_EQ(ahead(), 2000u) << "written, not yet playing";
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(441);
    EXPECT_EQ(ahead(), 2u * (1000 - 441));
    s.render(600);
    EXPECT_EQ(ahead(), 0u) << "played past the write: going round over old sound";
    write(b, 2000, std::vector<int16_t>(500, 100));  // samples 1000 to 1499
    EXPECT_EQ(ahead(), 2u * (1500 - 1041));
    ASSERT_EQ(b->Stop(), DS_OK);
    s.render(1000);
    EXPECT_EQ(ahead(), 2u * (1500 - 1041)) << "a stopped buffer keeps it";
    b->Release();
}

TEST(Choice, VirtualTimeNeedsAnOutputOtherThanTheDevice)
{
    EXPECT_EQ(out_virtual(), -1) << "the default is the device";
    ASSERT_EQ(pl_set_output("device"), 0);
    EXPECT_EQ(out_virtual(), -1);
    EXPECT_EQ(out_render(100), -1) << "not in virtual time";
    ASSERT_EQ(pl_set_output("null"), 0);
    EXPECT_EQ(out_virtual(), 0);
    EXPECT_EQ(out_render(100), 0) << "nothing open: nothing to do";
}

// The file belongs to the session, not to one opening: a host that closes
// and reopens DirectSound carries on writing it.
TEST(Choice, EnvironmentChoosesWithoutACallForTheWholeSession)
{
    const std::string path = temp_path("env");
    setenv("SPU_OUTPUT", ("wav:" + path).c_str(), 1);
    ASSERT_EQ(out_virtual(), 0);
    for (int16_t opening = 1; opening <= 2; opening++) {
        IDirectSound* ds = nullptr;
        ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
        EXPECT_EQ(pl_set_output("null"), -1) << "DirectSound is open";
        ASSERT_EQ(ds->SetCooperativeLevel(window(), DSSCL_PRIORITY), DS_OK);
        WAVEFORMATEX f = pcm_format(44100, 1);
        DSBUFFERDESC d = buffer_desc(caps, 441 * 2, &f);
        IDirectSoundBuffer* b = nullptr;
        ASSERT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
        write(b, 0, std::vector<int16_t>(441, static_cast<int16_t>(1000 * opening)));
        ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        ASSERT_EQ(out_render(441), 0);
        b->Release();
        ds->Release();
    }
    pl_counters c{};
    pl_get_counters(&c);
    EXPECT_EQ(c.frames_output, 882u);
    EXPECT_EQ(pl_finish(), 0);
    const std::vector<int16_t> out = read_wav(path);
    ASSERT_EQ(out.size(), 2u * 882);
    EXPECT_EQ(out[2 * 200], 1000) << "the first opening's sound";
    EXPECT_EQ(out[2 * 641], 2000) << "the second opening's sound";
    std::remove(path.c_str());
}

// Any other text fails the opening and says why, where a host that knows
// nothing of the control surface sees it; the device is not taken instead.
TEST(Choice, UnknownEnvironmentValueFailsTheOpening)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);  // the device would open
    setenv("SPU_OUTPUT", "speaker", 1);
    const std::string message = "SPU_OUTPUT='speaker' is not an output: use device, null or wav:PATH";
    testing::internal::CaptureStderr();
    IDirectSound* ds = nullptr;
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "spu_platform: " + message + "\n");
    EXPECT_EQ(output_error(), message);
    EXPECT_EQ(out_virtual(), -1);
    EXPECT_EQ(pl_finish(), -1);
}

// Files that cannot be written: the opening fails, and the reason names the
// path and what the system said.
TEST(Failure, TheFileCannotBeCreated)
{
    const std::string dir = temp_path("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string rows[][2] = {
        {"/nonexistent-directory/out.wav", "cannot create: No such file or directory"},
        {dir, "cannot create: Is a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        ASSERT_EQ(pl_set_output(("wav:" + row[0]).c_str()), 0);
        IDirectSound* ds = nullptr;
        EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
        EXPECT_EQ(output_error(), row[0] + ": " + row[1]);
        EXPECT_EQ(pl_finish(), -1);
    }
    rmdir(dir.c_str());
}

// A write that fails belongs to its file's session: the next session, on
// another output, renders and reports nothing.
TEST(Failure, AFailedWriteEndsWithItsSession)
{
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const rlimit small{64 * 1024, before.rlim_max};
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string path = temp_path("too-large");
    ASSERT_EQ(pl_set_output(("wav:" + path).c_str()), 0);
    ASSERT_EQ(out_virtual(), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    EXPECT_EQ(out_render(44100), -1);
    EXPECT_EQ(output_error(), path + ": cannot write: File too large");
    ds->Release();
    EXPECT_EQ(pl_finish(), -1);
    std::remove(path.c_str());
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, SIG_DFL);

    ASSERT_EQ(pl_set_output("null"), 0);
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    EXPECT_EQ(out_render(44100), 0);
    EXPECT_EQ(output_error(), "");
    ds->Release();
    EXPECT_EQ(pl_finish(), 0);
}

// While it is written the file's header keeps up to the last second, so
// that a render cut off on the way still reads that far.
TEST(WavFile, HeaderKeepsUpWhileWriting)
{
    session s;
    s.render(44100 * 5 / 2);
    const wav_data so_far = wav_read(s.path, false);
    ASSERT_EQ(so_far.error, "");
    EXPECT_GE(so_far.length, 44100 * 2);
    EXPECT_LE(so_far.length, 44100 * 5 / 2);
    EXPECT_EQ(s.finish().size(), 2u * 44100 * 5 / 2);
}

// Past 4 GiB of sound the sizes no longer fit a WAV header: the file becomes
// RF64, with its 64-bit sizes right. Needs the disk space for it, and a
// minute of mixing silence in a sanitizer build, which would find nothing
// here that the header's writing in the tests above does not show it.
TEST(WavFile, PastFourGibibytesBecomesRf64)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "not in a sanitizer build";
#endif
    const std::string path = temp_path("rf64");
    const std::string dir = path.substr(0, path.rfind('/'));
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) != 0 || uint64_t{fs.f_bavail} * fs.f_frsize < (uint64_t{5} << 30))
        GTEST_SKIP() << "less than 5 GiB free in " << dir;
    ASSERT_EQ(pl_set_output(("wav:" + path).c_str()), 0);
    ASSERT_EQ(out_virtual(), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    const uint64_t frames = (uint64_t{1} << 30) + 44100;  // 4 GiB and a second
    for (uint64_t done = 0; done < frames; done += 1u << 20)
        ASSERT_EQ(out_render(static_cast<uint32_t>(std::min<uint64_t>(1u << 20, frames - done))), 0);
    ds->Release();
    EXPECT_EQ(pl_finish(), 0);
    EXPECT_EQ(wav_size_problem(path), "");
    const wav_data w = wav_read(path, false);
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_EQ(static_cast<uint64_t>(w.length), frames);
    std::remove(path.c_str());
}

// Renders `frames` of a looping tone to the output `spec` and finishes it.
void render_tone(const std::string& spec, uint32_t frames)
{
    ASSERT_EQ(pl_set_output(spec.c_str()), 0);
    ASSERT_EQ(out_virtual(), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    ASSERT_EQ(ds->SetCooperativeLevel(window(), DSSCL_PRIORITY), DS_OK);
    const std::vector<int16_t> tone = sine(4410, 44100, 441, 8000);
    WAVEFORMATEX f = pcm_format(44100, 1);
    DSBUFFERDESC d = buffer_desc(caps, static_cast<DWORD>(tone.size() * 2), &f);
    IDirectSoundBuffer* b = nullptr;
    ASSERT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
    write(b, 0, tone);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(out_render(frames), 0);
    b->Release();
    ds->Release();
    EXPECT_EQ(pl_finish(), 0);
}

// A pipe cannot seek: standard output ("wav:-") and a path that is a pipe
// get the header once, first, with the largest sizes, then the sound as a
// file holds it. 2.5 s of sound outgrow the pipe's buffer and pass the
// second at which a file's header is brought up to date.
TEST(WavStream, APipeGetsTheLargestSizesThenEverySample)
{
    constexpr uint32_t frames = 44100 * 5 / 2;
    const std::string file = temp_path("stream-reference");
    render_tone("wav:" + file, frames);
    std::ifstream in(file, std::ios::binary);
    const std::string reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    ASSERT_EQ(reference.size(), 80u + 4u * frames);

    for (const bool standard_output : {true, false}) {
        SCOPED_TRACE(standard_output ? "wav:-" : "wav:/dev/fd/N");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string got;
        std::thread reader([&] {
            char chunk[4096];
            for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
                got.append(chunk, static_cast<size_t>(n));
        });
        const int saved = dup(STDOUT_FILENO);
        if (standard_output)
            dup2(fds[1], STDOUT_FILENO);
        render_tone(standard_output ? "wav:-" : "wav:/dev/fd/" + std::to_string(fds[1]), frames);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(fds[1]);
        reader.join();
        close(fds[0]);

        ASSERT_EQ(got.size(), reference.size());
        const auto* h = reinterpret_cast<const unsigned char*>(got.data());
        EXPECT_EQ(got.substr(0, 4), "RIFF");
        EXPECT_EQ(wav_le(h + 4, 4), 0xFFFFFFFFu);
        EXPECT_EQ(got.substr(72, 4), "data");
        EXPECT_EQ(wav_le(h + 76, 4), 0xFFFFFFFFu);
        EXPECT_EQ(got.substr(8, 72), reference.substr(8, 72).replace(68, 4, "\xFF\xFF\xFF\xFF"))
            << "the format and the JUNK chunk as in a file";
        EXPECT_TRUE(got.compare(80, std::string::npos, reference, 80) == 0) << "the samples as in a file";

        // A reader that takes the sound up to its end reads every frame.
        const std::string copy = temp_path("stream-copy");
        std::ofstream(copy, std::ios::binary) << got;
        const wav_data w = wav_read(copy);
        std::remove(copy.c_str());
        EXPECT_EQ(w.rate, 44100);
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.frames(), frames);
    }
}

// Outside virtual time a thread of the output pulls the mixer in real time;
// the host writes a playing ring meanwhile, as the stream does.
TEST(RealTime, ThreadPullsTheMixerWhileTheHostWritesTheRing)
{
    const std::string path = temp_path("realtime");
    ASSERT_EQ(pl_set_output(("wav:" + path).c_str()), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    WAVEFORMATEX f = pcm_format(37800, 2);
    DSBUFFERDESC d = buffer_desc(caps, 2016 * 4 * 10, &f);
    IDirectSoundBuffer* ring = nullptr;
    ASSERT_EQ(ds->CreateSoundBuffer(&d, &ring, nullptr), DS_OK);
    ASSERT_EQ(ring->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    const auto start = std::chrono::steady_clock::now();
    DWORD first = 0, moved = 0, last = 0;
    ring->GetCurrentPosition(&first, nullptr);
    for (int slot = 0; std::chrono::steady_clock::now() - start < 400ms; ++slot) {
        write(ring, static_cast<DWORD>(slot % 10 * 2016 * 4),
              std::vector<int16_t>(2016 * 2, static_cast<int16_t>(slot)));
        ring->GetCurrentPosition(&last, nullptr);
        moved |= last ^ first;
        std::this_thread::sleep_for(2ms);
    }
    pl_counters c{};
    mix_counters(&c);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ring->Release();
    ds->Release();
    EXPECT_EQ(pl_finish(), 0);
    EXPECT_NE(moved, 0u) << "the play cursor never moved";
    EXPECT_GT(c.frames_mixed, 0u);
    EXPECT_EQ(c.buffers_playing, 1u);
    const size_t frames = read_wav(path).size() / 2;
    EXPECT_GE(frames, 44100 * 0.2);
    EXPECT_LE(frames, 44100 * (elapsed + 0.1)) << "more sound than time passed";
    std::remove(path.c_str());
}

// Stops the whole process (every thread of it) for `micros`, as a machine
// too busy to run it does.
void stop_process_for(useconds_t micros)
{
    const pid_t self = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kill(self, SIGSTOP);
        usleep(micros);
        kill(self, SIGCONT);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Stops the process for 0.2 s and waits up to a second for the device's
// period to be `wanted`; how many stops it took. A loaded machine may move
// the device to a longer period on its own just before, and a stop that
// lands on the first periods of the device it moves to is taken for that
// device's start-up, with no underrun counted: then it stops again, three
// times at most.
int stop_until_period(int32_t wanted)
{
    int stops = 0;
    pl_counters before{}, after{};
    do {
        mix_counters(&before);
        stop_process_for(200000);
        stops++;
        for (int i = 0; i < 100 && pl_get_period() != wanted; i++)
            std::this_thread::sleep_for(10ms);
        mix_counters(&after);
    } while (stops < 3 && after.underruns == before.underruns);
    return stops;
}

// A real-time output that fell far behind (here the whole process stopped
// for 600 ms) catches up only the last 100 ms: the rest is dropped and
// counted as an underrun, so that the mixer never holds its lock for a long
// catch-up against the host and the watchdog.
TEST(RealTime, LatenessBeyondATenthOfASecondIsDroppedAndCounted)
{
    ASSERT_EQ(pl_set_output("null"), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);
    stop_process_for(600000);
    std::this_thread::sleep_for(200ms);
    pl_counters c{};
    mix_counters(&c);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ds->Release();
    EXPECT_GE(elapsed, 0.85);
    EXPECT_GE(c.underruns, 1u);
    EXPECT_LE(static_cast<double>(c.frames_mixed), 44100 * (elapsed - 0.35)) << "the lateness was caught up";
    EXPECT_GE(static_cast<double>(c.frames_mixed), 44100 * 0.25);
}

double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Looping voices added until mixing one block costs three times as long as
// the block plays, in this build on this machine: a mix slower than real
// time, even should the thread that mixes them later run twice as fast as
// this one (a core of its own at a higher clock, once other tests end).
std::vector<mix_voice*> voices_slower_than_real_time()
{
    const std::vector<int16_t> s = sine(2044, 48000, 1000, 1000);
    std::vector<mix_voice*> voices;
    int16_t out[2 * mix_block_max];
    const double block_seconds = static_cast<double>(mix_block_max) / mix_rate;
    for (double spent = 0; spent < 3 * block_seconds && voices.size() < 50000;) {
        for (size_t i = 0, more = std::max<size_t>(4, voices.size() / 8); i < more; ++i) {
            mix_voice* v = mix_voice_new(2044, 1, 48000);
            mix_voice_write(v, 0, s.data(), 2044);
            mix_voice_play(v, true);
            voices.push_back(v);
        }
        // The least of a few blocks: the first after new voices also takes
        // their memory into the cache.
        spent = 1e300;
        for (int i = 0; i < 3; ++i) {
            const double t0 = thread_cpu_seconds();
            mix_block(out, mix_block_max);
            spent = std::min(spent, thread_cpu_seconds() - t0);
        }
    }
    return voices;
}

// When the real-time thread mixes slower than real time it asks for the
// mixer's lock again the moment it lets it go. The host's key-ons and
// key-offs still go through, each call waiting for the block in progress
// only, while the mix goes on between them (the loop ends only once the
// mixer, too, has mixed many blocks).
TEST(RealTime, HostCallsGoThroughWhileTheMixRunsSlowerThanRealTime)
{
    const std::vector<mix_voice*> load = voices_slower_than_real_time();
    ASSERT_LT(load.size(), 50000u) << "the mix never became slower than real time";
    ASSERT_EQ(pl_set_output("null"), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    std::this_thread::sleep_for(50ms);  // the thread is behind from its first block on
    auto blocks_mixed = [] {
        pl_counters c{};
        mix_counters(&c);
        return c.frames_mixed / mix_block_max;
    };
    const uint64_t before = blocks_mixed();
    const auto start = std::chrono::steady_clock::now();
    const std::vector<int16_t> tone = sine(2205, 22050, 440, 8000);
    WAVEFORMATEX f = pcm_format(22050, 1);
    DSBUFFERDESC d = buffer_desc(caps, static_cast<DWORD>(tone.size() * 2), &f);
    // A key-on and its key-off take the lock five times, and the counters
    // once: each waits for one block, or a few more when the system stops
    // this thread.
    uint64_t most_blocks_in_a_key_on = 0, blocks = 0;
    for (uint32_t key_ons = 0; key_ons < 40 || blocks < 200; ++key_ons) {
        IDirectSoundBuffer* b = nullptr;
        ASSERT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
        write(b, 0, tone);
        ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        ASSERT_EQ(b->Stop(), DS_OK);
        b->Release();
        const uint64_t now = blocks_mixed() - before;
        most_blocks_in_a_key_on = std::max(most_blocks_in_a_key_on, now - blocks);
        blocks = now;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ds->Release();
    for (mix_voice* v : load)
        mix_voice_free(v);
    mix_end_fades();
    EXPECT_LT(static_cast<double>(blocks * mix_block_max), 0.9 * elapsed * mix_rate)
        << "the mix kept up with real time: nothing was tested";
    EXPECT_LE(most_blocks_in_a_key_on, 24u) << "a key-on waited while the mixer took the lock again and again";
}

// The host writes the same stretch of a playing buffer again and again
// while the real-time thread mixes it. What the mix has not converted yet
// is converted before Lock hands the samples out, so that the two never
// touch a sample at once (ThreadSanitizer watches), and the last write is
// what plays: a voice at the output's rate comes out as its samples.
TEST(RealTime, RewritingWhatPlaysNeverMeetsTheMix)
{
    const std::string path = temp_path("rewrite");
    ASSERT_EQ(pl_set_output(("wav:" + path).c_str()), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    ASSERT_EQ(ds->SetCooperativeLevel(window(), DSSCL_PRIORITY), DS_OK);
    WAVEFORMATEX f = pcm_format(44100, 1);
    DSBUFFERDESC d = buffer_desc(caps, 4410 * 2, &f);
    IDirectSoundBuffer* b = nullptr;
    ASSERT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    const auto start = std::chrono::steady_clock::now();
    for (int16_t i = 0; std::chrono::steady_clock::now() - start < 300ms; i = static_cast<int16_t>((i + 1) % 1000))
        write(b, 0, std::vector<int16_t>(4410, i));
    write(b, 0, std::vector<int16_t>(4410, 12345));
    std::this_thread::sleep_for(200ms);
    b->Release();
    ds->Release();
    EXPECT_EQ(pl_finish(), 0);
    const std::vector<int16_t> out = read_wav(path);
    std::remove(path.c_str());
    EXPECT_GE(std::count(out.begin(), out.end(), int16_t{12345}), 2 * 4410) << "the last write was not heard";
}

// An SPU_PERIOD that is not a number of frames in range fails the device's
// opening and says why.
TEST(Device, PeriodFromTheEnvironmentIsChecked)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    for (const char* bad : {"0", "63", "8193", "512ms", "-512", "99999999999999999999", " 512", "+512", "512 ",
                            "-18446744073709551104", "0x200", "5e2"}) {
        SCOPED_TRACE(bad);
        setenv("SPU_PERIOD", bad, 1);
        IDirectSound* ds = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(output_error(),
                  "SPU_PERIOD='" + std::string(bad) + "' is not a period: use a number of frames from 64 to 8192");
    }
    const struct {
        const char* text;
        int32_t frames;
    } good[] = {{"64", 64}, {"1024", 1024}, {"01024", 1024}, {"8192", 8192}, {"", 256}};
    for (const auto& g : good) {
        SCOPED_TRACE(g.text);
        setenv("SPU_PERIOD", g.text, 1);
        IDirectSound* ds = nullptr;
        ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
        EXPECT_EQ(pl_get_period(), g.frames);
        ds->Release();
        EXPECT_EQ(pl_get_period(), 0);
    }
}

// The rule of the device's period, played through period by period: a
// callback late by more than half a period makes it as long as twice that
// lateness, in whole steps, up to its cap; 30 s without one make it a step
// shorter, down to where it started, unless the shorter period would have
// been that late; a shorter period that fails within its first wait doubles
// the next wait, one that lasted it does not.
TEST(DevicePeriod, GrowsOnCloseCallsAndShrinksAfterCleanStretches)
{
    out_period p = out_period_start();
    EXPECT_EQ(p.frames, 256u);
    // Plays `seconds`, each period `late` frames late; the periods it went through.
    auto play = [&p](double seconds, uint32_t late) {
        std::vector<uint32_t> seen{p.frames};
        for (uint64_t played = 0; played < static_cast<uint64_t>(seconds * 44100);) {
            played += p.frames;
            if (out_period_played(&p, late) != seen.back())
                seen.push_back(p.frames);
        }
        return seen;
    };
    auto clean = [&play](double seconds) { return play(seconds, 0); };
    EXPECT_EQ(clean(60), std::vector<uint32_t>{256}) << "shorter than where it starts";
    const struct {
        uint32_t late, frames;
    } calls[] = {{128, 256},  {129, 512},  {256, 512},   {257, 768},
                 {385, 1024}, {769, 1792}, {1400, 2048}, {100000, 2048}};
    for (const auto& c : calls) {
        SCOPED_TRACE(c.late);
        EXPECT_EQ(out_period_played(&p, c.late), c.frames);
    }
    EXPECT_EQ(clean(29.9), std::vector<uint32_t>{2048});
    EXPECT_EQ(clean(0.1), (std::vector<uint32_t>{2048, 1792}));
    // Failed at once: back up, and the next try waits 60 s.
    EXPECT_EQ(out_period_played(&p, 1400), 2048u);
    EXPECT_EQ(clean(59.9), std::vector<uint32_t>{2048});
    EXPECT_EQ(clean(0.1), (std::vector<uint32_t>{2048, 1792}));
    // A minute without a close call at 1792, but too late for 1536: it stays,
    // and the wait with it.
    EXPECT_EQ(play(59.9, 769), std::vector<uint32_t>{1792});
    EXPECT_EQ(clean(0.1), std::vector<uint32_t>{1792});
    EXPECT_EQ(p.shrink_after, 44100u * 60);
    // Down to where it started, a step a minute; having lasted its minute
    // there, a close call leaves the wait as it is.
    EXPECT_EQ(clean(430), (std::vector<uint32_t>{1792, 1536, 1280, 1024, 768, 512, 256}));
    EXPECT_EQ(out_period_played(&p, 200), 512u);
    EXPECT_EQ(p.shrink_after, 44100u * 60);
    // Failing again and again, the wait doubles up to 16 minutes.
    for (int i = 0; i < 6; i++) {
        clean(static_cast<double>(p.shrink_after) / 44100);
        out_period_played(&p, 2048);
    }
    EXPECT_EQ(p.shrink_after, 44100u * 60 * 16);
    EXPECT_EQ(p.frames, 2048u);
}

// The pace of a device's callbacks, by the microsecond: on time is 0 late;
// a late one is late by as much (a slight lateness fades from the pace), and
// one that came after the device ran dry starts the schedule again; an early
// one moves the pace earlier; the waits of a device starting up and a device
// clock slower than ours never count.
TEST(DevicePeriod, PaceTellsHowLateACallbackCame)
{
    struct call {
        const char* what;
        int64_t at_us;  // from the first callback
        int64_t late_us;
    };
    // 441 frames are 10 ms.
    const call calls[] = {
        {"the first", 0, 0},
        {"at once, filling the device", 0, 0},
        {"a start that waits", 900000, 0},
        {"settling", 910000, 0},
        {"on time", 920000, 0},
        {"on time", 930000, 0},
        {"early: a fuller device", 935000, 0},
        {"on time against the earlier pace", 945000, 0},
        {"late", 962000, 7000},
        {"on time again", 965000, 0},
        {"late, not yet dry", 984000, 9000},
        {"ran dry", 1010035, 25000},
        {"on time after the new start", 1020035, 0},
    };
    out_pace pace{};
    for (const call& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(out_pace_late(&pace, 5000000 + c.at_us, 441), c.late_us);
    }
    // A device 100 ppm slower than our clock, for an hour: within 1 ms.
    int64_t worst = 0;
    for (int64_t i = 1; i <= 360000; i++)
        worst = std::max(worst, out_pace_late(&pace, 6020035 + i * 10001, 441));
    EXPECT_LT(worst, 1000);
}

// A device that comes late (here the whole process stopped for 0.2 s) counts
// an underrun and moves to a longer period without closing: the mix goes on
// on the next device. SPU_PERIOD keeps its period all the same.
TEST(Device, LatenessGrowsThePeriodUnlessSpuPeriodFixesIt)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    for (const char* fixed : {"256", ""}) {
        SCOPED_TRACE(fixed);
        setenv("SPU_PERIOD", fixed, 1);
        IDirectSound* ds = nullptr;
        ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
        EXPECT_EQ(pl_get_period(), 256);
        std::this_thread::sleep_for(100ms);
        const int stops = stop_until_period(*fixed ? 256 : 2048);
        pl_counters before{}, after{};
        mix_counters(&before);
        std::this_thread::sleep_for(100ms);
        mix_counters(&after);
        EXPECT_EQ(pl_get_period(), *fixed ? 256 : 2048) << stops << " stops";
        EXPECT_GE(before.underruns, 1u);
        EXPECT_GT(after.frames_mixed, before.frames_mixed) << "the mix stopped";
        ds->Release();
    }
}

// SDL's audio starts its events, which would take SIGINT and SIGTERM for
// themselves while the device is open: Ctrl-C would no longer stop the host.
TEST(Device, LeavesTheHostsSignalsAlone)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    for (int sig : {SIGINT, SIGTERM})
        signal(sig, SIG_DFL);
    ASSERT_EQ(pl_set_output("device"), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << strsignal(sig);
    }
    ds->Release();
}

// --- the default device, on a private sound server --------------------------

std::string find_program(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return {};
}

// Runs a program with its output into `out` and its messages into `log`.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// One playing of a 1000 Hz tone for three seconds on a private sound server
// with a null sink, as its monitor records it: the left channel's samples;
// empty when the device did not open. `meanwhile` runs a second into it.
std::vector<int16_t> capture_tone(
    const std::string& server, const std::string& recorder, pl_counters* c,
    const std::function<void()>& meanwhile = [] {})
{
    char dir_template[] = "/tmp/spu_pulse_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string socket = dir + "/native";
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    // As root the server wants --system=false to run as a user's server.
    const pid_t pulse =
        spawn({server, "--daemonize=no", "--exit-idle-time=-1", "-n", "--system=false", "--disallow-exit",
               "--log-target=stderr", "--load=module-null-sink sink_name=spu_test rate=44100 channels=2",
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
              dir + "/server.out", dir + "/server.log");
    struct stat st {};
    for (int i = 0; pulse > 0 && i < 100 && stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(50ms);
    const pid_t capture = spawn({recorder, "--device=spu_test.monitor", "--raw", "--format=s16le", "--rate=44100",
                                 "--channels=2", "--latency-msec=20"},
                                dir + "/capture.raw", dir + "/capture.log");
    std::this_thread::sleep_for(300ms);

    bool opened = false;
    EXPECT_EQ(pl_set_output("device"), 0);
    IDirectSound* ds = nullptr;
    if (DirectSoundCreate(nullptr, &ds, nullptr) == DS_OK) {
        opened = true;
        EXPECT_EQ(ds->SetCooperativeLevel(window(), DSSCL_PRIORITY), DS_OK);
        WAVEFORMATEX f = pcm_format(44100, 1);
        DSBUFFERDESC d = buffer_desc(caps, 441 * 2, &f);
        IDirectSoundBuffer* b = nullptr;
        EXPECT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
        write(b, 0, sine(441, 441, 10, 20000));  // 1000 Hz
        b->Play(0, 0, DSBPLAY_LOOPING);
        std::this_thread::sleep_for(1000ms);
        meanwhile();
        std::this_thread::sleep_for(2000ms);
        mix_counters(c);
        b->Release();
        ds->Release();
    }
    std::this_thread::sleep_for(200ms);
    stop(capture);
    stop(pulse);
    std::ifstream in(dir + "/capture.raw", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (raw.size() < 44100 * 4)
        std::system(("cat " + dir + "/*.log").c_str());
    std::system(("rm -rf " + dir).c_str());
    std::vector<int16_t> left;
    for (size_t i = 0; opened && i + 3 < raw.size(); i += 4)
        left.push_back(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8));
    return left;
}

// The longest stretch of `x` made of whole 10 ms windows: loud in every
// millisecond and with no break in the 1000 Hz sine. A dropout of the sink
// (a late server skipping or repeating a piece, or a gap) breaks the sine's
// recurrence x[n+1] = 2 cos(w) x[n] - x[n-1] by hundreds or thousands. A
// steady sine of another pitch misses it by less (some 85 at 10 % off), so
// that its windows stay whole and its frequency fails it.
struct stretch {
    size_t start = 0, length = 0;
};
stretch whole_stretch(const std::vector<int16_t>& x)
{
    const size_t window = 441;
    const double k = 2 * std::cos(2 * M_PI * 1000 / 44100);
    auto whole = [&](size_t from) {
        for (size_t ms = from; ms < from + window; ms += 44) {
            int peak = 0;
            for (size_t i = ms; i < ms + 44; ++i)
                peak = std::max(peak, std::abs(int{x[i]}));
            if (peak < 15000)
                return false;
        }
        for (size_t n = std::max<size_t>(from, 1); n < from + window; ++n)
            if (std::abs(x[n + 1] - k * x[n] + x[n - 1]) > 300)
                return false;
        return true;
    };
    stretch best, run;
    for (size_t from = 0; from + window + 1 < x.size(); from += window) {
        if (!whole(from)) {
            run = {from + window, 0};
            continue;
        }
        run.length += window;
        if (run.length > best.length)
            best = run;
    }
    return best;
}

// The device's sound as it reaches the sound server. A busy machine makes a
// null sink asked for a few milliseconds of latency fall behind and rewind
// now and then: the sound is judged over a stretch of whole windows, and a
// capture without 0.1 s of them is taken again. A wrong sound fails each time.
TEST(Device, PlaysThroughTheSoundServer)
{
    const std::string server = find_program("pulseaudio"), recorder = find_program("parec");
    if (server.empty() || recorder.empty())
        GTEST_SKIP() << "pulseaudio or parec is not installed";
    const size_t enough = 4410, longest = 44100;
    std::vector<int16_t> left;
    pl_counters c{};
    stretch s;
    for (int attempt = 1; attempt <= 3 && s.length < enough; ++attempt) {
        c = {};
        left = capture_tone(server, recorder, &c);
        ASSERT_FALSE(left.empty()) << "the device did not open on the sound server";
        s = whole_stretch(left);
        std::printf(
            "attempt %d: %llu frames mixed, %u underruns, longest period %u us; %zu frames captured, "
            "%zu whole from frame %zu\n",
            attempt, static_cast<unsigned long long>(c.frames_mixed), c.underruns, c.longest_callback_us, left.size(),
            s.length, s.start);
    }
    ASSERT_GE(s.length, enough) << "no 0.1 s of whole windows in three captures";
    const std::vector<double> x(left.begin() + static_cast<long>(s.start),
                                left.begin() + static_cast<long>(s.start + std::min(s.length, longest)));
    const double thd = thd_n_db(std::vector<double>(x.begin(), x.begin() + enough), 1000);
    std::printf("captured %.3f Hz over %zu frames, THD+N %.1f dB\n", frequency(x), x.size(), thd);
    EXPECT_NEAR(frequency(x), 1000, 0.5);
    EXPECT_LT(thd, -60);
    EXPECT_LT(c.longest_callback_us, 256 * 1000000u / 44100) << "the mixer did not fill a period in time";
}

// On the sound server a late device moves to a longer period on a second
// device opened beside it, and the tone goes on there: the capture's second
// half, which comes after the change, holds a second of it or more.
// Run alone, as ctest runs each test, the device opens at the shortest
// period; after the tests before it in one process, it may open at the
// longest already and only the lateness is tested.
TEST(Device, ALongerPeriodTakesTheSoundOverOnTheSoundServer)
{
    const std::string server = find_program("pulseaudio"), recorder = find_program("parec");
    if (server.empty() || recorder.empty())
        GTEST_SKIP() << "pulseaudio or parec is not installed";
    unsetenv("SPU_PERIOD");
    int32_t grown = 0;
    int stops = 0;
    pl_counters c{};
    const std::vector<int16_t> left = capture_tone(server, recorder, &c, [&grown, &stops] {
        // The sound server may take a second or two to start the stream.
        pl_counters now{};
        for (int i = 0; i < 500 && now.frames_mixed < 44100 / 2; i++) {
            std::this_thread::sleep_for(10ms);
            mix_counters(&now);
        }
        stops = stop_until_period(2048);
        grown = pl_get_period();
    });
    ASSERT_FALSE(left.empty()) << "the device did not open on the sound server";
    EXPECT_EQ(grown, 2048) << stops << " stops, " << c.frames_mixed << " frames mixed, " << c.underruns << " underruns";
    EXPECT_GE(c.underruns, 1u);
    size_t windows = 0, loud = 0;
    for (size_t from = left.size() / 2; from + 441 <= left.size(); from += 441, windows++)
        loud += *std::max_element(left.begin() + static_cast<long>(from),
                                  left.begin() + static_cast<long>(from + 441)) > 15000;
    EXPECT_GE(loud, 100u) << loud << " of " << windows << " windows of 10 ms loud";
}

}  // namespace
