// SDL's start-up: started by the part that first needs it, ended with the library.
#include "sdl_start.h"

#include <SDL.h>
#include <dlfcn.h>

#include <atomic>

namespace {

// The platform started SDL at some time (sdl_start; the message boxes
// start its video from any thread).
std::atomic<bool> sdl_used;

}  // namespace

sdl_hint_scope::sdl_hint_scope(const char* hint, const char* value) : name(hint)
{
    const char* before = SDL_GetHint(name);
    was_set = before != nullptr;
    saved = was_set ? before : "";
    SDL_SetHintWithPriority(name, value, SDL_HINT_OVERRIDE);
}

sdl_hint_scope::~sdl_hint_scope()
{
    SDL_ResetHint(name);
    const char* now = SDL_GetHint(name);
    if (was_set && (now == nullptr || saved != now))
        SDL_SetHint(name, saved.c_str());
}

int32_t sdl_start(uint32_t subsystems)
{
    // SDL's events would otherwise take SIGINT and SIGTERM for themselves.
    sdl_hint_scope no_signals(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(subsystems) != 0)
        return -1;
    // The video stays (sdl_end) and keeps its state in SDL's own memory:
    // SDL stays loaded after the platform, as it does in a host linked to it.
    Dl_info sdl{};
    if ((subsystems & SDL_INIT_VIDEO) != 0 && dladdr(reinterpret_cast<void*>(&SDL_Init), &sdl) != 0 &&
        sdl.dli_fname != nullptr)
        dlopen(sdl.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    sdl_used = true;
    return 0;
}

void sdl_end(void)
{
    // SDL itself (its thread-local storage, its hints) ends after its last
    // subsystem. The video of the message boxes, which runs no thread, is
    // left as it is: at the process's exit its display may be gone already.
    if (sdl_used && SDL_WasInit(0) == 0)
        SDL_Quit();
}
