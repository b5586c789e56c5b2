// The library's entry routine on Linux: the loader runs the constructor when
// the plug-in library is loaded and the destructor when it is unloaded, as
// Windows calls a DLL's entry routine; the instance is the module's handle.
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

__attribute__((destructor)) void startup_detach()
{
    DllMain(startup_instance(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
