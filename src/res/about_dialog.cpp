// The About dialog template on Linux: the rows of about.h as plain data,
// registered as dialog IDD_ABOUT of this module while it is loaded.
#include "res/about.h"

#include "pl_resource.h"

namespace {

#define ABOUT_ITEM(cls, id, x, y, cx, cy, style, text) {cls, static_cast<uint16_t>(id), x, y, cx, cy, style, text},
const pl_dialog_control about_controls[] = {ABOUT_CONTROLS(ABOUT_ITEM)};
#undef ABOUT_ITEM

const pl_dialog_template about_dialog = {ABOUT_STYLE,
                                         0,
                                         ABOUT_RECT,
                                         ABOUT_CAPTION,
                                         ABOUT_FONT,
                                         about_controls,
                                         static_cast<uint16_t>(sizeof about_controls / sizeof about_controls[0])};

__attribute__((constructor)) void about_register()
{
    pl_resource_add_dialog(pl_module_of(&about_dialog), IDD_ABOUT, &about_dialog);
}

__attribute__((destructor)) void about_withdraw()
{
    pl_resource_remove_module(pl_module_of(&about_dialog));
}

}  // namespace
