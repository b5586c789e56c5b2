#include "output.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "mixer.h"
#include "resample.h"
#include "pl_control.h"

namespace {

// Frames per SDL callback unless SPU_PERIOD fixes them: the period starts at
// 5.8 ms, which keeps a key-on's way to the speaker short, and grows in
// steps of as much up to 46 ms, which covers a machine whose every core is
// busy. A stretch of 30 s without a close call tries a shorter one.
constexpr uint32_t device_period_start = 256;
constexpr uint32_t device_period_step = 256;
constexpr uint32_t device_period_cap = 2048;
constexpr uint64_t device_shrink_wait = uint64_t{mix_rate} * 30;
constexpr uint64_t device_shrink_wait_max = uint64_t{mix_rate} * 60 * 16;
constexpr uint32_t pace_settling = 4;  // callbacks of a device starting up, not judged
constexpr uint32_t device_period_min = 64;
constexpr uint32_t device_period_max = 8192;
constexpr uint32_t clock_period = 256;  // frames per step of the real-time thread
// The real-time thread catches up at most this far after a late wake-up (or
// a mix slower than real time); what lies beyond is dropped, as a device
// drops what it could not play, and counted as an underrun.
constexpr uint64_t clock_catch_up_max = mix_rate / 10;
constexpr const char* out_forms = "device, null or wav:PATH";

// --- The outputs ----------------------------------------------------------------
// Each output is a table of functions, as a sound library's backends are; the
// session's choice names one. The null and WAV outputs share the real-time
// thread that pulls the mixer outside virtual time; the device pulls it itself.

struct out_backend {
    const char* name;   // as pl_set_output and SPU_OUTPUT spell it
    bool takes_path;    // the name is followed by ":PATH"
    bool virtual_time;  // renders on demand in virtual time
    // A session begins on `path` (0, or -1 with the failure recorded) and
    // ends, also when the library is unloaded. Null: nothing to do.
    int32_t (*begin)(const std::string& path);
    void (*end)(void);
    // DirectSound opens and closes: what pulls the mixer starts (0, or -1
    // with the failure recorded) and stops, returning after its last mix.
    int32_t (*open)(void);
    void (*close)(void);
    // Mixed frames for the output: 0, or -1 when it did not take them. Null: taken.
    int32_t (*take)(const int16_t* frames, uint32_t count);
    // Whether the output takes no more sound. Null: it always takes it.
    bool (*failed)(void);
};

extern const out_backend out_device;  // the choice when nothing else is chosen

struct out_choice {
    const out_backend* backend = &out_device;
    std::string path;
};

// --- State --------------------------------------------------------------------

bool out_chosen;        // pl_set_output chose; else SPU_OUTPUT does
out_choice out_set;     // what pl_set_output chose
bool out_virtual_time;  // out_virtual was called
bool out_opened;        // between out_open and out_close
// The output in use, from its first opening until pl_finish or the
// unloading of the library: reopening DirectSound carries on with it.
bool out_session;
out_choice out_used;
std::atomic<uint64_t> out_taken;  // frames the output took in this session
std::mutex out_error_lock;        // the real-time thread may fail a write
std::string out_error;            // the session's first failure
bool out_failed;                  // since the last choice or session start

constexpr uint32_t out_render_frames = 16 * mix_block_max;  // written to the file at once
int16_t out_block[2 * out_render_frames];                   // virtual time renders here, on the caller's thread

void out_clear_failure()
{
    std::lock_guard<std::mutex> held(out_error_lock);
    out_failed = false;
    out_error.clear();
}

// Records the first failure of the output. A host that uses the control
// surface asks for the text; any other learns it on standard error.
void out_record(const std::string& message, bool tell)
{
    std::lock_guard<std::mutex> held(out_error_lock);
    if (out_failed)
        return;
    out_failed = true;
    out_error = message;
    if (tell)
        std::fprintf(stderr, "spu_platform: %s\n", message.c_str());
}

void out_fail(const std::string& message)
{
    out_record(message, !out_chosen);
}

// `text` as a message shows it: long ones are cut.
std::string out_shown(const char* text)
{
    return text != nullptr ? std::string(text, strnlen(text, 200)) : "";
}

void out_fail_errno(const std::string& path, const char* doing, int error)
{
    out_fail(path + ": " + doing + ": " + std::strerror(error));
}

// Hands `count` mixed frames to the output, which counts those it took.
void out_take(const int16_t* frames, uint32_t count)
{
    const out_backend* b = out_used.backend;
    if (b->take == nullptr || b->take(frames, count) == 0)
        out_taken.fetch_add(count, std::memory_order_relaxed);
}

// --- The WAV file -------------------------------------------------------------
// 16-bit stereo PCM at 44100 Hz behind a fixed header of 80 bytes. A JUNK
// chunk holds the room of a ds64 chunk, so that the file turns into RF64 in
// place when its sizes outgrow 32 bits; below that it is a plain WAV file.
// The path "-" is standard output. There, and on any file that cannot seek
// (a pipe), the header is written once, before the sound, with the largest
// sizes, as streaming WAV writers do: readers take the sound up to its end.

constexpr uint32_t wav_header_bytes = 80;
constexpr uint64_t wav_riff_max = 0xFFFFFFFFu;
// The header's sizes are brought up to date after every second of sound, so
// that a file cut off by a crash still reads up to about there.
constexpr uint64_t wav_header_every = uint64_t{mix_rate} * 4;

// Sound goes to the file in writes of 64 KiB, not one for every millisecond
// that virtual time renders.
constexpr size_t wav_pending_max = 64 * 1024;

struct wav_file {
    int fd = -1;
    uint64_t data_bytes = 0;  // in the file
    uint64_t header_at = 0;   // data_bytes when the header was last written
    bool failed = false;      // a write failed: the file keeps what it had then
    bool stream = false;      // written in order only: the header cannot be brought up to date
    size_t pending_bytes = 0;
    uint8_t pending[wav_pending_max];  // taken, not yet written
};

void wav_put(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes all of `n` bytes at `offset` (-1: at the end); 0, or errno.
int wav_write(int fd, const void* data, size_t n, off_t offset)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = offset < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return put < 0 ? errno : ENOSPC;
        p += put;
        n -= static_cast<size_t>(put);
        if (offset >= 0)
            offset += put;
    }
    return 0;
}

// Writes what is pending at the file's end; 0, or errno.
int wav_flush(wav_file* w)
{
    if (w->pending_bytes == 0)
        return 0;
    const int error = wav_write(w->fd, w->pending, w->pending_bytes, -1);
    if (error == 0)
        w->data_bytes += w->pending_bytes;
    w->pending_bytes = 0;
    return error;
}

int wav_write_header(wav_file* w)
{
    const uint64_t riff = w->stream ? wav_riff_max : w->data_bytes + wav_header_bytes - 8;
    const bool rf64 = riff > wav_riff_max;
    uint8_t h[wav_header_bytes] = {};
    std::memcpy(h, rf64 ? "RF64" : "RIFF", 4);
    wav_put(h + 4, rf64 ? wav_riff_max : riff, 4);
    std::memcpy(h + 8, rf64 ? "WAVEds64" : "WAVEJUNK", 8);
    wav_put(h + 16, 28, 4);
    if (rf64) {
        wav_put(h + 20, riff, 8);
        wav_put(h + 28, w->data_bytes, 8);
        wav_put(h + 36, w->data_bytes / 4, 8);  // sample frames; h + 44: no table
    }
    std::memcpy(h + 48, "fmt ", 4);
    wav_put(h + 52, 16, 4);
    wav_put(h + 56, 1, 2);  // PCM
    wav_put(h + 58, 2, 2);
    wav_put(h + 60, mix_rate, 4);
    wav_put(h + 64, mix_rate * 4, 4);
    wav_put(h + 68, 4, 2);
    wav_put(h + 70, 16, 2);
    std::memcpy(h + 72, "data", 4);
    wav_put(h + 76, rf64 || w->stream ? wav_riff_max : w->data_bytes, 4);
    w->header_at = w->data_bytes;
    return wav_write(w->fd, h, sizeof h, w->stream ? -1 : 0);
}

wav_file out_wav;

// The path as messages name it.
std::string wav_name(const std::string& path)
{
    return path == "-" ? "standard output" : path;
}

// A write of the WAV file failed: it takes no more, and what a partial write
// left past the last whole write goes, so that the final header tells the
// file's length.
void wav_fail(int error)
{
    out_wav.failed = true;
    out_fail_errno(wav_name(out_used.path), "cannot write", error);
    if (!out_wav.stream && ::ftruncate(out_wav.fd, static_cast<off_t>(wav_header_bytes + out_wav.data_bytes)) != 0)
        out_fail_errno(out_used.path, "cannot truncate", errno);
}

int32_t wav_take(const int16_t* frames, uint32_t count)
{
    if (out_wav.fd < 0 || out_wav.failed)
        return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frames);
    size_t left = size_t{count} * 4;
    int error = 0;
    while (left > 0 && error == 0) {
        const size_t n = std::min(left, wav_pending_max - out_wav.pending_bytes);
        std::memcpy(out_wav.pending + out_wav.pending_bytes, bytes, n);
        out_wav.pending_bytes += n;
        bytes += n;
        left -= n;
        if (out_wav.pending_bytes == wav_pending_max)
            error = wav_flush(&out_wav);
    }
    if (error == 0 && !out_wav.stream &&
        out_wav.data_bytes + out_wav.pending_bytes - out_wav.header_at >= wav_header_every) {
        error = wav_flush(&out_wav);
        if (error == 0)
            error = wav_write_header(&out_wav);
    }
    if (error != 0) {
        wav_fail(error);
        return -1;
    }
    return 0;
}

bool wav_failed()
{
    return out_wav.failed;
}

// The file is created when its session begins.
int32_t wav_begin(const std::string& path)
{
    out_wav = {};
    // Standard output may be a file opened for appending, or one with data
    // before it: it is written in order, as a pipe is.
    out_wav.stream = path == "-";
    out_wav.fd = out_wav.stream ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                                : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out_wav.fd < 0) {
        out_fail_errno(wav_name(path), "cannot create", errno);
        return -1;
    }
    out_wav.stream = out_wav.stream || (::lseek(out_wav.fd, 0, SEEK_CUR) < 0 && errno == ESPIPE);
    int error = wav_write_header(&out_wav);
    if (error == 0 && !out_wav.stream && ::lseek(out_wav.fd, wav_header_bytes, SEEK_SET) < 0)
        error = errno;
    if (error != 0) {
        out_fail_errno(wav_name(path), "cannot write", error);
        ::close(out_wav.fd);
        out_wav.fd = -1;
        return -1;
    }
    return 0;
}

// The final header, then the close, each checked.
void wav_end()
{
    if (out_wav.fd < 0)
        return;
    if (int error = out_wav.failed ? 0 : wav_flush(&out_wav))
        wav_fail(error);
    if (int error = out_wav.stream ? 0 : wav_write_header(&out_wav))
        out_fail_errno(out_used.path, "cannot write the header", error);
    if (::close(out_wav.fd) != 0)
        out_fail_errno(wav_name(out_used.path), "cannot close", errno);
    out_wav.fd = -1;
}

// --- The device -------------------------------------------------------------------

// Sets an SDL hint for the scope of one call and puts it back as it was
// after, for a host that uses SDL itself.
struct sdl_hint_scope {
    sdl_hint_scope(const char* hint, const char* value) : name(hint)
    {
        const char* before = SDL_GetHint(name);
        was_set = before != nullptr;
        saved = was_set ? before : "";
        SDL_SetHintWithPriority(name, value, SDL_HINT_OVERRIDE);
    }
    ~sdl_hint_scope()
    {
        SDL_ResetHint(name);
        const char* now = SDL_GetHint(name);
        if (was_set && (now == nullptr || saved != now))
            SDL_SetHint(name, saved.c_str());
    }
    sdl_hint_scope(const sdl_hint_scope&) = delete;
    sdl_hint_scope& operator=(const sdl_hint_scope&) = delete;

    const char* name;
    bool was_set;
    std::string saved;
};

// The platform started SDL at some time (out_sdl_init; the message boxes
// start its video from any thread).
std::atomic<bool> out_sdl_used;

std::unique_ptr<sdl_hint_scope> out_realtime_hint;  // while the device is open

// One opened SDL device. While the period changes, the next device opens
// beside the one playing and takes the mix over from it, so that the sound
// goes on; the one it replaces gives silence until it is closed.
struct device_slot {
    SDL_AudioDeviceID id = 0;
    uint32_t frames = 0;  // its period
    out_pace pace;        // its callback's alone
};
device_slot out_slots[2];
device_slot* out_device_playing;               // the host's and the keeper's
std::atomic<device_slot*> out_device_mixing;   // the one whose callback mixes
std::atomic<uint32_t> out_device_period;       // out_device_playing's, 0 while closed
bool out_period_fixed;                         // SPU_PERIOD set it
out_period out_rule;                           // stepped by the mixing callback while nothing is wanted
std::atomic<uint32_t> out_period_wanted;       // a period for the keeper to open, 0: none
std::counting_semaphore<> out_keeper_wake{0};  // a wanted period, or the stop (some may be left from a closing)
std::atomic<bool> out_keeper_stop;
// An SDL thread, so that SDL frees what it keeps for the thread (a failed
// opening's error text) as the thread ends.
SDL_Thread* out_keeper;

void SDLCALL device_fill(void* userdata, Uint8* stream, int len)
{
    auto* slot = static_cast<device_slot*>(userdata);
    if (slot != out_device_mixing.load(std::memory_order_acquire)) {
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto* out = reinterpret_cast<int16_t*>(stream);
    auto frames = static_cast<uint32_t>(len) / 4;
    const uint32_t period = frames;
    while (frames > 0) {
        const uint32_t n = frames < mix_block_max ? frames : mix_block_max;
        mix_block(out, n);
        out += 2 * n;
        frames -= n;
    }
    out_taken.fetch_add(period, std::memory_order_relaxed);
    const auto micros = [](auto t) { return std::chrono::duration_cast<std::chrono::microseconds>(t).count(); };
    const auto spent = static_cast<uint32_t>(micros(std::chrono::steady_clock::now() - start));
    const int64_t late = out_pace_late(&slot->pace, micros(start.time_since_epoch()), period);
    // SDL keeps about one period queued on the device beyond the one it asks
    // for: a period that comes later than that, its mix counted, found it dry.
    const int64_t late_us = std::min<int64_t>(late + spent, 1000000);
    mix_note_period(spent, late_us > int64_t{period} * 1000000 / mix_rate);
    if (out_period_fixed || out_period_wanted.load(std::memory_order_acquire) != 0)
        return;
    const uint32_t next = out_period_played(&out_rule, static_cast<uint32_t>(late_us * mix_rate / 1000000));
    if (next != period) {
        out_period_wanted.store(next, std::memory_order_release);
        out_keeper_wake.release();
    }
}

// SPU_PERIOD, the frames of one SDL callback, or 0 when it is not set: 0, or
// -1 (and the failure recorded) when it is set to something else than a
// plain decimal number in range.
int32_t device_period(uint32_t* frames)
{
    *frames = 0;
    const char* env = std::getenv("SPU_PERIOD");
    if (env == nullptr || *env == '\0')
        return 0;
    uint32_t n = 0;
    const char* c = env;
    for (; *c >= '0' && *c <= '9' && n <= device_period_max; c++)
        n = 10 * n + static_cast<uint32_t>(*c - '0');
    if (*c != '\0' || n < device_period_min || n > device_period_max) {
        out_fail("SPU_PERIOD='" + out_shown(env) + "' is not a period: use a number of frames from " +
                 std::to_string(device_period_min) + " to " + std::to_string(device_period_max));
        return -1;
    }
    *frames = n;
    return 0;
}

// Opens `slot` on the default device with a period of `frames`, paused; 0,
// or -1 with SDL's error.
int32_t device_start(device_slot* slot, uint32_t frames)
{
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(mix_rate);
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(frames);
    want.callback = device_fill;
    want.userdata = slot;
    SDL_AudioSpec have{};
    slot->pace = {};
    slot->id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    slot->frames = have.samples;
    return slot->id != 0 ? 0 : -1;
}

// The keeper's move to a period of `frames`. SDL sets a device's period
// only as it opens it, and closing it drops what it holds: the next device
// opens beside the one playing and takes the mix over, and the one before
// plays out what it holds (silence after that) and closes, so the sound goes
// on. A driver that opens one device at a time closes it first, with a short
// gap, for a longer period only: that follows a callback that came late, a
// dropout heard already or close to one. It opens the longer period, or,
// should that not open, the one before. A shorter period is not worth a gap
// in clean sound: there the period stays.
void device_switch(uint32_t frames)
{
    device_slot* before = out_device_playing;
    device_slot* next = before == &out_slots[0] ? &out_slots[1] : &out_slots[0];
    if (device_start(next, frames) == 0) {
        out_device_mixing.store(next, std::memory_order_release);
        SDL_PauseAudioDevice(next->id, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{2} * before->frames * 1000000 / mix_rate));
        SDL_CloseAudioDevice(before->id);
    } else if (frames > before->frames) {
        SDL_CloseAudioDevice(before->id);
        out_device_mixing.store(next, std::memory_order_release);
        if (device_start(next, frames) != 0 && device_start(next, before->frames) != 0)
            out_fail(std::string("the audio device: ") + SDL_GetError());
        SDL_PauseAudioDevice(next->id, 0);
    } else {
        out_rule.frames = before->frames;
        return;
    }
    before->id = 0;
    out_device_playing = next;
    out_rule.frames = next->frames;
    out_device_period.store(next->frames, std::memory_order_relaxed);
}

int SDLCALL device_keep(void*)
{
    for (;;) {
        out_keeper_wake.acquire();
        if (out_keeper_stop.load(std::memory_order_acquire))
            return 0;
        const uint32_t frames = out_period_wanted.load(std::memory_order_acquire);
        if (frames == 0)
            continue;
        device_switch(frames);
        out_period_wanted.store(0, std::memory_order_release);
    }
}

int32_t device_open()
{
    uint32_t period = 0;
    if (device_period(&period) != 0)
        return -1;
    out_period_fixed = period != 0;
    // The adapted period carries over to the next opening: the machine's
    // load is the same.
    if (out_rule.frames == 0)
        out_rule = out_period_start();
    if (out_sdl_init(SDL_INIT_AUDIO) != 0) {
        out_fail(std::string("the audio device: ") + SDL_GetError());
        return -1;
    }
    // The mixing thread at real-time priority where the system grants it, so
    // that a loaded machine does not make the sound drop out. The thread
    // reads the hint as it starts, so the hint stays until the device closes.
    out_realtime_hint = std::make_unique<sdl_hint_scope>(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
    device_slot* slot = &out_slots[0];
    out_device_mixing.store(slot, std::memory_order_release);
    if (device_start(slot, out_period_fixed ? period : out_rule.frames) != 0) {
        out_realtime_hint.reset();
        out_fail(std::string("the audio device: ") + SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return -1;
    }
    out_device_playing = slot;
    if (!out_period_fixed)
        out_rule.frames = slot->frames;
    out_device_period.store(slot->frames, std::memory_order_relaxed);
    out_period_wanted.store(0, std::memory_order_relaxed);
    if (!out_period_fixed) {
        out_keeper_stop.store(false);
        out_keeper = SDL_CreateThread(device_keep, "spu_period", nullptr);
        out_period_fixed = out_keeper == nullptr;  // without it the period stays
    }
    SDL_PauseAudioDevice(slot->id, 0);
    return 0;
}

void device_close()
{
    if (out_device_playing == nullptr)
        return;
    if (out_keeper != nullptr) {
        out_keeper_stop.store(true, std::memory_order_release);
        out_keeper_wake.release();
        SDL_WaitThread(out_keeper, nullptr);
        out_keeper = nullptr;
    }
    SDL_CloseAudioDevice(out_device_playing->id);  // returns after the last callback
    out_device_playing->id = 0;
    out_device_playing = nullptr;
    out_device_period.store(0, std::memory_order_relaxed);
    out_realtime_hint.reset();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// --- The real-time thread of the null and WAV outputs -------------------------------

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

// --- The choice and the session ------------------------------------------------------

const out_backend out_device = {"device", false, false, nullptr, nullptr, device_open, device_close, nullptr, nullptr};
const out_backend out_null = {"null", false, true, nullptr, nullptr, clock_start, clock_stop, nullptr, nullptr};
const out_backend out_wav_file = {"wav", true, true, wav_begin, wav_end, clock_start, clock_stop, wav_take, wav_failed};
const out_backend* const out_backends[] = {&out_device, &out_null, &out_wav_file};

bool parse(const char* spec, out_choice* out)
{
    if (!spec)
        return false;
    for (const out_backend* b : out_backends) {
        const size_t n = std::strlen(b->name);
        if (std::strncmp(spec, b->name, n) != 0)
            continue;
        if (!b->takes_path && spec[n] == '\0') {
            *out = {b, {}};
            return true;
        }
        if (b->takes_path && spec[n] == ':' && spec[n + 1] != '\0') {
            *out = {b, spec + n + 1};
            return true;
        }
    }
    return false;
}

// pl_set_output, else SPU_OUTPUT, else the device. 0, or -1 when SPU_OUTPUT
// is set to something else (an empty value counts as not set).
int32_t chosen(out_choice* out)
{
    if (out_chosen) {
        *out = out_set;
        return 0;
    }
    const char* env = std::getenv("SPU_OUTPUT");
    if (env == nullptr || *env == '\0') {
        *out = {};
        return 0;
    }
    if (parse(env, out))
        return 0;
    out_fail("SPU_OUTPUT='" + out_shown(env) + "' is not an output: use " + out_forms);
    return -1;
}

// A new session on `choice`, failures cleared: a WAV file is created now.
int32_t session_start(const out_choice& choice)
{
    out_clear_failure();
    out_taken = 0;
    out_used = choice;
    if (choice.backend->begin != nullptr && choice.backend->begin(choice.path) != 0)
        return -1;
    out_session = true;
    return 0;
}

// Ends the session: what pulls the mixer stops, a WAV file gets its final header.
int32_t session_finish()
{
    out_used.backend->close();
    if (out_used.backend->end != nullptr)
        out_used.backend->end();
    out_session = false;
    std::lock_guard<std::mutex> held(out_error_lock);
    return out_failed ? -1 : 0;
}

// The library's unloading (or the process's exit) ends the session, so that
// a host that never calls pl_finish still gets a whole WAV file, and stops
// every thread that runs the library's code: the real-time thread and SDL's
// audio threads. Defined last: it runs before the state above is destroyed.
struct out_unload {
    ~out_unload()
    {
        out_used.backend->close();
        if (out_used.backend->end != nullptr)
            out_used.backend->end();
        // Nothing mixes any more: the resampler's filters go with the
        // library, which a host may load again.
        rs_release();
        // SDL itself (its thread-local storage, its hints) ends after its
        // last subsystem, unless the host runs SDL for itself. The video of
        // the message boxes, which runs no thread, is left as it is: at the
        // process's exit its display may be gone already.
        if (out_sdl_used && SDL_WasInit(0) == 0)
            SDL_Quit();
    }
} out_at_unload;

}  // namespace

int32_t out_sdl_init(uint32_t subsystems)
{
    // SDL's events would otherwise take SIGINT and SIGTERM for themselves.
    sdl_hint_scope no_signals(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(subsystems) != 0)
        return -1;
    out_sdl_used = true;
    return 0;
}

int32_t out_open(void)
{
    if (!out_session) {
        out_choice choice;
        if (chosen(&choice) != 0 || session_start(choice) != 0)
            return -1;
    }
    mix_reset_counters();
    // An output that did not open (the device) leaves no session: the next
    // opening tries afresh, and the failure stays readable until then.
    if (out_used.backend->open() != 0) {
        session_finish();
        return -1;
    }
    out_opened = true;
    return 0;
}

void out_close(void)
{
    out_used.backend->close();
    out_opened = false;
}

extern "C" int32_t pl_set_output(const char* spec)
{
    // A new choice ends the session of the one before.
    if (out_opened || (out_session && session_finish() != 0))
        return -1;
    out_clear_failure();
    out_choice choice;
    if (!parse(spec, &choice)) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "'" + string at -O3.
        std::string text = "'";
        text += out_shown(spec);
        text += "' is not an output: use ";
        text += out_forms;
        out_record(text, false);
        return -1;
    }
    out_set = choice;
    out_chosen = true;
    return 0;
}

int32_t out_virtual(void)
{
    out_choice choice;
    if (chosen(&choice) != 0 || !choice.backend->virtual_time)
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
    const out_backend* b = out_used.backend;
    return b->failed != nullptr && b->failed() ? -1 : 0;
}

extern "C" int32_t pl_finish(void)
{
    return session_finish();
}

uint64_t out_frames(void)
{
    return out_taken.load(std::memory_order_relaxed);
}

extern "C" int32_t pl_get_output_error(char* text, int32_t size)
{
    std::lock_guard<std::mutex> held(out_error_lock);
    if (!out_failed)
        return 0;
    if (text != nullptr && size > 0)
        std::snprintf(text, static_cast<size_t>(size), "%s", out_error.c_str());
    return static_cast<int32_t>(out_error.size());
}

out_period out_period_start(void)
{
    return {device_period_start, 0, 0, device_shrink_wait, false};
}

// A busy machine's callbacks come late by some amount most of the time and
// by twice that now and then: a period late by more than half of itself has
// no room left for such a spike.
uint32_t out_period_played(out_period* p, uint32_t late)
{
    late = std::min(late, device_period_cap);
    if (2 * late > p->frames) {
        // A shorter period that did not last its first wait failed.
        if (p->shrunk && p->clean < p->shrink_after)
            p->shrink_after = std::min(2 * p->shrink_after, device_shrink_wait_max);
        // Twice the lateness, in whole steps: at least a step longer.
        const uint32_t cover = (2 * late + device_period_step - 1) / device_period_step * device_period_step;
        p->frames = std::min(cover, device_period_cap);
        *p = {p->frames, 0, 0, p->shrink_after, false};
        return p->frames;
    }
    p->clean += p->frames;
    p->worst = std::max(p->worst, late);
    if (p->clean >= p->shrink_after) {
        const bool shorter = p->frames > device_period_start && 2 * p->worst <= p->frames - device_period_step;
        *p = {shorter ? p->frames - device_period_step : p->frames, 0, 0, p->shrink_after, shorter};
    }
    return p->frames;
}

int64_t out_pace_late(out_pace* p, int64_t now_us, uint32_t frames)
{
    const int64_t due = p->base_us + static_cast<int64_t>(p->frames * 1000000 / mix_rate);
    p->frames += frames;
    if (!p->started) {
        p->started = true;
        p->base_us = now_us;
        return 0;
    }
    const int64_t late = now_us - due;
    // A device starting up may wait before it asks for the next periods.
    if (p->frames <= pace_settling * frames) {
        p->base_us += late;
        return 0;
    }
    if (late < 0) {
        p->base_us += late;  // a fuller device than seen before
        return 0;
    }
    if (late > int64_t{frames} * 1000000 / mix_rate)
        p->base_us += late;  // it ran dry and starts again from now
    else
        p->base_us += late / 256;  // a device clock slower than ours, or jitter
    return late;
}

extern "C" int32_t pl_get_period(void)
{
    return static_cast<int32_t>(out_device_period.load(std::memory_order_relaxed));
}
