// Where the mixed sound goes: the default audio device through SDL2, a WAV
// file, or nowhere. Opened with the first DirectSound object, closed with
// the last one.
#pragma once

#include <cstdint>

int32_t pl_out_open(void);  // 0, or -1 when the chosen output cannot open
void pl_out_close(void);
