// Checks of the Windows DLL that need Windows itself (here Wine): the export
// table as the loader sees it, the About dialog and the error boxes as the
// dialog manager shows them, and DirectSound without a sound server. Also
// the timed scenarios whose sound the capture tests record.
//
//   wine_checks CASE DLL
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "about.h"

namespace {

int failures = 0;
constexpr double pi = 3.14159265358979323846;

#define CHECK(cond) check((cond), #cond, __LINE__)
#define CHECK_EQ(a, b) check_eq((a), (b), #a, #b, __LINE__)

void check(bool ok, const char* what, int line)
{
    if (!ok) {
        std::printf("line %d: check failed: %s\n", line, what);
        ++failures;
    }
}

template <class A, class B>
void check_eq(const A& a, const B& b, const char* ea, const char* eb, int line)
{
    if (!(a == b)) {
        std::printf("line %d: %s != %s\n", line, ea, eb);
        if constexpr (std::is_convertible_v<A, long long> && std::is_convertible_v<B, long long>)
            std::printf("  values: %lld (0x%llx) and %lld (0x%llx)\n", (long long)a, (long long)a, (long long)b,
                        (long long)b);
        else if constexpr (std::is_convertible_v<A, std::string> && std::is_convertible_v<B, std::string>)
            std::printf("  values: \"%s\" and \"%s\"\n", std::string(a).c_str(), std::string(b).c_str());
        ++failures;
    }
}

// --- The DLL -------------------------------------------------------------------

const char* const export_names[] = {
    "HOVgetLibType", "HOVgetLibName",       "HOVgetLibVersion",  "SPUconfigure",     "SPUabout",
    "SPUinit",       "SPUshutdown",         "SPUtest",           "SPUopen",          "SPUclose",
    "SPUplaySample", "SPUstartChannels1",   "SPUstartChannels2", "SPUstopChannels1", "SPUstopChannels2",
    "SPUputOne",     "SPUgetOne",           "SPUsetAddr",        "SPUsetPitch",      "SPUsetVolumeL",
    "SPUsetVolumeR", "SPUplayADPCMchannel", "SPUopen2"};
constexpr int first_ordinal = 2;

using fn_void = int32_t(WINAPI*)();
using fn_u32 = void(WINAPI*)(uint32_t);
using fn_u32_u32 = void(WINAPI*)(uint32_t, uint32_t);
using fn_set = int32_t(WINAPI*)(uint32_t, uint32_t);
using fn_name = const char*(WINAPI*)();
using fn_frame = int32_t(WINAPI*)(const void*);
using fn_open2 = int32_t(WINAPI*)(HWND);

struct plugin {
    HMODULE module = nullptr;
    template <class F>
    F get(const char* name) const
    {
        FARPROC p = GetProcAddress(module, name);
        if (!p) {
            std::printf("export %s missing\n", name);
            std::exit(2);
        }
        return reinterpret_cast<F>(reinterpret_cast<void*>(p));
    }
    int32_t call(const char* name) const { return get<fn_void>(name)(); }
    void put(uint32_t address, uint32_t value) const { get<fn_u32_u32>("SPUputOne")(address, value); }
    int32_t set(const char* name, uint32_t voice, uint32_t value) const { return get<fn_set>(name)(voice, value); }
    void mask(const char* name, uint32_t m) const { get<fn_u32>(name)(m); }
    int32_t open2(HWND w) const { return get<fn_open2>("SPUopen2")(w); }
    int32_t frame(const void* f) const { return get<fn_frame>("SPUplayADPCMchannel")(f); }
};

plugin load(const char* path)
{
    plugin p;
    p.module = LoadLibraryA(path);
    if (!p.module) {
        std::printf("cannot load %s: error %lu\n", path, GetLastError());
        std::exit(2);
    }
    return p;
}

// A visible top-level window, as a host's main window.
HWND host_window()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "wine_checks_host";
    RegisterClassA(&wc);
    HWND w = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 320, 240, nullptr,
                             nullptr, wc.hInstance, nullptr);
    CHECK(w != nullptr);
    return w;
}

// --- Windows of the main thread, watched from a second thread ------------------

std::string window_text(HWND w)
{
    char text[4096] = "";
    GetWindowTextA(w, text, sizeof text);
    return text;
}

std::string class_name(HWND w)
{
    char name[256] = "";
    GetClassNameA(w, name, sizeof name);
    return name;
}

BOOL CALLBACK find_dialog(HWND w, LPARAM out)
{
    if (IsWindowVisible(w) && class_name(w) == "#32770") {
        *reinterpret_cast<HWND*>(out) = w;
        return FALSE;
    }
    return TRUE;
}

// The first visible dialog window of the thread, waiting up to timeout_ms.
HWND wait_dialog(DWORD thread, DWORD timeout_ms)
{
    DWORD until = GetTickCount() + timeout_ms;
    do {
        HWND found = nullptr;
        EnumThreadWindows(thread, find_dialog, reinterpret_cast<LPARAM>(&found));
        if (found)
            return found;
        Sleep(20);
    } while (static_cast<int32_t>(until - GetTickCount()) > 0);
    return nullptr;
}

bool wait_gone(HWND w, DWORD timeout_ms)
{
    DWORD until = GetTickCount() + timeout_ms;
    while (IsWindow(w)) {
        if (static_cast<int32_t>(until - GetTickCount()) <= 0)
            return false;
        Sleep(20);
    }
    return true;
}

std::vector<HWND> children(HWND parent)
{
    std::vector<HWND> list;
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        list.push_back(c);
    return list;
}

// --- Exports -------------------------------------------------------------------

void case_exports(const char* dll)
{
    plugin p = load(dll);
    for (int i = 0; i < 23; ++i) {
        FARPROC by_name = GetProcAddress(p.module, export_names[i]);
        FARPROC by_ordinal = GetProcAddress(p.module, MAKEINTRESOURCEA(first_ordinal + i));
        if (!by_name || by_name != by_ordinal) {
            std::printf("export %s (ordinal %d): by name %p, by ordinal %p\n", export_names[i], first_ordinal + i,
                        reinterpret_cast<void*>(by_name), reinterpret_cast<void*>(by_ordinal));
            ++failures;
        }
    }
    // Nothing below the base or above the last ordinal.
    CHECK(GetProcAddress(p.module, MAKEINTRESOURCEA(1)) == nullptr);
    CHECK(GetProcAddress(p.module, MAKEINTRESOURCEA(25)) == nullptr);

    // Identification, called first, and the exports that do nothing. Called
    // twice over, so that a stack left unbalanced by a wrong calling
    // convention would show.
    for (int round = 0; round < 2; ++round) {
        CHECK_EQ(p.call("HOVgetLibType"), 4);
        CHECK_EQ(std::string(p.get<fn_name>("HOVgetLibName")()), "Tolvane DirectSound Audio Driver");
        CHECK_EQ(p.call("HOVgetLibVersion"), 0x10004);
        for (const char* name : {"SPUinit", "SPUshutdown", "SPUtest", "SPUopen", "SPUconfigure", "SPUclose"})
            CHECK_EQ(p.call(name), 0);
    }
    // Sound memory round trip through the stdcall two-argument exports.
    p.put(0x7FFFE, 0x12345678);
    const auto get_one =
        reinterpret_cast<int32_t(WINAPI*)(uint32_t)>(reinterpret_cast<void*>(GetProcAddress(p.module, "SPUgetOne")));
    CHECK_EQ(get_one(0x7FFFE) & 0xFFFF, 0x5678);
}

// --- About dialog --------------------------------------------------------------

#pragma pack(push, 2)
struct dialog_header {
    DWORD style;
    DWORD ex_style;
    WORD count;
    short x, y, cx, cy;
};
#pragma pack(pop)

struct control_row {
    const char* cls;
    int id;
    RECT units;  // left, top, width, height
    DWORD style;
    const char* text;
};
#define ABOUT_ROW(cls, id, x, y, cx, cy, style, text) {cls, id, {x, y, cx, cy}, style, text},
const control_row about_rows[] = {ABOUT_CONTROLS(ABOUT_ROW)};

// The template as stored in the DLL: the plain form in US English.
void check_template(HMODULE module)
{
    HRSRC res =
        FindResourceExA(module, RT_DIALOG, MAKEINTRESOURCEA(IDD_ABOUT), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    CHECK(res != nullptr);
    if (!res)
        return;
    auto* t = static_cast<const dialog_header*>(LockResource(LoadResource(module, res)));
    CHECK(HIWORD(t->style) != 0xFFFF || LOWORD(t->style) != 1);  // not DLGTEMPLATEEX
    CHECK_EQ(t->style, DWORD(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    CHECK_EQ(t->ex_style, 0u);
    CHECK_EQ(t->count, 5);
    CHECK_EQ(t->x, 0);
    CHECK_EQ(t->y, 0);
    CHECK_EQ(t->cx, 244);
    CHECK_EQ(t->cy, 167);
    // After the header: no menu, the default class, the caption, the font.
    auto* w = reinterpret_cast<const WCHAR*>(t + 1);
    CHECK_EQ(w[0], 0);
    CHECK_EQ(w[1], 0);
    w += 2;
    std::wstring caption(w);
    CHECK(caption == L"Dialog");
    w += caption.size() + 1;
    CHECK_EQ(w[0], 8);
    CHECK(std::wstring(w + 1) == L"MS Sans Serif");
}

// The live dialog: caption, and each control's class, ID, text, style and
// place in dialog units.
void check_dialog(HWND dialog)
{
    CHECK_EQ(window_text(dialog), "Dialog");
    LONG style = GetWindowLongA(dialog, GWL_STYLE);
    DWORD want = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    CHECK_EQ(DWORD(style) & want, want);

    std::vector<HWND> list = children(dialog);
    CHECK_EQ(list.size(), 5u);
    for (size_t i = 0; i < list.size() && i < 5; ++i) {
        const control_row& row = about_rows[i];
        HWND c = list[i];
        std::printf("control %zu: class %s id %d style %08lx\n", i + 1, class_name(c).c_str(), GetDlgCtrlID(c),
                    static_cast<unsigned long>(GetWindowLongA(c, GWL_STYLE)));
        CHECK(lstrcmpiA(class_name(c).c_str(), row.cls) == 0);
        CHECK_EQ(GetDlgCtrlID(c), row.id == -1 ? 0xFFFF : row.id);
        CHECK_EQ(window_text(c), row.text);
        DWORD got = DWORD(GetWindowLongA(c, GWL_STYLE));
        CHECK_EQ(got & 0xFFFF0000u, row.style & 0xFFFF0000u);  // window styles
        CHECK_EQ(got & 0x0Fu, row.style & 0x0Fu);              // button or static type

        // The dialog manager maps position and size each on its own, as
        // MapDialogRect maps each field: right and bottom hold the size.
        RECT want_rect = row.units;
        MapDialogRect(dialog, &want_rect);
        RECT got_rect;
        GetWindowRect(c, &got_rect);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&got_rect), 2);
        CHECK_EQ(got_rect.left, want_rect.left);
        CHECK_EQ(got_rect.top, want_rect.top);
        CHECK_EQ(got_rect.right - got_rect.left, want_rect.right);
        CHECK_EQ(got_rect.bottom - got_rect.top, want_rect.bottom);
    }
}

void case_about(const char* dll)
{
    plugin p = load(dll);
    check_template(p.module);
    DWORD main_thread = GetCurrentThreadId();

    // Each round: what the second thread does to the open dialog.
    enum action { press_ok, command_cancel, command_other };
    for (action a : {press_ok, command_cancel, command_other}) {
        std::atomic<bool> closed_by_action{false};
        std::thread watcher([&] {
            HWND dialog = wait_dialog(main_thread, 10000);
            CHECK(dialog != nullptr);
            if (!dialog)
                return;
            if (a == press_ok) {
                check_dialog(dialog);
                PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
                closed_by_action = wait_gone(dialog, 5000);
            } else if (a == command_cancel) {
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
                closed_by_action = wait_gone(dialog, 5000);
            } else {
                // Commands with other IDs, the button's included, leave it open.
                for (WORD id : {WORD{0}, WORD{3}, WORD{0xFFFF}})
                    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, 0), 0);
                CHECK(!wait_gone(dialog, 500));
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0);
                closed_by_action = wait_gone(dialog, 5000);
            }
        });
        int32_t result = p.call("SPUabout");
        watcher.join();
        CHECK_EQ(result, 0);
        CHECK(closed_by_action);
    }
}

// --- Error boxes ----------------------------------------------------------------

// The flags of every MessageBoxA call the DLL makes, seen through its import
// table: the box that Wine draws does not show all of them (MB_TOPMOST).
std::vector<UINT> box_flags;
decltype(&MessageBoxA) real_message_box = MessageBoxA;

int WINAPI recording_message_box(HWND owner, LPCSTR text, LPCSTR caption, UINT flags)
{
    box_flags.push_back(flags);
    return real_message_box(owner, text, caption, flags);
}

void record_message_boxes(HMODULE module)
{
    auto* base = reinterpret_cast<uint8_t*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
    for (; desc->Name; ++desc) {
        if (lstrcmpiA(reinterpret_cast<char*>(base + desc->Name), "user32.dll") != 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char*>(by_name->Name), "MessageBoxA") != 0)
                continue;
            DWORD old;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(&recording_message_box);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return;
        }
    }
    std::printf("MessageBoxA is not among the DLL's imports\n");
    ++failures;
}

const char suffix[] = "\n\nOK = Continue\nCANCEL = Do not show anymore errors";

struct box {
    std::string caption, text;
    bool owner_disabled = false, error_icon = false;
    std::vector<int> buttons;
};

// Every box so far had OK and Cancel, the error icon, task-modal and topmost.
void check_box_flags(size_t count)
{
    CHECK_EQ(box_flags.size(), count);
    for (UINT f : box_flags)
        CHECK_EQ(f, UINT(MB_OKCANCEL | MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST));
    box_flags.clear();
}

// Waits for a message box, notes what it shows and answers it with `answer`.
bool answer_box(DWORD thread, HWND host, int answer, box& seen, DWORD timeout_ms = 10000)
{
    HWND w = wait_dialog(thread, timeout_ms);
    if (!w)
        return false;
    seen.caption = window_text(w);
    seen.owner_disabled = host && !IsWindowEnabled(host);
    HICON error_icon = LoadIconA(nullptr, MAKEINTRESOURCEA(32513));  // IDI_HAND, the error icon
    for (HWND c : children(w)) {
        if (!IsWindowVisible(c))
            continue;
        std::string cls = class_name(c);
        LONG style = GetWindowLongA(c, GWL_STYLE);
        if (lstrcmpiA(cls.c_str(), "Button") == 0)
            seen.buttons.push_back(GetDlgCtrlID(c));
        else if ((style & SS_TYPEMASK) == SS_ICON)
            seen.error_icon = reinterpret_cast<HICON>(SendMessageA(c, STM_GETICON, 0, 0)) == error_icon;
        else if (lstrcmpiA(cls.c_str(), "Static") == 0 && !window_text(c).empty())
            seen.text = window_text(c);
    }
    PostMessageA(GetDlgItem(w, answer), BM_CLICK, 0, 0);
    return wait_gone(w, 5000);
}

void check_error_box(const box& b, const std::string& caption, const std::string& message)
{
    CHECK_EQ(b.caption, caption);
    CHECK_EQ(b.text, message + suffix);
    CHECK(b.error_icon);
    CHECK(b.owner_disabled);  // task-modal: the thread's windows are disabled
    CHECK(b.buttons == (std::vector<int>{IDOK, IDCANCEL}));
}

// The recorder's About box: what it is, the plug-in beside it and where
// the recording goes. Cancel closes it alone; OK then shows the plug-in's
// own About dialog.
void case_record_about(const char* dll)
{
    plugin p = load(dll);
    DWORD main_thread = GetCurrentThreadId();
    for (int answer : {IDCANCEL, IDOK}) {
        box seen;
        bool answered = false, plugin_about = false;
        std::thread watcher([&] {
            answered = answer_box(main_thread, nullptr, answer, seen);
            HWND next = wait_dialog(main_thread, answer == IDOK ? 10000 : 1000);
            plugin_about = next != nullptr;
            if (next) {
                check_dialog(next);
                PostMessageA(GetDlgItem(next, IDOK), BM_CLICK, 0, 0);
                CHECK(wait_gone(next, 5000));
            }
        });
        CHECK_EQ(p.call("SPUabout"), 0);
        watcher.join();
        CHECK(answered);
        CHECK_EQ(seen.caption, "About spu-record");
        std::string text;  // the line ends as the recorder wrote them
        for (char ch : seen.text)
            if (ch != '\r')
                text += ch;
        for (const char* part :
             {"spu-record records the calls", "Plug-in: Tolvane DirectSound Audio Driver\n", "\\spu_dsound.dll\n",
              "Recording to: record-about.spu\n", "README.md of the spu_dsound project"})
            if (text.find(part) == std::string::npos) {
                std::printf("the box lacks \"%s\": \"%s\"\n", part, text.c_str());
                ++failures;
            }
        CHECK(seen.buttons == (std::vector<int>{IDOK, IDCANCEL}));
        CHECK_EQ(plugin_about, answer == IDOK);
    }
}

BOOL CALLBACK find_process_dialog(HWND w, LPARAM out)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    return pid == GetCurrentProcessId() ? find_dialog(w, out) : TRUE;
}

// The thread of this process that shows a dialog, waiting up to timeout_ms;
// 0 when none does.
DWORD wait_process_dialog(DWORD timeout_ms)
{
    DWORD until = GetTickCount() + timeout_ms;
    do {
        HWND found = nullptr;
        EnumWindows(find_process_dialog, reinterpret_cast<LPARAM>(&found));
        if (found)
            return GetWindowThreadProcessId(found, nullptr);
        Sleep(20);
    } while (static_cast<int32_t>(until - GetTickCount()) > 0);
    return 0;
}

// A recording that cannot be written (SPU_RECORD names a missing folder):
// one box says so, on the recorder's own thread, and the calls still go to
// the plug-in.
void case_record_unwritable(const char* dll)
{
    plugin p = load(dll);
    CHECK_EQ(p.call("SPUinit"), 0);
    DWORD thread = wait_process_dialog(10000);
    CHECK(thread != 0 && thread != GetCurrentThreadId());
    box seen;
    CHECK(thread != 0 && answer_box(thread, nullptr, IDOK, seen));
    std::printf("the box: %s\n", seen.text.c_str());
    CHECK_EQ(seen.caption, "spu-record");
    CHECK(seen.text.find("spu-record: cannot write the recording to 'missing\\take.spu': ") == 0);
    CHECK(seen.text.find("the calls still go to the plug-in") != std::string::npos);
    CHECK(seen.error_icon);
    CHECK(seen.buttons == std::vector<int>{IDOK});
    for (int i = 0; i < 30; ++i) {
        CHECK_EQ(p.call("HOVgetLibType"), 4);
        CHECK_EQ(p.set("SPUsetPitch", 3, 0x1000), -1);  // not open
        Sleep(10);
    }
    CHECK_EQ(wait_process_dialog(500), 0u);  // said once
}

struct frame_44100 {
    int32_t frequency = 44100;
    int32_t pad1 = 0;
    int32_t stereo = 0;
    int32_t pad2[5] = {};
    int16_t pcm[2016] = {};
};

// A frame at an unsupported rate brings two reports: the stream's, then the
// export's. OK shows both and keeps reporting; Cancel silences the rest.
void case_errbox(const char* dll)
{
    HWND host = host_window();
    DWORD main_thread = GetCurrentThreadId();
    static const frame_44100 bad;

    {  // OK, twice: both boxes, and the export returns the second answer.
        plugin p = load(dll);
        record_message_boxes(p.module);
        std::vector<box> seen(2);
        std::thread watcher([&] {
            CHECK(answer_box(main_thread, host, IDOK, seen[0]));
            CHECK(answer_box(main_thread, host, IDOK, seen[1]));
        });
        CHECK_EQ(p.frame(&bad), IDOK);
        watcher.join();
        check_error_box(seen[0], "spu_stream : 137", "sstream_init: unsupported frequency");
        check_error_box(seen[1], "spu : 331", "Cannot initialize sound streaming");
        check_box_flags(2);
        FreeLibrary(p.module);  // a new load starts with reports on
    }
    {  // Cancel in the first box: the second report and the next frame's are silent.
        plugin p = load(dll);
        record_message_boxes(p.module);
        box first, none;
        std::thread watcher([&] { CHECK(answer_box(main_thread, host, IDCANCEL, first)); });
        CHECK_EQ(p.frame(&bad), 1);
        watcher.join();
        check_error_box(first, "spu_stream : 137", "sstream_init: unsupported frequency");
        std::thread late([&] { CHECK(!answer_box(main_thread, host, IDOK, none, 1500)); });
        CHECK_EQ(p.frame(&bad), 1);
        late.join();
        check_box_flags(1);
    }
    DestroyWindow(host);
}

// --- No sound server -----------------------------------------------------------

// The texts the plug-in gives for the codes an unusable sound system may return.
std::string ds_text(HRESULT hr)
{
    switch (static_cast<uint32_t>(hr)) {
    case 0x88780078:
        return "DSERR_NODRIVER: No sound driver is available for use.";
    case 0x80004005:
        return "DSERR_GENERIC: An undetermined error occurred inside the DirectSound subsystem.";
    case 0x8878000A:
        return "DSERR_ALLOCATED: The request failed because resources, such as a priority level, were already in "
               "use by another caller.";
    case 0x8007000E:
        return "DSERR_OUTOFMEMORY: The DirectSound subsystem could not allocate sufficient memory to complete the "
               "caller's request.";
    case 0x80070057:
        return "DSERR_INVALIDPARAM: An invalid parameter was passed to the returning function.";
    default: {
        char text[64];
        std::snprintf(text, sizeof text, "DirectSound error %ld %lx", static_cast<long>(hr),
                      static_cast<unsigned long>(hr));
        return text;
    }
    }
}

void case_nosound(const char* dll)
{
    LPDIRECTSOUND ds = nullptr;
    HRESULT hr = DirectSoundCreate(nullptr, &ds, nullptr);
    std::printf("DirectSoundCreate without a sound server: 0x%08lx\n", static_cast<unsigned long>(hr));
    if (SUCCEEDED(hr)) {
        std::printf("DirectSound opened although no sound server runs; the environment is wrong\n");
        ds->Release();
        ++failures;
        return;
    }
    HWND host = host_window();
    DWORD main_thread = GetCurrentThreadId();
    plugin p = load(dll);
    record_message_boxes(p.module);
    // Each SPUopen2 tries again, and reports again.
    for (int round = 0; round < 2; ++round) {
        box seen;
        std::thread watcher([&] { CHECK(answer_box(main_thread, host, IDOK, seen)); });
        CHECK_EQ(p.open2(host), -62);
        watcher.join();
        check_error_box(seen, "sound : 137", ds_text(hr));
    }
    check_box_flags(2);
    DestroyWindow(host);
}

// --- Scenarios for the capture tests ----------------------------------------------

// Sleeps until `ms` after `start` on the multimedia clock.
void sleep_until(DWORD start, DWORD ms)
{
    while (static_cast<int32_t>(start + ms - timeGetTime()) > 0)
        Sleep(1);
}

// Two blocks of one sine period each (28 samples, 4-bit, shift 1): the loop
// start on the first, end and repeat on the second. At 44100 Hz: 1575 Hz.
void write_sine_sample(const plugin& p, uint32_t unit)
{
    uint8_t block[2][16] = {};
    for (int b = 0; b < 2; ++b) {
        block[b][0] = 0x01;
        block[b][1] = b == 0 ? 0x04 : 0x03;
        for (int i = 0; i < 28; ++i) {
            int n = static_cast<int>(std::lround(7.0 * std::sin(2.0 * pi * i / 28.0)));
            block[b][2 + i / 2] |= static_cast<uint8_t>((n & 15) << (i % 2 ? 4 : 0));
        }
    }
    const uint8_t* bytes = &block[0][0];
    for (uint32_t i = 0; i < 32; i += 2)
        p.put(unit * 8 + i, static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8));
}

// The sine sample at unit 0x200 as `voice`'s, at full volume on both sides.
void sine_voice(const plugin& p, uint32_t voice)
{
    write_sine_sample(p, 0x200);
    p.set("SPUsetAddr", voice, 0x200);
    p.set("SPUsetVolumeL", voice, 0x3FFF);
    p.set("SPUsetVolumeR", voice, 0x3FFF);
}

// The typical request on voice 3: 1 s at 44100 Hz, 1 s at 22050 Hz after
// the pitch write, then 1 s each at pitches 0x4000 and 0xFFFF, both of which
// the plug-in clamps to 100000 Hz, then key-off.
void case_play_voice(const char* dll)
{
    HWND host = host_window();
    plugin p = load(dll);
    CHECK_EQ(p.open2(host), 0);
    CHECK_EQ(p.open2(host), 0);
    sine_voice(p, 3);
    CHECK_EQ(p.set("SPUsetPitch", 3, 0x1000), -1);  // no buffer yet
    DWORD t0 = timeGetTime();
    p.mask("SPUstartChannels1", 0x0008);
    sleep_until(t0, 1000);
    CHECK_EQ(p.set("SPUsetPitch", 3, 0x0800), 0);
    sleep_until(t0, 2000);
    CHECK_EQ(p.set("SPUsetPitch", 3, 0x4000), 0);
    sleep_until(t0, 3000);
    CHECK_EQ(p.set("SPUsetPitch", 3, 0xFFFF), 0);
    sleep_until(t0, 4000);
    p.mask("SPUstopChannels1", 0x0008);
    sleep_until(t0, 4600);
    CHECK_EQ(p.call("SPUclose"), 0);
    DestroyWindow(host);
}

// One record of 37800 Hz mono: 1050 Hz, 36 samples a period, 28 periods a frame.
const void* stream_frame()
{
    static struct {
        int32_t frequency = 37800;
        int32_t pad1 = 0;
        int32_t stereo = 0;
        int32_t pad2[5] = {};
        int16_t pcm[1008];
    } frame;
    for (int i = 0; i < 1008; ++i)
        frame.pcm[i] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * pi * i / 36.0)));
    return &frame;
}

// Sixteen frames at the stream's pace, 26.7 ms apart: the ring plays from
// the eighth on and its watchdog runs.
void feed_stream(const plugin& p)
{
    DWORD s = timeGetTime();
    for (int i = 0; i < 16; ++i) {
        sleep_until(s, static_cast<DWORD>(i * 80 / 3));
        CHECK_EQ(p.frame(stream_frame()), 0);
    }
}

// A host that unloads the plug-in with FreeLibrary while the stream plays,
// without SPUclose: the watchdog must not fire into the unloaded code.
void case_unload_streaming(const char* dll)
{
    HWND host = host_window();
    plugin p = load(dll);
    CHECK_EQ(p.open2(host), 0);
    feed_stream(p);
    CHECK(FreeLibrary(p.module));
    CHECK(GetModuleHandleA(dll) == nullptr);
    Sleep(800);  // eight periods of the watchdog
    std::printf("still running 800 ms after the unload\n");
    DestroyWindow(host);
}

std::string file_text(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The recording of case_unload_voice, which SPU_RECORD names: the stream's
// sixteen frames, all of their samples in the WAV file beside the script,
// and the pitch write just before the unload as the script's last call.
void check_unload_recording(const char* script)
{
    const std::string text = file_text(script);
    std::string stem = script;
    stem.resize(stem.size() - 4);  // .spu
    const std::string frame = "\nframe 37800 0 " + stem + "-cd.wav\n";
    int frames = 0;
    for (size_t at = text.find(frame); at != std::string::npos; at = text.find(frame, at + 1))
        ++frames;
    CHECK_EQ(frames, 16);
    const std::string end = "\nSPUsetPitch 3 0x1000\nexpect 0\n";
    CHECK(text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0);
    const std::string wav = file_text((stem + "-cd.wav").c_str());
    CHECK_EQ(wav.size(), size_t{44 + 16 * 1008 * 2});
    uint32_t data = 0;
    if (wav.size() >= 44)
        std::memcpy(&data, wav.data() + 40, 4);
    CHECK_EQ(data, uint32_t{16 * 1008 * 2});
}

// A host that unloads the plug-in with FreeLibrary while a voice sounds and
// the stream plays, without SPUclose: the plug-in's unloading stops them.
// Through the recorder, the recorder unloads too, which unloads the plug-in
// once the recording is whole; the pitch write just before keeps its writer
// busy at the unload.
void case_unload_voice(const char* dll)
{
    HWND host = host_window();
    plugin p = load(dll);
    CHECK_EQ(p.open2(host), 0);
    sine_voice(p, 3);
    DWORD t0 = timeGetTime();
    p.mask("SPUstartChannels1", 0x0008);
    feed_stream(p);
    sleep_until(t0, 1000);
    CHECK_EQ(p.set("SPUsetPitch", 3, 0x1000), 0);
    CHECK(FreeLibrary(p.module));
    const DWORD freed = timeGetTime();
    while (GetModuleHandleA("spu_dsound.dll") != nullptr && timeGetTime() - freed < 2000)
        Sleep(1);
    const DWORD unloaded = timeGetTime() - freed;
    std::printf("the plug-in unloaded %lu ms after FreeLibrary\n", static_cast<unsigned long>(unloaded));
    CHECK(GetModuleHandleA(dll) == nullptr);
    CHECK(unloaded <= 300);
    Sleep(1000);
    const char* script = std::getenv("SPU_RECORD");
    if (script != nullptr && script[0] != '\0')
        check_unload_recording(script);
    DestroyWindow(host);
}

// The host's own synchronous periodic timer, whose callback takes the host's
// lock. winmm runs every timer callback of the process on one thread, and
// the kill of a synchronous timer waits while any synchronous callback runs.
CRITICAL_SECTION host_lock;
std::atomic<int> host_ticks{0};

void CALLBACK host_tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)
{
    EnterCriticalSection(&host_lock);
    ++host_ticks;
    LeaveCriticalSection(&host_lock);
}

// Ends the process with a message when `what` does not return in time.
struct hang_guard {
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const char* what;
    std::thread thread;
    explicit hang_guard(const char* w) : what(w)
    {
        thread = std::thread([this] {
            if (WaitForSingleObject(done, 5000) != WAIT_OBJECT_0) {
                std::printf("%s did not return within 5 s: the host hangs\n", what);
                TerminateProcess(GetCurrentProcess(), 1);  // not ExitProcess: the loader lock may be held
            }
        });
    }
    ~hang_guard()
    {
        SetEvent(done);
        thread.join();
        CloseHandle(done);
    }
};

// A host that holds its lock, which its own timer's callback waits for,
// while it closes the streaming plug-in, and then while it unloads it.
void case_host_timer(const char* dll)
{
    InitializeCriticalSection(&host_lock);
    UINT tick = timeSetEvent(5, 1, host_tick, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    CHECK(tick != 0);
    HWND host = host_window();
    for (const char* ending : {"SPUclose", "FreeLibrary"}) {
        plugin p = load(dll);
        CHECK_EQ(p.open2(host), 0);
        feed_stream(p);
        EnterCriticalSection(&host_lock);
        Sleep(20);  // the host's timer is now waiting for the lock
        DWORD t = timeGetTime();
        {
            hang_guard guard(ending);
            if (std::strcmp(ending, "SPUclose") == 0)
                CHECK_EQ(p.call("SPUclose"), 0);
            CHECK(FreeLibrary(p.module));
        }
        std::printf("%s returned after %lu ms with the host's lock held\n", ending,
                    static_cast<unsigned long>(timeGetTime() - t));
        LeaveCriticalSection(&host_lock);
    }
    int ticks = host_ticks;
    Sleep(50);
    CHECK(host_ticks > ticks);  // the host's timer runs on
    CHECK_EQ(timeKillEvent(tick), static_cast<MMRESULT>(TIMERR_NOERROR));
    DestroyWindow(host);
    DeleteCriticalSection(&host_lock);
}

// A marker tone on a voice for 300 ms; at its key-off the stream begins:
// seven frames, a pause of 400 ms, then 33 frames more at the real pace of
// 37800 Hz mono frames (1008 samples, 26.67 ms), then nothing.
void case_play_stream(const char* dll)
{
    HWND host = host_window();
    plugin p = load(dll);
    CHECK_EQ(p.open2(host), 0);
    sine_voice(p, 0);
    p.set("SPUsetPitch", 0, 0x1000);

    DWORD t0 = timeGetTime();
    p.mask("SPUstartChannels1", 0x0001);
    sleep_until(t0, 300);
    p.mask("SPUstopChannels1", 0x0001);
    DWORD s = timeGetTime();
    for (int i = 0; i < 40; ++i) {
        // Frames 1-7 at the real pace, frame 8 after the pause, then on.
        DWORD due = static_cast<DWORD>(i < 7 ? i * 80 / 3 : 400 + i * 80 / 3);
        sleep_until(s, due);
        CHECK_EQ(p.frame(stream_frame()), 0);
    }
    Sleep(1000);  // the watchdog closes the stream meanwhile
    CHECK_EQ(p.call("SPUclose"), 0);
    DestroyWindow(host);
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 3) {
        std::printf(
            "usage: wine_checks "
            "exports|about|errbox|record-about|nosound|play-voice|play-stream|unload-streaming|unload-voice|host-timer "
            "DLL\n");
        return 2;
    }
    std::string c = argv[1];
    timeBeginPeriod(1);
    if (c == "exports")
        case_exports(argv[2]);
    else if (c == "about")
        case_about(argv[2]);
    else if (c == "errbox")
        case_errbox(argv[2]);
    else if (c == "record-about")
        case_record_about(argv[2]);
    else if (c == "record-unwritable")
        case_record_unwritable(argv[2]);
    else if (c == "nosound")
        case_nosound(argv[2]);
    else if (c == "play-voice")
        case_play_voice(argv[2]);
    else if (c == "play-stream")
        case_play_stream(argv[2]);
    else if (c == "unload-streaming")
        case_unload_streaming(argv[2]);
    else if (c == "unload-voice")
        case_unload_voice(argv[2]);
    else if (c == "host-timer")
        case_host_timer(argv[2]);
    else {
        std::printf("unknown case %s\n", c.c_str());
        return 2;
    }
    timeEndPeriod(1);
    std::printf("%s: %d failure(s)\n", c.c_str(), failures);
    return failures ? 1 : 0;
}
