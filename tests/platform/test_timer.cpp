// The multimedia timer and the clocks, in real and in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "timer.h"
#include "winapi.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD_PTR tag = 0x5EED;

// Polls `done` for up to two seconds.
template <typename F>
bool eventually(F done)
{
    for (int i = 0; i < 200 && !done(); i++)
        std::this_thread::sleep_for(10ms);
    return done();
}

struct counter {
    std::atomic<int> calls{0};
    std::atomic<UINT> id_seen{0};
    std::atomic<DWORD_PTR> user_seen{0};
};

void CALLBACK count_call(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    auto* c = reinterpret_cast<counter*>(user);
    c->id_seen = id;
    c->user_seen = user;
    c->calls++;
}

TEST(Timer, FiresPeriodicallyInRealTimeAndStopsWhenKilled)
{
    counter c;
    UINT id = timeSetEvent(10, 5, count_call, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(timeKillEvent(id), 0u);
    int calls = c.calls;
    EXPECT_GE(calls, 20);  // 50 when on time; only a sanity bound
    EXPECT_EQ(c.id_seen.load(), id);
    EXPECT_EQ(c.user_seen.load(), reinterpret_cast<DWORD_PTR>(&c));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.calls.load(), calls);
    EXPECT_GE(timer_fired(), static_cast<uint32_t>(calls));
}

TEST(Timer, RefusesWhatItCannotMakeOrKill)
{
    counter c;
    EXPECT_EQ(timeSetEvent(0, 0, count_call, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, count_call, 0, 0x20), 0u);  // an event to pulse instead of a callback
    EXPECT_NE(timeKillEvent(0), 0u);
    EXPECT_NE(timeKillEvent(12345), 0u);

    UINT a = timeSetEvent(1000, 0, count_call, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(timeKillEvent(a), 0u);
    EXPECT_NE(timeKillEvent(a), 0u);  // already gone
    UINT b = timeSetEvent(1000, 0, count_call, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC);
    EXPECT_NE(b, a);  // ids are not reused at once
    EXPECT_EQ(timeKillEvent(b), 0u);
}

struct self_killer {
    std::atomic<UINT> id{0};
    std::atomic<int> calls{0};
    std::atomic<MMRESULT> kill_result{99};
};

void CALLBACK kill_on_third(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    auto* k = reinterpret_cast<self_killer*>(user);
    if (++k->calls == 3)
        k->kill_result = timeKillEvent(id);
}

TEST(Timer, CallbackKillsItsOwnTimer)
{
    self_killer k;
    k.id = timeSetEvent(5, 1, kill_on_third, reinterpret_cast<DWORD_PTR>(&k), TIME_PERIODIC);
    ASSERT_NE(k.id.load(), 0u);
    ASSERT_TRUE(eventually([&] { return k.calls >= 3; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(k.calls.load(), 3);
    EXPECT_EQ(k.kill_result.load(), 0u);
    EXPECT_NE(timeKillEvent(k.id), 0u);
}

// A periodic callback that the first call holds up until the clock stands
// exactly on the second deadline after its own.
struct stall_log {
    UINT period = 0;
    std::mutex lock;
    std::vector<DWORD> at;  // timeGetTime at each call
};

void CALLBACK stall_once(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    auto* log = reinterpret_cast<stall_log*>(user);
    const DWORD now = timeGetTime();
    bool first = false;
    {
        std::lock_guard<std::mutex> held(log->lock);
        first = log->at.empty();
        log->at.push_back(now);
    }
    if (first)
        while (timeGetTime() < now + 2 * log->period) {
        }
}

// After a stall the deadline that passed is called once, late, and the
// next comes a period later: never twice in the millisecond the stall ended.
TEST(Timer, StalledTimerCallsAMissedDeadlineOnce)
{
    stall_log log;
    log.period = 20;
    UINT id = timeSetEvent(log.period, 1, stall_once, reinterpret_cast<DWORD_PTR>(&log), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> held(log.lock);
        return log.at.size() >= 3;
    }));
    EXPECT_EQ(timeKillEvent(id), 0u);
    std::lock_guard<std::mutex> held(log.lock);
    // The third call is the first deadline after the one the stall ended on.
    EXPECT_GE(log.at[2], log.at[0] + 3 * log.period) << "calls at " << log.at[1] << " and " << log.at[2];
}

struct slow_call {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};

void CALLBACK slow(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    auto* s = reinterpret_cast<slow_call*>(user);
    if (s->entered.exchange(true))
        return;
    std::this_thread::sleep_for(150ms);
    s->finished = true;
}

// As winmm: a kill from another thread waits for a running callback only
// for a synchronous timer; otherwise the callback may go on after it.
TEST(Timer, KillWaitsForTheRunningCallbackOnlyWhenSynchronous)
{
    for (UINT flags : {TIME_PERIODIC | TIME_KILL_SYNCHRONOUS, TIME_KILL_SYNCHRONOUS, TIME_PERIODIC, 0u}) {
        SCOPED_TRACE(flags);
        slow_call s;
        UINT id = timeSetEvent(5, 1, slow, reinterpret_cast<DWORD_PTR>(&s), flags);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(eventually([&] { return s.entered.load(); }));
        EXPECT_EQ(timeKillEvent(id), 0u);
        EXPECT_EQ(s.finished.load(), (flags & TIME_KILL_SYNCHRONOUS) != 0);
        ASSERT_TRUE(eventually([&] { return s.finished.load(); }));
    }
}

// winmm holds one lock across every synchronous callback, and a synchronous
// kill from another thread takes it: it waits for the synchronous callback
// under way, whichever timer's it is. A plain timer's kill never waits.
TEST(Timer, SynchronousKillWaitsForAnySynchronousCallback)
{
    struct kill_case {
        UINT running_flags;  // the timer whose callback runs
        UINT killed_flags;   // another timer, killed meanwhile
        bool waits;
    };
    for (const kill_case& c :
         {kill_case{TIME_PERIODIC | TIME_KILL_SYNCHRONOUS, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS, true},
          {TIME_PERIODIC | TIME_KILL_SYNCHRONOUS, TIME_PERIODIC, false},
          {TIME_PERIODIC, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS, false}}) {
        SCOPED_TRACE(testing::Message() << c.running_flags << " running, " << c.killed_flags << " killed");
        slow_call s;
        UINT running = timeSetEvent(5, 1, slow, reinterpret_cast<DWORD_PTR>(&s), c.running_flags);
        counter idle;
        UINT killed = timeSetEvent(100000, 1, count_call, reinterpret_cast<DWORD_PTR>(&idle), c.killed_flags);
        ASSERT_NE(running, 0u);
        ASSERT_NE(killed, 0u);
        ASSERT_TRUE(eventually([&] { return s.entered.load(); }));
        EXPECT_EQ(timeKillEvent(killed), 0u);
        EXPECT_EQ(s.finished.load(), c.waits);
        EXPECT_EQ(timeKillEvent(running), 0u);
        ASSERT_TRUE(eventually([&] { return s.finished.load(); }));
    }
}

// An event timer sets its event on the timer thread, in turn with the
// callbacks: after a callback under way has returned.
TEST(Timer, EventTimerIsSetAfterTheCallbackUnderWay)
{
    slow_call s;
    UINT running = timeSetEvent(5, 1, slow, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
    ASSERT_TRUE(eventually([&] { return s.entered.load(); }));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(timeSetEvent(1, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0, TIME_ONESHOT | TIME_CALLBACK_EVENT_SET),
              0u);
    EXPECT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
    EXPECT_TRUE(s.finished.load());
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // manual reset: stays set
    EXPECT_EQ(timeKillEvent(running), 0u);
    EXPECT_TRUE(CloseHandle(event));

    // Killed before it falls due, it never sets its event.
    HANDLE unset = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    UINT fence =
        timeSetEvent(50, 0, reinterpret_cast<LPTIMECALLBACK>(unset), 0, TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
    EXPECT_EQ(timeKillEvent(fence), 0u);
    EXPECT_EQ(WaitForSingleObject(unset, 150), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(unset));
}

// GetTickCount is a coarser clock in steps of 16 ms, at most 15 ms ahead of
// timeGetTime and never behind it; both count from one origin.
TEST(Timer, BothClocksCountFromOneOriginWithoutWrapping)
{
    for (int i = 0; i < 50; ++i) {
        DWORD t = timeGetTime();
        DWORD g = GetTickCount();
        DWORD t2 = timeGetTime();
        EXPECT_EQ(g % 16, 0u);
        EXPECT_LE(g - t, 15u + (t2 - t)) << "tick " << g << ", time " << t;  // not behind: no wrap
        std::this_thread::sleep_for(1ms);
    }
    DWORD t = timeGetTime();
    EXPECT_LT(t, 600'000u);  // counted from the library's load, far from the 32-bit wrap
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(timeGetTime() - t, 50u);
    EXPECT_EQ(timer_is_virtual(), 0);
}

// Records the virtual time of each call.
struct time_log {
    std::mutex lock;
    std::vector<DWORD> at;
};

void CALLBACK log_time(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    auto* log = reinterpret_cast<time_log*>(user);
    std::lock_guard<std::mutex> held(log->lock);
    log->at.push_back(timeGetTime());
}

TEST(VirtualTime, AdvanceRunsEveryDueCallbackAtItsTimeBeforeReturning)
{
    timer_use_virtual();
    EXPECT_EQ(timer_is_virtual(), 1);
    DWORD t0 = timeGetTime();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(timeGetTime(), t0);  // stands still

    time_log periodic, once;
    UINT p = timeSetEvent(100, 50, log_time, reinterpret_cast<DWORD_PTR>(&periodic), TIME_PERIODIC);
    UINT o = timeSetEvent(250, 50, log_time, reinterpret_cast<DWORD_PTR>(&once), 0);
    ASSERT_NE(p, 0u);
    ASSERT_NE(o, 0u);
    uint32_t fired = timer_fired();

    timer_advance(1000);
    EXPECT_EQ(timeGetTime(), t0 + 1000);
    EXPECT_EQ(GetTickCount(), (t0 + 1000 + 15) / 16 * 16);
    std::vector<DWORD> expected;
    for (DWORD k = 1; k <= 10; k++)
        expected.push_back(t0 + 100 * k);
    EXPECT_EQ(periodic.at, expected);
    EXPECT_EQ(once.at, std::vector<DWORD>{t0 + 250});
    EXPECT_EQ(timer_fired() - fired, 11u);

    // One millisecond at a time: the call comes exactly at its deadline.
    for (int ms = 0; ms < 99; ms++)
        timer_advance(1);
    EXPECT_EQ(periodic.at.size(), 10u);
    timer_advance(1);
    EXPECT_EQ(periodic.at.size(), 11u);
    EXPECT_EQ(periodic.at.back(), t0 + 1100);
    EXPECT_EQ(timeKillEvent(p), 0u);
    timer_advance(500);
    EXPECT_EQ(periodic.at.size(), 11u);
}

TEST(VirtualTime, CallbackKillsItsOwnTimer)
{
    timer_use_virtual();
    self_killer k;
    k.id = timeSetEvent(100, 50, kill_on_third, reinterpret_cast<DWORD_PTR>(&k), TIME_PERIODIC);
    timer_advance(1000);
    EXPECT_EQ(k.calls.load(), 3);
    EXPECT_EQ(k.kill_result.load(), 0u);
}

}  // namespace
