// The library's entry routine on Linux: the loader runs the constructor when
// the plug-in library is loaded and the destructor when it is unloaded, as
// Windows calls a DLL's entry routine; the instance is the module's handle.
#include "pl_control.h"
#include "pl_resource.h"
#include "winapi.h"

namespace {

HINSTANCE startup_instance()
{
    static const int here = 0;
    return pl_module_of(&here);
}

__attribute__((constructor)) void startup_attach()
{
    DllMain(startup_instance(), DLL_PROCESS_ATTACH, nullptr);
}

// As on Windows, `reserved` is null for an unload and not null at the
// process's exit, when the platform has already ended its threads and output.
__attribute__((destructor)) void startup_detach()
{
    static int process_exit;
    DllMain(startup_instance(), DLL_PROCESS_DETACH, pl_exiting() ? &process_exit : nullptr);
}

}  // namespace
