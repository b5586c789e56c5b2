// The fake's record: the events, the misuse it saw, the rules that fail
// calls, and its reset; and the formatting the other parts share.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "fake_state.h"

namespace fake_impl {

__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string hex(uintptr_t value)
{
    return fmt("0x%" PRIXPTR, value);
}

std::string hwnd_text(HWND window)
{
    return hex(reinterpret_cast<uintptr_t>(window));
}

// Never destroyed: objects stay valid for the plug-in's static state and
// for timer threads until the process ends.
fake_state& S()
{
    static fake_state& state = *new fake_state;
    return state;
}

namespace {

// Applies the first rule that still matches; true (with the result) when the
// call is to fail.
std::optional<int64_t> rule_result(fake_state& s, const std::string& call, int buffer)
{
    for (fake_rule& rule : s.rules) {
        if (rule.call != call || (rule.buffer && rule.buffer != buffer) || rule.times == 0)
            continue;
        if (rule.skip > 0) {
            --rule.skip;
            return std::nullopt;
        }
        if (rule.times > 0)
            --rule.times;
        return rule.result;
    }
    return std::nullopt;
}

}  // namespace

// Records one call (the lock held) and says whether a rule fails it; a
// failed call's event ends in its result.
std::optional<int64_t> record(fake_state& s, const std::string& iface, int number, const std::string& method,
                              const std::string& args, kind result_kind)
{
    std::string prefix = iface.empty() ? "" : iface + "::";
    std::string event = iface.empty() ? method : iface + (number ? fmt("#%d", number) : "") + "::" + method;
    if (!args.empty())
        event += " " + args;
    auto failed = rule_result(s, prefix + method, number);
    if (failed)
        event += " -> " + (result_kind == kind::hresult ? fmt("0x%08X", static_cast<unsigned>(*failed))
                                                        : fmt("%" PRId64, *failed));
    s.events.push_back(event);
    return failed;
}

}  // namespace fake_impl

using namespace fake_impl;

namespace {

bool contains(const std::string& event, const std::string& part)
{
    return event.find(part) != std::string::npos;
}

}  // namespace

// --- Events ------------------------------------------------------------------

fake_list fake_events()
{
    auto [s, guard] = locked();
    return s.events;
}

fake_list fake_events(const std::string& part)
{
    fake_list found;
    for (const std::string& event : fake_events())
        if (contains(event, part))
            found.push_back(event);
    return found;
}

fake_list fake_events_prefix(const std::string& prefix)
{
    fake_list found;
    for (const std::string& event : fake_events())
        if (event.starts_with(prefix))
            found.push_back(event);
    return found;
}

int fake_count(const std::string& part)
{
    return static_cast<int>(fake_events(part).size());
}

bool fake_in_order(const fake_list& parts)
{
    const fake_list events = fake_events();
    auto next = events.begin();
    for (const std::string& part : parts) {
        next = std::find_if(next, events.end(), [&](const std::string& e) { return contains(e, part); });
        if (next == events.end())
            return false;
        ++next;
    }
    return true;
}

void fake_clear_events()
{
    auto [s, guard] = locked();
    s.events.clear();
    ++s.clears;
}

fake_list fake_errors()
{
    auto [s, guard] = locked();
    return s.errors;
}

void fake_reset()
{
    auto [s, guard] = locked();
    s.events.clear();
    ++s.clears;
    s.errors.clear();
    s.rules.clear();
    s.buffers.clear();
    s.devices.clear();
    s.time = 0;
    s.tick_ahead = 0;
    s.timers.clear();
    s.kernel_events.clear();
    s.answers.clear();
    s.boxes.clear();
    s.debug.clear();
    s.foreground = FAKE_FOREGROUND;
    s.desktop = FAKE_DESKTOP;
    s.script.clear();
    s.posted.clear();
}

// --- Failures ----------------------------------------------------------------

void fake_fail(const fake_rule& rule)
{
    auto [s, guard] = locked();
    s.rules.push_back(rule);
}

void fake_fail(const std::string& call, int64_t result, int times)
{
    fake_fail(fake_rule{call, result, times});
}

void fake_clear_failures()
{
    auto [s, guard] = locked();
    s.rules.clear();
}
