// What the platform's parts offer one another. Not seen by the plug-in.
#pragma once

#include <cstdint>

#include "pl_control.h"

// Output and mixer (dsound.cpp, mixer.cpp, output.cpp).
int32_t pl_output_set(const char* spec);  // as pl_set_output
int32_t pl_output_virtual(void);          // render on demand from now on; -1 with the device output
int32_t pl_mix_render(uint32_t frames);   // virtual time: mix `frames` output frames now; 0 also when no device is open
int32_t pl_output_finish(void);           // as pl_finish
uint64_t pl_output_frames(void);          // frames the output took since its session began
int32_t pl_output_error(char* text, int32_t size);  // as pl_get_output_error
// Starts SDL subsystems without SDL's own SIGINT and SIGTERM handlers: the
// host's handling of signals stays as it was. As SDL_InitSubSystem.
int32_t pl_sdl_init(uint32_t subsystems);
void pl_mix_counters(pl_counters* out);   // fills frames_mixed, underruns, longest_callback_us, buffers_*
int32_t pl_mix_buffers(pl_buffer_info* out, int32_t max);

// Clocks and timers (timer.cpp).
void pl_clock_virtual(void);              // clocks stand still but for pl_clock_advance
int32_t pl_clock_is_virtual(void);
void pl_clock_advance(uint32_t ms);       // moves the clock on, running due callbacks on the timer thread, returns after them
uint32_t pl_timers_fired(void);

// User interface (user.cpp).
uint32_t pl_message_boxes(void);

// A box as message boxes and dialogs show it: a caption, a text and a row of
// buttons. It answers the id of the pressed button, or `escape_id` when the
// user presses Esc or closes it.
struct pl_box_button {
    int32_t id;
    const char* label;
};
struct pl_box {
    const char* caption;
    const char* text;
    int32_t error;                 // 1: shown as an error
    const pl_box_button* buttons;  // left to right
    int32_t button_count;
    int32_t default_id;            // the button that Return presses
    int32_t escape_id;
};
// What shows the boxes: SDL2 when a display is there. Tests put in their own
// to play the user.
struct pl_box_front_end {
    int32_t (*available)(void);          // 1 when a box can be shown now
    int32_t (*show)(const pl_box* box);  // the answer; -1 when no box could be shown
};
// Puts `front_end` in place (null: the SDL2 one again); returns the one it replaces.
const pl_box_front_end* pl_ui_set_front_end(const pl_box_front_end* front_end);
