// The registry of modules' dialog templates.
#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "pl_resource.h"

namespace {

struct resource_dialog {
    HINSTANCE module;
    uint16_t id;
    const pl_dialog_template* dialog;
};

std::mutex resource_lock;
std::vector<resource_dialog> resource_dialogs;

}  // namespace

extern "C" HINSTANCE pl_module_of(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0)
        return nullptr;
    return static_cast<HINSTANCE>(info.dli_fbase);
}

extern "C" int32_t pl_resource_add_dialog(HINSTANCE module, uint16_t id, const pl_dialog_template* dialog)
{
    if (module == nullptr || dialog == nullptr)
        return -1;
    std::lock_guard<std::mutex> held(resource_lock);
    for (const resource_dialog& r : resource_dialogs)
        if (r.module == module && r.id == id)
            return -1;
    resource_dialogs.push_back({module, id, dialog});
    return 0;
}

extern "C" const pl_dialog_template* pl_resource_find_dialog(HINSTANCE module, uint16_t id)
{
    std::lock_guard<std::mutex> held(resource_lock);
    for (const resource_dialog& r : resource_dialogs)
        if (r.module == module && r.id == id)
            return r.dialog;
    return nullptr;
}

extern "C" void pl_resource_remove_module(HINSTANCE module)
{
    std::lock_guard<std::mutex> held(resource_lock);
    std::erase_if(resource_dialogs, [module](const resource_dialog& r) { return r.module == module; });
}
