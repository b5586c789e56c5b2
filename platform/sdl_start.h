// SDL's start-up for the platform's parts (sdl_start.cpp): the audio device
// of the outputs and the video of the message boxes.
#pragma once

#include <cstdint>
#include <string>

// Starts SDL subsystems without SDL's own SIGINT and SIGTERM handlers: the
// host's handling of signals stays as it was. 0, or -1 as SDL_InitSubSystem.
// What it started is quit when the library is unloaded (sdl_end).
int32_t sdl_start(uint32_t subsystems);
// The library is unloading, its subsystems quit: SDL itself ends, unless it
// was never started or the host runs SDL for itself.
void sdl_end(void);

// Sets an SDL hint for the scope of one call and puts it back as it was
// after, for a host that uses SDL itself.
struct sdl_hint_scope {
    sdl_hint_scope(const char* hint, const char* value);
    ~sdl_hint_scope();
    sdl_hint_scope(const sdl_hint_scope&) = delete;
    sdl_hint_scope& operator=(const sdl_hint_scope&) = delete;

    const char* name;
    bool was_set;
    std::string saved;
};
