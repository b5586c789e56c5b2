// The rules of the device's period and of its callbacks' pace
// (out_device.cpp), apart from the device, so that they can be tried alone.
#pragma once

#include <cstdint>

// The device's period adapts as a sound server's watermark does: it starts
// short; a period that came close to running dry (more than half of it late)
// makes it as long as twice that lateness, in whole steps, up to a cap. A
// long stretch without a close call makes it a step shorter again, when the
// stretch's worst lateness would have been no close call at the shorter
// period either. A shorter period that fails before its wait is over doubles
// the wait before the next is tried. SPU_PERIOD fixes the period instead.
struct out_period {
    uint32_t frames;        // the period in use
    uint32_t worst;         // the most frames late in this stretch
    uint64_t clean;         // frames played in this stretch: since the last close call, change or judged stretch
    uint64_t shrink_after;  // the frames of a stretch that may make the period shorter
    bool shrunk;            // the last change made the period shorter
};
out_period out_period_start(void);
// One period of `p->frames` played, its callback `late` frames late
// (counting its own mix); the period to use from now on.
uint32_t out_period_played(out_period* p, uint32_t late);

// The pace of a device's callbacks: each asks for the period after the one
// before, so each is due a period after it, from the earliest schedule seen.
struct out_pace {
    bool started;
    int64_t base_us;  // when the first callback would have come on that schedule
    uint64_t frames;  // asked for before this callback
};
// The callback of `frames` that comes at `now_us`: by how many microseconds
// it is late against the pace, which the device's buffer must have covered.
int64_t out_pace_late(out_pace* p, int64_t now_us, uint32_t frames);
