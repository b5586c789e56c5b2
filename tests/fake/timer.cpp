// The fake clocks and the multimedia timer, whose callbacks run when a test
// fires them, on one thread for all timers, as winmm runs them.
#include <functional>

#include "fake_state.h"

using namespace fake_impl;

namespace {

fake_timer_state* find_timer(fake_state& s, UINT id)
{
    for (auto it = s.timers.rbegin(); it != s.timers.rend(); ++it)
        if (id ? it->id == id : it->live)
            return &*it;
    return nullptr;
}

}  // namespace

// --- Clock and timers --------------------------------------------------------

void fake_set_time(DWORD ms)
{
    auto [s, guard] = locked();
    s.time = ms;
}

void fake_advance(DWORD ms)
{
    auto [s, guard] = locked();
    s.time += ms;
}

void fake_set_tick_ahead(DWORD ms)
{
    auto [s, guard] = locked();
    s.tick_ahead = ms;
}

DWORD fake_time()
{
    auto [s, guard] = locked();
    return s.time;
}

extern "C" DWORD WINAPI GetTickCount(void)
{
    auto [s, guard] = locked();
    if (auto failed = record(s, "", 0, "GetTickCount", "", kind::number))
        return static_cast<DWORD>(*failed);
    return s.time + s.tick_ahead;
}

extern "C" DWORD WINAPI timeGetTime(void)
{
    auto [s, guard] = locked();
    if (auto failed = record(s, "", 0, "timeGetTime", "", kind::number))
        return static_cast<DWORD>(*failed);
    return s.time;
}

extern "C" MMRESULT WINAPI timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                                        UINT flags)
{
    auto [s, guard] = locked();
    if (auto failed =
            record(s, "", 0, "timeSetEvent", fmt("delay=%u res=%u flags=%u", delay, resolution, flags), kind::number))
        return static_cast<MMRESULT>(*failed);
    const UINT id = static_cast<UINT>(s.timers.size()) + 1;
    s.timers.push_back({id, delay, resolution, flags, callback, user, callback != nullptr});
    if (!callback)
        s.errors.push_back("timeSetEvent without a callback");
    s.events.back() += fmt(" -> %u", id);
    return id;
}

extern "C" MMRESULT WINAPI timeKillEvent(UINT id)
{
    constexpr MMRESULT invalid_parameter = 11;
    auto [s, guard] = locked();
    if (auto failed = record(s, "", 0, "timeKillEvent", fmt("id=%u", id), kind::number))
        return static_cast<MMRESULT>(*failed);
    fake_timer_state* timer = id ? find_timer(s, id) : nullptr;
    if (!timer || !timer->live) {
        s.errors.push_back(fmt("timeKillEvent id=%u: no live timer", id));
        return invalid_parameter;
    }
    timer->live = false;
    // As winmm: the kill of a synchronous timer from another thread waits
    // while the callback of any synchronous timer runs (winmm holds one lock
    // across them all); other kills return at once.
    if ((timer->flags & TIME_KILL_SYNCHRONOUS) && s.running_synchronous &&
        s.callback_thread != std::this_thread::get_id()) {
        const uint64_t call = s.synchronous_calls;
        s.callback_ended.wait(
            guard, [&state = s, call] { return !state.running_synchronous || state.synchronous_calls != call; });
    }
    return 0;
}

fake_timer_state fake_timer(UINT id)
{
    auto [s, guard] = locked();
    fake_timer_state* timer = id ? find_timer(s, id) : nullptr;
    return timer ? *timer : fake_timer_state{};
}

std::vector<UINT> fake_live_timers()
{
    auto [s, guard] = locked();
    std::vector<UINT> live;
    for (const fake_timer_state& timer : s.timers)
        if (timer.live)
            live.push_back(timer.id);
    return live;
}

namespace {

// The one thread that runs every callback: it takes one call at a time and
// lives as long as the process, like the state.
class callback_thread {
public:
    callback_thread()
    {
        std::thread([this] {
            {
                auto [s, guard] = locked();
                s.callback_thread = std::this_thread::get_id();
            }
            std::unique_lock held(lock_);
            for (;;) {
                wake_.wait(held, [this] { return call_ != nullptr; });
                (*call_)();
                call_ = nullptr;
                wake_.notify_all();
            }
        }).detach();
    }
    // Runs `call` there and returns once it has ended.
    void run(const std::function<void()>& call)
    {
        std::unique_lock held(lock_);
        call_ = &call;
        wake_.notify_all();
        wake_.wait(held, [this] { return call_ == nullptr; });
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    const std::function<void()>* call_ = nullptr;
};

callback_thread& the_callback_thread()
{
    static callback_thread& thread = *new callback_thread;
    return thread;
}

}  // namespace

bool fake_fire(UINT id)
{
    // One timer at a time, as winmm's one thread serves them.
    static std::mutex firing;
    std::lock_guard serial(firing);
    fake_timer_state timer;
    {
        auto [s, guard] = locked();
        fake_timer_state* found = find_timer(s, id);
        if (!found || !found->live)
            return false;
        if (!(found->flags & TIME_PERIODIC))
            found->live = false;
        timer = *found;
        s.events.push_back(fmt("timer fire id=%u", timer.id));
        if (timer.flags & TIME_CALLBACK_EVENT_SET) {
            if (fake_event* event = find_event(s, reinterpret_cast<HANDLE>(timer.callback), "timer fire"))
                set_event(s, *event);
            return true;
        }
        s.running_timer = timer.id;
        s.running_synchronous = (timer.flags & TIME_KILL_SYNCHRONOUS) != 0;
        if (s.running_synchronous)
            ++s.synchronous_calls;
    }
    the_callback_thread().run([&timer] { timer.callback(timer.id, 0, timer.user, 0, 0); });
    fake_state& s = S();
    {
        std::lock_guard guard(s.lock);
        s.running_timer = 0;
        s.running_synchronous = false;
    }
    s.callback_ended.notify_all();
    return true;
}
