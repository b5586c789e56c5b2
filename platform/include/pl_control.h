// The platform layer's own control surface, for hosts that want it (spu-host):
// choose the output, run in virtual time, read counters. The plug-in never
// calls it. A host that loads the plug-in with dlopen finds these in
// libspu_platform.so beside the plug-in.
#pragma once

#include <cstdint>

#include "winapi.h"

extern "C" {

// "device" (the default audio device through SDL2), "null", or "wav:PATH"
// ("wav:-" writes to standard output, as does a PATH that is a pipe: a WAV
// stream, its header written once with the largest sizes).
// Takes effect when the plug-in next opens DirectSound. The output then
// belongs to the session: a WAV file is created at that first opening and
// carries on through every close and reopening of DirectSound, until
// pl_finish or the unloading of the library. Without a call the environment
// variable SPU_OUTPUT chooses, in the same words (unset or empty: "device";
// any other text fails the opening). A null `spec` takes SPU_OUTPUT's
// choice now, its text checked once here: 1 when it is unset or empty (the
// device, by default). A new choice finishes the session of the one before.
// 0, or -1 when DirectSound is open or the text is not one of these
// (pl_get_output_error tells why).
int32_t pl_set_output(const char* spec);

// The output in force, as pl_set_output or else SPU_OUTPUT chose it: its
// kind, and for a WAV file its path ("-": standard output) copied into
// `path` (at most size - 1 characters and a NUL; may be null). -1 when
// SPU_OUTPUT chooses and is not an output.
enum { pl_output_device = 0, pl_output_null = 1, pl_output_wav = 2 };
int32_t pl_get_output(char* path, int32_t size);

// Whether the output in force opens: the audio device is opened as
// DirectSound opens it and closed again at once, with no failure recorded;
// the other outputs open always. 0, or -1.
int32_t pl_probe_output(void);

// From now on time passes only through pl_advance: the millisecond clocks
// stand still and the output is rendered on demand, exactly and
// deterministically. Only with the "null" or "wav:" output; call it before
// the plug-in opens. 0, or -1 with the device output.
int32_t pl_use_virtual_time(void);

// Virtual time: lets `ms` milliseconds pass, one at a time: mixes that
// millisecond's output (44.1 frames, the fraction carried on) and moves the
// clocks on by 1, running every timer callback that falls due on the timer
// thread before going on. 0, or -1 when not in virtual time or when the
// output failed (pl_get_output_error tells why).
int32_t pl_advance(uint32_t ms);

// Ends the output's session: stops it and closes a WAV file with its final
// header (the header is kept up to date to the last second while the file is
// written; a plain WAV file below 4 GiB, RF64 beyond). 0, or -1 when any
// open, write or close of the output failed in the session.
int32_t pl_finish(void);

// The first failure of the output since it was chosen or its session began:
// what failed, on which path and why, copied into `text` (at most size - 1
// characters and a NUL). Its whole length, or 0 when nothing failed.
int32_t pl_get_output_error(char* text, int32_t size);

// For the plug-in library's entry routine, which tells DllMain an unload
// from the process's exit as Windows does: 1 once the platform's exit
// handlers have run. At the process's exit every exit handler runs before
// any library's destructors; when the plug-in is unloaded and takes the
// platform with it, the platform's handlers run after the plug-in's
// destructors, and while the platform stays loaded they do not run at all.
int32_t pl_exiting(void);

// A window handle that SetCooperativeLevel accepts, for the host's SPUopen2.
HWND pl_host_window(void);

// Where message boxes and dialogs show. Every box's caption and text go to
// standard error; pl_boxes_windows (the default) also shows it as a window
// on the display through SDL2 when there is one (else a box answers at
// once, as none was shown), pl_boxes_terminal answers it at once with its
// default button and says so on standard error: for a command-line host,
// whose user may have a display but watches the terminal. Either way, once
// a host has chosen, a box that follows a failure of the output comes after
// that failure's text on standard error, which the box alone does not tell.
// 0, or -1 for another value.
enum { pl_boxes_windows = 0, pl_boxes_terminal = 1 };
int32_t pl_set_boxes(int32_t where);

// From now on no box shows: each answers at once, as when none can be
// shown, and a box up on the display now is closed (its process ended), so
// that its call returns as though no box had been shown. Returns how many
// boxes were up. Safe in a signal handler, where a host that stops on a
// signal calls it: otherwise the thread that shows a box would go on only
// once its user answered.
int32_t pl_end_boxes(void);

struct pl_counters {
    uint64_t frames_mixed;         // output frames rendered since the device opened
    uint64_t frames_output;        // output frames the output took in its session (a WAV file's length)
    uint32_t underruns;            // device periods that came too late, or that the mixer could not fill in time
    uint32_t longest_callback_us;  // the longest mix of one device period
    uint32_t buffers_live;         // secondary buffers that exist now
    uint32_t buffers_playing;      // of those, playing now
    uint32_t timers_fired;         // timer callbacks run
    uint32_t message_boxes;        // MessageBoxA calls
};
int32_t pl_get_counters(pl_counters* out);

// The audio device's period in frames while it plays, 0 while it is closed
// or another output is chosen: SPU_PERIOD's when that is set, else the one
// it adapted to, longer after underruns (counted in pl_counters) and close
// calls, shorter again after a long stretch without them.
int32_t pl_get_period(void);

// The state of one secondary buffer, for a host's trace.
struct pl_buffer_info {
    uint32_t id;         // creation order, from 1
    uint32_t frequency;  // Hz
    int32_t volume;      // hundredths of a dB
    int32_t pan;         // -10000 .. 10000
    uint32_t bytes;
    uint32_t channels;     // 1 or 2
    uint32_t play_cursor;  // bytes
    uint32_t playing;      // 0 or 1
    uint32_t looping;      // 0 or 1
    // Bytes from the play cursor to the end of the last Unlock, as far as
    // they are still to play: 0 once a playing buffer has played past them
    // (it goes round over old sound).
    uint32_t write_ahead;
};
// Fills up to `max` records of live buffers; returns how many there are.
int32_t pl_get_buffers(pl_buffer_info* out, int32_t max);

}  // extern "C"
