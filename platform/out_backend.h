// What the outputs share behind output.h: the table of functions each output
// is, as a sound library's backends are (the WAV file in out_wav.cpp, the
// device in out_device.cpp, the null output in output.cpp), the session's
// part of them, and the record of the output's failures (out_failure.cpp).
#pragma once

#include <cstdint>
#include <string>

struct out_backend {
    const char* name;           // as pl_set_output and SPU_OUTPUT spell it
    int32_t kind;               // as pl_get_output tells it
    bool takes_path = false;    // the name is followed by ":PATH"
    bool virtual_time = false;  // renders on demand in virtual time
    // A session begins on `path` (0, or -1 with the failure recorded) and
    // ends, also when the library is unloaded. Left out: nothing to do.
    int32_t (*begin)(const std::string& path) = nullptr;
    void (*end)(void) = nullptr;
    // DirectSound opens and closes: what pulls the mixer starts (0, or -1
    // with the failure recorded) and stops, returning after its last mix.
    // Left out: the real-time thread of output.cpp pulls it.
    int32_t (*open)(void) = nullptr;
    void (*close)(void) = nullptr;
    // Mixed frames for the output: 0, or -1 when it did not take them. Left out: taken.
    int32_t (*take)(const int16_t* frames, uint32_t count) = nullptr;
    // Whether the output takes no more sound. Left out: it always takes it.
    bool (*failed)(void) = nullptr;
    // Whether `open` would succeed now, tried without recording a failure:
    // 0, or -1. Left out: it would.
    int32_t (*probe)(void) = nullptr;
};

// The rows as their files write them, with what they leave out; output.cpp
// fills that in once for its table.
extern const out_backend out_device;  // the choice when nothing else is chosen
extern const out_backend out_wav_file;

// Hands `count` mixed frames to the session's output, which counts those it took.
void out_take(const int16_t* frames, uint32_t count);
const std::string& out_path(void);  // the path the session's output was chosen with

// --- The failure record ---------------------------------------------------------
// The session's first failure, kept for pl_get_output_error. A host that
// chose its output with pl_set_output asks for the text; any other learns it
// on standard error too.

void out_fail_clear(void);  // a new choice or session: no failure yet
void out_fail_quiet(void);  // the host chose with pl_set_output: standard error is told no more
// Records `message` unless a failure came before it; out_fail tells it on
// standard error too, unless the host chose with pl_set_output.
void out_fail(const std::string& message);
void out_fail_untold(const std::string& message);
void out_fail_errno(const std::string& path, const char* doing, int error);
bool out_has_failed(void);
std::string out_shown(const char* text);  // `text` as a message shows it: long ones are cut
