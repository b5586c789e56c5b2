// The live status line of a run on the audio device: one line on the
// terminal, rewritten in place five times a second, with the time played of
// the run's total, the voices sounding, the stream's ring fill and the
// device's underruns, from the platform's counters and buffer list.
#pragma once

#include <cstdint>

#include "loader.h"

// Starts a run of `total_ms` on `plugin`; with `shown` false every other call
// does nothing.
void status_begin(const loader_plugin* plugin, bool shown, uint64_t total_ms);

// Around each frame sent to the stream: the buffers before it, then the
// ring that the frame opened, whose fill the platform reports from then on.
void status_frame_before(void);
void status_frame_after(void);

// Redraws the line at time `now_ms` of the run, when a fifth of a second has
// passed since the last drawing.
void status_show(uint64_t now_ms);

// Clears the line, so that what follows starts on an empty line.
void status_clear(void);
