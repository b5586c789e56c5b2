// Where the mixed sound goes: the default audio device through SDL2
// (out_device.cpp), a WAV file (out_wav.cpp), or nowhere; output.cpp chooses
// one and keeps its session. Opened with the first DirectSound object, closed
// with the last one; a WAV file stays open across those, until the host
// finishes the output or unloads the library.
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
