// Message boxes and dialogs through SDL2 on a real X display (Xvfb): the
// keys and the close button answer as the box's flags say. Skipped where Xvfb is missing.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "pl_resource.h"
#include "winapi.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;

// The top-level window with this title, once it is mapped.
Window find_window(Display* x, const char* title)
{
    for (int tries = 0; tries < 300; tries++) {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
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
        if (found != 0)
            return found;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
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

TEST(SdlBoxes, KeysAndClosingAnswerAsTheFlagsSay)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "SDL shows X11 boxes from a forked process, which the thread sanitizer refuses";
#endif
    xvfb server;
    if (server.display.empty())
        GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", server.display.c_str(), 1);
    Display* x = XOpenDisplay(server.display.c_str());
    ASSERT_NE(x, nullptr);

    // Presses `key` (0: the close button) in the box titled `title`; false,
    // with the server ended so that nothing hangs, when that cannot be done.
    auto answer_box = [&](const char* title, KeySym key, std::future<INT_PTR>& answer) {
        Window w = find_window(x, title);
        if (w != 0 && key == 0)
            close_box(x, w);
        else if (w != 0)
            press(x, w, key);
        if (w != 0 && answer.wait_for(5s) == std::future_status::ready)
            return true;
        XCloseDisplay(x);
        server.stop();
        return false;
    };
    struct row {
        UINT type;  // message box flags; ~0u: the dialog
        KeySym key;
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
        bool is_dialog = r.type == ~0u;
        auto answer = std::async(std::launch::async, [&]() -> INT_PTR {
            if (is_dialog)
                return DialogBoxParamA(dialog_module, MAKEINTRESOURCE(1), nullptr, end_with_command, 0);
            return MessageBoxA(nullptr, "text", "box", r.type);
        });
        ASSERT_TRUE(answer_box(is_dialog ? "Dialog" : "box", r.key, answer));
        EXPECT_EQ(answer.get(), r.answer);
    }
    XCloseDisplay(x);
}

}  // namespace
