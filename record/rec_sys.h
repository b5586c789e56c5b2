// What the recorder does differently on each system, and nothing else:
// loading the real plug-in, the recorder's own folder, the writer's thread,
// files written at an offset, the date, and saying a failure. The rest of
// the recorder is one code on the Windows interfaces (the system's own on
// Windows, the platform's stand-ins elsewhere): the clock, the locks and
// the writer's wake-up event.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <mmsystem.h>
#else
#include "winapi.h"
#endif

// The plug-in the recorder forwards to when SPU_RECORD_PLUGIN names none,
// beside the recorder, and the recorder's own file name.
extern const char rec_sys_plugin_name[];
extern const char rec_sys_own_name[];
// Whether the writer's thread still runs when the process's exit ends the
// recording: a Windows process ends its other threads before it tells its
// libraries that it exits.
extern const bool rec_sys_threads_outlive_exit;

// The library at `path`, or null with why in `error`.
void* rec_sys_load(const char* path, char* error, size_t size);
void* rec_sys_symbol(void* library, const char* name);
void rec_sys_unload(void* library);
// The folder of the recorder's own library with its trailing separator, or
// "" when it cannot be told.
void rec_sys_own_dir(char* out, size_t size);
// The local date and time as YYYYMMDD-HHMMSS.
void rec_sys_stamp(char* out, size_t size);

// Starts `main` on a thread of its own, once the one started before has
// returned from it or is returning: 0, or -1. On Windows the thread holds
// the recorder's library until it ends: a thread cannot be waited for there
// while a library unloads, so the library unloads only once none is left.
int32_t rec_sys_thread_start(void (*main)(void));
// Waits for the thread last started to end, if it was not waited for; on
// Windows none is left to wait for.
void rec_sys_thread_join(void);

// A file created empty for writing: its handle, or -1.
intptr_t rec_sys_create(const char* path);
// Writes all of `data` at `offset`: 0, or -1.
int32_t rec_sys_write_at(intptr_t file, uint64_t offset, const void* data, size_t size);
void rec_sys_close(intptr_t file);
// Why the last file call of this thread failed.
void rec_sys_error(char* out, size_t size);

// Says the one failure of a recording: on standard error, or in a box.
// `quiet`: at the process's exit, when no box can show.
void rec_sys_report(const char* text, bool quiet);

// The recorder's own, which the system's part calls as the library loads
// and as it unloads or the process exits (`exiting`).
void rec_attach(void);
void rec_finish(bool exiting);
