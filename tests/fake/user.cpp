// The fake user interface: message boxes answered from a queue, debug
// output, the windows a key-on may find, and the dialog run by its script.
#include <algorithm>
#include <cinttypes>

#include "fake_state.h"

using namespace fake_impl;

namespace {

// Names only the three messages listed; any other comes out as hex, so 0x401 reads "0x401" in an
// event line.
std::string message_name(UINT message)
{
    switch (message) {
    case WM_CLOSE:
        return "WM_CLOSE";
    case WM_INITDIALOG:
        return "WM_INITDIALOG";
    case WM_COMMAND:
        return "WM_COMMAND";
    default:
        return fmt("0x%X", message);
    }
}

// Builds the text of one delivered message. For WM_COMMAND with wparam 5 it gives only " id=5";
// with 0x10005 the shift leaves 1, so the id is followed by the whole wparam.
std::string describe(const fake_message& m)
{
    std::string text = message_name(m.message);
    WPARAM wparam = m.wparam;
    if (m.message == WM_COMMAND) {
        text += fmt(" id=%u", unsigned{LOWORD(m.wparam)});
        wparam >>= 16;  // the notification code, shown only when set
    }
    // Tests the shifted copy but prints the full value, so an id alone is not shown twice.
    if (wparam)
        text += " wparam=" + hex(m.wparam);
    if (m.lparam)
        text += fmt(" lparam=%" PRIdPTR, m.lparam);
    return text;
}

}  // namespace

// --- Message boxes, debug output -----------------------------------------------

void fake_answer(int answer)
{
    auto [s, guard] = locked();
    // Answers are used oldest first: MessageBoxA takes them from the front.
    s.answers.push_back(answer);
}

fake_list fake_box_captions()
{
    fake_list captions;
    // Takes no lock here, since fake_boxes() locks for itself and returns a copy that lives as
    // long as the loop.
    for (const fake_box& box : fake_boxes())
        captions.push_back(box.caption);
    return captions;
}

std::vector<fake_box> fake_boxes()
{
    auto [s, guard] = locked();
    return s.boxes;
}

extern "C" int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    auto [s, guard] = locked();
    // A null text or caption is kept as an empty string, as std::string must not be built from
    // null. IDOK stands when no answer is queued.
    fake_box box{owner, text ? text : "", caption ? caption : "", type, IDOK};
    std::string args = "caption=" + box.caption + fmt(" flags=0x%X", type);
    if (owner)
        args += " owner=" + hwnd_text(owner);
    // The answer leaves the queue before a forced failure is looked for, so a failing box uses one
    // up too.
    if (!s.answers.empty()) {
        box.answer = s.answers.front();
        s.answers.pop_front();
    }
    // A value from record replaces the answer. Otherwise the answer is added to the last event,
    // which must still be this call's line, so the lock stays held in between.
    if (auto failed = record(s, "", 0, "MessageBoxA", args, kind::number))
        box.answer = static_cast<int>(*failed);
    else
        s.events.back() += fmt(" -> %d", box.answer);
    s.boxes.push_back(box);
    return box.answer;
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR text)
{
    auto [s, guard] = locked();
    const std::string t = text ? text : "";
    record(s, "", 0, "OutputDebugStringA", t);
    // Pieces are joined with nothing between them, so line ends are there only if the caller sent
    // them.
    s.debug += t;
}

std::string fake_debug_output()
{
    auto [s, guard] = locked();
    return s.debug;
}

// --- Windows and the dialog ----------------------------------------------------

void fake_set_foreground(HWND window)
{
    auto [s, guard] = locked();
    s.foreground = window;
}

void fake_set_desktop(HWND window)
{
    auto [s, guard] = locked();
    s.desktop = window;
}

extern "C" HWND WINAPI GetForegroundWindow(void)
{
    auto [s, guard] = locked();
    // A forced failure is a number; it is widened to pointer size before it becomes a handle.
    if (auto failed = record(s, "", 0, "GetForegroundWindow", "", kind::number))
        return reinterpret_cast<HWND>(static_cast<intptr_t>(*failed));
    return s.foreground;
}

extern "C" HWND WINAPI GetDesktopWindow(void)
{
    auto [s, guard] = locked();
    if (auto failed = record(s, "", 0, "GetDesktopWindow", "", kind::number))
        return reinterpret_cast<HWND>(static_cast<intptr_t>(*failed));
    return s.desktop;
}

void fake_dialog_script(const std::vector<fake_message>& messages)
{
    auto [s, guard] = locked();
    // Replaces any earlier script. DialogBoxParamA takes it away when it starts, so one script
    // serves one dialog.
    s.script = messages;
}

std::vector<fake_message> fake_posted()
{
    auto [s, guard] = locked();
    std::vector<fake_message> posted;
    // Drops the target window. Messages the dialog has already received are gone from this list,
    // as are those left over when it closed.
    for (const auto& p : s.posted)
        posted.push_back(p.second);
    return posted;
}

extern "C" BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto [s, guard] = locked();
    // A forced failure returns before the push, so such a message is never queued.
    if (auto failed = record(s, "", 0, "PostMessageA",
                             "hwnd=" + hwnd_text(window) + " msg=" + message_name(message) +
                                 fmt(" wparam=%" PRIuPTR " lparam=%" PRIdPTR, wparam, lparam),
                             kind::number))
        return static_cast<BOOL>(*failed);
    s.posted.push_back({window, {message, wparam, lparam}});
    return TRUE;
}

extern "C" BOOL WINAPI EndDialog(HWND dialog, INT_PTR result)
{
    auto [s, guard] = locked();
    if (auto failed = record(s, "", 0, "EndDialog", fmt("result=%" PRIdPTR, result), kind::number))
        return static_cast<BOOL>(*failed);
    // Valid only while the dialog runs and on its own handle; other calls leave the result alone
    // and are noted in the errors.
    if (!s.in_dialog || dialog != FAKE_DIALOG) {
        s.errors.push_back("EndDialog outside the dialog, on " + hwnd_text(dialog));
        return FALSE;
    }
    // Only marks the end. DialogBoxParamA looks at the flag once the procedure has returned, so
    // the rest of the procedure still runs, and a second call replaces the result.
    s.dialog_ended = true;
    s.dialog_result = result;
    return TRUE;
}

// Runs the dialog to its end on the caller's thread: WM_INITDIALOG first, then the script, with
// posted messages handled after each. The lock is taken in short stretches and not held while the
// procedure runs, because the procedure calls fakes such as EndDialog that take it themselves.
extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR resource, HWND owner, DLGPROC proc, LPARAM init)
{
    fake_state& s = S();
    std::vector<fake_message> script;
    {
        std::lock_guard guard(s.lock);
        // A value that fits in 16 bits is a resource number, not a pointer: 101 gives "id=101".
        // Only larger values are read as a string.
        const uintptr_t id = reinterpret_cast<uintptr_t>(resource);
        std::string args = id >> 16 ? std::string("name=") + resource : fmt("id=%" PRIuPTR, id);
        if (instance)
            args += " instance=" + hex(reinterpret_cast<uintptr_t>(instance));
        if (owner)
            args += " owner=" + hwnd_text(owner);
        if (init)
            args += fmt(" init=%" PRIdPTR, init);
        if (auto failed = record(s, "", 0, "DialogBoxParamA", args, kind::number))
            return static_cast<INT_PTR>(*failed);
        if (s.in_dialog || !proc) {
            s.errors.push_back("DialogBoxParamA inside a dialog, or without a procedure");
            return -1;
        }
        s.in_dialog = true;
        s.dialog_ended = false;
        // The local copy can be read without the lock, and a script set while this dialog runs
        // waits for the next one.
        script.swap(s.script);
    }

    // The delivery line goes in before the procedure runs, so the calls it
    // makes follow it; its answer is added once known.
    auto deliver = [&s, proc](const fake_message& m) {
        // An index, not a reference, because events added by the procedure may move the vector's
        // storage.
        size_t line;
        uint64_t clears;
        {
            std::lock_guard guard(s.lock);
            s.events.push_back("dialog " + describe(m));
            line = s.events.size() - 1;
            clears = s.clears;
        }
        const INT_PTR answer = proc(FAKE_DIALOG, m.message, m.wparam, m.lparam);
        std::lock_guard guard(s.lock);
        // If the events were cleared meanwhile, the index may name another line, so the answer is
        // dropped.
        if (clears == s.clears && line < s.events.size())
            s.events[line] += fmt(" -> %" PRIdPTR, answer);
        return s.dialog_ended;
    };
    auto next_posted = [&s](fake_message& m) {
        std::lock_guard guard(s.lock);
        // Takes the oldest message for the dialog and leaves those for other windows in place.
        auto it = std::find_if(s.posted.begin(), s.posted.end(), [](auto& p) { return p.first == FAKE_DIALOG; });
        if (it == s.posted.end())
            return false;
        m = it->second;
        s.posted.erase(it);
        return true;
    };
    auto deliver_posted = [&] {
        fake_message m{};
        // Looks again after each delivery, so messages posted while handling one are delivered as
        // well.
        while (next_posted(m))
            if (deliver(m))
                return true;
        return false;
    };

    // The short circuit stops everything once EndDialog was accepted: no posted message or script
    // step follows it.
    bool ended = deliver({WM_INITDIALOG, 0, init}) || deliver_posted();
    for (size_t i = 0; !ended && i < script.size(); ++i)
        ended = deliver(script[i]) || deliver_posted();

    std::lock_guard guard(s.lock);
    s.in_dialog = false;
    // Messages still queued for the dialog go with its window.
    std::erase_if(s.posted, [](auto& p) { return p.first == FAKE_DIALOG; });
    // A script that runs out without EndDialog gives the special value instead of a stale result.
    const INT_PTR result = ended ? s.dialog_result : FAKE_DIALOG_LEFT_OPEN;
    s.events.push_back(fmt("DialogBoxParamA -> %" PRIdPTR, result));
    return result;
}
