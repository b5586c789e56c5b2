// The choice of output and its session, the null output, and the real-time
// thread that pulls the mixer for the outputs that do not pull it themselves.
#include "output.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "mixer.h"
#include "out_backend.h"
#include "pl_control.h"
#include "resample.h"
#include "sdl_start.h"

namespace {

constexpr uint32_t clock_period = 256;  // frames per step of the real-time thread
// The real-time thread catches up at most this far after a late wake-up (or
// a mix slower than real time); what lies beyond is dropped, as a device
// drops what it could not play, and counted as an underrun.
constexpr uint64_t clock_catch_up_max = mix_rate / 10;
constexpr const char* out_forms = "device, null or wav:PATH";

struct out_choice {
    const out_backend* backend;
    std::string path;
};

// --- State --------------------------------------------------------------------

std::optional<out_choice> out_host_choice;  // what pl_set_output chose; none: SPU_OUTPUT chooses
bool out_virtual_time;                      // out_virtual was called
bool out_opened;                            // between out_open and out_close
std::atomic<uint64_t> out_taken;            // frames the output took in this session

constexpr uint32_t out_render_frames = 16 * mix_block_max;  // written to the file at once
int16_t out_block[2 * out_render_frames];                   // virtual time renders here, on the caller's thread

// --- The real-time thread ------------------------------------------------------------

std::thread out_clock;
std::atomic<bool> out_clock_stop;

// Pulls the mixer at the real rate, catching up after a late wake-up so that
// the output keeps its length.
void clock_run()
{
    static int16_t block[2 * clock_period];
    const auto start = std::chrono::steady_clock::now();
    uint64_t done = 0;
    while (!out_clock_stop.load(std::memory_order_acquire)) {
        const auto due_at = start + std::chrono::microseconds((done + clock_period) * 1000000 / mix_rate);
        std::this_thread::sleep_until(due_at);
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
        const uint64_t target = static_cast<uint64_t>(elapsed) * mix_rate / 1000000;
        const bool late = target >= done + 2 * clock_period;
        if (target > done + clock_catch_up_max) {
            done = target - clock_catch_up_max;
            mix_note_period(0, true);
        }
        while (done + clock_period <= target) {
            const auto t0 = std::chrono::steady_clock::now();
            mix_block(block, clock_period);
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            mix_note_period(static_cast<uint32_t>(micros.count()), late);
            out_take(block, clock_period);
            done += clock_period;
        }
    }
}

// In virtual time nothing runs: out_render pulls the mixer instead.
int32_t clock_start()
{
    if (!out_virtual_time) {
        out_clock_stop.store(false);
        out_clock = std::thread(clock_run);
    }
    return 0;
}

void clock_stop()
{
    if (!out_clock.joinable())
        return;
    out_clock_stop.store(true, std::memory_order_release);
    out_clock.join();
}

// --- The outputs -----------------------------------------------------------------

int32_t begin_nothing(const std::string&)
{
    return 0;
}

void end_nothing() {}

int32_t take_all(const int16_t*, uint32_t)
{
    return 0;
}

bool never_failed()
{
    return false;
}

int32_t opens_always()
{
    return 0;
}

// `row` with what it leaves out filled in, so that no call needs to ask.
out_backend filled(out_backend row)
{
    if (row.begin == nullptr)
        row.begin = begin_nothing;
    if (row.end == nullptr)
        row.end = end_nothing;
    if (row.open == nullptr) {
        row.open = clock_start;
        row.close = clock_stop;
    }
    if (row.take == nullptr)
        row.take = take_all;
    if (row.failed == nullptr)
        row.failed = never_failed;
    if (row.probe == nullptr)
        row.probe = opens_always;
    return row;
}

const out_backend out_null = {.name = "null", .kind = pl_output_null, .virtual_time = true};
// The device first: the choice when nothing else is chosen.
const out_backend out_backends[] = {filled(out_device), filled(out_null), filled(out_wav_file)};
const out_backend* const out_default = &out_backends[0];

// --- The choice and the session ------------------------------------------------------

// The output in use, from its first opening until pl_finish or the
// unloading of the library: reopening DirectSound carries on with it.
bool out_session;
out_choice out_in_use = {out_default, {}};

bool parse(const char* spec, out_choice* out)
{
    if (!spec)
        return false;
    for (const out_backend& b : out_backends) {
        const size_t n = std::strlen(b.name);
        if (std::strncmp(spec, b.name, n) != 0)
            continue;
        if (!b.takes_path && spec[n] == '\0') {
            *out = {&b, {}};
            return true;
        }
        if (b.takes_path && spec[n] == ':' && spec[n + 1] != '\0') {
            *out = {&b, spec + n + 1};
            return true;
        }
    }
    return false;
}

// SPU_OUTPUT's choice: 1 when it is unset or empty (the device), 0 when it
// names an output, -1 when it is set to something else.
int32_t env_choice(out_choice* out)
{
    const char* env = std::getenv("SPU_OUTPUT");
    if (env == nullptr || *env == '\0') {
        *out = {out_default, {}};
        return 1;
    }
    return parse(env, out) ? 0 : -1;
}

// pl_set_output, else SPU_OUTPUT, else the device; false when SPU_OUTPUT
// is set to something else.
bool choice_known(out_choice* out)
{
    if (out_host_choice) {
        *out = *out_host_choice;
        return true;
    }
    return env_choice(out) >= 0;
}

// The same, with the failure recorded: 0, or -1.
int32_t choice_in_force(out_choice* out)
{
    if (choice_known(out))
        return 0;
    out_fail("SPU_OUTPUT='" + out_shown(std::getenv("SPU_OUTPUT")) + "' is not an output: use " + out_forms);
    return -1;
}

// A new session on `choice`, failures cleared: a WAV file is created now.
int32_t out_session_begin(const out_choice& choice)
{
    out_fail_clear();
    out_taken = 0;
    out_in_use = choice;
    if (choice.backend->begin(choice.path) != 0)
        return -1;
    out_session = true;
    return 0;
}

// Ends the session: what pulls the mixer stops, a WAV file gets its final header.
int32_t out_session_end()
{
    out_in_use.backend->close();
    out_in_use.backend->end();
    out_session = false;
    return out_has_failed() ? -1 : 0;
}

// The library's unloading (or the process's exit) ends the session, so that
// a host that never calls pl_finish still gets a whole WAV file, and stops
// every thread that runs the library's code: the real-time thread and SDL's
// audio threads; then the rest goes in order. Defined last: it runs before
// the state above is destroyed. What it uses in the other files needs no
// destroying, but for the failure record, which it makes as the library
// loads so that the record outlives it.
struct out_unload {
    out_unload() { out_fail_clear(); }
    ~out_unload()
    {
        out_in_use.backend->close();
        out_in_use.backend->end();
        // Nothing mixes any more: the resampler's filters go with the
        // library, which a host may load again.
        rs_release();
        sdl_end();
    }
} out_at_unload;

}  // namespace

void out_take(const int16_t* frames, uint32_t count)
{
    if (out_in_use.backend->take(frames, count) == 0)
        out_taken.fetch_add(count, std::memory_order_relaxed);
}

const std::string& out_path(void)
{
    return out_in_use.path;
}

int32_t out_open(void)
{
    if (!out_session) {
        out_choice choice;
        if (choice_in_force(&choice) != 0 || out_session_begin(choice) != 0)
            return -1;
    }
    mix_reset_counters();
    // An output that did not open (the device) leaves no session: the next
    // opening tries afresh, and the failure stays readable until then.
    if (out_in_use.backend->open() != 0) {
        out_session_end();
        return -1;
    }
    out_opened = true;
    return 0;
}

void out_close(void)
{
    out_in_use.backend->close();
    out_opened = false;
}

extern "C" int32_t pl_set_output(const char* spec)
{
    // A new choice ends the session of the one before.
    if (out_opened || (out_session && out_session_end() != 0))
        return -1;
    out_fail_clear();
    out_choice choice;
    out_fail_quiet();
    if (spec == nullptr) {
        out_host_choice.reset();
        const int32_t by_env = env_choice(&choice);
        if (by_env < 0)
            return choice_in_force(&choice);
        out_host_choice = choice;
        return by_env;
    }
    if (!parse(spec, &choice)) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "'" + string at -O3.
        std::string text = "'";
        text += out_shown(spec);
        text += "' is not an output: use ";
        text += out_forms;
        out_fail_untold(text);
        return -1;
    }
    out_host_choice = choice;
    return 0;
}

extern "C" int32_t pl_get_output(char* path, int32_t size)
{
    out_choice choice;
    if (!choice_known(&choice))
        return -1;
    if (path != nullptr && size > 0)
        std::snprintf(path, static_cast<size_t>(size), "%s", choice.path.c_str());
    return choice.backend->kind;
}

extern "C" int32_t pl_probe_output(void)
{
    out_choice choice;
    if (!choice_known(&choice))
        return -1;
    return choice.backend->probe();
}

int32_t out_virtual(void)
{
    out_choice choice;
    if (choice_in_force(&choice) != 0 || !choice.backend->virtual_time)
        return -1;
    out_virtual_time = true;
    clock_stop();
    return 0;
}

int32_t out_render(uint32_t frames)
{
    if (!out_virtual_time)
        return -1;
    if (!out_opened)
        return 0;
    while (frames > 0) {
        const uint32_t n = frames < out_render_frames ? frames : out_render_frames;
        for (uint32_t done = 0; done < n; done += mix_block_max)
            mix_block(out_block + 2 * done, n - done < mix_block_max ? n - done : mix_block_max);
        if (out_session)
            out_take(out_block, n);
        frames -= n;
    }
    return out_in_use.backend->failed() ? -1 : 0;
}

extern "C" int32_t pl_finish(void)
{
    return out_session_end();
}

uint64_t out_frames(void)
{
    return out_taken.load(std::memory_order_relaxed);
}
