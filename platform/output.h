// Where the mixed sound goes: the default audio device through SDL2, a WAV
// file, or nowhere (output.cpp). Opened with the first DirectSound object,
// closed with the last one; a WAV file stays open across those, until the
// host finishes the output or unloads the library. pl_set_output, pl_finish
// and pl_get_output_error (pl_control.h) are defined there too.
#pragma once

#include <cstdint>

int32_t out_open(void);  // 0, or -1 when the chosen output cannot open (the reason recorded)
void out_close(void);
// Renders on demand from now on; -1 when the chosen output is the device.
int32_t out_virtual(void);
// Virtual time: mixes `frames` output frames into the output now. 0 (also
// when nothing is open), or -1 outside virtual time or once the output failed.
int32_t out_render(uint32_t frames);
uint64_t out_frames(void);  // frames the output took since its session began
// Starts SDL subsystems without SDL's own SIGINT and SIGTERM handlers: the
// host's handling of signals stays as it was. 0, or -1 as SDL_InitSubSystem.
// What it started is quit when the library is unloaded.
int32_t out_sdl_init(uint32_t subsystems);
