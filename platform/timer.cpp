// The multimedia timer and the millisecond clocks.
//
// One thread runs every timer's callback and sets every timer's event, in
// the order they fall due. Deadlines are absolute
// milliseconds on the clock below, so a periodic timer does not drift: each
// deadline is the previous one plus the period. In virtual time the clock
// stands still and timer_advance walks it from deadline to deadline,
// handing each due callback to the timer thread and waiting for it.
#include "timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "winapi.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr uint64_t tick_step_ms = 16;
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

struct timer_record {
    UINT id;
    uint64_t period;  // ms
    uint64_t due;     // ms on the clock
    LPTIMECALLBACK callback;
    DWORD_PTR user;
    bool periodic;
    bool synchronous;  // its kill waits for a running synchronous callback
    bool sets_event;   // `callback` is an event to set, not a function
};

// Both clocks count from the moment the library was loaded, so they start
// near zero and a run does not see them wrap.
const steady::time_point timer_origin = steady::now();

std::atomic<bool> timer_virtual{false};
std::atomic<uint64_t> timer_virtual_now{0};  // ms; written under timer_lock
std::atomic<uint32_t> timer_calls{0};

std::mutex timer_lock;
std::condition_variable timer_wake;     // to the timer thread: timers, time or quit changed
std::condition_variable timer_settled;  // from it: a callback ended, or the clock reached its target
std::vector<timer_record> timer_list;
UINT timer_next_id = 1;
UINT timer_running = 0;  // the timer whose callback runs now
bool timer_running_synchronous = false;
uint64_t timer_synchronous_calls = 0;  // synchronous callbacks begun
uint64_t timer_target = 0;             // virtual time: where the clock is to go
uint64_t timer_done = 0;               // virtual time: every callback due up to here has run
bool timer_quit = false;
std::thread timer_thread;

uint64_t timer_now()
{
    if (timer_virtual.load(std::memory_order_acquire))
        return timer_virtual_now.load(std::memory_order_acquire);
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - timer_origin).count());
}

std::vector<timer_record>::iterator timer_earliest()
{
    return std::min_element(timer_list.begin(), timer_list.end(),
                            [](const timer_record& a, const timer_record& b) { return a.due < b.due; });
}

// Runs the callback of `t` with the lock released, after scheduling its next
// call (or removing a one-shot timer), so that the callback may kill it. An
// event is set with the lock held, so that once its timer is killed it is
// never set again.
void timer_fire(std::unique_lock<std::mutex>& held, std::vector<timer_record>::iterator t, uint64_t now)
{
    timer_record call = *t;
    if (call.periodic) {
        t->due += call.period;
        // After a stall, calls that were missed are dropped, not made in a burst.
        while (t->due <= now)
            t->due += call.period;
    } else {
        timer_list.erase(t);
    }
    if (call.sets_event) {
        SetEvent(reinterpret_cast<HANDLE>(call.callback));
        timer_calls.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    timer_running = call.id;
    timer_running_synchronous = call.synchronous;
    if (call.synchronous)
        ++timer_synchronous_calls;
    held.unlock();
    call.callback(call.id, 0, call.user, 0, 0);
    timer_calls.fetch_add(1, std::memory_order_relaxed);
    held.lock();
    timer_running = 0;
    timer_running_synchronous = false;
    timer_settled.notify_all();
}

void timer_main()
{
    std::unique_lock<std::mutex> held(timer_lock);
    while (!timer_quit) {
        if (timer_virtual.load(std::memory_order_relaxed)) {
            auto t = timer_earliest();
            if (t != timer_list.end() && t->due <= timer_target) {
                uint64_t now = std::max(timer_virtual_now.load(std::memory_order_relaxed), t->due);
                timer_virtual_now.store(now, std::memory_order_release);
                timer_fire(held, t, now);
                continue;
            }
            if (timer_done < timer_target) {
                timer_virtual_now.store(timer_target, std::memory_order_release);
                timer_done = timer_target;
                timer_settled.notify_all();
            }
            timer_wake.wait(held);
            continue;
        }
        auto t = timer_earliest();
        if (t == timer_list.end()) {
            timer_wake.wait(held);
            continue;
        }
        uint64_t now = timer_now();
        if (t->due > now) {
            timer_wake.wait_until(held, timer_origin + std::chrono::milliseconds(t->due));
            continue;
        }
        timer_fire(held, t, now);
    }
}

// Stops the timer thread when the library is unloaded, so that it never runs
// in code that is gone.
struct timer_thread_stop {
    ~timer_thread_stop()
    {
        {
            std::lock_guard<std::mutex> held(timer_lock);
            timer_quit = true;
        }
        timer_wake.notify_all();
        timer_settled.notify_all();
        if (!timer_thread.joinable())
            return;
        if (timer_thread.get_id() == std::this_thread::get_id())
            timer_thread.detach();  // the process ends from inside a callback
        else
            timer_thread.join();
    }
} timer_stop_at_unload;

}  // namespace

extern "C" MMRESULT WINAPI timeSetEvent(UINT delay, UINT, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags)
{
    if (delay == 0 || callback == nullptr ||
        (flags & ~(TIME_PERIODIC | TIME_KILL_SYNCHRONOUS | TIME_CALLBACK_EVENT_SET)) != 0)
        return 0;
    std::lock_guard<std::mutex> held(timer_lock);
    if (timer_quit)
        return 0;
    if (!timer_thread.joinable())
        timer_thread = std::thread(timer_main);
    UINT id = timer_next_id++;
    if (timer_next_id == 0)
        timer_next_id = 1;
    timer_list.push_back({id, delay, timer_now() + delay, callback, user, (flags & TIME_PERIODIC) != 0,
                          (flags & TIME_KILL_SYNCHRONOUS) != 0, (flags & TIME_CALLBACK_EVENT_SET) != 0});
    timer_wake.notify_all();
    return id;
}

extern "C" MMRESULT WINAPI timeKillEvent(UINT id)
{
    std::unique_lock<std::mutex> held(timer_lock);
    auto t = std::find_if(timer_list.begin(), timer_list.end(), [id](const timer_record& x) { return x.id == id; });
    bool known = t != timer_list.end();
    bool running = id != 0 && timer_running == id;
    bool synchronous = known ? t->synchronous : running && timer_running_synchronous;
    if (known)
        timer_list.erase(t);
    // As winmm: the kill of a plain timer returns at once, with its callback
    // perhaps still running. The kill of a synchronous one waits while the
    // timer thread runs a synchronous callback, whichever timer's it is: winmm
    // holds one lock across every synchronous callback, and the kill takes it.
    // A callback that kills a timer never waits for itself.
    if (synchronous && timer_running_synchronous && timer_thread.get_id() != std::this_thread::get_id()) {
        const uint64_t call = timer_synchronous_calls;
        timer_settled.wait(held, [call] { return !timer_running_synchronous || timer_synchronous_calls != call; });
    }
    return known || running ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}

extern "C" DWORD WINAPI timeGetTime(void)
{
    return static_cast<DWORD>(timer_now());
}

// A coarser clock than timeGetTime, as on Windows: it moves in steps of
// 16 ms and reads the end of the step under way, so it is up to 15 ms ahead.
extern "C" DWORD WINAPI GetTickCount(void)
{
    return static_cast<DWORD>((timer_now() + tick_step_ms - 1) / tick_step_ms * tick_step_ms);
}

void timer_use_virtual(void)
{
    std::lock_guard<std::mutex> held(timer_lock);
    if (timer_virtual.load(std::memory_order_relaxed))
        return;
    uint64_t now = timer_now();
    timer_target = now;
    timer_done = now;
    timer_virtual_now.store(now, std::memory_order_release);
    timer_virtual.store(true, std::memory_order_release);
    timer_wake.notify_all();
}

int32_t timer_is_virtual(void)
{
    return timer_virtual.load(std::memory_order_acquire) ? 1 : 0;
}

void timer_advance(uint32_t ms)
{
    std::unique_lock<std::mutex> held(timer_lock);
    if (!timer_virtual.load(std::memory_order_relaxed))
        return;
    const bool settled = timer_done >= timer_target && timer_running == 0;
    uint64_t target = std::max(timer_target, timer_virtual_now.load(std::memory_order_relaxed)) + ms;
    timer_target = target;
    // When no callback falls due on the way, the clock moves on here, without
    // a round trip to the timer thread (a host advances one millisecond at a
    // time, and a periodic timer falls due only every hundred or so).
    auto earliest = timer_earliest();
    const bool none_due = earliest == timer_list.end() || earliest->due > target;
    if (!timer_thread.joinable() || (settled && none_due)) {
        timer_virtual_now.store(target, std::memory_order_release);
        timer_done = target;
        return;
    }
    timer_wake.notify_all();
    // From inside a callback the timer thread carries on once it returns.
    if (timer_thread.get_id() == std::this_thread::get_id())
        return;
    timer_settled.wait(held, [target] { return timer_quit || timer_done >= target; });
}

uint32_t timer_until_due(void)
{
    std::lock_guard<std::mutex> held(timer_lock);
    auto t = timer_earliest();
    if (t == timer_list.end())
        return UINT32_MAX;
    const uint64_t now = std::max(timer_target, timer_virtual_now.load(std::memory_order_relaxed));
    return t->due <= now ? 0 : static_cast<uint32_t>(std::min<uint64_t>(t->due - now, UINT32_MAX - 1));
}

uint32_t timer_fired(void)
{
    return timer_calls.load(std::memory_order_relaxed);
}
