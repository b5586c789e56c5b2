// The outputs: how one is chosen, the real-time thread of the null and WAV
// outputs, and the default audio device through SDL2 on a private sound
// server with a null sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "pl_internal.h"
#include "test_mix_fixture.h"

extern char** environ;

using namespace mixtest;
using namespace std::chrono_literals;

namespace {

TEST(Choice, OnlyTheKnownTexts)
{
    for (const char* bad : {"", "wav:", "speaker", "null ", "Device"})
        EXPECT_EQ(pl_output_set(bad), -1) << bad;
    EXPECT_EQ(pl_output_set(nullptr), -1);
    for (const char* good : {"device", "null", "wav:/tmp/x.wav"})
        EXPECT_EQ(pl_output_set(good), 0) << good;
}

TEST(Choice, VirtualTimeNeedsAnOutputOtherThanTheDevice)
{
    EXPECT_EQ(pl_output_virtual(), -1) << "the default is the device";
    ASSERT_EQ(pl_output_set("device"), 0);
    EXPECT_EQ(pl_output_virtual(), -1);
    EXPECT_EQ(pl_mix_render(100), -1) << "not in virtual time";
    ASSERT_EQ(pl_output_set("null"), 0);
    EXPECT_EQ(pl_output_virtual(), 0);
    EXPECT_EQ(pl_mix_render(100), 0) << "nothing open: nothing to do";
}

TEST(Choice, EnvironmentChoosesWithoutACall)
{
    const std::string path = temp_path("env");
    setenv("SPU_OUTPUT", ("wav:" + path).c_str(), 1);
    ASSERT_EQ(pl_output_virtual(), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    EXPECT_EQ(pl_output_set("null"), -1) << "DirectSound is open";
    ASSERT_EQ(pl_mix_render(441), 0);
    ds->Release();  // the last reference closes the file
    EXPECT_EQ(read_wav(path).size(), 2u * 441);
    std::remove(path.c_str());
}

// Outside virtual time a thread of the output pulls the mixer in real time;
// the host writes a playing ring meanwhile, as the stream does.
TEST(RealTime, ThreadPullsTheMixerWhileTheHostWritesTheRing)
{
    const std::string path = temp_path("realtime");
    ASSERT_EQ(pl_output_set(("wav:" + path).c_str()), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    WAVEFORMATEX f = pcm16(37800, 2);
    DSBUFFERDESC d = describe(2016 * 4 * 10, &f);
    IDirectSoundBuffer* ring = nullptr;
    ASSERT_EQ(ds->CreateSoundBuffer(&d, &ring, nullptr), DS_OK);
    ASSERT_EQ(ring->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    const auto start = std::chrono::steady_clock::now();
    DWORD first = 0, moved = 0, last = 0;
    ring->GetCurrentPosition(&first, nullptr);
    for (int slot = 0; std::chrono::steady_clock::now() - start < 400ms; ++slot) {
        write(ring, static_cast<DWORD>(slot % 10 * 2016 * 4), std::vector<int16_t>(2016 * 2, static_cast<int16_t>(slot)));
        ring->GetCurrentPosition(&last, nullptr);
        moved |= last ^ first;
        std::this_thread::sleep_for(2ms);
    }
    pl_counters c{};
    pl_mix_counters(&c);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ring->Release();
    ds->Release();
    EXPECT_NE(moved, 0u) << "the play cursor never moved";
    EXPECT_GT(c.frames_mixed, 0u);
    EXPECT_EQ(c.buffers_playing, 1u);
    const size_t frames = read_wav(path).size() / 2;
    EXPECT_GE(frames, 44100 * 0.2);
    EXPECT_LE(frames, 44100 * (elapsed + 0.1)) << "more sound than time passed";
    std::remove(path.c_str());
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

TEST(Device, PlaysThroughTheSoundServer)
{
    const std::string server = find_program("pulseaudio"), recorder = find_program("parec");
    if (server.empty() || recorder.empty())
        GTEST_SKIP() << "pulseaudio or parec is not installed";
    char dir_template[] = "/tmp/spu_pulse_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string socket = dir + "/native";
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    // As root the server wants --system=false to run as a user's server.
    const pid_t pulse = spawn({server, "--daemonize=no", "--exit-idle-time=-1", "-n", "--system=false",
                               "--disallow-exit", "--log-target=stderr",
                               "--load=module-null-sink sink_name=spu_test rate=44100 channels=2",
                               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
                              dir + "/server.out", dir + "/server.log");
    ASSERT_GT(pulse, 0);
    struct stat st {};
    for (int i = 0; i < 100 && stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(50ms);
    const pid_t capture = spawn({recorder, "--device=spu_test.monitor", "--raw", "--format=s16le", "--rate=44100",
                                 "--channels=2", "--latency-msec=20"},
                                dir + "/capture.raw", dir + "/capture.log");
    std::this_thread::sleep_for(300ms);

    ASSERT_EQ(pl_output_set("device"), 0);
    IDirectSound* ds = nullptr;
    const HRESULT created = DirectSoundCreate(nullptr, &ds, nullptr);
    pl_counters c{};
    if (created == DS_OK) {
        WAVEFORMATEX f = pcm16(44100, 1);
        DSBUFFERDESC d = describe(441 * 2, &f);
        IDirectSoundBuffer* b = nullptr;
        EXPECT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
        write(b, 0, sine(441, 441, 10, 20000));  // 1000 Hz
        b->Play(0, 0, DSBPLAY_LOOPING);
        std::this_thread::sleep_for(3000ms);
        pl_mix_counters(&c);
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
    ASSERT_EQ(created, DS_OK) << "the device did not open on the sound server";

    std::printf("device: %llu frames mixed, %u underruns, longest period %u us; %zu bytes captured\n",
                static_cast<unsigned long long>(c.frames_mixed), c.underruns, c.longest_callback_us, raw.size());
    std::vector<int16_t> captured(raw.size() / 2);
    std::memcpy(captured.data(), raw.data(), captured.size() * 2);
    // The server may start late, and on a busy machine a null sink asked for
    // a few milliseconds of latency falls behind and rewinds now and then;
    // judge the pitch over the first 0.1 s in which every millisecond holds sound.
    const size_t window = 4410, frames = captured.size() / 2;
    size_t start = 0;
    for (size_t f = 0; f + 44 <= frames && f < start + window; f += 44) {
        int16_t peak = 0;
        for (size_t i = f; i < f + 44; ++i)
            peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(captured[2 * i])));
        if (peak < 15000)
            start = f + 44;
    }
    ASSERT_LE(start + window, frames) << "no 0.1 s of unbroken sound reached the sink";
    const std::vector<double> left = channel(captured, 0, start, window);
    const double thd = thd_n_db(left, 1000);
    std::printf("captured %.3f Hz, THD+N %.1f dB from frame %zu\n", frequency(left), thd, start);
    EXPECT_NEAR(frequency(left), 1000, 0.5);
    EXPECT_EQ(c.underruns, 0u) << "the mixer did not fill a period in time";
}

}  // namespace
