// The About dialog's identifier and texts, shared by the Windows resource
// script and the Linux build.
#pragma once

#define IDD_ABOUT 101

#define ABOUT_TITLE "The spu_dsound project: SPU Audio Player 0.4\n"
#define ABOUT_CONTACT                 \
    "Contact:\n"                      \
    "the issue tracker named in the\n" \
    "project's README.md\n"           \
    "\n"                              \
    "Home page:\n"                    \
    "README.md of the spu_dsound project"
#define ABOUT_CREDIT "Thanks to the authors of earlier audio drivers who shared their source code."
