// The fake kernel: critical sections (a recursive mutex each, not
// recorded), events (recorded, and waited for in real time) and Sleep.
#include <chrono>
#include <new>

#include "fake_state.h"

using namespace fake_impl;

namespace {

// What lives inside a CRITICAL_SECTION: its mutex, and a mark that it was
// initialised and not yet deleted, so that a use outside that time is seen.
struct fake_section {
    // Must not be zero, or zeroed storage would pass for an initialised section.
    static constexpr uint32_t live_mark = 0x4C495645;
    std::recursive_mutex mutex;
    uint32_t mark = live_mark;
};
// The section is built in place in the caller's opaque bytes, so it has to fit them in size and
// alignment.
static_assert(sizeof(fake_section) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(fake_section) <= alignof(CRITICAL_SECTION));

// The section's mutex; null, with an error, outside its life. A section
// never initialised is all zero, as static storage is.
fake_section* live_section(LPCRITICAL_SECTION section, const char* call)
{
    auto* f = std::launder(reinterpret_cast<fake_section*>(section->opaque));
    // The state's lock is taken only to report an error, so a thread that blocks on a section's
    // mutex never holds up the rest of the fake.
    if (f->mark == fake_section::live_mark)
        return f;
    auto [s, guard] = locked();
    s.errors.push_back(fmt("%s on a critical section that is not initialised", call));
    return nullptr;
}

}  // namespace

namespace fake_impl {

// The caller holds the state's lock. A handle is only compared with known addresses, never
// followed, so a null or stray one ends in an error.
fake_event* find_event(fake_state& s, HANDLE handle, const char* call)
{
    for (const auto& event : s.kernel_events)
        if (event.get() == handle && !event->closed)
            return event.get();
    s.errors.push_back(fmt("%s on a handle that is no open event", call));
    return nullptr;
}

void set_event(fake_state& s, fake_event& event)
{
    event.signalled = true;
    // All events share one condition variable, so every waiter is woken to check its own event;
    // waking just one might pick a waiter for another event.
    s.event_set.notify_all();
}

}  // namespace fake_impl

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    new (section->opaque) fake_section;
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section)
{
    if (fake_section* f = live_section(section, "EnterCriticalSection"))
        f->mutex.lock();
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    if (fake_section* f = live_section(section, "LeaveCriticalSection"))
        f->mutex.unlock();
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    if (fake_section* f = live_section(section, "DeleteCriticalSection"))
        f->~fake_section();
}

extern "C" HANDLE WINAPI CreateEventA(LPVOID, BOOL manual_reset, BOOL initial_state, LPCSTR)
{
    auto [s, guard] = locked();
    // Closed events stay in the list, so its size gives the next number: with two created, one of
    // them closed, this is 3.
    const int number = static_cast<int>(s.kernel_events.size()) + 1;
    // A failed call adds no event, so its number goes to the next one created.
    if (record(s, "", 0, "CreateEventA", fmt("manual=%d initial=%d", manual_reset, initial_state), kind::number))
        return nullptr;
    s.kernel_events.push_back(std::make_shared<fake_event>(fake_event{number, manual_reset != 0, initial_state != 0}));
    // The lock is still held since record(), so the last line is this call's own.
    s.events.back() += fmt(" -> event#%d", number);
    return s.kernel_events.back().get();
}

extern "C" BOOL WINAPI SetEvent(HANDLE handle)
{
    auto [s, guard] = locked();
    fake_event* event = find_event(s, handle, "SetEvent");
    if (!event)
        return FALSE;
    record(s, "", 0, "SetEvent", fmt("event#%d", event->number), kind::number);
    set_event(s, *event);
    return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD ms)
{
    auto [s, guard] = locked();
    fake_event* event = find_event(s, handle, "WaitForSingleObject");
    if (!event)
        return WAIT_TIMEOUT;
    if (auto failed = record(s, "", 0, "WaitForSingleObject", fmt("event#%d ms=%u", event->number, ms), kind::number))
        return static_cast<DWORD>(*failed);
    // The wait gives up the lock while it blocks, which lets SetEvent in from another thread. An
    // event already signalled returns at once, even with ms 0.
    const bool set = s.event_set.wait_for(guard, std::chrono::milliseconds(ms), [event] { return event->signalled; });
    // An auto-reset event is cleared before the lock is released, so one SetEvent lets a single
    // waiter through.
    if (set && !event->manual_reset)
        event->signalled = false;
    return set ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE handle)
{
    auto [s, guard] = locked();
    fake_event* event = find_event(s, handle, "CloseHandle");
    if (!event)
        return FALSE;
    record(s, "", 0, "CloseHandle", fmt("event#%d", event->number), kind::number);
    // Only marked, not erased: a thread still waiting on the event keeps a valid pointer.
    event->closed = true;
    return TRUE;
}

extern "C" void WINAPI Sleep(DWORD ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
