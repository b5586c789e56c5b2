// The registry of modules' dialog templates.
#include <dlfcn.h>

#include <cstddef>
#include <mutex>

#include "pl_resource.h"

namespace {

// The module and id together are the key, and no two entries share both. The template is held by
// pointer, not copied, so it must outlive its entry.
struct resource_dialog {
    HINSTANCE module;
    uint16_t id;
    const pl_dialog_template* dialog;
};

// Plain arrays, never destroyed: a plug-in's destructor withdraws its
// templates at process exit, possibly after this library's static objects
// have gone.
constexpr size_t RESOURCE_MAX = 32;
std::mutex resource_lock;
resource_dialog resource_dialogs[RESOURCE_MAX];
// Entries 0 to resource_count - 1 are in use, without gaps; resource_lock guards both the count
// and the array.
size_t resource_count;

}  // namespace

extern "C" HINSTANCE pl_module_of(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0)
        return nullptr;
    // The handle is the load address of the object containing the address, so any address within
    // one library gives the same handle.
    return static_cast<HINSTANCE>(info.dli_fbase);
}

extern "C" int32_t pl_resource_add_dialog(HINSTANCE module, uint16_t id, const pl_dialog_template* dialog)
{
    if (module == nullptr || dialog == nullptr)
        return -1;
    std::lock_guard<std::mutex> held(resource_lock);
    if (resource_count == RESOURCE_MAX)
        return -1;
    // A duplicate key is refused, so the first template registered stays.
    for (size_t i = 0; i < resource_count; ++i)
        if (resource_dialogs[i].module == module && resource_dialogs[i].id == id)
            return -1;
    resource_dialogs[resource_count++] = {module, id, dialog};
    return 0;
}

extern "C" const pl_dialog_template* pl_resource_find_dialog(HINSTANCE module, uint16_t id)
{
    std::lock_guard<std::mutex> held(resource_lock);
    for (size_t i = 0; i < resource_count; ++i)
        if (resource_dialogs[i].module == module && resource_dialogs[i].id == id)
            return resource_dialogs[i].dialog;
    return nullptr;
}

extern "C" void pl_resource_remove_module(HINSTANCE module)
{
    std::lock_guard<std::mutex> held(resource_lock);
    size_t kept = 0;
    // Compacts in place, keeping the order: removing A from A, B, A, C moves B to 0 and C to 1,
    // leaving a count of 2.
    for (size_t i = 0; i < resource_count; ++i)
        if (resource_dialogs[i].module != module)
            resource_dialogs[kept++] = resource_dialogs[i];
    resource_count = kept;
}
