// Where the mixed sound goes: the default audio device through SDL2, a WAV
// file, or nowhere. Opened with the first DirectSound object, closed with
// the last one; a WAV file stays open across those, until the host finishes
// the output or unloads the library.
#pragma once

#include <cstdint>

int32_t pl_out_open(void);  // 0, or -1 when the chosen output cannot open (the reason recorded)
void pl_out_close(void);
