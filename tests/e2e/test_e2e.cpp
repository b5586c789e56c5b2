// End to end: spu-host runs as a subprocess on the real plug-in library and
// renders into a WAV file in virtual time; the tests read the sound back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adpcm_encode.h"
#include "adpcm_reference.h"
#include "exec_args.h"
#include "files.h"
#include "media.h"
#include "wav.h"
#include "xvfb.h"

extern char** environ;

namespace {

// DirectSound volume -5000/v hundredths of a dB for voice volume v.
const double gain_127 = std::pow(10.0, -39 / 2000.0);
const double gain_110 = std::pow(10.0, -45 / 2000.0);

struct host_result {
    int status;
    std::string out;
    std::string err;
};

class EndToEnd : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        dir = testing::TempDir() + "/e2e_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
              std::to_string(getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }

    // A failed test leaves its files for a look.
    void TearDown() override
    {
        if (!HasFailure())
            std::filesystem::remove_all(dir);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Starts spu-host on `args` (words split at spaces) with no display, so
    // that message boxes answer 0 at once, and `env` (NAME=VALUE) added; with
    // `file_limit`, files it writes may not grow past that many bytes, and it
    // ignores SIGXFSZ, as under `ulimit -f`. Its standard output goes to
    // `out_fd` (closed with `closed_fd`), else to a file that finish_host reads.
    pid_t start_host(const std::string& args, const std::vector<std::string>& env = {}, rlim_t file_limit = 0,
                     int out_fd = -1, const std::string& program = SPU_HOST, int err_fd = -1) const
    {
        std::vector<std::string> words{program};
        std::istringstream split(args);
        for (std::string w; split >> w;)
            words.push_back(w);
        std::vector<std::string> vars = environment_without(env, {"DISPLAY=", "WAYLAND_DISPLAY="});
        std::vector<char*> argv = exec_array(words), envp = exec_array(vars);
        const std::string out = path("stdout"), err = path("stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(err_fd >= 0 ? err_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            if (out_fd == closed_fd)
                close(1);
            else
                dup2(out_fd >= 0 ? out_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            // It starts as from a shell: default signals, none blocked.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
                signal(s, SIG_DFL);
            if (file_limit != 0) {
                const rlimit limit{file_limit, file_limit};
                setrlimit(RLIMIT_FSIZE, &limit);
                signal(SIGXFSZ, SIG_IGN);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    static constexpr int closed_fd = -2;

    // Waits for a spu-host that start_host started; status -1 when it did not exit by itself.
    host_result finish_host(pid_t pid) const
    {
        int raw = 0;
        waitpid(pid, &raw, 0);
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, file_text(path("stdout")), file_text(path("stderr"))};
    }

    // finish_host, but a spu-host still running after 20 s is hung: it is
    // killed, with a failure.
    host_result finish_host_or_kill(pid_t pid) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int raw = 0;
        while (waitpid(pid, &raw, WNOHANG) != pid)
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                ADD_FAILURE() << "spu-host hung";
                return finish_host(pid);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, file_text(path("stdout")), file_text(path("stderr"))};
    }

    host_result host(const std::string& args, const std::vector<std::string>& env = {}, rlim_t file_limit = 0) const
    {
        return finish_host(start_host(args, env, file_limit));
    }

    // Runs spu-host with its standard output (`stream` 1) or error (2) on a
    // terminal (a pseudo-terminal in raw mode, so that it passes what it
    // gets) or on a pipe; `out` or `err` is all that came through.
    host_result host_on(bool terminal, const std::string& args, const std::vector<std::string>& env = {},
                        int stream = 1) const
    {
        int fds[2] = {-1, -1};
        termios raw{};
        cfmakeraw(&raw);
        if (terminal ? openpty(&fds[0], &fds[1], nullptr, &raw, nullptr) != 0 : pipe(fds) != 0) {
            ADD_FAILURE() << "no " << (terminal ? "pseudo-terminal" : "pipe") << ": " << std::strerror(errno);
            return {-1, "", ""};
        }
        for (int fd : fds)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        const pid_t pid = start_host(args, env, 0, stream == 1 ? fds[1] : -1, SPU_HOST, stream == 2 ? fds[1] : -1);
        close(fds[1]);
        std::string out;
        char chunk[4096];
        ssize_t n;
        // The terminal's end reads EIO once spu-host has closed its side.
        while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
            out.append(chunk, size_t(n));
        close(fds[0]);
        host_result r = finish_host(pid);
        (stream == 1 ? r.out : r.err) = out;
        return r;
    }

    // Runs spu-host with its standard error on a pseudo-terminal in raw mode, as
    // from a shell, for up to 10 s; `watch` sees what came so far each time more
    // comes. Status -1, and spu-host killed, when it did not end in time.
    host_result host_on_terminal(const std::string& args, const std::vector<std::string>& env,
                                 const std::function<void(pid_t, const std::string&)>& watch)
    {
        int master = -1, slave = -1;
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return {-1, "", ""};
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        const pid_t pid = start_host(args, env, 0, -1, SPU_HOST, slave);
        close(slave);
        std::string err;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(master, chunk, sizeof chunk);
            ended = n <= 0;  // EIO once spu-host has closed its side
            if (n > 0) {
                err.append(chunk, size_t(n));
                watch(pid, err);
            }
        }
        close(master);
        if (!ended)
            kill(pid, SIGKILL);
        host_result r = finish_host(pid);
        r.err = err;
        if (!ended)
            r.status = -1;
        return r;
    }

    host_result run_script(const std::string& text, const std::string& out = "out.wav") const
    {
        std::ofstream(path("t.spu")) << text;
        return host("run " SPU_PLUGIN " " + path("t.spu") + " --out " + path(out));
    }

    void write_file(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    void write_wav(const std::string& name, int rate, int channels, const std::vector<int16_t>& samples) const
    {
        ASSERT_EQ(wav_write(path(name), rate, channels, samples), "");
    }

    // Reads an output back; its header must tell its length.
    wav_data read_wav(const std::string& name) const
    {
        EXPECT_EQ(wav_size_problem(path(name)), "") << name;
        wav_data w = wav_read(path(name));
        EXPECT_EQ(w.error, "");
        return w;
    }
};

// How a key-on trims a sample: the zero bytes from the one before the last
// block on, at most 8, each taking 2 samples off.
size_t trimmed_samples(const std::vector<uint8_t>& blocks)
{
    size_t last = blocks.size() - 16, trim = 0;
    for (size_t i = last - 1; i < last + 7 && blocks[i] == 0; i++)
        trim += 2;
    return blocks.size() / 16 * 28 - trim;
}

// The best fit of `out` (left channel, frames [from, to)) to `gain` times the
// looped samples `loop` read at `step` samples per output frame, over every
// start position in quarter-sample steps; the relative RMS error of that fit.
double loop_fit_error(const wav_data& out, size_t from, size_t to, const std::vector<double>& loop, double step,
                      double gain)
{
    const double m = double(loop.size());
    auto value = [&](double pos) {
        pos = std::fmod(pos, m);
        size_t i = size_t(pos);
        double f = pos - double(i);
        return (1 - f) * loop[i] + f * loop[(i + 1) % loop.size()];
    };
    double best = 1e300, energy = 0;
    for (double p0 = 0; p0 < m; p0 += 0.25) {
        double err = 0, e = 0;
        for (size_t n = from; n < to; n += 7) {
            double want = gain * value(p0 + step * double(n - from));
            double d = out.at(n, 0) - want;
            err += d * d;
            e += want * want;
        }
        if (err < best) {
            best = err;
            energy = e;
        }
    }
    return std::sqrt(best / energy);
}

size_t last_sound(const wav_data& w)
{
    for (size_t n = w.frames(); n-- > 0;)
        if (w.at(n, 0) != 0 || w.at(n, 1) != 0)
            return n;
    return 0;
}

// The request an emulator makes first: a looping instrument on voice 3 at
// 44100 Hz, an octave down after a pitch write, then keyed off.
TEST_F(EndToEnd, TypicalRequestLoopsThenDropsAnOctaveThenStops)
{
    // Two lead-in blocks, then a loop of 20 blocks whose one period is the whole loop.
    std::vector<int16_t> x(22 * 28);
    for (size_t n = 0; n < x.size(); n++) {
        double k = double(n % 560) / 560;
        x[n] = n < 56 ? int16_t(-9000)
                      : int16_t(12000 * std::sin(2 * M_PI * 5 * k) * (0.6 + 0.4 * std::cos(2 * M_PI * k)));
    }
    std::vector<uint8_t> blocks = enc_encode(x.data(), uint32_t(x.size()), false);
    blocks[2 * 16 + 1] |= iface_flag_loop_start;
    blocks[21 * 16 + 1] |= iface_flag_repeat;
    write_file("loop.raw", blocks);
    std::vector<int16_t> decoded = ref_decode(blocks);
    std::vector<double> loop(decoded.begin() + 56, decoded.begin() + long(trimmed_samples(blocks)));

    host_result r = run_script(
        "SPUopen2\nexpect 0\n"
        "load 0x1000 loop.raw\n"
        "SPUsetAddr 3 0x200\nSPUsetPitch 3 0x1000\n"
        "SPUsetVolumeL 3 0x3FFF\nSPUsetVolumeR 3 0x3FFF\n"
        "SPUstartChannels1 0x0008\n"
        "wait 500\n"
        "SPUsetPitch 3 0x0800\nexpect 0\n"
        "wait 500\n"
        "SPUstopChannels1 0x0008\n"
        "wait 300\n");
    ASSERT_EQ(r.status, 0) << r.err;
    wav_data w = read_wav("out.wav");
    ASSERT_EQ(w.rate, 44100);
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(w.frames(), size_t(44100 * 13 / 10));

    // The bounds are below the 0.7 % between the gains of volumes 127 and 110;
    // at 22050 Hz they leave room for the linear interpolation of the fit,
    // which alone is 0.63 % off a band-limited reading of this loop.
    EXPECT_LT(loop_fit_error(w, 2205, 20000, loop, 1.0, gain_127), 0.001) << "44100 Hz";
    EXPECT_LT(loop_fit_error(w, 22050 + 2205, 44100 - 441, loop, 0.5, gain_127), 0.0065) << "22050 Hz";
    // The same loop read at the wrong rate does not fit: the fit tells the rates apart.
    EXPECT_GT(loop_fit_error(w, 22050 + 2205, 44100 - 441, loop, 1.0, gain_127), 0.3);

    int max_side_difference = 0, max_after_stop = 0;
    for (size_t n = 0; n < 44100; n++)
        max_side_difference = std::max(max_side_difference, std::abs(w.at(n, 0) - w.at(n, 1)));
    for (size_t n = 44100 + 441; n < w.frames(); n++)
        max_after_stop = std::max({max_after_stop, std::abs(int(w.at(n, 0))), std::abs(int(w.at(n, 1)))});
    EXPECT_LE(max_side_difference, 1) << "pan 0 plays both sides alike";
    EXPECT_EQ(max_after_stop, 0) << "silence after the key-off";
}

// `w` holds `sound` once at volume 127 and 44100 Hz, from its first frame
// that is not silent on, and nothing after it.
void expect_played_once(const wav_data& w, const std::vector<int16_t>& sound)
{
    size_t first = 0;
    while (first < w.frames() && w.at(first, 0) == 0)
        first++;
    ASSERT_LT(first, 441u) << "the sample starts at once";
    ASSERT_LE(first + sound.size(), w.frames());
    double err = 0, energy = 0;
    for (size_t i = 0; i < sound.size(); i++) {
        double want = gain_127 * sound[i];
        err += (w.at(first + i, 0) - want) * (w.at(first + i, 0) - want);
        energy += want * want;
    }
    EXPECT_LT(std::sqrt(err / energy), 0.001);
    EXPECT_LE(last_sound(w), first + sound.size() + 16) << "and it plays only once";
}

TEST_F(EndToEnd, OneShotSamplePlaysOnce)
{
    std::vector<int16_t> x(10 * 28);
    for (size_t n = 0; n < x.size(); n++)
        x[n] = int16_t(10000 * std::sin(2 * M_PI * double(n) / 40.0) + 3000);
    std::vector<uint8_t> blocks = enc_encode(x.data(), uint32_t(x.size()), false);
    write_file("shot.raw", blocks);
    std::vector<int16_t> decoded = ref_decode(blocks);
    decoded.resize(trimmed_samples(blocks));

    host_result r = run_script(
        "SPUopen2\nload 0x2000 shot.raw\n"
        "SPUsetAddr 0 0x400\nSPUsetPitch 0 0x1000\n"
        "SPUsetVolumeL 0 0x3FFF\nSPUsetVolumeR 0 0x3FFF\n"
        "SPUstartChannels1 1\nwait 200\n");
    ASSERT_EQ(r.status, 0) << r.err;
    wav_data w = read_wav("out.wav");
    ASSERT_EQ(w.frames(), 8820u);
    expect_played_once(w, decoded);
}

// The rendering of the stream that CdStreamComesOutAsItWentIn sends.
void expect_cd_stream(const wav_data& w, double (*left)(double), double (*right)(double))
{
    const int rate = 37800, frame = 2016, frames = 20;
    ASSERT_GT(w.frames(), 44100u * 3 / 2);

    // The eighth frame is due at 7 × 53.3 ms; nothing sounds before it.
    const double eighth_ms = std::ceil(7 * frame * 1000.0 / rate);
    size_t first = 0;
    while (first < w.frames() && w.at(first, 0) == 0 && w.at(first, 1) == 0)
        first++;
    EXPECT_NEAR(double(first), eighth_ms * 44.1, 45) << "playback starts with the eighth frame";

    // Fit the start to a quarter of an output frame, then compare all of the stream.
    const size_t length = size_t(frame) * frames * 44100 / rate;
    double best = 1e300, energy = 0;
    for (double n0 = double(first) - 50; n0 < double(first) + 50; n0 += 0.25) {
        double err = 0, e = 0;
        for (size_t n = size_t(n0) + 200; n < size_t(n0) + length - 200; n += 3) {
            double t = (double(n) - n0) / 44100;
            double l = gain_110 * left(t), rr = gain_110 * right(t);
            err += (w.at(n, 0) - l) * (w.at(n, 0) - l) + (w.at(n, 1) - rr) * (w.at(n, 1) - rr);
            e += l * l + rr * rr;
        }
        if (err < best) {
            best = err;
            energy = e;
        }
    }
    EXPECT_LT(std::sqrt(best / energy), 0.001) << "at volume 110";

    const double last_frame_ms = std::ceil((frames - 1) * frame * 1000.0 / rate);
    double stop_ms = double(last_sound(w)) / 44.1;
    EXPECT_GE(stop_ms - last_frame_ms, 500);
    EXPECT_LE(stop_ms - last_frame_ms, 601);
}

// A CD stream at 37800 Hz stereo comes out as it went in, at the stream's
// volume, from the eighth frame on; it ends 500 to 600 ms after the last
// frame. The same from frame lines whose stereo flag is 2: any flag but 0
// means stereo frames.
TEST_F(EndToEnd, CdStreamComesOutAsItWentIn)
{
    const int rate = 37800, frame = 2016, frames = 20;
    double (*left)(double) = [](double t) {
        return 9000 * std::sin(2 * M_PI * 300 * t) * (1 + 0.3 * std::sin(2 * M_PI * 3 * t));
    };
    double (*right)(double) = [](double t) { return 7000 * std::sin(2 * M_PI * 450 * t + 1); };
    std::vector<int16_t> in(size_t(frame * frames * 2));
    for (size_t n = 0; n < in.size() / 2; n++) {
        in[2 * n] = int16_t(std::lround(left(double(n) / rate)));
        in[2 * n + 1] = int16_t(std::lround(right(double(n) / rate)));
    }
    write_wav("cd.wav", rate, 2, in);
    // Each frame on its due time, as the stream command sends them, and the
    // same time after the last.
    auto due = [&](int i) { return (int64_t(i) * frame * 1000 + rate - 1) / rate; };
    std::string lines = "SPUopen2\n";
    for (int i = 0; i < frames; i++)
        lines += "wait " + std::to_string(due(i) - (i > 0 ? due(i - 1) : 0)) + "\nframe 37800 2 cd.wav\nexpect 0\n";
    lines += "wait " + std::to_string((frames - 1) * frame * 1000 / rate + 700 - due(frames - 1)) + "\n";
    std::ofstream(path("frames.spu")) << lines;

    const char* commands[][2] = {{"stream", "cd.wav"}, {"run", "frames.spu"}};
    for (const auto& c : commands) {
        SCOPED_TRACE(c[0]);
        host_result r = host(std::string(c[0]) + " " SPU_PLUGIN " " + path(c[1]) + " --out " + path("out.wav"));
        ASSERT_EQ(r.status, 0) << r.err;
        expect_cd_stream(read_wav("out.wav"), left, right);
    }
}

// A frame at a rate the stream does not take: two reports, the second's
// answer (OK, the default that spu-host's terminal takes) as the result; the
// next good frame opens it.
TEST_F(EndToEnd, UnsupportedStreamRateIsReported)
{
    write_wav("cd.wav", 37800, 2, std::vector<int16_t>(2016 * 2 * 2, 100));
    host_result r = run_script(
        "SPUopen2\nexpect 0\n"
        "frame 44100 1 cd.wav\nexpect 1\n"
        "frame 37800 1 cd.wav\nexpect 0\n"
        "wait 100\n");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t first = r.err.find("sstream_init: unsupported frequency");
    size_t second = r.err.find("Cannot initialize sound streaming");
    ASSERT_NE(first, std::string::npos) << r.err;
    ASSERT_NE(second, std::string::npos) << r.err;
    EXPECT_LT(first, second);
    EXPECT_EQ(r.err.find("sstream_init", first + 1), std::string::npos) << "only the bad frame is reported";
    EXPECT_NE(r.out.find("message boxes 2"), std::string::npos) << r.out;
}

TEST_F(EndToEnd, ScriptErrorsStopTheRun)
{
    struct row {
        const char* text;
        int status;
        const char* err;  // after the script's path
    };
    const row rows[] = {
        {"SPUinit\nexpect 1\nSPUopen2\n", 1, ":2: expected 1, got 0\n"},
        {"SPUopen2\nexpect -62\n", 1, ":2: expected -62, got 0\n"},
        {"SPUputOne 0x1000 0xBEEF\nSPUgetOne 0x1000\nexpect 0xBEEE\n", 1, ":3: expected 0xBEEE, got 0xBEEF\n"},
        {"SPUputOne 0x1000 0xBEEF\nSPUgetOne 0x1000\nexpect 0xBEEF\n", 0, ""},
        {"SPUputOne 0x1000 0xBEEF\nSPUgetOne 0x1000\nexpect -16657\n", 0, ""},
        {"SPUopen2\nSPUputOne 1\n", 2, ":2: SPUputOne takes 2 arguments\n"},
        {"SPUopen2\nwait 10\nbogus\n", 2, ":3: unknown command 'bogus'\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove(path("out.wav"));
        host_result r = run_script(c.text);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0)
            continue;
        EXPECT_EQ(r.err, "spu-host: " + path("t.spu") + c.err);
        // A malformed script calls nothing: its SPUopen2 never opens the output.
        if (c.status == 2) {
            EXPECT_FALSE(std::filesystem::exists(path("out.wav")));
        }
    }
}

// The WAV file belongs to the run, not to one opening of the device: a
// close and a reopening, by SPUopen2 or by a key-on, carry on writing it.
TEST_F(EndToEnd, ReopeningCarriesOnWithTheSameFile)
{
    std::vector<int16_t> x(28 * 8);
    for (size_t n = 0; n < x.size(); n++)
        x[n] = int16_t(8000 * std::sin(2 * M_PI * double(n) / 28));
    write_file("loop.raw", enc_encode(x.data(), uint32_t(x.size()), true));
    const char* reopenings[] = {"SPUclose\nSPUopen2\nSPUstartChannels1 1\n", "SPUclose\nSPUstartChannels1 1\n"};
    for (const char* reopen : reopenings) {
        SCOPED_TRACE(reopen);
        host_result r = run_script(std::string("SPUopen2\nload 0x1000 loop.raw\nSPUsetAddr 0 0x200\n"
                                               "SPUsetPitch 0 0x1000\nSPUsetVolumeL 0 0x3FFF\nSPUsetVolumeR 0 0x3FFF\n"
                                               "SPUstartChannels1 1\nwait 500\n") +
                                   reopen + "wait 700\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("wrote " + path("out.wav") + ": 1.20 s (52920 frames"), std::string::npos) << r.out;
        wav_data w = read_wav("out.wav");
        ASSERT_EQ(w.frames(), 52920u);
        for (size_t from : {size_t{441}, size_t{22050 + 441}}) {
            int peak = 0;
            for (size_t n = from; n < from + 20000; n++)
                peak = std::max(peak, std::abs(int(w.at(n, 0))));
            EXPECT_GT(peak, 6000) << "sound from frame " << from;
        }
    }
}

// An output that fails is never reported as written: the run stops with
// status 1 and says which file failed and why; what was written reads back.
class OutputFailure : public EndToEnd {
protected:
    host_result expect_failure(const std::string& out, const std::string& reason, rlim_t file_limit = 0,
                               const std::string& script = "SPUopen2\nwait 1200\n")
    {
        std::ofstream(path("t.spu")) << script;
        host_result r =
            finish_host_or_kill(start_host("run " SPU_PLUGIN " " + path("t.spu") + " --out " + out, {}, file_limit));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("spu-host: the output failed: " + out + ": " + reason + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
        if (std::filesystem::is_regular_file(out)) {
            EXPECT_EQ(wav_size_problem(out), "");
        }
        return r;
    }
};

TEST_F(OutputFailure, ExitsNonZeroAndSaysWhy)
{
    std::filesystem::create_directories(path("dir.wav"));
    expect_failure(path("missing/out.wav"), "cannot create: No such file or directory");
    expect_failure(path("dir.wav"), "cannot create: Is a directory");
    expect_failure(path("out.wav"), "cannot write: File too large", 64 * 1024);
    // The render step that failed ends its wait: the rest of 49 days is not rendered.
    expect_failure(path("out.wav"), "cannot write: File too large", 64 * 1024, "SPUopen2\nwait 4294967295\n");
}

// An expect that fails, and an output that fails only at its finish (the
// file limit lets the header through, not the sound held back till then):
// each is told, and the status is 1.
TEST_F(OutputFailure, AFailedExpectAndTheOutputsFailureBothTold)
{
    const host_result r =
        expect_failure(path("out.wav"), "cannot write: File too large", 4096,
                       "SPUopen2\nwait 100\nSPUputOne 0x1F801C00 0x1234\nSPUgetOne 0x1F801C00\nexpect 0x4321\n");
    EXPECT_NE(r.err.find("t.spu:5: expected 0x4321, got 0x1234\n"), std::string::npos) << r.err;
}

TEST_F(OutputFailure, FullFilesystem)
{
    const std::string small = path("small");
    std::filesystem::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    expect_failure(small + "/out.wav", "cannot write: No space left on device");
    umount2(small.c_str(), MNT_DETACH);
}

// SPU_OUTPUT chooses where --out is not given, in the platform's words.
TEST_F(EndToEnd, SpuOutputChoosesWithoutOut)
{
    std::ofstream(path("t.spu")) << "SPUopen2\nwait 100\n";
    const std::string run = "run " SPU_PLUGIN " " + path("t.spu");
    host_result r = host(run, {"SPU_OUTPUT=wav:" + path("env.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_wav("env.wav").frames(), 4410u);

    r = host(run, {"SPU_OUTPUT=speaker"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("SPU_OUTPUT='speaker' is not an output: use device, null or wav:PATH"), std::string::npos)
        << r.err;

    r = host(run + " --out " + path("out.wav"), {"SPU_OUTPUT=speaker"});
    EXPECT_EQ(r.status, 0) << "--out comes first: " << r.err;
}

// "--out -" (or SPU_OUTPUT=wav:-) writes a WAV stream to standard output,
// for a pipe into a player: its header has the largest sizes, its sound is
// what a file holds, and the trace and the summary go to standard error. A
// terminal gets no stream.
TEST_F(EndToEnd, DashStreamsTheWavToStandardOutput)
{
    std::vector<int16_t> x(22050);
    for (size_t n = 0; n < x.size(); n++)
        x[n] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(n) / 44100.0));
    write_wav("tone.wav", 44100, 1, x);
    const std::string play = "play " SPU_PLUGIN " " + path("tone.wav") + " --seconds 1.5 --trace";
    host_result r = host(play + " --out " + path("file.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = file_text(path("file.wav"));
    ASSERT_GT(file.size(), 80u + 4 * 44100);

    const std::pair<std::string, std::vector<std::string>> ways[] = {{" --out -", {}}, {"", {"SPU_OUTPUT=wav:-"}}};
    for (const auto& [option, env] : ways) {
        SCOPED_TRACE(option + (env.empty() ? "" : env[0]));
        r = host_on(false, play + option, env);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), file.size()) << "nothing but the stream on standard output";
        EXPECT_EQ(r.out.substr(0, 8), std::string("RIFF\xFF\xFF\xFF\xFF", 8));
        EXPECT_EQ(r.out.substr(72, 8), std::string("data\xFF\xFF\xFF\xFF", 8));
        EXPECT_TRUE(r.out.compare(80, std::string::npos, file, 80) == 0) << "the sound differs from the file's";
        EXPECT_NE(r.err.find("SPUstartChannels1(1)\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("wrote a WAV stream to standard output: 1.55 s (68355 frames"), std::string::npos)
            << r.err;
    }

    r = host_on(true, play + " --out -");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("standard output is a terminal"), std::string::npos) << r.err;
}

// Whether process `pid` has a handler for `signal`, as /proc tells it.
bool catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    return false;
}

// Waits up to 10 s for `ready`; whether it came.
template <typename F>
bool wait_for(F ready)
{
    for (int i = 0; i < 1000 && !ready(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready();
}

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

std::string stopped_by(int signal)
{
    return std::string("spu-host: stopped by ") +
           (signal == SIGINT    ? "SIGINT"
            : signal == SIGTERM ? "SIGTERM"
                                : "SIGHUP") +
           "\n";
}

// SIGINT, SIGTERM and SIGHUP stop a run within half a second, on the device
// (whose sound library must not take the signals for itself) as in a render,
// which then reads back whole up to where it stopped.
TEST_F(EndToEnd, SignalsStopTheRunAndFinishTheOutput)
{
    std::ofstream(path("t.spu")) << "SPUopen2\nexpect 0\nwait 3600000\n";
    for (const bool device : {true, false}) {
        for (const int signal : stop_signals) {
            SCOPED_TRACE(testing::Message() << (device ? "device, " : "file, ") << strsignal(signal));
            const std::string out = device ? "device" : path("out.wav");
            std::filesystem::remove(path("out.wav"));
            const pid_t pid =
                start_host("run " SPU_PLUGIN " " + path("t.spu") + " --out " + out, {"SDL_AUDIODRIVER=dummy"});
            ASSERT_GT(pid, 0);
            // A handler is there (spu-host's own, or the sound library's once the device opened)
            // and the device plays, or a second of the render is in the file.
            if (device) {
                EXPECT_TRUE(wait_for([&] { return catches(pid, signal); }));
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            } else {
                EXPECT_TRUE(wait_for([&] {
                    std::error_code e;
                    return std::filesystem::file_size(out, e) > 2 * 44100 * 4 && !e;
                }));
            }
            kill(pid, signal);
            const auto sent = std::chrono::steady_clock::now();
            int raw = 0;
            bool ended = false;
            while (!(ended = waitpid(pid, &raw, WNOHANG) == pid) &&
                   std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(500))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!ended) {
                kill(pid, SIGKILL);
                finish_host(pid);
                ADD_FAILURE() << "still running half a second after the signal";
                continue;
            }
            ASSERT_TRUE(WIFEXITED(raw)) << "ended by the signal itself";
            EXPECT_EQ(WEXITSTATUS(raw), 128 + signal);
            const std::string err = file_text(path("stderr"));
            EXPECT_NE(err.find(stopped_by(signal)), std::string::npos) << err;
            if (device) {
                EXPECT_NE(file_text(path("stdout")).find("played on the audio device"), std::string::npos);
            } else {
                EXPECT_GT(read_wav("out.wav").frames(), 2u * 44100) << "the render up to the signal is there";
            }
        }
    }
}

// Whether `pid` waits in system call `call`, as in an open of a FIFO whose
// other end nobody opens: seen twice, not in passing.
bool waits_in(pid_t pid, long call)
{
    auto in_call = [&] {
        std::ifstream now("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        now >> number;
        return number == call;
    };
    if (!in_call())
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return in_call();
}

// Whether `signal` waits for `pid` to take it, as /proc tells it.
bool pending(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    uint64_t mask = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            mask |= std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1) & 1) != 0;
}

// A FIFO whose writer or reader never comes holds spu-host in its open: each
// stop signal ends that wait, for a script, a sample and the WAV output, whose
// failure to open must not hide the signal's status, in the script's last
// command as in any other.
TEST_F(EndToEnd, SignalsEndTheWaitOnAFifo)
{
    ASSERT_EQ(mkfifo(path("fifo.spu").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(path("fifo.wav").c_str(), 0600), 0);
    std::ofstream(path("t.spu")) << "SPUopen2\n";
    const std::pair<const char*, std::string> rows[] = {
        {"a script", "run " SPU_PLUGIN " " + path("fifo.spu")},
        {"a sample", "info " + path("fifo.wav")},
        {"the output", "run " SPU_PLUGIN " " + path("t.spu") + " --out " + path("fifo.wav")},
    };
    for (const auto& [what, args] : rows)
        for (const int signal : stop_signals) {
            SCOPED_TRACE(testing::Message() << what << ", " << strsignal(signal));
            const pid_t pid = start_host(args);
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(wait_for([&] { return waits_in(pid, SYS_openat); })) << "no wait in an open";
            kill(pid, signal);
            const host_result r = finish_host_or_kill(pid);
            EXPECT_EQ(r.status, 128 + signal) << r.err;
            EXPECT_NE(r.err.find(stopped_by(signal)), std::string::npos) << r.err;
        }
}

// A reader of the WAV stream that stops reading holds spu-host in a write,
// which the first signal cannot end: a second one ends spu-host.
TEST_F(EndToEnd, SecondSignalEndsARunHeldByAPipe)
{
    std::ofstream(path("t.spu")) << "SPUopen2\nwait 3600000\n";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = start_host("run " SPU_PLUGIN " " + path("t.spu") + " --out -", {}, 0, fds[1]);
    close(fds[1]);
    EXPECT_TRUE(wait_for([&] { return waits_in(pid, SYS_write); })) << "no wait in a write";
    kill(pid, SIGINT);
    EXPECT_TRUE(wait_for([&] { return !pending(pid, SIGINT); }));
    kill(pid, SIGTERM);
    const host_result r = finish_host_or_kill(pid);
    close(fds[0]);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find(stopped_by(SIGTERM)), std::string::npos) << r.err;
}

// A reader of standard output that takes one byte and goes, as `| head -c1`
// does: the run ends there, its WAV file whole, with status 1 and why on
// standard error.
TEST_F(EndToEnd, ClosedPipeEndsTheRun)
{
    // 20 s, and far more trace or stream than a pipe holds.
    std::string script = "SPUopen2\n";
    for (int i = 0; i < 20000; i++)
        script += "SPUgetOne 0x1F801C00\nwait 1\n";
    std::ofstream(path("t.spu")) << script;
    const std::string run = "run " SPU_PLUGIN " " + path("t.spu");
    const std::pair<std::string, std::string> rows[] = {
        {run + " --trace --out " + path("out.wav"), "spu-host: cannot write standard output: Broken pipe\n"},
        {run + " --out -", "spu-host: the output failed: standard output: cannot write: Broken pipe\n"},
    };
    for (const auto& [args, reason] : rows) {
        SCOPED_TRACE(args);
        std::filesystem::remove(path("out.wav"));
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = start_host(args, {}, 0, fds[1]);
        close(fds[1]);
        char first;
        EXPECT_EQ(read(fds[0], &first, 1), 1);
        close(fds[0]);
        const host_result r = finish_host_or_kill(pid);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        if (args.find("--trace") != std::string::npos) {
            EXPECT_LT(read_wav("out.wav").frames(), 20u * 44100) << "the run went on";
        }
    }
}

// Standard output closed or full: what spu-host had to say there is lost,
// an error (status 1, and why on standard error); a run that says nothing
// there is not one. A closed standard output lends its number to no file,
// whose trace would fill the WAV file.
TEST_F(EndToEnd, LostStandardOutputIsAnError)
{
    // 1 s, with more trace than standard output holds back before a write.
    std::string script = "SPUopen2\n";
    for (int i = 0; i < 1000; i++)
        script += "SPUgetOne 0x1F801C00\nwait 1\n";
    std::ofstream(path("t.spu")) << script;
    const std::string run = "run " SPU_PLUGIN " " + path("t.spu") + " --out " + path("out.wav");
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::pair<std::string, int> rows[] = {
        {"info " SPU_PLUGIN, 1}, {run + " --trace", 1},        {"--help", 1},
        {"run --help", 1},       {"--version " SPU_PLUGIN, 1}, {run + " --quiet", 0},
    };
    for (const auto& [args, status] : rows)
        for (const auto& [fd, errno_value] : {std::pair{int{closed_fd}, EBADF}, std::pair{full, ENOSPC}}) {
            SCOPED_TRACE(args + (fd == full ? " >/dev/full" : " >&-"));
            std::filesystem::remove(path("out.wav"));
            const host_result r = finish_host_or_kill(start_host(args, {}, 0, fd));
            EXPECT_EQ(r.status, status) << r.err;
            EXPECT_EQ(r.err, status == 0 ? ""
                                         : "spu-host: cannot write standard output: " +
                                               std::string(std::strerror(errno_value)) + "\n");
            if (args.rfind("run ", 0) == 0 && args != "run --help") {
                EXPECT_EQ(read_wav("out.wav").frames(), 44100u);
            }
        }
    close(full);
}

// With a display, spu-host still answers a message box on the terminal with
// its default, after the output's failure that caused it, and ends. With
// --boxes the box shows on the display, and SIGINT or SIGTERM stop the run
// while it is up: the box closes (the terminal's end reads EOF only once
// every process that holds it, the box's too, has ended).
TEST_F(EndToEnd, MessageBoxesOnTheTerminalOrEndedByASignal)
{
    xvfb server;
    if (server.display.empty())
        GTEST_SKIP() << "no Xvfb";
    std::ofstream(path("t.spu")) << "SPUopen2\nwait 100\n";
    const std::string run = "run " SPU_PLUGIN " " + path("t.spu") + " --out " + path("missing/out.wav");
    const std::vector<std::string> display{"DISPLAY=" + server.display};
    const std::string why = "missing/out.wav: cannot create: No such file or directory";

    host_result r = host_on_terminal(run, display, [](pid_t, const std::string&) {});
    EXPECT_EQ(r.status, 1) << r.err;
    const size_t reason = r.err.find(why), box = r.err.find("DSERR_NODRIVER"), answer = r.err.find("answered OK");
    ASSERT_NE(reason, std::string::npos) << r.err;
    EXPECT_LT(reason, box) << r.err;
    EXPECT_LT(box, answer) << r.err;
    EXPECT_NE(answer, std::string::npos) << r.err;

#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "SDL shows X11 boxes from a forked process, which the thread sanitizer refuses";
#endif
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        bool sent = false;
        // What SDL's boxes keep for the life of the process is no leak of ours.
        const std::vector<std::string> env{display[0], "LSAN_OPTIONS=suppressions=" SPU_SDL_BOX_LSAN};
        r = host_on_terminal(run + " --boxes", env, [&](pid_t pid, const std::string& err) {
            // The box's text comes just before it shows.
            if (!sent && err.find("Do not show anymore errors") != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                kill(pid, signal);
                sent = true;
            }
        });
        EXPECT_TRUE(sent) << r.err;
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        EXPECT_NE(r.err.find(std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM")), std::string::npos)
            << r.err;
        EXPECT_LT(r.err.find(why), r.err.find("DSERR_NODRIVER")) << r.err;
    }
}

// Files no command can use: each is refused before the plug-in is driven,
// with status 2 and nothing written.
TEST_F(EndToEnd, HostileFilesAreRefused)
{
    std::filesystem::create_directories(path("dir.wav"));
    write_wav("empty.wav", 37800, 2, {});
    std::ofstream(path("nul.spu"), std::ios::binary) << std::string("SPUinit\0\n", 9);
    const std::string rows[][2] = {
        {"run " SPU_PLUGIN " " + path("dir.wav"), path("dir.wav") + ": a directory, not a file"},
        {"play " SPU_PLUGIN " " + path("dir.wav"), path("dir.wav") + ": a directory, not a file"},
        {"play " SPU_PLUGIN " --raw /dev/zero", "/dev/zero: larger than sound memory (524288 bytes)"},
        {"play " SPU_PLUGIN " " + path("empty.wav"), path("empty.wav") + ": no samples in it"},
        {"stream " SPU_PLUGIN " " + path("empty.wav"), path("empty.wav") + ": no samples in it"},
        {"run " SPU_PLUGIN " " + path("nul.spu"), path("nul.spu") + ":1: a NUL byte in the line"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        host_result r = host(row[0] + " --out " + path("out.wav"));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(row[1]), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.wav")));
    }
}

TEST_F(EndToEnd, StreamCommandRefusesOtherRates)
{
    write_wav("tone.wav", 44100, 2, std::vector<int16_t>(4000, 0));
    host_result r = host("stream " SPU_PLUGIN " " + path("tone.wav") + " --out " + path("out.wav"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tone.wav: 44100 Hz; CD audio streams at 18900 or 37800 Hz only"), std::string::npos) << r.err;
}

TEST_F(EndToEnd, PlayEncodesAWavSample)
{
    std::vector<int16_t> x(22050);
    for (size_t n = 0; n < x.size(); n++)
        x[n] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(n) / 44100.0) * std::sin(M_PI * double(n) / 22050.0));
    write_wav("tone.wav", 44100, 1, x);
    host_result r = host("play " SPU_PLUGIN " " + path("tone.wav") + " --seconds 0.7 --out " + path("out.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    wav_data w = read_wav("out.wav");
    ASSERT_GT(w.frames(), 441 + x.size());
    // The tone starts within the first 10 ms; its faded start hides where exactly.
    double best = 0;
    for (size_t first = 0; first < 441; first++) {
        double err = 0, energy = 0;
        for (size_t i = 0; i < x.size(); i++) {
            double want = gain_127 * x[i];
            err += (w.at(first + i, 0) - want) * (w.at(first + i, 0) - want);
            energy += want * want;
        }
        best = std::max(best, 10 * std::log10(energy / std::max(err, 1.0)));
    }
    EXPECT_GT(best, 45.0) << "signal to noise, dB";
}

// A sample laid out as common encoders write one, made with our own
// encoder: a silent first block, then `sound` with flags `first`, `middle`
// and `last` on its blocks, then, with `stop`, a silent block with flags 0x07
// that only stops the voice.
std::vector<uint8_t> encoder_blocks(const std::vector<int16_t>& sound, uint8_t first, uint8_t middle, uint8_t last,
                                    bool stop)
{
    std::vector<uint8_t> coded = enc_encode(sound.data(), uint32_t(sound.size()), false);
    const size_t n = coded.size() / 16;
    for (size_t b = 0; b < n; b++)
        coded[b * 16 + 1] = b == 0 ? first : b + 1 == n ? last : middle;
    std::vector<uint8_t> blocks(16 + coded.size() + (stop ? 16 : 0), 0);
    std::copy(coded.begin(), coded.end(), blocks.begin() + 16);
    if (stop)
        blocks[blocks.size() - 15] = 0x07;
    return blocks;
}

// The sample fixtures: a loop of 20 blocks that holds one period of its tone,
// at 22050 Hz, and a one-shot of 10 blocks at 44100 Hz.
std::vector<int16_t> loop_tone()
{
    std::vector<int16_t> x(20 * 28);
    for (size_t n = 0; n < x.size(); n++) {
        double k = double(n) / double(x.size());
        x[n] = int16_t(12000 * std::sin(2 * M_PI * 5 * k) * (0.6 + 0.4 * std::cos(2 * M_PI * k)));
    }
    return x;
}

std::vector<int16_t> shot_tone()
{
    std::vector<int16_t> x(10 * 28);
    for (size_t n = 0; n < x.size(); n++)
        x[n] = int16_t(10000 * std::sin(2 * M_PI * double(n) / 40.0) + 3000);
    return x;
}

void write_vag(const std::string& path, const std::vector<uint8_t>& blocks, uint32_t rate)
{
    std::string error;
    ASSERT_EQ(media_write_vag(path, blocks, rate, "fixture", &error), 0) << error;
}

// play takes a .vag file's own marks: one whose blocks repeat loops for 3 s
// from its loop start without --loop; one that ends with a silent stop block,
// or with the end mark on its last block, plays once.
TEST_F(EndToEnd, PlayTakesTheFileMarks)
{
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "a silent stop block at the end" : "the end mark on the last block");
        const std::vector<uint8_t> blocks = encoder_blocks(shot_tone(), 0x00, 0x00, stop ? 0x00 : 0x01, stop);
        write_vag(path("shot.vag"), blocks, 44100);
        host_result r = host("play " SPU_PLUGIN " " + path("shot.vag") + " --out " + path("out.wav"));
        ASSERT_EQ(r.status, 0) << r.err;
        // What the key-on plays: the blocks to the end of the sound, the last with the end mark.
        std::vector<uint8_t> played(blocks.begin(), blocks.begin() + 11 * 16);
        played[10 * 16 + 1] |= 0x01;
        const std::vector<int16_t> all = ref_decode(played);
        const std::vector<int16_t> sound(all.begin() + 28, all.begin() + long(trimmed_samples(played)));
        const wav_data w = read_wav("out.wav");
        expect_played_once(w, sound);
        EXPECT_LT(w.frames(), 28 + sound.size() + 44100 / 10) << "and the run ends with it";
    }

    const std::vector<uint8_t> looping = encoder_blocks(loop_tone(), 0x06, 0x02, 0x03, true);
    write_vag(path("loop.vag"), looping, 22050);
    host_result r = host("play " SPU_PLUGIN " " + path("loop.vag") + " --out " + path("out.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    const wav_data w = read_wav("out.wav");
    ASSERT_EQ(w.frames(), 44100u * 3050 / 1000) << "3 s of the loop, then 50 ms after the key-off";
    const std::vector<uint8_t> to_end(looping.begin(), looping.end() - 16);
    const std::vector<int16_t> decoded = ref_decode(to_end);
    const std::vector<double> loop(decoded.begin() + 28, decoded.begin() + long(trimmed_samples(to_end)));
    EXPECT_LT(loop_fit_error(w, 2205, 44100 * 3 - 441, loop, 0.5, gain_127), 0.005) << "the loop at 22050 Hz";
}

TEST_F(EndToEnd, InfoDescribesASample)
{
    write_vag(path("loop.vag"), encoder_blocks(loop_tone(), 0x06, 0x02, 0x03, true), 22050);
    write_vag(path("shot.vag"), encoder_blocks(shot_tone(), 0x00, 0x00, 0x00, true), 44100);
    write_wav("tone.wav", 44100, 1, std::vector<int16_t>(1000, 500));
    const std::vector<std::string> rows[] = {
        {"loop.vag", "file     .vag file, version 0x20, name \"fixture\"\n", "rate     22050 Hz: pitch 0x0800\n",
         "blocks   22 in the file; the sample ends with block 20; block 0 is silent\n",
         "length   588 samples, 0.027 s\n", "loop     blocks 1 to 20, samples 28 to 588, 0.025 s a pass\n"},
        {"shot.vag", "rate     44100 Hz: pitch 0x1000\n",
         "blocks   12 in the file; the sample ends with block 10; block 0 is silent; block 11 only stops the voice\n",
         "length   308 samples, 0.007 s\n", "loop     none: plays once\n"},
        {"tone.wav", "file     WAV file, 1 channel, 1000 frames of 16-bit PCM; play encodes its mono mix\n",
         "blocks   36 when encoded; the sample ends with block 35\n", "length   1008 samples, 0.023 s\n",
         "loop     none: plays once\n"},
    };
    for (const std::vector<std::string>& row : rows) {
        SCOPED_TRACE(row[0]);
        host_result r = host("info " + path(row[0]));
        ASSERT_EQ(r.status, 0) << r.err;
        for (size_t i = 1; i < row.size(); i++)
            EXPECT_NE(r.out.find(row[i]), std::string::npos) << row[i] << "in:\n" << r.out;
    }
    host_result r = host("info " + path("missing.vag"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(path("missing.vag") + ": No such file or directory"), std::string::npos) << r.err;
}

// A mono tone of `hz` at `amplitude` of full scale for `seconds`, written by
// libsndfile in `format` at `rate`.
void write_tone(const std::string& path, int format, int rate, double hz, double amplitude, double seconds)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    std::vector<double> x(size_t(seconds * rate));
    for (size_t n = 0; n < x.size(); n++)
        x[n] = amplitude * std::sin(2 * M_PI * hz * double(n) / rate);
    EXPECT_EQ(sf_writef_double(f, x.data(), sf_count_t(x.size())), sf_count_t(x.size()));
    sf_close(f);
}

struct tone_heard {
    double hz = 0;       // from the rising zero crossings
    double dbfs = -200;  // RMS of the left channel
    double seconds = 0;  // from the first to the last sample with sound
};

// The tone in a rendered file, measured over its middle, away from its edges.
tone_heard hear_tone(const wav_data& w)
{
    tone_heard t;
    size_t first = 0, last = 0;
    for (size_t n = 0; n < w.frames(); n++)
        if (std::abs(w.at(n, 0)) > 300) {
            first = first == 0 ? n : first;
            last = n;
        }
    if (last <= first + 4410)
        return t;
    t.seconds = double(last - first) / 44100;
    double energy = 0, first_crossing = -1, last_crossing = -1;
    int crossings = 0;
    const size_t from = first + 2205, to = last - 2205;
    for (size_t n = from; n < to; n++) {
        energy += double(w.at(n, 0)) * w.at(n, 0);
        const double a = w.at(n, 0), b = w.at(n + 1, 0);
        if (a < 0 && b >= 0) {
            last_crossing = double(n) + a / (a - b);
            first_crossing = first_crossing < 0 ? last_crossing : first_crossing;
            crossings++;
        }
    }
    t.hz = (crossings - 1) * 44100.0 / (last_crossing - first_crossing);
    t.dbfs = 10 * std::log10(energy / double(to - from) / (32768.0 * 32768.0));
    return t;
}

// play takes every sound file libsndfile writes, by its content and not its
// name, at its pitch and level, resampled where no pitch plays its rate; a
// .vag file by its header, raw blocks with --raw; and refuses anything else,
// saying what the file is and why. info describes the same.
TEST_F(EndToEnd, EverySoundFilePlaysRightOrIsRefused)
{
    struct tone_row {
        const char* name;
        int format;
        int rate;
        const char* info;  // a line of info's
    };
    // clang-format off
    const tone_row tones[] = {
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, "file     WAV file, 1 channel, 22050 frames of 32-bit float;"},
        {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 48000, "frames of 64-bit float"},
        {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, "file     FLAC file, 1 channel"},
        {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, "file     OGG file, 1 channel, 22050 frames of Vorbis"},
        {"tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 22050, "frames of 24-bit PCM"},
        {"flac-named.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 32000, "file     FLAC file"},
        {"wav-named.vag", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, "file     WAV file"},
        {"192k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 192000,
         "rate     192000 Hz, which no pitch plays: resampled to 44100 Hz, pitch 0x1000"},
        {"176k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 176400, "resampled to 44100 Hz"},
    };
    // clang-format on
    const double want_dbfs = 20 * std::log10(0.5 * gain_127 / std::sqrt(2.0));
    auto expect_tone = [&](const std::string& file, const std::string& options) {
        std::filesystem::remove(path("out.wav"));
        host_result r = host("play " SPU_PLUGIN " " + path(file) + options + " --out " + path("out.wav"));
        ASSERT_EQ(r.status, 0) << r.err;
        const tone_heard t = hear_tone(read_wav("out.wav"));
        EXPECT_NEAR(t.hz, 440, 0.5);
        EXPECT_NEAR(t.dbfs, want_dbfs, 0.5);
        EXPECT_NEAR(t.seconds, 0.5, 0.01);
    };
    for (const tone_row& row : tones) {
        SCOPED_TRACE(row.name);
        write_tone(path(row.name), row.format, row.rate, 440, 0.5, 0.5);
        expect_tone(row.name, "");
        host_result r = host("info " + path(row.name));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(row.info), std::string::npos) << r.out;
    }

    std::vector<int16_t> x(22050);
    for (size_t n = 0; n < x.size(); n++)
        x[n] = int16_t(std::lround(16384 * std::sin(2 * M_PI * 440 * double(n) / 44100)));
    write_file("blocks.raw", enc_encode(x.data(), uint32_t(x.size()), false));
    {
        SCOPED_TRACE("raw blocks with --raw");
        expect_tone("blocks.raw", " --raw");
    }

    std::ofstream(path("notes.txt")) << "SPUopen2\nwait 100\n";
    write_file("cut.vag", {'V', 'A', 'G', 'p', 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 16});
    write_tone(path("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 440, 0.5, 21);
    write_tone(path("long8k.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 440, 0.5, 114);
    std::filesystem::remove(path("out.wav"));
    const std::string not_sound = ", not a sound file (libsndfile: ";
    const std::string refused[][2] = {
        {"notes.txt", "notes.txt: text" + not_sound},
        {"blocks.raw", "blocks.raw: binary data" + not_sound},
        {SPU_PLUGIN, SPU_PLUGIN ": an ELF file (a Linux program or library)" + not_sound},
        {"cut.vag", "cut.vag: a .vag file cut short: 16 bytes, less than its 48-byte header"},
        {"long.wav", "long.wav: 21.00 s long; sound memory holds 20.64 s at 44100 Hz"},
        {"long8k.flac", "long8k.flac: 114.00 s long; sound memory holds 113.79 s at 8000 Hz"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row[0]);
        const bool library = row[0] == SPU_PLUGIN;  // which info takes as a plug-in
        const std::string file = library ? row[0] : path(row[0]);
        for (const std::string& command :
             {"play " SPU_PLUGIN " " + file + " --out " + path("out.wav"), "info " + file}) {
            if (library && command.rfind("info", 0) == 0)
                continue;
            host_result r = host(command);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(row[1]), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(path("out.wav")));
        }
    }
}

// What a user meets at the edges: help, the summary and the progress, the
// messages about scripts and libraries that are not what spu-host needs.
TEST_F(EndToEnd, HelpMessagesAndProgress)
{
    std::vector<int16_t> x(4410, 1000);
    write_file("blocks.raw", enc_encode(x.data(), uint32_t(x.size()), false));
    std::ofstream(path("t.spu")) << "SPUopen2\nbogus\n";
    // A library's header: 32-bit x86 ELF, and a 64-bit x86 Windows DLL.
    std::vector<uint8_t> elf(52, 0), dll(0x60, 0);
    std::copy_n(
        "\x7F"
        "ELF\x01\x01\x01",
        7, elf.begin());
    elf[16] = 3;  // a shared object
    elf[18] = 3;  // for i386
    write_file("i686.so", elf);
    std::copy_n("MZ", 2, dll.begin());
    dll[0x3C] = 0x40;
    std::copy_n("PE\0\0\x64\x86", 6, dll.begin() + 0x40);
    write_file("x86_64.dll", dll);
    const std::string play = "play " SPU_PLUGIN " " + path("blocks.raw") + " --raw --out " + path("out.wav");
    const std::string platform = std::filesystem::path(SPU_PLUGIN).parent_path() / "libspu_platform.so";

    struct row {
        const char* what;
        std::string args;
        int stream;  // whose text the pattern looks at: 1 standard output, 2 standard error (on a terminal)
        int status;
        const char* pattern;
    };
    const row rows[] = {
        {"help COMMAND", "help play", 1, 0, R"(^usage: spu-host play PLUGIN SAMPLE)"},
        {"the command's options, the output's, then the signals", "play --help", 1, 0,
         R"(\n  --pitch N [^]*\n  --raw [^]*\n  --out device[^]*\n  --quiet [^]*\nSIGINT, SIGTERM or SIGHUP stops)"},
        {"--volume's range", "play --help", 1, 0, R"(--volume L,R +raw volumes, 0 to 0xFFFF;)"},
        {"--quiet leaves no summary", play + " --quiet", 1, 0, R"(^$)"},
        {"the summary otherwise", play, 1, 0, R"(^wrote .*out\.wav: \d+\.\d\d s)"},
        {"the render's progress of its total", play + " --seconds 1.45", 2, 0, R"(\rrendering: 1\.0 of 1\.5 s)"},
        {"a script's error", "run " SPU_PLUGIN " " + path("t.spu"), 2, 2,
         R"(^spu-host: .*/t\.spu:2: unknown command 'bogus'\n)"},
        {"a library that is no plug-in", "info " + platform, 2, 1,
         R"(^spu-host: .*/libspu_platform\.so: not a sound plug-in: it has none of the 23 exports of one)"},
        {"a library for another architecture", "info " + path("i686.so"), 2, 1,
         R"(^spu-host: .*/i686\.so: a Linux library for i686; this spu-host loads only Linux plug-ins for \w+\n)"},
        {"a library for another system", "play " + path("x86_64.dll") + " " + path("blocks.raw") + " --raw", 2, 1,
         R"(^spu-host: .*/x86_64\.dll: a Windows library for x86_64; this spu-host loads only Linux plug-ins)"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        host_result r = c.stream == 2 ? host_on(true, c.args, {}, 2) : host(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string& text = c.stream == 1 ? r.out : r.err;
        EXPECT_TRUE(std::regex_search(text, std::regex(c.pattern))) << c.pattern << "\nin:\n" << text;
    }
}

// Each drawing of a status line: the text between carriage returns, up to
// the summary that follows the line; it must end cleared.
std::vector<std::string> status_drawings(const std::string& out)
{
    const size_t summary = out.find("played on the audio device");
    EXPECT_NE(summary, std::string::npos) << out;
    const std::string before = out.substr(0, summary);
    std::vector<std::string> drawn;
    if (before.size() < 2 || before.front() != '\r' || before.back() != '\r') {
        ADD_FAILURE() << "no status line before the summary: " << out;
        return drawn;
    }
    std::istringstream split(before.substr(1));
    for (std::string d; std::getline(split, d, '\r');)
        drawn.push_back(d);
    EXPECT_EQ(drawn.back().find_first_not_of(' '), std::string::npos) << "the line is cleared before the summary";
    return drawn;
}

// On the audio device, a terminal shows one live status line: the time played
// of the whole, the voices sounding, the stream's ring fill, the device's
// period in use and the underruns.
// Through a pipe, or with --quiet, none of it comes out.
TEST_F(EndToEnd, StatusLineOnATerminalOnly)
{
    write_vag(path("loop.vag"), encoder_blocks(loop_tone(), 0x06, 0x02, 0x03, true), 22050);
    std::vector<int16_t> cd(2016 * 20 * 2);
    for (size_t n = 0; n < cd.size(); n++)
        cd[n] = int16_t(8000 * std::sin(double(n) * 0.05));
    write_wav("cd.wav", 37800, 2, cd);
    const std::vector<std::string> dummy{"SDL_AUDIODRIVER=dummy"};
    const std::string play = "play " SPU_PLUGIN " " + path("loop.vag") + " --seconds 0.95 --out device";

    host_result r = host_on(true, play, dummy);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex play_line(
        R"(played (\d+\.\d) of 1\.0 s, voices ([01]), period (256|512|768|1024|1280|1536|1792|2048), underruns \d+ *)");
    std::vector<std::string> drawn = status_drawings(r.out);
    int sounding = 0;
    double last = 0;
    for (size_t i = 0; i + 1 < drawn.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(drawn[i], m, play_line)) << "'" << drawn[i] << "'";
        EXPECT_GE(std::stod(m[1]), last) << "time goes on";
        last = std::stod(m[1]);
        sounding += m[2] == "1";
    }
    EXPECT_GE(sounding, 2) << r.out;

    // The stream's ring plays about eight frames behind the writer. A host
    // held up on a loaded machine may feed one frame late, and the ring then
    // shows what it really holds: so one line of the steady part may be low.
    r = host_on(true, "stream " SPU_PLUGIN " " + path("cd.wav") + " --out device", dummy);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex stream_line(
        R"(played (\d+\.\d) of 1\.7 s, voices 0(, ring (\d+\.\d) of 10 frames)?, period \d+, underruns \d+ *)");
    drawn = status_drawings(r.out);
    int steady = 0, full = 0;
    for (size_t i = 0; i + 1 < drawn.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(drawn[i], m, stream_line)) << "'" << drawn[i] << "'";
        const double t = std::stod(m[1]);
        if (t >= 0.5 && t <= 1.0) {
            ASSERT_TRUE(m[2].matched) << "the stream is open at " << t << " s";
            EXPECT_LE(std::stod(m[3]), 10.0) << drawn[i];
            full += std::stod(m[3]) >= 5.0;
            steady++;
        }
    }
    EXPECT_GE(steady, 2) << r.out;
    EXPECT_GE(full, steady - 1) << r.out;

    r = host_on(false, play, dummy);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("played on the audio device", 0), 0u) << "a pipe gets the summary alone: " << r.out;
    r = host_on(true, play + " --quiet", dummy);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "--quiet";
}

// Installed, spu-host finds the demo's plug-in in lib/spu-dsound/ and its
// files in share/spu_dsound/demo/, beside its own bin/.
TEST_F(EndToEnd, DemoFromAnInstalledTree)
{
    namespace fs = std::filesystem;
    const fs::path built = fs::path(SPU_HOST).parent_path();
    const fs::path prefix = path("prefix");
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / SPU_PLUGIN_INSTALL_DIR);
    fs::create_directories(prefix / "share/spu_dsound");
    fs::copy_file(SPU_HOST, prefix / "bin/spu-host");
    fs::copy_file(SPU_PLUGIN, prefix / SPU_PLUGIN_INSTALL_DIR / "libspu_dsound.so");
    fs::copy_file(built / "libspu_platform.so", prefix / SPU_PLUGIN_INSTALL_DIR / "libspu_platform.so");
    fs::copy(built / "demo", prefix / "share/spu_dsound/demo", fs::copy_options::recursive);
    host_result r = finish_host(start_host("demo --out " + path("out.wav"), {}, 0, -1, prefix / "bin/spu-host"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(read_wav("out.wav").frames(), 44100u * 10);
}

// A copy of the installed plug-in, or a link to it, alone in a host's
// plug-in folder finds the installed platform. The tree is installed as
// `cmake --install` lays it out, under a staging folder that a private mount
// namespace puts at the install prefix, as if installed there.
TEST_F(EndToEnd, PluginCopiedOrLinkedAloneFindsTheInstalledPlatform)
{
    namespace fs = std::filesystem;
    const std::string prefix = SPU_INSTALL_PREFIX, installed = prefix + "/" SPU_PLUGIN_INSTALL_DIR;
    if (!fs::is_directory(prefix))
        GTEST_SKIP() << prefix << " does not exist to mount over";
    const std::string stage = path("stage");
    ASSERT_EQ(std::system(("DESTDIR=" + stage + " '" SPU_CMAKE "' --install '" SPU_BUILD_DIR "' >/dev/null").c_str()),
              0);
    ASSERT_TRUE(fs::exists(stage + installed + "/libspu_platform.so"));
    fs::create_directories(path("plugins"));
    fs::copy_file(stage + installed + "/libspu_dsound.so", path("plugins/copied.so"));
    fs::create_symlink(installed + "/libspu_dsound.so", path("plugins/linked.so"));
    std::ofstream(path("t.spu")) << "SPUopen2\nexpect 0\nwait 100\n";
    std::ofstream(path("mounted.sh")) << "mount --bind '" << stage + prefix << "' '" << prefix
                                      << "' || exit 77\nexec '" SPU_HOST "' \"$@\"\n";
    if (!fs::exists(installed)) {
        // Where nothing is installed, a copy alone does not load.
        host_result r = host("run " + path("plugins/copied.so") + " " + path("t.spu") + " --out " + path("out.wav"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("libspu_platform.so: cannot open shared object file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("copy it beside the plug-in, or install both"), std::string::npos) << r.err;
    }
    for (const char* name : {"copied.so", "linked.so"}) {
        SCOPED_TRACE(name);
        host_result r = finish_host(start_host("--mount sh " + path("mounted.sh") + " run " + path("plugins/") + name +
                                                   " " + path("t.spu") + " --out " + path("out.wav"),
                                               {}, 0, -1, "/usr/bin/unshare"));
        if (r.status == 77 || (r.status == 1 && r.err.find("unshare") != std::string::npos))
            GTEST_SKIP() << "no private mount namespace here: " << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_wav("out.wav").frames(), 4410u) << "rendered through the platform's control surface";
    }
}

TEST_F(EndToEnd, VersionOfHostAndPlugin)
{
    host_result r = host("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "spu-host " SPU_VERSION "\n");
    r = host("--version " SPU_PLUGIN);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "spu-host " SPU_VERSION "\nTolvane DirectSound Audio Driver 1.0.4\n");
    r = host("--version " + path("missing.so"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.so"), std::string::npos) << r.err;
}

TEST_F(EndToEnd, DemoRendersCleanlyAndTheSameTwice)
{
    host_result a = host("demo --out " + path("a.wav"));
    ASSERT_EQ(a.status, 0) << a.err;
    host_result b = host("demo --out " + path("b.wav"));
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(a.out.find("underruns 0,"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("message boxes 0"), std::string::npos) << a.out;
    wav_data w = read_wav("a.wav");
    EXPECT_GT(w.frames(), 44100u * 10);
    EXPECT_GT(last_sound(w), 44100u * 10) << "it sounds to the end";
    EXPECT_TRUE(file_text(path("a.wav")) == file_text(path("b.wav"))) << "two renders differ";
}

TEST_F(EndToEnd, InfoAndMissingExports)
{
    host_result r = host("info " SPU_PLUGIN);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("name     Tolvane DirectSound Audio Driver\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("type     4\nversion  1.0.4 (0x10004)\n"), std::string::npos) << r.out;

    r = host("info " SPU_PARTIAL_PLUGIN);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spu-host: " SPU_PARTIAL_PLUGIN
                     ": missing exports: SPUconfigure, SPUabout, SPUinit, "
                     "SPUshutdown, SPUtest, SPUopen, SPUclose, SPUplaySample, SPUstartChannels1, SPUstartChannels2, "
                     "SPUstopChannels1, SPUstopChannels2, SPUputOne, SPUgetOne, SPUsetAddr, SPUsetPitch, "
                     "SPUsetVolumeL, SPUsetVolumeR, SPUplayADPCMchannel, SPUopen2\n");
}

// A plug-in's name is outside text: info and --version say when it has
// none, and show its control characters escaped.
TEST_F(EndToEnd, APluginsNameIsShownSafely)
{
    struct row {
        const char* name;  // nullptr: the plug-in gives none
        const char* shown;
    } rows[] = {
        {nullptr, "(no name)"},
        {"\x1B]0;owned\x07\x1B[2J", "\\e]0;owned\\a\\e[2J"},
        {"caf\xC3\xA9\t\x9B\xFF", "caf\xC3\xA9\\t\\x9B\\xFF"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        std::vector<std::string> env;
        if (r.name != nullptr)
            env.push_back(std::string("SPU_FAKE_NAME=") + r.name);
        host_result info = host("info " SPU_NAMED_PLUGIN, env);
        EXPECT_EQ(info.status, 0) << info.err;
        const std::string first_line = std::string("name     ") + r.shown + "\n";
        EXPECT_EQ(info.out.substr(0, first_line.size()), first_line);
        host_result version = host("--version " SPU_NAMED_PLUGIN, env);
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, "spu-host " SPU_VERSION "\n" + std::string(r.shown) + " 0.0.0\n");
    }
}

}  // namespace
