// Loads a plug-in library by path and resolves its 23 exports by name; finds
// the platform layer's control surface beside it when it is there.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define LOADER_API WINAPI
#else
#define LOADER_API
#endif

// The plug-in's exports, in ordinal order, one pointer each.
struct loader_exports {
#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, ...) result(LOADER_API* name) parameters;
#include "exports.inc"
};

// An export's id: its index in loader_exports and loader_export_table.
enum loader_export_id : int {
#define SPU_EXPORT_ENTRY(ordinal, name, ...) loader_id_##name,
#include "exports.inc"
};

inline constexpr int loader_export_count = 0
#define SPU_EXPORT_ENTRY(...) +1
#include "exports.inc"
    ;

// One export as a script or the info command names it.
struct loader_export_info {
    const char* name;
    int args;    // the 32-bit numbers a script line passes: 0, 1 or 2; -1: no script line calls it
    int result;  // 0: none, 1: 32-bit integer, 2: text pointer
    const char* signature;
};
extern const loader_export_info loader_export_table[loader_export_count];
// The index of `name` in the table, or -1.
int loader_find_export(const char* name);

// The platform layer's control surface (all null when the plug-in runs on
// something else, such as the system's own interfaces). The counters have the
// layout of the platform's pl_counters.
struct loader_counters {
    uint64_t frames_mixed;
    uint64_t frames_output;
    uint32_t underruns;
    uint32_t longest_callback_us;
    uint32_t buffers_live;
    uint32_t buffers_playing;
    uint32_t timers_fired;
    uint32_t message_boxes;
};
// One sound buffer as the platform's pl_buffer_info gives it.
struct loader_buffer_info {
    uint32_t id;  // creation order, from 1
    uint32_t frequency;
    int32_t volume;
    int32_t pan;
    uint32_t bytes;
    uint32_t channels;
    uint32_t play_cursor;  // bytes
    uint32_t playing;
    uint32_t looping;
    uint32_t write_ahead;  // bytes of the last write still ahead of the play cursor
};
// Where the platform shows message boxes, as pl_set_boxes takes it.
constexpr int32_t loader_boxes_windows = 0;
constexpr int32_t loader_boxes_terminal = 1;
// The output's kinds, as pl_get_output tells them.
constexpr int32_t loader_output_device = 0;
constexpr int32_t loader_output_null = 1;
constexpr int32_t loader_output_wav = 2;
struct loader_platform {
    int32_t (*pl_set_output)(const char* spec);
    int32_t (*pl_get_output)(char* path, int32_t size);
    int32_t (*pl_probe_output)(void);
    int32_t (*pl_use_virtual_time)(void);
    int32_t (*pl_advance)(uint32_t ms);
    int32_t (*pl_finish)(void);
    int32_t (*pl_get_output_error)(char* text, int32_t size);
    void* (*pl_host_window)(void);
    int32_t (*pl_get_counters)(loader_counters* out);
    int32_t (*pl_get_buffers)(loader_buffer_info* out, int32_t max);
    int32_t (*pl_set_boxes)(int32_t where);
    int32_t (*pl_end_boxes)(void);
    int32_t (*pl_get_period)(void);
};

struct loader_plugin {
    loader_exports fn{};
    loader_platform pl{};
    bool has_platform = false;
    void* library = nullptr;
    void* platform_library = nullptr;
};

// Loads `path` and resolves every export. On failure returns -1 with a
// message in `error` naming the library or every missing export.
int32_t loader_open(const std::string& path, loader_plugin* out, std::string* error);
// Unloads the plug-in, as a host does when it is done with it: the library's
// exit routine runs while the platform beside it is still loaded.
void loader_close(loader_plugin* plugin);

// The file name of the plug-in library that ships beside this program, and
// the directory this program runs from.
const char* loader_default_name(void);
std::string loader_program_dir(void);
