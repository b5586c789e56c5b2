// The control surface for hosts, on top of the platform's parts.
#include "pl_internal.h"

namespace {

// Tenths of an output frame carried from one virtual millisecond to the
// next: 44.1 frames a millisecond make 441 frames every 10 ms.
uint32_t control_frame_tenths = 0;

}  // namespace

extern "C" int32_t pl_set_output(const char* spec)
{
    return pl_output_set(spec);
}

extern "C" int32_t pl_use_virtual_time(void)
{
    if (pl_output_virtual() != 0)
        return -1;
    pl_clock_virtual();
    return 0;
}

extern "C" int32_t pl_advance(uint32_t ms)
{
    if (!pl_clock_is_virtual())
        return -1;
    for (uint32_t i = 0; i < ms; i++) {
        control_frame_tenths += 441;
        uint32_t frames = control_frame_tenths / 10;
        control_frame_tenths %= 10;
        if (pl_mix_render(frames) < 0)
            return -1;
        pl_clock_advance(1);
    }
    return 0;
}

extern "C" int32_t pl_finish(void)
{
    return pl_output_finish();
}

extern "C" int32_t pl_get_output_error(char* text, int32_t size)
{
    return pl_output_error(text, size);
}

extern "C" HWND pl_host_window(void)
{
    return GetForegroundWindow();
}

extern "C" int32_t pl_get_counters(pl_counters* out)
{
    if (out == nullptr)
        return -1;
    *out = {};
    pl_mix_counters(out);
    out->frames_output = pl_output_frames();
    out->timers_fired = pl_timers_fired();
    out->message_boxes = pl_message_boxes();
    return 0;
}

extern "C" int32_t pl_get_buffers(pl_buffer_info* out, int32_t max)
{
    return pl_mix_buffers(out, max);
}
