// The calls of the control surface that span the platform's parts: virtual
// time (the output and the clocks), the counters of all of them, and whether
// the process exits. The others are defined beside the state they touch
// (docs/architecture.md says where).
#include <algorithm>
#include <atomic>

#include "mixer.h"
#include "output.h"
#include "pl_control.h"
#include "timer.h"
#include "user.h"

namespace {

// Thousandths of an output frame carried from one virtual millisecond to
// the next: the mixer's rate gives a millisecond 44.1 frames.
constexpr uint32_t control_ms_per_s = 1000;
uint32_t control_frame_thousandths = 0;

// Set by an exit handler that the library registers when it is loaded.
std::atomic<bool> control_exit_begun{false};
struct control_exit {
    ~control_exit() { control_exit_begun = true; }
} control_at_exit;

}  // namespace

extern "C" int32_t pl_exiting(void)
{
    return control_exit_begun ? 1 : 0;
}

extern "C" int32_t pl_use_virtual_time(void)
{
    if (out_virtual() != 0)
        return -1;
    timer_use_virtual();
    return 0;
}

extern "C" int32_t pl_advance(uint32_t ms)
{
    if (!timer_is_virtual())
        return -1;
    // Each stretch up to the next timer's deadline (at most a second) is
    // mixed at once, in the mixer's largest blocks: nothing but a timer
    // callback can change what plays before the host's next call. The frames
    // are those of rendering millisecond by millisecond, and callbacks come
    // after the same frame.
    while (ms > 0) {
        const uint32_t step = std::clamp(timer_until_due(), 1u, std::min(ms, 1000u));
        control_frame_thousandths += mix_rate * step;
        const uint32_t frames = control_frame_thousandths / control_ms_per_s;
        control_frame_thousandths %= control_ms_per_s;
        if (out_render(frames) < 0)
            return -1;
        timer_advance(step);
        ms -= step;
    }
    return 0;
}

extern "C" int32_t pl_get_counters(pl_counters* out)
{
    if (out == nullptr)
        return -1;
    *out = {};
    mix_counters(out);
    out->frames_output = out_frames();
    out->timers_fired = timer_fired();
    out->message_boxes = user_message_boxes();
    return 0;
}
