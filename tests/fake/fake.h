// The recording, scriptable stand-in for the Windows interfaces of winapi.h,
// linked into every behaviour test in place of the platform layer.
//
//   fake_fail("IDirectSoundBuffer::Lock", DSERR_BUFFERLOST, 1);   // next Lock only
//   fake_answer(IDCANCEL);                                        // next message box
//   SPUopen2(FAKE_WINDOW);
//   EXPECT_EQ(fake_events("CreateSoundBuffer"), (fake_list{"IDirectSound::CreateSoundBuffer flags=0x1 ..."}));
//   fake_set_play_cursor(3, 2000);
//   fake_fire();                                                  // latest live timer, on the callback thread
//   EXPECT_EQ(fake_errors(), fake_list{});                        // no misuse seen
//
// Events. Each call is recorded, in order, as one line: the interface and
// method, then its arguments as name=value, e.g.
//   "DirectSoundCreate"
//   "IDirectSound::SetCooperativeLevel hwnd=0x1234 level=2"
//   "IDirectSound::CreateSoundBuffer flags=0x1 bytes=0 size=24"                     (primary)
//   "IDirectSound::CreateSoundBuffer flags=0x140E0 bytes=2000 rate=44100 ch=1 bits=16 size=24"
//   "IDirectSoundBuffer#1::Play flags=1"          "IDirectSoundBuffer#1::SetFormat rate=44100 bits=16 ch=2"
//   "IDirectSoundBuffer#3::SetVolume -39"         "IDirectSoundBuffer#3::SetPan 0"
//   "IDirectSoundBuffer#3::SetFrequency 22050"    "IDirectSoundBuffer#3::Lock offset=0 bytes=2000"
//   "IDirectSoundBuffer#3::Unlock"  "::Stop"  "::Restore"  "::GetCurrentPosition"  "::GetStatus"  "::Release"
//   "IDirectSound::Release"
//   "timeSetEvent delay=100 res=50 flags=1 -> 1"  "timeKillEvent id=1"  "timer fire id=1"
//   "CreateEventA manual=1 initial=0 -> event#1"  "WaitForSingleObject event#1 ms=250"  "CloseHandle event#1"
//   "timeGetTime"  "GetTickCount"  "OutputDebugStringA text"
//   "MessageBoxA caption=sound : 137 flags=0x42011 -> 1"
//   "GetForegroundWindow"  "GetDesktopWindow"
//   "DialogBoxParamA id=101"  "dialog WM_INITDIALOG -> 1"  "dialog WM_COMMAND id=1 -> 1"
//   "PostMessageA hwnd=0xD1A0 msg=WM_CLOSE wparam=0 lparam=0"  "EndDialog result=0"  "DialogBoxParamA -> 0"
// Arguments that are usually zero (Play's reserved and priority, Lock's flags,
// a message box's owner, the dialog's instance, owner and init value) are
// added at the end only when not zero. A call failed by a rule ends in
// " -> " and the result it returned, in hex for HRESULTs.
//
// Buffers are numbered in creation order from 1, the primary buffer included:
// after an ordinary opening the primary is #1 and the first secondary #2.
// Objects live until the process ends, so a call on a released object, or a
// second Release, is recorded in fake_errors() instead of crashing.
//
// The state lives as long as the process, like the plug-in's own, and ctest
// runs each test in a process of its own. A program that drives the plug-in
// many times in one process (the fuzz targets) starts each run afresh with
// fake_reset().
//
// Every function here is thread-safe; the fake never holds its lock while
// calling back into the plug-in (timer callbacks, dialog procedures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winapi.h"

using fake_list = std::vector<std::string>;

// --- Events ------------------------------------------------------------------

fake_list fake_events();                                  // all, in order
fake_list fake_events(const std::string& part);           // those containing part
fake_list fake_events_prefix(const std::string& prefix);  // those starting with prefix
int fake_count(const std::string& part);                  // how many contain part
// True when, for each item in turn, a later event contains it (order check
// of a subsequence; other events may lie between).
bool fake_in_order(const fake_list& parts);
void fake_clear_events();
// Misuse the fake has seen: double Release, calls on released objects,
// Unlock without Lock or with other regions, Release while locked, EndDialog
// outside a dialog, an unknown timer id, and the like. Empty when all is well.
fake_list fake_errors();
// Back to the state at start: no events, errors, rules, objects, timers,
// answers or boxes, time 0, the default windows, and buffers, devices and
// timers numbered from 1 again. The objects are destroyed, so call it only
// once the plug-in holds none of them (after SPUclose), with no timer
// callback or dialog running.
void fake_reset();

// --- Failures ----------------------------------------------------------------

// Makes a call fail: the call is recorded, does nothing else and returns
// `result` (an HRESULT; timeSetEvent the id, so 0; GetForegroundWindow and
// GetDesktopWindow the handle, so 0 = null; MessageBoxA and DialogBoxParamA
// the answer). DirectSoundCreate and CreateSoundBuffer leave their out
// pointer null. `call` is the name without a buffer number, as in
// "IDirectSoundBuffer::Lock" or "timeSetEvent".
struct fake_rule {
    std::string call;
    int64_t result = 0;
    int times = -1;  // calls that fail; -1 = every call from then on
    int skip = 0;    // matching calls that succeed first
    int buffer = 0;  // only calls on this buffer number; 0 = any
};
// Rules are tried in the order given; the first that still applies decides.
void fake_fail(const fake_rule& rule);
void fake_fail(const std::string& call, int64_t result, int times = -1);
void fake_clear_failures();

// --- DirectSound ---------------------------------------------------------------

struct fake_buffer_state {
    int number = 0;
    bool primary = false;
    DSBUFFERDESC desc{};      // as given to CreateSoundBuffer (lpwfxFormat not kept)
    WAVEFORMATEX format{};    // from the description; for the primary, SetFormat's
    bool format_set = false;  // SetFormat was called
    std::vector<uint8_t> bytes;
    DWORD play_cursor = 0;  // bytes
    bool playing = false;
    bool looping = false;
    LONG volume = 0;
    LONG pan = 0;
    DWORD frequency = 0;  // 0 until SetFrequency
    bool locked = false;
    int releases = 0;  // 1 once released; more is an error
};

fake_buffer_state fake_buffer(int number);                 // a copy; number 0 = none (all zero)
int fake_buffer_number(const IDirectSoundBuffer* buffer);  // 0 if not one of ours
int fake_buffer_count();                                   // buffers created so far
int fake_last_buffer();                                    // number of the latest, 0 if none
std::vector<int> fake_live_buffers();                      // numbers not yet released, primary included
int fake_live_devices();                                   // DirectSound objects not yet released
int fake_device_count();                                   // DirectSound objects created so far
// The play cursor GetCurrentPosition gives (bytes); the write cursor is 64
// bytes ahead, modulo the size.
void fake_set_play_cursor(int number, DWORD bytes);
// Fills a secondary buffer's bytes with one value (to see what a write left).
void fake_fill_buffer(int number, uint8_t value);
// A buffer that plays once reaches its end: it stops by itself, and its play
// cursor is back at 0. GetStatus then no longer says DSBSTATUS_PLAYING.
void fake_play_to_end(int number);

// --- Clock and timers --------------------------------------------------------

void fake_set_time(DWORD ms);  // timeGetTime returns it, GetTickCount it plus the lead below; 0 at start
void fake_advance(DWORD ms);
// GetTickCount runs this far ahead of timeGetTime, as the two clocks of
// Windows can (GetTickCount moves in steps of 10 to 16 ms); 0 at start.
void fake_set_tick_ahead(DWORD ms);
DWORD fake_time();

struct fake_timer_state {
    UINT id = 0;
    UINT delay = 0;
    UINT resolution = 0;
    UINT flags = 0;
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    bool live = false;  // created and neither killed nor (one-shot) fired
};
fake_timer_state fake_timer(UINT id);  // a copy; an unknown id gives all zero
std::vector<UINT> fake_live_timers();
// Runs a live timer's callback and waits for it to end, one timer at a time
// and on one thread for every timer, as winmm does; a timer made with
// TIME_CALLBACK_EVENT_SET has its event set instead. id 0 fires the latest
// live timer. Returns false, and calls nothing, when there is no such live
// timer. Safe to call from any thread, repeatedly.
bool fake_fire(UINT id = 0);
// timeKillEvent of a timer made with TIME_KILL_SYNCHRONOUS, from another
// thread than the callbacks', waits while the callback of any synchronous
// timer runs, as winmm's does (one lock across all of them); a callback that
// kills a timer does not wait. Other timers' kills return at once.

// --- Kernel: critical sections, events, Sleep ------------------------------------
//
// Critical sections are recursive mutexes and are not recorded; one used
// before InitializeCriticalSection or after DeleteCriticalSection is an
// error. Events are recorded ("CreateEventA manual=1 initial=0 -> event#1",
// "SetEvent event#1", "WaitForSingleObject event#1 ms=250", "CloseHandle
// event#1"); a wait waits in real time. Sleep sleeps and is not recorded.

// --- Message boxes, debug output -----------------------------------------------

struct fake_box {
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT flags = 0;
    int answer = 0;
};
// Answers for the next boxes, in order; IDOK once the queue is empty.
// 0 stands for a box that could not be shown.
void fake_answer(int answer);
fake_list fake_box_captions();
std::vector<fake_box> fake_boxes();
std::string fake_debug_output();  // everything OutputDebugStringA got, joined

// --- Windows and the dialog ----------------------------------------------------

inline const HWND FAKE_WINDOW = reinterpret_cast<HWND>(0x1234);      // a host window for tests
inline const HWND FAKE_FOREGROUND = reinterpret_cast<HWND>(0xF00D);  // GetForegroundWindow's default
inline const HWND FAKE_DESKTOP = reinterpret_cast<HWND>(0xDE5C);     // GetDesktopWindow's default
inline const HWND FAKE_DIALOG = reinterpret_cast<HWND>(0xD1A0);      // the dialog DialogBoxParamA runs

void fake_set_foreground(HWND window);
void fake_set_desktop(HWND window);

struct fake_message {
    UINT message;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
};
// Messages DialogBoxParamA delivers after WM_INITDIALOG, in order; messages
// posted to the dialog are delivered after each one (and after
// WM_INITDIALOG). It returns EndDialog's value as soon as EndDialog is called,
// or FAKE_DIALOG_LEFT_OPEN when the script runs out with the dialog open.
void fake_dialog_script(const std::vector<fake_message>& messages);
inline constexpr INT_PTR FAKE_DIALOG_LEFT_OPEN = -999;
// Messages posted with PostMessageA and not (yet) delivered, in order.
std::vector<fake_message> fake_posted();
