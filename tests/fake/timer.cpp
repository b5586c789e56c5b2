// The fake clocks and the multimedia timer, whose callbacks run on a second
// thread when a test fires them.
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
    // As winmm: only a synchronous timer's kill waits for a running callback.
    if (timer->flags & TIME_KILL_SYNCHRONOUS)
        s.callback_ended.wait(guard, [&state = s, id] {
            return state.running_timer != id || state.running_thread == std::this_thread::get_id();
        });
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

bool fake_fire(UINT id)
{
    // One callback at a time, as a multimedia timer calls its callback.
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
        s.running_timer = timer.id;
        s.running_thread = {};
    }
    std::thread thread([&timer] {
        {
            auto [s, guard] = locked();
            s.running_thread = std::this_thread::get_id();
        }
        timer.callback(timer.id, 0, timer.user, 0, 0);
    });
    thread.join();
    fake_state& s = S();
    {
        std::lock_guard guard(s.lock);
        s.running_timer = 0;
    }
    s.callback_ended.notify_all();
    return true;
}
