// The recorder's system part on Linux: dlopen, POSIX files and threads,
// standard error; the library's constructor and destructor.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pl_control.h"
#include "rec_sys.h"

// Ties the recorder to the library's life: the constructor calls rec_attach and the destructor
// rec_finish, while the other functions serve the recorder in between. One thread record is kept,
// and starting a thread first joins the previous one. That record has no lock, so starts and joins
// must not overlap. A failed create or write leaves its cause in sys_errno for rec_sys_error to
// turn into text.
const char rec_sys_plugin_name[] = "libspu_dsound.so";
const char rec_sys_own_name[] = "libspu_record.so";
const bool rec_sys_threads_outlive_exit = true;

namespace {

pthread_t sys_thread;
bool sys_started = false;  // and not joined yet
void (*sys_thread_main)(void) = nullptr;
// Set by the one thread that writes the files at a time.
int sys_errno = 0;

void* sys_thread_entry(void*)
{
    sys_thread_main();
    return nullptr;
}

// Cuts text that does not fit and still terminates it; null becomes "", as dlerror may return
// null.
void sys_copy(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// At a process's exit the destructor runs after the exit handlers, which
// the platform's control surface tells.
__attribute__((constructor)) void sys_loaded(void)
{
    rec_attach();
}

__attribute__((destructor)) void sys_unloaded(void)
{
    rec_finish(pl_exiting() != 0);
}

}  // namespace

void* rec_sys_load(const char* path, char* error, size_t size)
{
    // RTLD_NOW makes an unresolved function fail here, with a reason to report, rather than at its
    // first call.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        sys_copy(error, size, dlerror());
    return library;
}

void* rec_sys_symbol(void* library, const char* name)
{
    return dlsym(library, name);
}

void rec_sys_unload(void* library)
{
    dlclose(library);
}

void rec_sys_own_dir(char* out, size_t size)
{
    Dl_info info{};
    sys_copy(out, size, "");
    if (dladdr(reinterpret_cast<void*>(&rec_sys_own_dir), &info) == 0 || info.dli_fname == nullptr)
        return;
    // "/opt/a/libspu_record.so" gives "/opt/a/"; a name without a slash leaves the "" set above.
    const char* slash = std::strrchr(info.dli_fname, '/');
    if (slash != nullptr)
        std::snprintf(out, size, "%.*s", static_cast<int>(slash + 1 - info.dli_fname), info.dli_fname);
}

void rec_sys_stamp(char* out, size_t size)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(out, size, "%Y%m%d-%H%M%S", &local);
}

// The thread started before has ended, or is returning.
int32_t rec_sys_thread_start(void (*main)(void))
{
    // Joining first keeps sys_thread_main unchanged until the old thread has finished with it.
    rec_sys_thread_join();
    sys_thread_main = main;
    sys_started = pthread_create(&sys_thread, nullptr, sys_thread_entry, nullptr) == 0;
    return sys_started ? 0 : -1;
}

void rec_sys_thread_join(void)
{
    if (sys_started)
        pthread_join(sys_thread, nullptr);
    // Cleared so that a second call does nothing: a pthread may be joined only once.
    sys_started = false;
}

intptr_t rec_sys_create(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Means something only when the open failed; success does not reset errno.
    sys_errno = errno;
    return fd;
}

int32_t rec_sys_write_at(intptr_t file, uint64_t offset, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(static_cast<int>(file), p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in and the loop cannot spin without
            // progress.
            sys_errno = n < 0 ? errno : EIO;
            return -1;
        }
        // After a short write the rest follows on: 60 of 100 bytes written at 1000 leaves 40 for
        // 1060.
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

void rec_sys_close(intptr_t file)
{
    ::close(static_cast<int>(file));
}

void rec_sys_error(char* out, size_t size)
{
    sys_copy(out, size, std::strerror(sys_errno));
}

void rec_sys_report(const char* text, bool)
{
    std::fprintf(stderr, "%s\n", text);
}
