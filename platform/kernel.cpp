// The kernel's locks, events and sleep: a critical section is a recursive
// pthread mutex kept inside the caller's CRITICAL_SECTION, an event a
// mutex, a condition and its state, and its HANDLE the event's address.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "winapi.h"

// The mutex lives in the caller's 64 opaque bytes, so a pthread_mutex_t that is larger or more
// strictly aligned must stop the build, not overrun the section.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION));

namespace {

pthread_mutex_t* kernel_mutex(LPCRITICAL_SECTION section)
{
    // Valid only between InitializeCriticalSection, which constructs the mutex in these bytes, and
    // DeleteCriticalSection.
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->opaque));
}

// `lock` guards `signalled`; `manual_reset` is fixed at creation.
struct kernel_event {
    std::mutex lock;
    std::condition_variable set;
    bool manual_reset;
    bool signalled;
};

}  // namespace

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A thread may enter again while it holds the section, and must leave as often as it entered.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (section->opaque) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_lock(kernel_mutex(section));
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_unlock(kernel_mutex(section));
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_destroy(kernel_mutex(section));
}

extern "C" HANDLE WINAPI CreateEventA(LPVOID, BOOL manual_reset, BOOL initial_state, LPCSTR)
{
    // Null when memory runs out; otherwise the caller owns the event until CloseHandle.
    return new (std::nothrow) kernel_event{{}, {}, manual_reset != 0, initial_state != 0};
}

extern "C" BOOL WINAPI SetEvent(HANDLE event)
{
    auto* e = static_cast<kernel_event*>(event);
    if (!e)
        return FALSE;
    std::lock_guard<std::mutex> held(e->lock);
    e->signalled = true;
    // Wakes all waiters, but on an auto-reset event the first to retake the lock clears
    // `signalled` and the others wait on.
    e->set.notify_all();
    return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD ms)
{
    auto* e = static_cast<kernel_event*>(object);
    std::unique_lock<std::mutex> held(e->lock);
    // The state is tested before sleeping, so an event already set succeeds even with `ms` 0, and
    // a spurious wake-up does not end the wait.
    if (!e->set.wait_for(held, std::chrono::milliseconds(ms), [e] { return e->signalled; }))
        return WAIT_TIMEOUT;
    // Cleared under the lock that saw it set; two SetEvent calls before a wait release only one
    // waiter.
    if (!e->manual_reset)
        e->signalled = false;
    return WAIT_OBJECT_0;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE object)
{
    // Deleting null does nothing, so a null handle just yields FALSE; no thread may still be
    // waiting on the event.
    delete static_cast<kernel_event*>(object);
    return object ? TRUE : FALSE;
}

extern "C" void WINAPI Sleep(DWORD ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
