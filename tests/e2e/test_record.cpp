// The recorder end to end: spu-host plays a script on libspu_record.so,
// which forwards to the real plug-in and records the calls; spu-host then
// replays the recording on the real plug-in, and the two renders (virtual
// time, --out) must be the same bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "adpcm_encode.h"
#include "exec_args.h"
#include "files.h"
#include "media.h"

extern char** environ;

// Growth of the C heap's blocks fails from this size on, once a test sets
// it: the recorder's buffers grow with realloc, which this process's own
// definition answers for every library it loads. Below it, and for other
// callers, the next definition (the C library's, or a sanitizer's) serves.
// Not instrumented: the thread sanitizer's own start of a thread calls it.
static size_t realloc_fails_from = 0;
extern "C" __attribute__((no_sanitize("thread"))) void* realloc(void* block, size_t size)
{
    using realloc_fn = void* (*)(void*, size_t);
    static realloc_fn next = nullptr;
    if (next == nullptr)
        next = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    if (realloc_fails_from != 0 && size >= realloc_fails_from) {
        errno = ENOMEM;
        return nullptr;
    }
    return next(block, size);
}

namespace fs = std::filesystem;

namespace {

struct run_result {
    int status;
    std::string err;
};

// Waits for the child `pid`: its exit status, or 128 and the signal that
// ended it, as a shell tells it.
int exit_status(pid_t pid)
{
    int raw = 0;
    waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// A tone of `ms` milliseconds at `hz`, 44100 Hz samples.
std::vector<int16_t> tone(double hz, uint32_t ms, double level)
{
    std::vector<int16_t> s(44100 * ms / 1000);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<int16_t>(level * 32767 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 44100));
    return s;
}

class Record : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        dir = fs::path(testing::TempDir()) /
              ("record_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
               std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "rec");
    }

    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    // spu-host with `args`, in `cwd`, with `env` set and SPU_RECORD and
    // SPU_RECORD_PLUGIN taken from it only; no display, so boxes answer at
    // once. With `file_limit`, no file it writes grows past that many bytes.
    run_result host(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd = {},
                    rlim_t file_limit = 0) const
    {
        std::vector<std::string> words{SPU_HOST};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> vars = environment_without(env, {"DISPLAY=", "WAYLAND_DISPLAY=", "SPU_RECORD"});
        std::vector<char*> argv = exec_array(words), envp = exec_array(vars);
        const fs::path err = dir / "stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            dup2(open("/dev/null", O_WRONLY), 1);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            if (file_limit != 0) {
                const rlimit limit{file_limit, file_limit};
                setrlimit(RLIMIT_FSIZE, &limit);
                signal(SIGXFSZ, SIG_IGN);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return {exit_status(pid), file_text(err)};
    }

    void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }

    // In a child process: the recorder loaded, recording to `rec` from the
    // real plug-in, on the platform it links in virtual time (or in real
    // time), after SPUinit.
    static void* recorder_in_child(const fs::path& rec, bool virtual_time = true)
    {
        setenv("SPU_RECORD", rec.c_str(), 1);
        setenv("SPU_RECORD_PLUGIN", SPU_PLUGIN, 1);
        setenv("SPU_OUTPUT", "null", 1);
        void* recorder = dlopen(SPU_RECORD_LIB, RTLD_NOW | RTLD_LOCAL);
        if (recorder == nullptr)
            _exit(3);
        if (virtual_time)
            reinterpret_cast<int32_t (*)(void)>(dlsym(recorder, "pl_use_virtual_time"))();
        reinterpret_cast<int32_t (*)(void)>(dlsym(recorder, "SPUinit"))();
        return recorder;
    }

    // Plays `script` through the recorder into a.wav, replays the recording
    // on the real plug-in into b.wav, and checks the two are the same
    // sound; the recording's script is returned.
    std::string record_and_replay(const fs::path& script)
    {
        const fs::path rec = dir / "rec" / "take.spu";
        run_result r = host({"run", SPU_RECORD_LIB, script.string(), "--out", (dir / "a.wav").string()},
                            {"SPU_RECORD=" + rec.string(), "SPU_RECORD_PLUGIN=" SPU_PLUGIN});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        r = host({"run", SPU_PLUGIN, rec.string(), "--out", (dir / "b.wav").string()}, {});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string a = file_text(dir / "a.wav"), b = file_text(dir / "b.wav");
        EXPECT_GT(a.size(), 44u);
        EXPECT_TRUE(a == b) << "the replay differs: " << a.size() << " and " << b.size() << " bytes";
        // Not silence that matches silence.
        media_sound sound;
        std::string why;
        EXPECT_EQ(media_read_sound((dir / "a.wav").string(), &sound, &why), 0) << why;
        int peak = 0;
        for (int16_t v : sound.samples)
            peak = std::max(peak, std::abs(int{v}));
        EXPECT_GT(peak, 1000);
        return file_text(rec);
    }

    // Voices: a tone loaded word by word, keyed on and off on two voices
    // with pitch and volume changes between waits.
    fs::path voices_script() const
    {
        std::vector<int16_t> t = tone(440, 300, 0.6);
        std::vector<uint8_t> blocks = enc_encode(t.data(), static_cast<uint32_t>(t.size()), true);
        std::ofstream(dir / "tone.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(blocks.data()), static_cast<std::streamsize>(blocks.size()));
        write("voices.spu",
              "SPUinit\nSPUopen2\nload 0x1000 tone.bin\n"
              "SPUgetOne 0x1002\n"
              "SPUsetAddr 0 0x200\nSPUsetAddr 1 0x200\n"
              "SPUsetPitch 0 0x1000\nSPUsetVolumeL 0 0x3FFF\nSPUsetVolumeR 0 0x2000\n"
              "SPUstartChannels1 1\nwait 120\n"
              "SPUsetPitch 1 0x1800\nSPUsetVolumeL 1 0x1000\nSPUsetVolumeR 1 0x3FFF\nSPUplaySample 1\n"
              "wait 75\nSPUsetPitch 0 0x800\nSPUsetVolumeL 0 0x800\nwait 133\n"
              "SPUstopChannels1 1\nwait 41\nSPUstopChannels1 2\nwait 100\n");
        return dir / "voices.spu";
    }
};

// A script's calls recorded, with its waits; its SPUputOne calls as loads.
TEST_F(Record, VoicesReplayTheSameBytes)
{
    const std::string rec = record_and_replay(voices_script());
    EXPECT_EQ(count_of(rec, "\nload 0x1000 take-1.bin\n"), 1u) << rec;
    EXPECT_EQ(count_of(rec, "SPUputOne"), 0u) << rec;
    EXPECT_NE(rec.find("wait 75\nSPUsetPitch 0 0x800\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("SPUplaySample 1\nexpect "), std::string::npos) << rec;
    EXPECT_EQ(file_text(dir / "rec" / "take-1.bin"), file_text(dir / "tone.bin"));
}

// CD audio: a stream's frames on their due times, and frames sent one by
// one at the other rate, mono, between them.
TEST_F(Record, StreamAndFramesReplayTheSameBytes)
{
    media_sound cd;
    cd.rate = 37800;
    cd.channels = 2;
    cd.frames = 37800 / 2;
    std::vector<int16_t> left = tone(300, 500, 0.5);
    for (uint64_t i = 0; i < cd.frames; i++) {
        cd.samples.push_back(left[i % left.size()]);
        cd.samples.push_back(static_cast<int16_t>(-left[(i * 3) % left.size()]));
    }
    media_sound mono;
    mono.rate = 18900;
    mono.channels = 1;
    mono.frames = 18900 / 4;
    const std::vector<int16_t> high = tone(700, 250, 0.4);
    mono.samples.assign(high.begin(), high.begin() + 18900 / 4);
    std::string why;
    ASSERT_EQ(media_write_wav((dir / "cd.wav").string(), cd, &why), 0) << why;
    ASSERT_EQ(media_write_wav((dir / "mono.wav").string(), mono, &why), 0) << why;
    write("cd.spu",
          "SPUinit\nSPUopen2\nstream cd.wav\nwait 600\n"
          "frame 18900 0 mono.wav\nwait 20\nframe 18900 0 mono.wav\nwait 27\nframe 18900 0 mono.wav\n"
          "wait 300\n");
    const std::string rec = record_and_replay(dir / "cd.spu");
    EXPECT_GE(count_of(rec, "frame 37800 1 take-cd.wav\n"), 9u) << rec;
    EXPECT_EQ(count_of(rec, "frame 18900 0 take-cd.wav\n"), 3u) << rec;
}

// The demo: instruments, CD audio, several minutes of calls.
TEST_F(Record, DemoReplaysTheSameBytes)
{
    const std::string rec = record_and_replay(fs::path(SPU_BUILD_DIR) / "bin/demo/demo.spu");
    EXPECT_NE(rec.find("\nload "), std::string::npos);
    EXPECT_NE(rec.find("\nframe "), std::string::npos);
}

// With neither variable the recorder forwards to the plug-in beside it and
// writes spu-record-DATE-TIME.spu in the current folder; its name says what
// it is and what it records.
TEST_F(Record, DefaultsAndName)
{
    run_result r =
        host({"run", SPU_RECORD_LIB, voices_script().string(), "--out", (dir / "a.wav").string()}, {}, dir / "rec");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<fs::path> made;
    for (const fs::directory_entry& e : fs::directory_iterator(dir / "rec"))
        if (e.path().extension() == ".spu")
            made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(std::regex_match(made[0].filename().string(), std::regex(R"(spu-record-\d{8}-\d{6}\.spu)"))) << made[0];
    r = host({"run", SPU_PLUGIN, made[0].string(), "--out", (dir / "b.wav").string()}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_text(dir / "a.wav") == file_text(dir / "b.wav"));

    const fs::path out = dir / "version";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        setenv("SPU_RECORD", (dir / "rec" / "name.spu").c_str(), 1);
        execl(SPU_HOST, SPU_HOST, "--version", SPU_RECORD_LIB, nullptr);
        _exit(127);
    }
    exit_status(pid);
    const std::string version = file_text(out);
    EXPECT_NE(version.find("spu-record, recording "), std::string::npos) << version;
    EXPECT_NE(version.find(SPU_PLUGIN), std::string::npos) << version;
}

// In real time a wait is the time from one call to the next as each was
// made, which a replay's schedule keeps: a slow call (an opening of 300 ms
// here) delays neither the wait before it nor the one after it.
TEST_F(Record, WaitsRunFromCallToCallAsTheyWereMade)
{
    write("slow.spu", "SPUinit\nSPUopen2\nwait 600\nSPUclose\n");
    const fs::path rec = dir / "rec" / "take.spu";
    const run_result r = host({"run", SPU_RECORD_LIB, (dir / "slow.spu").string()},
                              {"SPU_RECORD=" + rec.string(), "SPU_RECORD_PLUGIN=" SPU_NAMED_PLUGIN,
                               "SPU_FAKE_SLOW=SPUopen2", "SPU_OUTPUT=device", "SDL_AUDIODRIVER=dummy"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The waits before each call, in milliseconds.
    std::map<std::string, uint32_t> before;
    std::istringstream lines(file_text(rec));
    uint32_t waited = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("wait ", 0) == 0) {
            waited += static_cast<uint32_t>(std::stoul(line.substr(5)));
        } else if (line.rfind("SPU", 0) == 0) {
            before.emplace(line.substr(0, line.find(' ')), waited);
            waited = 0;
        }
    ASSERT_EQ(before.count("SPUclose"), 1u) << file_text(rec);  // the first, the script's
    EXPECT_LT(before["SPUopen2"], 100u) << file_text(rec);
    EXPECT_GE(before["SPUclose"], 550u) << file_text(rec);
}

// The About box is the recorder's: what it is, the plug-in it forwards to
// and where the recording goes; its default answer, OK, shows the plug-in's
// own box, and that call is recorded.
TEST_F(Record, AboutBoxIsTheRecordersThenThePlugins)
{
    write("about.spu", "SPUabout\n");
    const fs::path rec = dir / "rec" / "about.spu";
    run_result r = host({"run", SPU_RECORD_LIB, (dir / "about.spu").string(), "--out", (dir / "a.wav").string()},
                        {"SPU_RECORD=" + rec.string(), "SPU_RECORD_PLUGIN=" SPU_PLUGIN});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t own = r.err.find("About spu-record: spu-record records the calls");
    ASSERT_NE(own, std::string::npos) << r.err;
    for (const std::string& line :
         {std::string("\n" SPU_PLUGIN "\n"), "\nRecording to: " + rec.string() + "\n",
          std::string("README.md of the spu_dsound project"), std::string("OK shows the plug-in's own About box")})
        EXPECT_NE(r.err.find(line, own), std::string::npos) << line << "\n" << r.err;
    EXPECT_NE(r.err.find("\nDialog: ", own), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "About spu-record:"), 2u) << r.err;  // the box and its answer
    EXPECT_NE(file_text(rec).find("\nSPUabout\n"), std::string::npos) << file_text(rec);
}

// A host that exits with the recorder loaded leaves the whole recording; a
// word alone into sound memory stays a call, and a null frame record,
// forwarded, a comment.
TEST_F(Record, ExitWithTheRecorderLoaded)
{
    const fs::path rec = dir / "rec" / "exit.spu";
    const pid_t pid = fork();
    if (pid == 0) {
        // In virtual time the two words come in the same millisecond, as one run.
        void* recorder = recorder_in_child(rec);
        auto put = reinterpret_cast<void (*)(uint32_t, uint32_t)>(dlsym(recorder, "SPUputOne"));
        put(0x1000, 0x1234);
        put(0x1002, 0x5678);
        put(0x2000, 0x9ABC);
        reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(recorder, "SPUgetOne"))(0x1002);
        // No script line sends a null frame record: it stays a comment.
        if (reinterpret_cast<int32_t (*)(const void*)>(dlsym(recorder, "SPUplayADPCMchannel"))(nullptr) != -1)
            _exit(4);
        std::exit(0);
    }
    ASSERT_EQ(exit_status(pid), 0);
    const std::string script = file_text(rec);
    EXPECT_NE(script.find(
                  "SPUinit\nexpect 0\nload 0x1000 exit-1.bin\nSPUputOne 0x2000 0x9ABC\nSPUgetOne 0x1002\nexpect 22136\n"
                  "# SPUplayADPCMchannel(NULL) = -1\n"),
              std::string::npos)
        << script;
    EXPECT_EQ(file_text(dir / "rec" / "exit-1.bin"), std::string("\x34\x12\x78\x56"));
}

// A host that pauses for longer than the writer's idle period ends the
// writer's thread; its next call starts another, and unloading the recorder
// while that one writes leaves every call in the recording. In real time.
TEST_F(Record, PauseEndsTheWriterAndTheNextCallRestartsIt)
{
    const fs::path rec = dir / "rec" / "pause.spu";
    const pid_t pid = fork();
    if (pid == 0) {
        auto threads = [] {
            const auto tasks = fs::directory_iterator("/proc/self/task");
            return std::distance(fs::begin(tasks), fs::end(tasks));
        };
        void* recorder = recorder_in_child(rec, false);
        auto get = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(recorder, "SPUgetOne"));
        const auto writing = threads();
        usleep(400 * 1000);
        if (threads() != writing - 1)
            _exit(4);  // the writer's thread did not end
        get(0x1000);
        if (threads() != writing)
            _exit(5);  // no thread took the call
        get(0x1002);
        if (dlclose(recorder) != 0)
            _exit(6);
        _exit(0);
    }
    ASSERT_EQ(exit_status(pid), 0);
    const std::string script = file_text(rec);
    EXPECT_TRUE(std::regex_search(script, std::regex("\nSPUinit\nexpect 0\nwait [0-9]+\nSPUgetOne 0x1000\n"
                                                     "expect 0\n(wait [0-9]+\n)?SPUgetOne 0x1002\nexpect 0\n$")))
        << script;
}

// A recording that cannot be written is said once; the calls still go to
// the plug-in, which plays as it does without the recorder.
TEST_F(Record, UnwritableRecordingStillForwards)
{
    const fs::path script = voices_script();
    run_result r = host({"run", SPU_RECORD_LIB, script.string(), "--out", (dir / "a.wav").string()},
                        {"SPU_RECORD=" + (dir / "missing" / "take.spu").string(), "SPU_RECORD_PLUGIN=" SPU_PLUGIN});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "spu-record: cannot write the recording"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find((dir / "missing" / "take.spu").string()), std::string::npos) << r.err;
    r = host({"run", SPU_PLUGIN, script.string(), "--out", (dir / "b.wav").string()}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_text(dir / "a.wav") == file_text(dir / "b.wav"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Memory that runs out inside the recorder, here as an upload grows, stops
// the recording with one report; no exception leaves the export, and the
// calls still go to the plug-in.
TEST_F(Record, OutOfMemoryStopsTheRecordingNotTheCalls)
{
    const fs::path rec = dir / "rec" / "memory.spu";
    const fs::path err = dir / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        void* recorder = recorder_in_child(rec);
        auto put = reinterpret_cast<void (*)(uint32_t, uint32_t)>(dlsym(recorder, "SPUputOne"));
        auto get = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(recorder, "SPUgetOne"));
        realloc_fails_from = 64 * 1024;
        for (uint32_t i = 0; i < 0x10000; i++)
            put(0x1000 + 2 * i, i);
        for (uint32_t i : {0u, 0x8000u, 0xFFFFu})
            if (get(0x1000 + 2 * i) != static_cast<int32_t>(i))
                _exit(4);
        realloc_fails_from = 0;
        std::exit(0);
    }
    EXPECT_EQ(exit_status(pid), 0);
    const std::string said = file_text(err);
    EXPECT_EQ(said, "spu-record: out of memory; the recording stops there, the calls still go to the plug-in\n");
    const std::string script = file_text(rec);
    EXPECT_NE(script.find("SPUinit\nexpect 0\n"), std::string::npos) << script;
    EXPECT_EQ(script.find("SPUgetOne"), std::string::npos) << script;
}

// A recording whose files stop growing partway (the CD frames' file meets
// the limit) is said once, and the whole demo still plays.
TEST_F(Record, FailureMidwayIsSaidOnce)
{
    const fs::path rec = dir / "rec" / "take.spu";
    run_result r = host({"run", SPU_RECORD_LIB, (fs::path(SPU_BUILD_DIR) / "bin/demo/demo.spu").string(), "--out", "-"},
                        {"SPU_RECORD=" + rec.string(), "SPU_RECORD_PLUGIN=" SPU_PLUGIN}, {}, 256 * 1024);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "spu-record: cannot write the recording to '" + (dir / "rec" / "take-cd.wav").string() +
                                  "': File too large; the calls still go to the plug-in\n"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "spu-record"), 1u) << r.err;
    EXPECT_TRUE(fs::exists(rec));
}

}  // namespace
