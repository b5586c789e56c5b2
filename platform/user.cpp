// Windows, message boxes, modal dialogs and the debug output.
//
// Every box goes through one front end: SDL2's message box when a display is
// there, else none (a message box then answers 0 and a dialog -1); or, for a
// command-line host, the terminal, where the default button answers. A modal
// dialog is its template shown as such a box: the group box's text as a
// heading, the static texts below it, its push buttons as the buttons. Its
// dialog procedure is driven as the dialog manager would drive it.
#include "user.h"

#include <SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "sdl_start.h"
#include "pl_control.h"
#include "pl_resource.h"
#include "winapi.h"

namespace {

// Handles for the two windows that the plug-in may ask for. They stand for no
// real window; DirectSound takes any handle that is not null.
HWND const user_desktop_window = reinterpret_cast<HWND>(0x10010);
HWND const user_foreground_window = reinterpret_cast<HWND>(0x10020);

constexpr WORD BN_CLICKED = 0;

std::atomic<uint32_t> user_box_count{0};
std::atomic<bool> user_boxes_ended{false};  // pl_end_boxes came

// --- The SDL2 front end --------------------------------------------------------

std::mutex user_sdl_lock;  // one box at a time; guards the lazy start of SDL's video
int user_sdl_state = 0;    // 0 not tried, 1 running, -1 failed

bool user_has_display()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// SDL's process for a box is a copy of the host's. Xlib calls exit() when
// the box's X server goes away, which in the copy would run the host's exit
// handlers: its buffered output written a second time, its threads joined
// that the copy does not have. An exit handler registered in the copy, the
// last and so the first to run, ends it at once instead, and the showing
// thread's SDL call fails. The copy is killed when the showing thread
// ends, which waits for it: should the host die, no box is left on the
// display and on the host's terminal.
thread_local pid_t user_box_host = 0;  // the process whose thread is in SDL's box call now

void user_box_exit()
{
    _exit(1);
}

void user_box_forked()
{
    if (user_box_host == 0)
        return;
    std::atexit(user_box_exit);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != user_box_host)
        _exit(1);
}

// Starts SDL's video only when a box is first wanted; held: user_sdl_lock.
bool user_sdl_ready()
{
    if (user_sdl_state == 0) {
        const bool started = user_has_display() && pthread_atfork(nullptr, nullptr, user_box_forked) == 0 &&
                             sdl_start(SDL_INIT_VIDEO) == 0;
        user_sdl_state = started ? 1 : -1;
    }
    return user_sdl_state == 1;
}

int32_t user_sdl_available(void)
{
    std::lock_guard<std::mutex> held(user_sdl_lock);
    return user_sdl_ready() ? 1 : 0;
}

// SDL shows a box from a process of its own (X11) or a helper program
// (Wayland), a child of the thread that asks for it, and waits for it.
// pl_end_boxes ends that child: the children the thread had before the box
// are recorded, so that only the box's own is ended.
constexpr int32_t user_children_max = 32;
std::atomic<pid_t> user_sdl_thread{0};  // the thread that shows a box now; 0: none
pid_t user_sdl_before[user_children_max];
int32_t user_sdl_before_count = 0;  // -1: too many to tell

// The children of thread `tid` as /proc lists them: how many, or -1 when more
// than `max`. Safe in a signal handler: only open, read and close.
int32_t user_children(pid_t tid, pid_t* out, int32_t max)
{
    char path[64] = "/proc/self/task/";
    size_t at = std::strlen(path);
    char digits[16];
    size_t n = 0;
    for (pid_t v = tid; v > 0 && n < sizeof digits; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0)
        path[at++] = digits[--n];
    std::memcpy(path + at, "/children", 10);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got == static_cast<ssize_t>(sizeof text))
        return -1;
    int32_t count = 0;
    pid_t value = 0;
    for (ssize_t i = 0; i < got; i++) {
        if (text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
        } else if (value != 0) {
            if (count == max)
                return -1;
            out[count++] = value;
            value = 0;
        }
    }
    return count;
}

// Ends the process that shows the box now, if it is one: the showing
// thread's SDL call then returns. Safe in a signal handler.
void user_sdl_end_box()
{
    const pid_t tid = user_sdl_thread.load(std::memory_order_acquire);
    if (tid == 0 || user_sdl_before_count < 0)
        return;
    pid_t now[user_children_max];
    const int32_t count = user_children(tid, now, user_children_max);
    for (int32_t i = 0; i < count; i++) {
        bool before = false;
        for (int32_t j = 0; j < user_sdl_before_count; j++)
            before = before || user_sdl_before[j] == now[i];
        if (!before)
            ::kill(now[i], SIGKILL);  // it runs the host's own handlers, copied by the fork
    }
}

int32_t user_sdl_show(const user_box* box)
{
    std::lock_guard<std::mutex> held(user_sdl_lock);
    if (!user_sdl_ready())
        return -1;
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    user_sdl_before_count = user_children(tid, user_sdl_before, user_children_max);
    user_sdl_thread.store(tid, std::memory_order_release);
    // pl_end_boxes may have come before it could see this box.
    if (user_boxes_ended.load()) {
        user_sdl_thread.store(0);
        return -1;
    }
    bool escape_button = false;
    for (int32_t i = 0; i < box->button_count; i++)
        escape_button = escape_button || box->buttons[i].id == box->escape_id;
    std::vector<SDL_MessageBoxButtonData> buttons;
    for (int32_t i = 0; i < box->button_count; i++) {
        const user_box_button& b = box->buttons[i];
        Uint32 flags = 0;
        if (b.id == box->default_id)
            flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
        // SDL answers Esc only with a button; without one for `escape_id`
        // Esc presses the default button, and closing still answers `escape_id`.
        if (b.id == box->escape_id || (!escape_button && b.id == box->default_id))
            flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
        buttons.push_back({flags, b.id, b.label});
    }
    SDL_MessageBoxData data{};
    data.flags =
        (box->error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION) | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.title = box->caption;
    data.message = box->text;
    data.numbuttons = static_cast<int>(buttons.size());
    data.buttons = buttons.data();
    int pressed = -1;
    SDL_ClearError();
    user_box_host = getpid();
    const int shown = SDL_ShowMessageBox(&data, &pressed);
    user_box_host = 0;
    user_sdl_thread.store(0);
    if (shown < 0) {
        if (!user_boxes_ended.load())
            std::fprintf(stderr, "spu_platform: the box '%s' could not be shown: %s\n", box->caption,
                         *SDL_GetError() != '\0' ? SDL_GetError() : "SDL gave no reason");
        return -1;
    }
    return pressed < 0 ? box->escape_id : pressed;
}

const user_front_end user_sdl_front_end = {user_sdl_available, user_sdl_show};
std::atomic<const user_front_end*> user_shown_by{&user_sdl_front_end};

// --- The terminal front end ------------------------------------------------------
// The box's text is on standard error already: its default button answers.

int32_t user_terminal_available(void)
{
    return 1;
}

int32_t user_terminal_show(const user_box* box)
{
    const char* label = "";
    for (int32_t i = 0; i < box->button_count; i++)
        if (box->buttons[i].id == box->default_id)
            label = box->buttons[i].label;
    std::fprintf(stderr, "%s: answered %s, the default\n", box->caption, label);
    return box->default_id;
}

const user_front_end user_terminal_front_end = {user_terminal_available, user_terminal_show};

// --- Showing a box -----------------------------------------------------------------

std::atomic<int32_t> user_boxes_up{0};     // in a front end's show now
std::atomic<bool> user_host_chose{false};  // pl_set_boxes came
std::mutex user_tell_lock;                 // boxes may come from any thread
std::string user_told;                     // the output's failure last told before a box

// Writes a box's caption and text on standard error. A host that chose how
// boxes show reads the output's failures through the control surface, so
// nothing has told a failure yet that the box may come from: it goes first.
void user_announce(const char* caption, const char* text)
{
    std::lock_guard<std::mutex> held(user_tell_lock);
    char why[512] = "";
    if (user_host_chose && pl_get_output_error(why, sizeof why) > 0 && user_told != why) {
        user_told = why;
        std::fprintf(stderr, "spu_platform: %s\n", why);
    }
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

// Shows `box`: the answer, or -1 when no box was shown. Counted as up from
// before the test of pl_end_boxes, so that a signal handler that calls it
// either stops the box or learns that it is up.
int32_t user_show(const user_front_end* front_end, const user_box* box)
{
    user_boxes_up.fetch_add(1);
    const int32_t answer = user_boxes_ended.load() ? -1 : front_end->show(box);
    user_boxes_up.fetch_sub(1);
    return answer;
}

// --- Dialogs ---------------------------------------------------------------------

struct user_message {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};

struct user_dialog {
    bool ended = false;
    INT_PTR result = 0;
    std::deque<user_message> posted;
};

// The dialogs that run now; a dialog's handle is its record's address.
std::mutex user_lock;
std::vector<user_dialog*> user_dialogs;

user_dialog* user_find(HWND window)  // held: user_lock
{
    for (user_dialog* d : user_dialogs)
        if (reinterpret_cast<HWND>(d) == window)
            return d;
    return nullptr;
}

// The box that shows a dialog template.
struct user_dialog_box {
    std::string text;
    std::vector<user_box_button> buttons;
    int32_t default_id = IDOK;
};

void user_box_from_template(const pl_dialog_template& t, user_dialog_box& box)
{
    std::string heading;
    bool has_default = false;
    for (uint16_t i = 0; i < t.control_count; i++) {
        const pl_dialog_control& c = t.controls[i];
        const char* text = c.text != nullptr ? c.text : "";
        if (strcasecmp(c.class_name, "Static") == 0) {
            if (!box.text.empty() && box.text.back() != '\n')
                box.text += '\n';
            box.text += text;
        } else if (strcasecmp(c.class_name, "Button") == 0) {
            uint32_t kind = c.style & BS_TYPEMASK;
            if (kind == BS_GROUPBOX) {
                heading += heading.empty() ? "" : "\n";
                heading += text;
            } else if (kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON) {
                box.buttons.push_back({c.id, text});
                if (kind == BS_DEFPUSHBUTTON && !has_default) {
                    box.default_id = c.id;
                    has_default = true;
                }
            }
        }
    }
    if (!heading.empty())
        box.text = heading + "\n\n" + box.text;
    if (box.buttons.empty())
        box.buttons.push_back({IDOK, "OK"});
    if (!has_default)
        box.default_id = box.buttons.front().id;
}

// Takes the next posted message, unless the dialog has ended.
bool user_next_message(user_dialog& d, user_message& out)
{
    std::lock_guard<std::mutex> held(user_lock);
    if (d.ended || d.posted.empty())
        return false;
    out = d.posted.front();
    d.posted.pop_front();
    return true;
}

bool user_ended(user_dialog& d)
{
    std::lock_guard<std::mutex> held(user_lock);
    return d.ended;
}

}  // namespace

const user_front_end* user_set_front_end(const user_front_end* front_end)
{
    return user_shown_by.exchange(front_end != nullptr ? front_end : &user_sdl_front_end);
}

extern "C" int32_t pl_set_boxes(int32_t where)
{
    if (where != pl_boxes_windows && where != pl_boxes_terminal)
        return -1;
    user_shown_by = where == pl_boxes_terminal ? &user_terminal_front_end : &user_sdl_front_end;
    user_host_chose = true;
    return 0;
}

extern "C" int32_t pl_end_boxes(void)
{
    user_boxes_ended = true;
    user_sdl_end_box();
    return user_boxes_up.load();
}

uint32_t user_message_boxes(void)
{
    return user_box_count.load(std::memory_order_relaxed);
}

extern "C" HWND WINAPI GetDesktopWindow(void)
{
    return user_desktop_window;
}

extern "C" HWND WINAPI GetForegroundWindow(void)
{
    return user_foreground_window;
}

extern "C" HWND pl_host_window(void)
{
    return user_foreground_window;
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR text)
{
    std::fputs(text != nullptr ? text : "", stderr);
}

extern "C" int WINAPI MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type)
{
    user_box_count.fetch_add(1, std::memory_order_relaxed);
    if (caption == nullptr)
        caption = "Error";
    if (text == nullptr)
        text = "";
    user_announce(caption, text);

    static const user_box_button ok[] = {{IDOK, "OK"}};
    static const user_box_button ok_cancel[] = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    // Without a Cancel button, Esc answers OK.
    bool cancel = (type & 0xF) == MB_OKCANCEL;
    user_box box{.caption = caption,
                 .text = text,
                 .error = (type & 0xF0) == MB_ICONERROR ? 1 : 0,
                 .buttons = cancel ? ok_cancel : ok,
                 .button_count = cancel ? 2 : 1,
                 .default_id = IDOK,
                 .escape_id = cancel ? IDCANCEL : IDOK};
    int32_t answer = user_show(user_shown_by.load(), &box);
    return answer < 0 ? 0 : answer;
}

extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR resource, HWND, DLGPROC proc, LPARAM init)
{
    // Templates are found by number only, as MAKEINTRESOURCE gives them.
    UINT_PTR name = reinterpret_cast<UINT_PTR>(resource);
    if (name > 0xFFFF || proc == nullptr)
        return -1;
    const pl_dialog_template* t = pl_resource_find_dialog(instance, static_cast<uint16_t>(name));
    const user_front_end* front_end = user_shown_by.load();
    if (t == nullptr || !front_end->available())
        return -1;

    user_dialog_box shown;
    user_box_from_template(*t, shown);
    user_box box{.caption = t->caption != nullptr ? t->caption : "",
                 .text = shown.text.c_str(),
                 .error = 0,
                 .buttons = shown.buttons.data(),
                 .button_count = static_cast<int32_t>(shown.buttons.size()),
                 .default_id = shown.default_id,
                 .escape_id = IDCANCEL};

    user_announce(box.caption, box.text);
    user_dialog d;
    HWND dialog = reinterpret_cast<HWND>(&d);
    {
        std::lock_guard<std::mutex> held(user_lock);
        user_dialogs.push_back(&d);
    }
    proc(dialog, WM_INITDIALOG, 0, init);
    for (;;) {
        user_message m;
        while (user_next_message(d, m)) {
            // A WM_CLOSE that the procedure leaves alone becomes the cancel command.
            if (proc(dialog, m.message, m.wparam, m.lparam) == FALSE && m.message == WM_CLOSE)
                proc(dialog, WM_COMMAND, IDCANCEL, 0);
        }
        if (user_ended(d))
            break;
        int32_t answer = user_show(front_end, &box);
        if (answer < 0) {
            EndDialog(dialog, -1);
            break;
        }
        proc(dialog, WM_COMMAND, static_cast<WPARAM>(static_cast<WORD>(answer)) | (WPARAM{BN_CLICKED} << 16), 0);
    }
    std::lock_guard<std::mutex> held(user_lock);
    std::erase(user_dialogs, &d);
    return d.result;
}

extern "C" BOOL WINAPI EndDialog(HWND dialog, INT_PTR result)
{
    std::lock_guard<std::mutex> held(user_lock);
    user_dialog* d = user_find(dialog);
    if (d == nullptr)
        return FALSE;
    d->ended = true;
    d->result = result;
    return TRUE;
}

extern "C" BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    std::lock_guard<std::mutex> held(user_lock);
    user_dialog* d = user_find(window);
    if (d == nullptr)
        return FALSE;
    d->posted.push_back({message, wparam, lparam});
    return TRUE;
}
