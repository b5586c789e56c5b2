// The one place that chooses the Windows interfaces the plug-in is written
// against: the system's own headers on Windows, our declarations elsewhere.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>
#else
#include "winapi.h"
#endif
