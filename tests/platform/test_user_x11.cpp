// Message boxes and dialogs through SDL2 on a real X display (Xvfb): the
// keys and the close button answer as the box's flags say; a box whose
// server goes away fails, one whose host dies goes. Skipped where Xvfb is
// missing.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "pl_control.h"
#include "pl_resource.h"
#include "winapi.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a box to come up on a loaded machine; each wait ends the
// test's step rather than the test's run.
constexpr auto box_wait = 30s;

// A window that goes away between the listing of the windows and a
// question about it (an answered box's) is an X error, which would
// otherwise end the test's process with its server and box left running.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

// The top-level window with this title that is mapped now; 0: none.
Window mapped_window(Display* x, const char* title)
{
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0)
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; i++) {
        XTextProperty name{};
        XWindowAttributes a;
        if (XGetWMName(x, children[i], &name) && name.value != nullptr &&
            std::string(reinterpret_cast<char*>(name.value), name.nitems) == title &&
            XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable)
            found = children[i];
        XFree(name.value);
    }
    XFree(children);
    return found;
}

// Polls `done` until it holds or the wait runs out: whether it held.
template <typename F>
bool in_time(F done)
{
    const auto end = std::chrono::steady_clock::now() + box_wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The box titled `title` once it is mapped; 0 when it never was. A box
// selects its keys when it makes its window, so keys sent to it once it is
// mapped wait for its loop, whether it has the focus or not.
Window wait_for_box(Display* x, const char* title)
{
    Window w = 0;
    in_time([&] { return (w = mapped_window(x, title)) != 0; });
    return w;
}

// The box's answer; -2 when none came in time, its process then ended so
// that the call returns (and every later box fails).
INT_PTR answer_in_time(std::future<INT_PTR>& answer)
{
    if (answer.wait_for(box_wait) == std::future_status::ready)
        return answer.get();
    pl_end_boxes();
    answer.get();
    return -2;
}

void press(Display* x, Window w, KeySym key)
{
    XKeyEvent e{};
    e.display = x;
    e.window = w;
    e.root = DefaultRootWindow(x);
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(x, key);
    e.type = KeyPress;
    XSendEvent(x, w, True, KeyPressMask, reinterpret_cast<XEvent*>(&e));
    e.type = KeyRelease;
    XSendEvent(x, w, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&e));
    XFlush(x);
}

void close_box(Display* x, Window w)
{
    XClientMessageEvent e{};
    e.type = ClientMessage;
    e.window = w;
    e.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.format = 32;
    e.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    XSendEvent(x, w, False, NoEventMask, reinterpret_cast<XEvent*>(&e));
    XFlush(x);
}

const pl_dialog_control dialog_controls[] = {
    {"Button", IDOK, 10, 50, 40, 14, WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, "OK"},
    {"Static", 0xFFFF, 10, 10, 80, 10, WS_CHILD | WS_VISIBLE, "text"},
};
const pl_dialog_template dialog = {WS_POPUP | WS_CAPTION, 0, 0, 0, 100, 70, "Dialog", 8, "MS Sans Serif",
                                   dialog_controls,       2};
HINSTANCE const dialog_module = reinterpret_cast<HINSTANCE>(0x7000);

// Ends the dialog with the id of the first command it gets.
INT_PTR CALLBACK end_with_command(HWND window, UINT message, WPARAM wparam, LPARAM)
{
    if (message == WM_COMMAND)
        EndDialog(window, LOWORD(wparam));
    return TRUE;
}

// A display of the test's own, and the connection that answers its boxes.
class SdlBoxes : public testing::Test {
protected:
    xvfb server;
    Display* x = nullptr;

    void SetUp() override
    {
#ifdef __SANITIZE_THREAD__
        GTEST_SKIP() << "SDL shows X11 boxes from a forked process, which the thread sanitizer refuses";
#endif
        if (server.display.empty())
            GTEST_SKIP() << "no Xvfb";
        setenv("DISPLAY", server.display.c_str(), 1);
        XSetErrorHandler(ignore_x_error);
        x = XOpenDisplay(server.display.c_str());
        ASSERT_NE(x, nullptr);
    }
    void TearDown() override
    {
        if (x != nullptr)
            XCloseDisplay(x);
    }
};

TEST_F(SdlBoxes, KeysAndClosingAnswerAsTheFlagsSay)
{
    struct row {
        UINT type;   // message box flags; ~0u: the dialog
        KeySym key;  // 0: the close button
        INT_PTR answer;
    } rows[] = {
        {MB_OKCANCEL, XK_Escape, IDCANCEL},
        {MB_OKCANCEL, XK_Return, IDOK},
        {MB_OKCANCEL, 0, IDCANCEL},
        {MB_OK, XK_Escape, IDOK},
        {MB_OK, 0, IDOK},
        // The dialog has only an OK button, so Esc presses it; closing is the cancel command.
        {~0u, XK_Return, IDOK},
        {~0u, XK_Escape, IDOK},
        {~0u, 0, IDCANCEL},
    };
    ASSERT_EQ(pl_resource_add_dialog(dialog_module, 1, &dialog), 0);
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " key " << r.key);
        const bool is_dialog = r.type == ~0u;
        const char* title = is_dialog ? "Dialog" : "box";
        auto answer = std::async(std::launch::async, [&]() -> INT_PTR {
            if (is_dialog)
                return DialogBoxParamA(dialog_module, MAKEINTRESOURCE(1), nullptr, end_with_command, 0);
            return MessageBoxA(nullptr, "text", "box", r.type);
        });
        const Window w = wait_for_box(x, title);
        EXPECT_NE(w, 0u) << "the box never showed";
        if (w != 0 && r.key == 0)
            close_box(x, w);
        else if (w != 0)
            press(x, w, r.key);
        ASSERT_EQ(answer_in_time(answer), r.answer);
        // The next box has the same title: only once this one is gone is the
        // window found the next box's.
        ASSERT_TRUE(in_time([&] { return mapped_window(x, title) == 0; })) << "the answered box stayed";
    }
}

// The test's exit handlers write here when they run in another process.
int exit_handlers_report = -1;
pid_t test_process = 0;

void report_exit_elsewhere()
{
    if (getpid() != test_process) {
        const ssize_t written = write(exit_handlers_report, "x", 1);
        (void)written;
    }
}

// A box's process is a copy of the host's. When its server goes away, the
// box fails at once, and without running the host's exit handlers in the
// copy (the host's buffered output again, its threads joined).
TEST_F(SdlBoxes, ABoxWhoseServerGoesAwayFails)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    exit_handlers_report = fds[1];
    test_process = getpid();
    std::atexit(report_exit_elsewhere);

    auto answer =
        std::async(std::launch::async, []() -> INT_PTR { return MessageBoxA(nullptr, "text", "doomed", MB_OKCANCEL); });
    EXPECT_NE(wait_for_box(x, "doomed"), 0u) << "the box never showed";
    XCloseDisplay(x);
    x = nullptr;
    server.stop();
    EXPECT_EQ(answer_in_time(answer), 0) << "a box that failed answers 0";
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), -1) << "the host's exit handlers ran in the box's process";
    close(fds[0]);
}

// A box goes with its host: one that outlived it would stay on the display
// and hold the host's terminal open.
TEST_F(SdlBoxes, ABoxEndsWithItsHost)
{
    const pid_t host = fork();
    if (host == 0)
        _exit(MessageBoxA(nullptr, "text", "orphan", MB_OK));
    ASSERT_GT(host, 0);
    EXPECT_NE(wait_for_box(x, "orphan"), 0u) << "the box never showed";
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    EXPECT_TRUE(in_time([&] { return mapped_window(x, "orphan") == 0; })) << "the box outlived its host";
}

}  // namespace
