// A host that exits without unloading the plug-in: the plug-in's unload work
// then runs after the exit handlers of the platform it loaded with it. The
// sanitizer builds catch any use of what those handlers destroyed.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2 || !dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) {
        std::fprintf(stderr, "usage: exit_loaded PLUGIN (%s)\n", dlerror());
        return 2;
    }
    return 0;
}
