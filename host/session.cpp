#include "session.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define session_isatty _isatty
#define session_write _write
#else
#include <fcntl.h>
#include <unistd.h>
#define session_isatty isatty
#define session_write write
#endif

#include "spu_interface.h"
#include "status.h"
#include "text.h"

namespace {

enum class session_out { device, null, file };

// A 37800 Hz stereo frame, the longest: 16-bit left/right pairs.
constexpr uint32_t session_record_max = iface_record_header + iface_frame_frames(37800, true) * 4;
constexpr uint32_t session_progress_ms = 500;
// How often a wait looks for a signal: real time sleeps, virtual time renders,
// this many milliseconds at a time.
constexpr uint32_t session_slice_ms = 10;
constexpr uint32_t session_render_ms = 50;

struct session_stream {
    bool active = false;
    size_t wav = 0;
    uint32_t frame_frames = 0;  // F, in sample frames
    uint32_t rate = 0;
    uint64_t start_ms = 0;
    uint64_t sent = 0;
};

loader_plugin* session_plugin = nullptr;
session_options session_opts;
session_out session_kind = session_out::device;  // the output in force
std::string session_path;                        // its WAV file; "-": a WAV stream on standard output
bool session_virtual = false;
uint64_t session_now_ms = 0;    // time the script has let pass
uint64_t session_total_ms = 0;  // the time all of the script's waits let pass
std::chrono::steady_clock::time_point session_origin;
session_stream session_feed;
std::vector<size_t> session_next_sample;  // per script WAV: the index of the next sample to send
bool session_progress_shown = false;
void* session_window_handle = nullptr;
volatile std::sig_atomic_t session_signal = 0;  // the signal that stops the run
// Set while a run is on, from its output's choice to its finish: a signal
// stops it at its next step. Outside one nothing needs finishing, and a
// signal ends spu-host at once, also where it waits on a FIFO's open.
volatile std::sig_atomic_t session_on = 0;
// The platform's pl_end_boxes while a run is on it, for the signal handler.
std::atomic<int32_t (*)(void)> session_end_boxes{nullptr};
// The trace and the summary: standard error while standard output carries the WAV stream.
FILE* session_text = stdout;

#ifdef _WIN32
constexpr int session_sigpipe = -1;  // no pipe signal: a failed write says it
#else
constexpr int session_sigpipe = SIGPIPE;
#endif

const char* session_signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#ifndef _WIN32
    case SIGHUP:
        return "SIGHUP";
#endif
    }
    return "a signal";
}

// Async-signal-safe: the message goes out by write, and spu-host ends by _exit.
void session_on_signal(int signal)
{
    const bool pipe = signal == session_sigpipe;
    // Outside a run nothing needs finishing. In one, a second signal ends
    // what the first could not finish: a run held in a write to a pipe whose
    // reader stopped reading.
    if (!pipe && (session_on == 0 || (session_signal != 0 && session_signal != session_sigpipe))) {
        static const char said[] = "spu-host: stopped by ";
        const char* name = session_signal_name(signal);
        [[maybe_unused]] auto told = session_write(2, said, sizeof said - 1) +
                                     session_write(2, name, static_cast<unsigned>(std::strlen(name))) +
                                     session_write(2, "\n", 1);
        _exit(128 + signal);
    }
    // A closed pipe outside a run: the write that met it fails, and the exit
    // says so.
    if (session_on == 0)
        return;
    if (session_signal == 0)
        session_signal = signal;
    // A box up on the display would hold the run until its user answered:
    // it closes, and no other shows while the run stops.
    if (int32_t(*end_boxes)(void) = session_end_boxes.load())
        end_boxes();
}

void* session_window(void)
{
    if (session_plugin->has_platform)
        return session_plugin->pl.pl_host_window();
#ifdef _WIN32
    // DirectSound wants a top-level window for its cooperative level; ours stays hidden.
    if (session_window_handle == nullptr)
        session_window_handle = CreateWindowExA(0, "STATIC", "spu-host", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr,
                                                nullptr, GetModuleHandleA(nullptr), nullptr);
#endif
    return session_window_handle;
}

std::string session_arg(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, v < 256 ? "%" PRIu32 : "0x%" PRIX32, v);
    return text;
}

// Calls export `id` with `a`; the result as a 32-bit value (0 for the
// exports without one).
int32_t session_call(loader_export_id id, const uint32_t* a)
{
    const loader_exports& f = session_plugin->fn;
    const loader_export_info& e = loader_export_table[id];
    if (session_opts.trace) {
        std::string args = e.args >= 1 ? session_arg(a[0]) : "";
        if (e.args == 2)
            args += ", " + session_arg(a[1]);
        std::fprintf(session_text, "%s(%s)", e.name, args.c_str());
    }
    int32_t r = 0;
    const char* text = nullptr;
    // Every id has its case (-Wswitch): an export added to the list must be given one.
    // clang-format off
    switch (id) {
    case loader_id_HOVgetLibType: r = f.HOVgetLibType(); break;
    case loader_id_HOVgetLibName: text = f.HOVgetLibName(); break;
    case loader_id_HOVgetLibVersion: r = f.HOVgetLibVersion(); break;
    case loader_id_SPUconfigure: r = f.SPUconfigure(); break;
    case loader_id_SPUabout: r = f.SPUabout(); break;
    case loader_id_SPUinit: r = f.SPUinit(); break;
    case loader_id_SPUshutdown: r = f.SPUshutdown(); break;
    case loader_id_SPUtest: r = f.SPUtest(); break;
    case loader_id_SPUopen: r = f.SPUopen(); break;
    case loader_id_SPUclose: r = f.SPUclose(); break;
    case loader_id_SPUplaySample: r = f.SPUplaySample(a[0]); break;
    case loader_id_SPUstartChannels1: f.SPUstartChannels1(a[0]); break;
    case loader_id_SPUstartChannels2: f.SPUstartChannels2(a[0]); break;
    case loader_id_SPUstopChannels1: f.SPUstopChannels1(a[0]); break;
    case loader_id_SPUstopChannels2: f.SPUstopChannels2(a[0]); break;
    case loader_id_SPUputOne: f.SPUputOne(a[0], a[1]); break;
    case loader_id_SPUgetOne: r = f.SPUgetOne(a[0]); break;
    case loader_id_SPUsetAddr: f.SPUsetAddr(a[0], a[1]); break;
    case loader_id_SPUsetPitch: r = f.SPUsetPitch(a[0], a[1]); break;
    case loader_id_SPUsetVolumeL: r = f.SPUsetVolumeL(a[0], a[1]); break;
    case loader_id_SPUsetVolumeR: r = f.SPUsetVolumeR(a[0], a[1]); break;
    case loader_id_SPUplayADPCMchannel: break;  // through session_frame
    case loader_id_SPUopen2: r = f.SPUopen2(session_window()); break;
    }
    // clang-format on
    if (session_opts.trace) {
        if (e.result == 2)
            std::fprintf(session_text, " = \"%s\"\n", text != nullptr ? text : "(null)");
        else if (e.result == 1)
            std::fprintf(session_text, " = %" PRId32 "\n", r);
        else
            std::fputc('\n', session_text);
    }
    return r;
}

// Sends one frame record: `rate` and `stereo` as its header, then F sample
// frames of the file's next sample values (zero past its end).
int32_t session_frame(const script& s, size_t wav, int32_t rate, int32_t stereo, uint32_t frames, uint32_t channels)
{
    static uint8_t record[session_record_max];
    std::memset(record, 0, sizeof record);
    std::memcpy(&record[iface_record_frequency], &rate, 4);
    std::memcpy(&record[iface_record_stereo], &stereo, 4);
    const std::vector<int16_t>& samples = s.wavs[wav].samples;
    size_t& next = session_next_sample[wav];
    size_t count = std::min<size_t>(size_t{frames} * channels, samples.size() - next);
    std::memcpy(&record[iface_record_header], samples.data() + next, count * sizeof(int16_t));
    next += count;
    status_frame_before();
    int32_t r = session_plugin->fn.SPUplayADPCMchannel(record);
    status_frame_after();
    if (session_opts.trace)
        std::fprintf(session_text, "SPUplayADPCMchannel(frame %" PRId32 " Hz, stereo %" PRId32 ") = %" PRId32 "\n",
                     rate, stereo, r);
    return r;
}

void session_progress(bool done)
{
    if (!session_virtual || session_kind != session_out::file || session_opts.quiet || !session_isatty(2))
        return;
    if (done) {
        if (session_progress_shown)
            std::fprintf(stderr, "\r%30s\r", "");
        return;
    }
    std::fprintf(stderr, "\rrendering: %.1f of %.1f s", static_cast<double>(session_now_ms) / 1000.0,
                 static_cast<double>(session_total_ms) / 1000.0);
    session_progress_shown = true;
}

// Lets time pass up to `until`: rendered at once in virtual time, slept
// through in real time. False when a signal came or the output failed.
bool session_pass_to(uint64_t until)
{
    if (!session_virtual) {
        const auto end = session_origin + std::chrono::milliseconds(until);
        for (auto now = std::chrono::steady_clock::now(); session_signal == 0 && now < end;
             now = std::chrono::steady_clock::now()) {
            status_show(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - session_origin).count()));
            std::this_thread::sleep_until(std::min(end, now + std::chrono::milliseconds(session_slice_ms)));
        }
        if (session_signal != 0)
            return false;
        session_now_ms = until;
        return true;
    }
    while (session_now_ms < until) {
        if (session_signal != 0)
            return false;
        uint64_t next = session_now_ms + session_render_ms - session_now_ms % session_render_ms;
        uint64_t step = std::min(until, next) - session_now_ms;
        if (session_plugin->pl.pl_advance(static_cast<uint32_t>(step)) != 0)
            return false;
        session_now_ms += step;
        if (session_now_ms % session_progress_ms == 0)
            session_progress(false);
    }
    return true;
}

// A wait: time passes, with the stream's frames sent on their due times.
bool session_wait(const script& s, uint32_t ms)
{
    uint64_t end = session_now_ms + ms;
    session_stream& st = session_feed;
    while (st.active) {
        uint64_t due = st.start_ms + (st.sent * st.frame_frames * 1000 + st.rate - 1) / st.rate;
        if (due > end)
            break;
        if (!session_pass_to(due))
            return false;
        uint32_t channels = s.wavs[st.wav].channels;
        session_frame(s, st.wav, static_cast<int32_t>(st.rate), channels == 2 ? 1 : 0, st.frame_frames, channels);
        st.sent++;
        st.active = session_next_sample[st.wav] < s.wavs[st.wav].samples.size();
    }
    return session_pass_to(end);
}

bool session_output_failed(void)
{
    return session_plugin->has_platform && session_plugin->pl.pl_get_output_error(nullptr, 0) > 0;
}

std::string session_output_error(void)
{
    char why[1024] = "";
    session_plugin->pl.pl_get_output_error(why, sizeof why);
    return why;
}

// The status of a run that a signal or the output's failure stopped.
int32_t session_stopped(void)
{
    if (session_signal == 0)
        return 1;  // session_end tells what failed
    status_clear();
    // The reader of standard output went away: the exit, or the stream's
    // failure, tells it.
    if (session_signal == session_sigpipe)
        return 1;
    std::fprintf(stderr, "spu-host: stopped by %s\n", session_signal_name(session_signal));
    return 128 + session_signal;
}

}  // namespace

void session_catch_signals(void)
{
#ifdef _WIN32
    std::signal(SIGINT, session_on_signal);
    std::signal(SIGTERM, session_on_signal);
#else
    // Without SA_RESTART a blocking open, read or write returns at the signal
    // instead of going back to wait.
    struct sigaction a {};
    a.sa_handler = session_on_signal;
    sigemptyset(&a.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(signal, &a, nullptr);
#endif
}

namespace {

// Whether the output in force opens. The sound libraries complain on
// standard error while they look for a device; a missing one is an answer
// here, not an error.
bool session_output_opens(void)
{
#ifdef _WIN32
    return session_plugin->pl.pl_probe_output() == 0;
#else
    std::fflush(stderr);
    int saved = dup(2);
    int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
        dup2(quiet, 2);
        close(quiet);
    }
    const bool opens = session_plugin->pl.pl_probe_output() == 0;
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
    return opens;
#endif
}

// The output in force on the platform: --out's, else SPU_OUTPUT's, else the
// device when one opens, else the fallback file. As session_begin.
int32_t session_choose(const session_options& options, std::string* error)
{
    const loader_platform& pl = session_plugin->pl;
    const bool given = !options.output.empty();
    int32_t chosen = pl.pl_set_output(given ? options.output.c_str() : nullptr);
    if (chosen == 1 && !session_output_opens())
        chosen = pl.pl_set_output(("wav:" + options.fallback).c_str());
    if (chosen < 0 && !given) {
        *error = host_shown(session_output_error());
        return -2;
    }
    if (chosen < 0) {
        *error = "the platform refused the output '" + options.output + "': " + session_output_error();
        return -1;
    }
    char path[4096] = "";  // the longest path the system opens
    const int32_t kind = pl.pl_get_output(path, sizeof path);
    session_kind = kind == loader_output_device ? session_out::device
                   : kind == loader_output_null ? session_out::null
                                                : session_out::file;
    session_path = path;
    // A WAV stream is no text for a terminal.
    if (session_kind == session_out::file && session_path == "-" && session_isatty(1)) {
        *error = "standard output is a terminal: pipe the WAV stream into a player or a file";
        return -2;
    }
    return 0;
}

}  // namespace

int32_t session_begin(loader_plugin* plugin, const session_options& options, std::string* error)
{
    session_plugin = plugin;
    session_opts = options;
    session_kind = session_out::device;
    session_path.clear();
    session_virtual = false;
    session_now_ms = 0;
    session_feed = {};
    if (!plugin->has_platform) {
        if (!options.output.empty() && options.output != "device") {
            *error = "this plug-in has no control surface beside it: it plays on its own output, in real time";
            return -1;
        }
    } else {
        if (int32_t refused = session_choose(options, error))
            return refused;
        if (session_kind != session_out::device) {
            if (plugin->pl.pl_use_virtual_time() != 0) {
                *error = "the platform cannot run in virtual time";
                return -1;
            }
            session_virtual = true;
        }
        plugin->pl.pl_set_boxes(options.boxes ? loader_boxes_windows : loader_boxes_terminal);
        session_end_boxes = plugin->pl.pl_end_boxes;
    }
    session_text = session_kind == session_out::file && session_path == "-" ? stderr : stdout;
    session_origin = std::chrono::steady_clock::now();
    session_on = 1;
    return 0;
}

namespace {

// Whether `last`, the previous command's result, is what expect `c` wants;
// else says so on standard error.
bool session_expect(const script& s, const script_cmd& c, int32_t last)
{
    // SPUgetOne defines only the low 16 bits of its result.
    const uint32_t mask = c.export_index == loader_id_SPUgetOne ? 0xFFFFu : 0xFFFFFFFFu;
    const uint32_t want = static_cast<uint32_t>(c.value) & mask;
    const uint32_t got = static_cast<uint32_t>(last) & mask;
    if (want == got)
        return true;
    status_clear();
    if (c.hex || mask == 0xFFFFu)
        std::fprintf(stderr, "spu-host: %s:%d: expected 0x%" PRIX32 ", got 0x%" PRIX32 "\n", s.name.c_str(), c.line,
                     want, got);
    else
        std::fprintf(stderr, "spu-host: %s:%d: expected %" PRId64 ", got %" PRId32 "\n", s.name.c_str(), c.line,
                     c.value, static_cast<int32_t>(got));
    return false;
}

// Writes the bytes of load `c` into sound memory, a 16-bit word a call,
// and lets the script drop them.
void session_load(script& s, const script_cmd& c)
{
    const std::vector<uint8_t>& b = s.blobs[c.data];
    uint32_t a[2];
    for (size_t i = 0; i < b.size(); i += 2) {
        a[0] = c.address + static_cast<uint32_t>(i);
        a[1] = b[i] | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0u);
        session_call(loader_id_SPUputOne, a);
    }
    script_release(&s, c);
}

// Runs command `c`, keeping the result of a call or a frame in `last`: 0, or
// the run's status when it stops there.
int32_t session_command(script& s, const script_cmd& c, int32_t* last)
{
    switch (c.kind) {
    case script_kind::call:
        *last = session_call(static_cast<loader_export_id>(c.export_index), c.args);
        break;
    case script_kind::expect:
        if (!session_expect(s, c, *last))
            return 1;
        break;
    case script_kind::wait:
        if (!session_wait(s, c.ms))
            return session_stopped();
        break;
    case script_kind::load:
        session_load(s, c);
        break;
    case script_kind::stream:
        session_feed = {.active = true,
                        .wav = c.wav,
                        .frame_frames = iface_frame_frames(s.wavs[c.wav].rate, s.wavs[c.wav].channels == 2),
                        .rate = s.wavs[c.wav].rate,
                        .start_ms = session_now_ms,
                        .sent = 0};
        break;
    case script_kind::frame:
        *last = session_frame(s, c.wav, c.rate, c.stereo, iface_frame_frames(c.rate, c.stereo != 0),
                              c.stereo != 0 ? 2u : 1u);
        break;
    }
    return 0;
}

}  // namespace

int32_t session_run(script& s)
{
    session_next_sample.assign(s.wavs.size(), 0);
    session_total_ms = 0;
    for (const script_cmd& c : s.cmds)
        session_total_ms += c.kind == script_kind::wait ? c.ms : 0;
    // The status line shares standard output with the trace and the summary.
    status_begin(session_plugin,
                 session_kind == session_out::device && !session_opts.quiet && !session_opts.trace && session_isatty(1),
                 session_total_ms);
    int32_t last = 0;
    for (const script_cmd& c : s.cmds) {
        // An output that failed (one that could not open, a full disk) ends the run.
        if (session_signal != 0 || session_output_failed())
            return session_stopped();
        if (int32_t stopped = session_command(s, c, &last))
            return stopped;
    }
    // A signal in the last command stopped it too; an output that failed
    // there, session_end tells.
    return session_signal != 0 ? session_stopped() : 0;
}

int32_t session_end(void)
{
    session_call(loader_id_SPUclose, nullptr);
    session_end_boxes = nullptr;  // the host unloads the platform next
    session_progress(true);
    status_clear();
    if (!session_plugin->has_platform) {
        session_on = 0;
        if (!session_opts.quiet)
            std::fprintf(session_text, "played %.1f s on the plug-in's own output\n",
                         static_cast<double>(session_now_ms) / 1000.0);
        return 0;
    }
    loader_counters c{};
    session_plugin->pl.pl_get_counters(&c);
    const int32_t finished = session_plugin->pl.pl_finish();
    session_on = 0;  // the output is whole: a signal now ends spu-host at once
    if (finished != 0) {
        std::fprintf(stderr, "spu-host: the output failed: %s\n", session_output_error().c_str());
        return 1;
    }
    if (session_opts.quiet)
        return 0;
    const char* where = session_kind == session_out::device ? "played on the audio device"
                        : session_kind == session_out::null ? "rendered to no output"
                                                            : nullptr;
    std::string what = where != nullptr      ? where
                       : session_path == "-" ? "wrote a WAV stream to standard output"
                                             : "wrote " + session_path;
    std::fprintf(session_text,
                 "%s: %.2f s (%" PRIu64 " frames at %" PRIu32 " Hz); underruns %" PRIu32 ", longest mix %" PRIu32
                 " us, timer calls %" PRIu32 ", message boxes %" PRIu32 "\n",
                 what.c_str(), static_cast<double>(c.frames_output) / iface_rate, c.frames_output, iface_rate,
                 c.underruns, c.longest_callback_us, c.timers_fired, c.message_boxes);
    return 0;
}
