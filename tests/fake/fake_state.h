// What the parts of the fake share: its one state under one mutex, the
// recording of a call, and how arguments are written in events. Each part
// (record, dsound, timer, kernel, user) is a file, as in the platform layer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fake.h"

namespace fake_impl {

__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...);
std::string hex(uintptr_t value);
std::string hwnd_text(HWND window);

// How a call's result reads in its event.
enum class kind { hresult, number };

struct fake_dsbuffer;
struct fake_dsound;

// An event of CreateEventA; its HANDLE is its address.
struct fake_event {
    int number;
    bool manual_reset;
    bool signalled;
    bool closed = false;
};

struct fake_state {
    std::mutex lock;
    fake_list events;
    uint64_t clears = 0;  // lets a dialog know its delivery line is still there
    fake_list errors;
    std::vector<fake_rule> rules;
    std::deque<std::shared_ptr<fake_dsbuffer>> buffers;
    std::deque<std::shared_ptr<fake_dsound>> devices;
    DWORD time = 0;
    DWORD tick_ahead = 0;  // GetTickCount's lead over timeGetTime
    std::vector<fake_timer_state> timers;
    UINT running_timer = 0;            // the timer whose callback fake_fire runs, 0 if none
    bool running_synchronous = false;  // and whether that timer is synchronous
    uint64_t synchronous_calls = 0;    // synchronous callbacks begun
    std::thread::id callback_thread;   // the one thread that runs every callback
    std::condition_variable callback_ended;
    std::deque<std::shared_ptr<fake_event>> kernel_events;  // numbered from 1
    std::condition_variable event_set;
    std::deque<int> answers;
    std::vector<fake_box> boxes;
    std::string debug;
    HWND foreground = FAKE_FOREGROUND;
    HWND desktop = FAKE_DESKTOP;
    std::vector<fake_message> script;
    std::deque<std::pair<HWND, fake_message>> posted;
    bool in_dialog = false;
    bool dialog_ended = false;
    INT_PTR dialog_result = 0;
};

// The state; never destroyed, so that objects stay valid for the plug-in's
// static state and for timer threads until the process ends.
fake_state& S();

// The state with its lock held for the scope of one call, as every entry
// point begins:   auto [s, guard] = locked();
struct locked_state {
    fake_state& s = S();
    std::unique_lock<std::mutex> guard{s.lock};
};
inline locked_state locked()
{
    return {};
}

// Records one call (the lock held) and says whether a rule fails it; a
// failed call's event ends in its result.
std::optional<int64_t> record(fake_state& s, const std::string& iface, int number, const std::string& method,
                              const std::string& args, kind result_kind = kind::hresult);

fake_dsbuffer* find_buffer(fake_state& s, int number);  // from 1; null if there is none
// The event behind a handle, null (and an error recorded) when it is none or closed.
fake_event* find_event(fake_state& s, HANDLE handle, const char* call);
void set_event(fake_state& s, fake_event& event);

}  // namespace fake_impl
