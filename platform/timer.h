// Virtual time for the multimedia timer and both millisecond clocks, and the
// count of callbacks run (timer.cpp). The Windows calls themselves
// (timeSetEvent, timeGetTime, ...) are declared in winapi.h.
#pragma once

#include <cstdint>

void timer_use_virtual(void);  // the clocks stand still but for timer_advance
int32_t timer_is_virtual(void);
// Moves the clocks on by `ms`, running every callback that falls due on the
// timer thread, and returns after them.
void timer_advance(uint32_t ms);
// Virtual time: the milliseconds from the clock to the earliest deadline of a
// timer (0 when one is due now), UINT32_MAX when no timer runs.
uint32_t timer_until_due(void);
uint32_t timer_fired(void);  // timer callbacks run
