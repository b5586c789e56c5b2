/*
 * Loads a sound plug-in and fills a loader_plugin with pointers to its exports and, where there is
 * one, to the control functions of the platform library beneath it. loader_open first reads the
 * file's header, so that a library for another system or architecture gets a clear message, then
 * loads it and looks up each export by name. A missing export fails the whole open, while a
 * missing control surface only leaves has_platform false. The list in exports.inc drives the name
 * table and the lookup, so its order must match the struct of function pointers. loader_close
 * releases what loader_open took.
 */
#include "loader.h"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "media.h"
#include "text.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>

#include "pl_control.h"

// The pl_ functions are found by name at run time and copied in as untyped pointers, so the
// compiler cannot compare the two sides' types. These checks stop the build when the sizes, the
// chosen offsets or the constants drift apart.
static_assert(sizeof(loader_counters) == sizeof(pl_counters));
static_assert(offsetof(loader_counters, frames_output) == offsetof(pl_counters, frames_output));
static_assert(offsetof(loader_counters, message_boxes) == offsetof(pl_counters, message_boxes));
static_assert(sizeof(loader_buffer_info) == sizeof(pl_buffer_info));
static_assert(offsetof(loader_buffer_info, play_cursor) == offsetof(pl_buffer_info, play_cursor));
static_assert(offsetof(loader_buffer_info, looping) == offsetof(pl_buffer_info, looping));
static_assert(offsetof(loader_buffer_info, write_ahead) == offsetof(pl_buffer_info, write_ahead));
static_assert(loader_boxes_windows == pl_boxes_windows && loader_boxes_terminal == pl_boxes_terminal);
static_assert(loader_output_device == pl_output_device && loader_output_null == pl_output_null &&
              loader_output_wav == pl_output_wav);
#endif

namespace {

constexpr size_t loader_head_bytes = 4096;  // enough for the PE header of any DLL we build

// A row's result kind, from its result type.
template <typename R>
constexpr int loader_result_kind(void)
{
    // 0 stands for no result, 1 for a plain value and 2 for a pointer.
    if constexpr (std::is_void_v<R>)
        return 0;
    else
        return std::is_pointer_v<R> ? 2 : 1;
}

// The rows' ordinals run 2, 3, ... in list order, as the ids and the struct assume.
constexpr int loader_ordinals[] = {
#define SPU_EXPORT_ENTRY(ordinal, ...) ordinal,
#include "exports.inc"
};
// Evaluated at compile time: index 0 must hold ordinal 2, index 1 ordinal 3, and so on, which lets
// an index stand for an ordinal less 2.
constexpr bool loader_in_ordinal_order(void)
{
    for (int i = 0; i < loader_export_count; i++)
        if (loader_ordinals[i] != i + 2)
            return false;
    return true;
}
static_assert(loader_in_ordinal_order(), "exports.inc must list the exports by ordinal, from 2, without a gap");

}  // namespace

const loader_export_info loader_export_table[loader_export_count] = {
#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, args, signature) \
    {#name, args, loader_result_kind<result>(), signature},
#include "exports.inc"
};

// Returns the index into loader_export_table, or -1 for an unknown name. The match is exact, upper
// and lower case included.
int loader_find_export(const char* name)
{
    for (int i = 0; i < loader_export_count; i++)
        if (std::strcmp(loader_export_table[i].name, name) == 0)
            return i;
    return -1;
}

namespace {

#ifdef _WIN32

// Writes `error` only on failure; loader_open relies on it staying empty after a successful load.
void* loader_library(const std::string& path, std::string* error)
{
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr)
        *error = host_shown(path) + ": cannot load (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
}

void* loader_symbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void loader_unload(void* library)
{
    FreeLibrary(static_cast<HMODULE>(library));
}

// The system's DirectSound has no control surface.
void* loader_platform_library(const std::string&)
{
    return nullptr;
}

#else

void* loader_library(const std::string& path, std::string* error)
{
    // A bare name would be searched for on the library path; a path is meant.
    std::string p = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its first
    // call during play. RTLD_LOCAL keeps the plug-in's symbols from resolving references in
    // libraries loaded later.
    void* library = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        *error = host_shown(dlerror());
    // A plug-in copied alone, where no platform is installed.
    if (library == nullptr && error->find("libspu_platform.so:") != std::string::npos)
        *error +=
            "\n  the plug-in needs libspu_platform.so: copy it beside the plug-in, or install both (a "
            "copy of the installed plug-in, or a link to it, finds the installed platform)";
    return library;
}

void* loader_symbol(void* library, const char* name)
{
    return dlsym(library, name);
}

void loader_unload(void* library)
{
    dlclose(library);
}

// Only the instance the plug-in already loaded will do: a second copy would
// control nothing.
void* loader_platform_library(const std::string& plugin_path)
{
    // The directory is worked out as loader_library does it: a bare name means the current one.
    // RTLD_NOLOAD gives a handle only if the library is already in the process, and that handle
    // counts as a reference of its own, which loader_close must drop. The second try, by bare
    // name, finds a platform that was loaded from somewhere other than the plug-in's directory.
    size_t slash = plugin_path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : plugin_path.substr(0, slash);
    void* library = dlopen((dir + "/libspu_platform.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr)
        library = dlopen("libspu_platform.so", RTLD_NOW | RTLD_NOLOAD);
    return library;
}

#endif

// The architecture a program or library is built for, by its header (ELF or
// PE), as archive names give it, and in `kind` its system; empty when the
// file is neither.
std::string loader_file_arch(const std::vector<uint8_t>& head, std::string* kind)
{
    // Reads a little-endian number; bytes past the end of `head` count as zero, so a short file or
    // a wild offset cannot read outside the buffer.
    auto le = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; i--)
            v = v << 8 | (at + static_cast<size_t>(i) < head.size() ? head[at + static_cast<size_t>(i)] : 0u);
        return v;
    };
    uint32_t machine = 0;
    if (media_is_elf(head)) {
        *kind = "Linux";
        machine = le(18, 2);
        // clang-format off
        switch (machine) {
        case 3: return "i686";
        case 40: return "arm";
        case 62: return "x86_64";
        case 183: return "aarch64";
        }
        // clang-format on
    } else if (media_is_library(head)) {
        // The four bytes at 0x3C give the offset of the PE signature, and the machine field
        // follows the signature directly. An offset beyond the bytes read yields zero here and so
        // fails the comparison.
        const uint32_t pe = le(0x3C, 4);
        if (le(pe, 4) != 0x4550)  // "PE\0\0"
            return "";
        *kind = "Windows";
        machine = le(pe + 4, 2);
        // clang-format off
        switch (machine) {
        case 0x14C: return "i686";
        case 0x8664: return "x86_64";
        case 0xAA64: return "aarch64";
        }
        // clang-format on
    } else {
        return "";
    }
    // An architecture without a name here still gives a non-empty answer, such as "machine 8", so
    // loader_foreign reports it instead of taking the file for one of unknown format.
    return "machine " + std::to_string(machine);
}

constexpr const char* loader_own_kind =
#ifdef _WIN32
    "Windows";
#else
    "Linux";
#endif
constexpr const char* loader_own_arch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__i386__)
    "i686";
#elif defined(__aarch64__)
        "aarch64";
#elif defined(__arm__)
        "arm";
#else
        "";
#endif

// Why this spu-host cannot load the library at `path`, when its header says:
// a library of another system or architecture. Empty otherwise.
std::string loader_foreign(const std::string& path)
{
    std::vector<uint8_t> head;
    std::string kind, error;
    // A file that cannot be read is not called foreign: the empty answer lets loader_open go on to
    // the system's loader, whose own message then explains the failure.
    if (media_read_head(path, loader_head_bytes, &head, &error) != 0)
        return "";
    const std::string arch = loader_file_arch(head, &kind);
    if (arch.empty() || (kind == loader_own_kind && arch == loader_own_arch))
        return "";
    std::string why = host_shown(path) + ": a " + kind + " library for " + arch + "; this spu-host loads only " +
                      loader_own_kind + " plug-ins for " + loader_own_arch;
#ifdef _WIN32
    // Right system, wrong architecture: another build of this program can load the library, so the
    // message names it.
    if (kind == loader_own_kind)
        why += ": the spu-host.exe in the " + arch + " archive loads it";
#endif
    return why;
}

template <typename F>
bool loader_bind(void* library, const char* name, F* slot)
{
    // The bytes are copied because the slot may be a function pointer of any type, which must be
    // as large as a void pointer. A name that is not found leaves the slot null and returns false.
    void* p = loader_symbol(library, name);
    std::memcpy(slot, &p, sizeof p);
    return p != nullptr;
}

}  // namespace

int32_t loader_open(const std::string& path, loader_plugin* out, std::string* error)
{
    *out = {};
    *error = loader_foreign(path);
    if (!error->empty())
        return -1;
    void* library = loader_library(path, error);
    if (library == nullptr)
        return -1;
    out->library = library;

    // The struct holds the exports in table order, one pointer each.
    static_assert(sizeof(loader_exports) == loader_export_count * sizeof(void*));
    void** slots = reinterpret_cast<void**>(&out->fn);
    std::string missing;
    int found = 0;
    // The loop goes on past a missing export so that the message can list them all. The count
    // tells a library that is no plug-in at all, with none found, from an incomplete one.
    for (int i = 0; i < loader_export_count; i++)
        if (loader_bind(library, loader_export_table[i].name, &slots[i]))
            found++;
        else
            missing += std::string(missing.empty() ? "" : ", ") + loader_export_table[i].name;
    if (found == 0)
        *error = host_shown(path) + ": not a sound plug-in: it has none of the " + std::to_string(loader_export_count) +
                 " exports of one (" + loader_export_table[0].name + ", " + loader_export_table[1].name + ", ...)";
    else if (!missing.empty())
        *error = host_shown(path) + ": missing exports: " + missing;
    // The library is already loaded at this point, so failing must also unload it; loader_close
    // does that and clears the pointers bound so far.
    if (!error->empty()) {
        loader_close(out);
        return -1;
    }

    // From here on nothing fails the open: without a platform library the plug-in is still usable,
    // only without control of its output and time.
    void* platform = loader_platform_library(path);
    out->platform_library = platform;
    if (platform != nullptr) {
        loader_platform& pl = out->pl;
        bool ok = loader_bind(platform, "pl_set_output", &pl.pl_set_output) &&
                  loader_bind(platform, "pl_get_output", &pl.pl_get_output) &&
                  loader_bind(platform, "pl_probe_output", &pl.pl_probe_output) &&
                  loader_bind(platform, "pl_use_virtual_time", &pl.pl_use_virtual_time) &&
                  loader_bind(platform, "pl_advance", &pl.pl_advance) &&
                  loader_bind(platform, "pl_finish", &pl.pl_finish) &&
                  loader_bind(platform, "pl_get_output_error", &pl.pl_get_output_error) &&
                  loader_bind(platform, "pl_host_window", &pl.pl_host_window) &&
                  loader_bind(platform, "pl_get_counters", &pl.pl_get_counters) &&
                  loader_bind(platform, "pl_get_buffers", &pl.pl_get_buffers) &&
                  loader_bind(platform, "pl_set_boxes", &pl.pl_set_boxes) &&
                  loader_bind(platform, "pl_end_boxes", &pl.pl_end_boxes) &&
                  loader_bind(platform, "pl_get_period", &pl.pl_get_period);
        // All or nothing: one missing function clears the whole table, so has_platform alone tells
        // whether the pl pointers may be called. The library handle is kept either way for
        // loader_close.
        if (ok)
            out->has_platform = true;
        else
            out->pl = {};
    }
    return 0;
}

void loader_close(loader_plugin* plugin)
{
    // The plug-in goes first, while the separate platform handle still holds the library it uses.
    // Clearing the struct afterwards leaves no pointers into unloaded code and makes a second
    // close do nothing.
    if (plugin->library != nullptr)
        loader_unload(plugin->library);
    if (plugin->platform_library != nullptr)
        loader_unload(plugin->platform_library);
    *plugin = {};
}

const char* loader_default_name(void)
{
#ifdef _WIN32
    return "spu_dsound.dll";
#else
    return "libspu_dsound.so";
#endif
}

std::string loader_program_dir(void)
{
    char path[4096] = {};
#ifdef _WIN32
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path - 1);
    std::string p(path, n);
    size_t slash = p.find_last_of("\\/");
#else
    // readlink adds no terminating zero, so the string is built from the returned length. On
    // failure that is -1, the path stays empty and the result is ".".
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    size_t slash = p.rfind('/');
#endif
    // The directory comes without its trailing slash: "/opt/spu/host" gives "/opt/spu".
    return slash == std::string::npos ? "." : p.substr(0, slash);
}
