// What the user interface (user.cpp) offers the other parts and its tests:
// the count of message boxes and the front end that shows every box.
// pl_host_window (pl_control.h) is defined there too.
#pragma once

#include <cstdint>

uint32_t user_message_boxes(void);  // MessageBoxA calls

// A box as message boxes and dialogs show it: a caption, a text and a row of
// buttons. It answers the id of the pressed button, or `escape_id` when the
// user presses Esc or closes it.
struct user_box_button {
    int32_t id;
    const char* label;
};
struct user_box {
    const char* caption;
    const char* text;
    int32_t error;                   // 1: shown as an error
    const user_box_button* buttons;  // left to right
    int32_t button_count;
    int32_t default_id;  // the button that Return presses
    int32_t escape_id;
};
// What shows the boxes: SDL2 when a display is there. Tests put in their own
// to play the user.
struct user_front_end {
    int32_t (*available)(void);            // 1 when a box can be shown now
    int32_t (*show)(const user_box* box);  // the answer; -1 when no box could be shown
};
// Puts `front_end` in place (null: the SDL2 one again); returns the one it replaces.
const user_front_end* user_set_front_end(const user_front_end* front_end);
