// The About dialog's identifier and texts, shared by the Windows resource
// script and the Linux build.
#pragma once

#define IDD_ABOUT 101

#define ABOUT_TITLE "The spu_dsound project: SPU Audio Player 0.4\n"
#define ABOUT_CONTACT                  \
    "Contact:\n"                       \
    "the issue tracker named in the\n" \
    "project's README.md\n"            \
    "\n"                               \
    "Home page:\n"                     \
    "README.md of the spu_dsound project"
#define ABOUT_CREDIT "Thanks to the authors of earlier audio drivers who shared their source code."

// The dialog template, the one source of its geometry and styles for both
// builds. The Windows resource script expands it (windres runs the C
// preprocessor, and the style names come from <windows.h>):
//
//   #define ABOUT_RC_CONTROL(cls, id, x, y, cx, cy, style, text) CONTROL text, id, cls, style, x, y, cx, cy
//   IDD_ABOUT DIALOG ABOUT_RECT
//   STYLE ABOUT_STYLE
//   CAPTION ABOUT_CAPTION
//   FONT ABOUT_FONT
//   BEGIN
//       ABOUT_CONTROLS(ABOUT_RC_CONTROL)
//   END
//
// The Linux build expands the same rows into a pl_dialog_template
// (about_dialog.cpp), with the style names from pl_resource.h.
#define ABOUT_RECT 0, 0, 244, 167
#define ABOUT_STYLE (WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT)
#define ABOUT_CAPTION "Dialog"
#define ABOUT_FONT 8, "MS Sans Serif"

// X(class, id, x, y, width, height, styles, text), in template order; the
// group box frames the three texts and the OK button sits below it.
#define ABOUT_CONTROLS(X)                                                                           \
    X("Button", IDOK, 97, 146, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, "OK") \
    X("Static", -1, 29, 25, 185, 11, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER, ABOUT_TITLE)     \
    X("Button", -1, 7, 8, 230, 128, WS_CHILD | WS_VISIBLE | BS_GROUPBOX, "SPU Audio Player")        \
    X("Static", -1, 32, 39, 179, 58, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER, ABOUT_CONTACT)   \
    X("Static", -1, 56, 107, 131, 20, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER, ABOUT_CREDIT)
