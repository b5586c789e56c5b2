// A plug-in library of one entry routine on the platform's startup code: it
// says on standard error how each detach came, so that a host can tell
// whether the library was unloaded or the process exited.
#include <cstdio>

#include "winapi.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH)
        std::fprintf(stderr, "detach: %s\n", reserved != nullptr ? "process exit" : "unload");
    return TRUE;
}
