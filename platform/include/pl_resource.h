// Resources of a loaded module, the Linux form of what a Windows module
// carries in its resource section: a module registers its dialog templates
// when it is loaded and withdraws them when it is unloaded; DialogBoxParamA
// looks them up by module and identifier.
#pragma once

#include <cstdint>

#include "winapi.h"

// The window and control styles that dialog templates use.
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_CAPTION 0x00C00000u
#define WS_SYSMENU 0x00080000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_GROUPBOX 0x7u
#define BS_TYPEMASK 0xFu
#define SS_CENTER 0x1u

// One control of a dialog template, in the fields of a DLGITEMTEMPLATE.
struct pl_dialog_control {
    const char* class_name;  // "Button", "Static", ...
    uint16_t id;             // 0xFFFF for -1
    int16_t x, y, cx, cy;    // dialog units
    uint32_t style;
    const char* text;
};

// A dialog template in the fields of a DLGTEMPLATE with its font.
struct pl_dialog_template {
    uint32_t style;
    uint32_t ex_style;
    int16_t x, y, cx, cy;  // dialog units
    const char* caption;
    uint16_t font_size;  // points
    const char* font;
    const pl_dialog_control* controls;
    uint16_t control_count;
};

extern "C" {

// The handle of the loaded module that holds `address`: its load base, as a
// Windows module's instance handle is. Null when no module holds it.
HINSTANCE pl_module_of(const void* address);

// Registers `dialog` (kept by address, not copied) as dialog `id` of
// `module`. 0, or -1 for a null argument or an id the module has already.
int32_t pl_resource_add_dialog(HINSTANCE module, uint16_t id, const pl_dialog_template* dialog);

// The dialog template `id` of `module`, or null.
const pl_dialog_template* pl_resource_find_dialog(HINSTANCE module, uint16_t id);

// Withdraws every resource of `module`, before it is unloaded.
void pl_resource_remove_module(HINSTANCE module);

}  // extern "C"
