// One run of a plug-in: the output and the clock it renders by, the export
// calls with their trace, the waits, and the CD audio frames fed during them.
#pragma once

#include <cstdint>
#include <string>

#include "loader.h"
#include "script.h"

struct session_options {
    // --out in the platform's words ("device", "null" or "wav:PATH"; "wav:-":
    // a WAV stream on standard output). Empty: SPU_OUTPUT's choice, else the
    // device when one opens, else the WAV file `fallback`.
    std::string output;
    std::string fallback;
    bool trace = false;  // print every call with its arguments and result
    bool quiet = false;  // no live status line, progress or summary
    bool boxes = false;  // the plug-in's message boxes as windows on the display, not on the terminal
};

// From now on SIGINT, SIGTERM and SIGHUP stop a run at its next step: the
// plug-in is closed and the output finished, and the run's status is 128 +
// the signal. A message box up on the display, which would hold the run
// until its user answered, closes, and none shows while the run stops.
// Outside a run, where nothing needs finishing (while a file or a FIFO is
// read), they end spu-host at once with that status, as a second one does
// in a run that the first could not finish. A blocking open, read or write
// gives way to them. SIGPIPE, a pipe's reader gone, stops a run the
// same way with status 1, the failed write telling what went.
void session_catch_signals(void);

// Chooses the output before the plug-in opens: on the platform layer, the
// device in real time, or a file or nothing in virtual time. 0, or with a
// message -1, or -2 when the choice is not one that spu-host can run with
// (SPU_OUTPUT names no output, a WAV stream would go to a terminal).
int32_t session_begin(loader_plugin* plugin, const session_options& options, std::string* error);
// Runs every command of `s`: 0; 1 after a failed expect (reported on
// standard error as "SCRIPT:LINE: expected V, got W") or when the output
// failed or a pipe's reader went away; 128 + the signal when one stopped it.
int32_t session_run(script& s);
// Closes the plug-in and the output and prints one line with what was
// written and the platform's counters (not when quiet): 0, or 1 with the output's failure on
// standard error instead when any open, write or close of it failed. The
// line and the trace go to standard error when standard output carries the
// WAV stream.
int32_t session_end(void);
