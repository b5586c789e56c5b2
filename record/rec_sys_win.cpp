// The recorder's system part on Windows: LoadLibraryA, the kernel's files
// and threads, a message box; the library's entry routine.
#include <cstdio>
#include <cstring>

#include "rec_sys.h"

const char rec_sys_plugin_name[] = "spu_dsound.dll";
const char rec_sys_own_name[] = "spu_record.dll";
const bool rec_sys_threads_outlive_exit = false;

namespace {

HMODULE sys_module = nullptr;
void (*sys_thread_main)(void) = nullptr;
// The 1 ms period of timeGetTime, asked for with the first thread.
bool sys_period = false;
// Set by the one thread that writes the files at a time.
DWORD sys_last_error = 0;

// The thread's reference may be the library's last: the library then
// unloads on this thread, which ends without returning into its code.
DWORD WINAPI sys_thread_entry(LPVOID)
{
    sys_thread_main();
    FreeLibraryAndExitThread(sys_module, 0);
}

}  // namespace

// The library's entry routine, which the system calls.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        sys_module = instance;
        rec_attach();
    } else if (reason == DLL_PROCESS_DETACH) {
        rec_finish(reserved != nullptr);
        if (sys_period && reserved == nullptr)
            timeEndPeriod(1);
    }
    return TRUE;
}

void* rec_sys_load(const char* path, char* error, size_t size)
{
    HMODULE library = LoadLibraryA(path);
    if (library == nullptr)
        std::snprintf(error, size, "%s: cannot load (error %lu)", path, static_cast<unsigned long>(GetLastError()));
    return reinterpret_cast<void*>(library);
}

void* rec_sys_symbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void rec_sys_unload(void* library)
{
    FreeLibrary(static_cast<HMODULE>(library));
}

void rec_sys_own_dir(char* out, size_t size)
{
    char path[MAX_PATH + 1] = "";
    const DWORD n = GetModuleFileNameA(sys_module, path, MAX_PATH);
    size_t keep = 0;
    for (DWORD i = 0; i < n && i < MAX_PATH; i++)
        if (path[i] == '\\' || path[i] == '/')
            keep = i + 1;
    std::snprintf(out, size, "%.*s", static_cast<int>(keep), path);
}

void rec_sys_stamp(char* out, size_t size)
{
    SYSTEMTIME t{};
    GetLocalTime(&t);
    std::snprintf(out, size, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// The thread cannot be waited for in the entry routine while the library
// unloads (its end waits for the loader, which the unloading holds), nor
// may the library go while it runs: the thread holds a reference to it,
// taken here on the caller's thread, which runs the library's code, and
// released as it ends.
int32_t rec_sys_thread_start(void (*main)(void))
{
    HMODULE held = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&rec_sys_thread_start),
                            &held))
        return -1;
    // timeGetTime, which times the calls and the waits, may otherwise step
    // by the system's default tick of up to 15.6 ms.
    if (!sys_period)
        sys_period = timeBeginPeriod(1) == TIMERR_NOERROR;
    sys_thread_main = main;
    HANDLE thread = CreateThread(nullptr, 0, sys_thread_entry, nullptr, 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(held);
        return -1;
    }
    CloseHandle(thread);
    return 0;
}

// No thread is left when the library unloads.
void rec_sys_thread_join(void) {}

intptr_t rec_sys_create(const char* path)
{
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    sys_last_error = GetLastError();
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file);
}

int32_t rec_sys_write_at(intptr_t file, uint64_t offset, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), p, chunk, &n, &at) || n == 0) {
            sys_last_error = GetLastError();
            return -1;
        }
        p += n;
        size -= n;
        offset += n;
    }
    return 0;
}

void rec_sys_close(intptr_t file)
{
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

void rec_sys_error(char* out, size_t size)
{
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, sys_last_error,
                                   0, text, sizeof text, nullptr);
    // The system's text ends in a line break and often a full stop.
    DWORD end = n;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == '.'))
        end--;
    std::snprintf(out, size, "%.*s (error %lu)", static_cast<int>(end), text,
                  static_cast<unsigned long>(sys_last_error));
}

void rec_sys_report(const char* text, bool quiet)
{
    OutputDebugStringA(text);
    if (!quiet)
        MessageBoxA(nullptr, text, "spu-record", MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST);
}
