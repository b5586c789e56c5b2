// The recording stand-in for the Windows interfaces. One mutex guards all of
// its state; it is released before any call back into the plug-in.
#include "fake.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Text is cut at 511 characters, so callers format only numbers and short names here and join
// captions and other free text with +.
__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Upper-case digits without padding: 255 reads 0xFF.
std::string hex(uintptr_t value)
{
    return fmt("0x%" PRIXPTR, value);
}

std::string hwnd_text(HWND window)
{
    return hex(reinterpret_cast<uintptr_t>(window));
}

// Only the messages listed here get a name; others read as their number, so 0x401 gives "0x401".
std::string message_name(UINT message)
{
    switch (message) {
    case WM_CLOSE: return "WM_CLOSE";
    case WM_INITDIALOG: return "WM_INITDIALOG";
    case WM_COMMAND: return "WM_COMMAND";
    default: return fmt("0x%X", message);
    }
}

// How a call's result reads in its event.
enum class kind { hresult, number };

// Declared ahead because the state owns these objects while their methods need the complete state.
struct fake_dsbuffer;
struct fake_dsound;

// Everything the fakes share between threads. Helpers that take a fake_state& expect its lock to
// be held already; the lock is not recursive, so they must not call the public functions that take
// it.
struct fake_state {
    std::mutex lock;
    fake_list events;
    uint64_t clears = 0;  // lets a dialog know its delivery line is still there
    fake_list errors;
    // Tried in the order they were added, so an earlier rule for the same call wins.
    std::vector<fake_rule> rules;
    // Held by pointer, so an object keeps its address while the list grows. Buffer n sits at index
    // n - 1, and released ones stay, which keeps that true until fake_reset.
    std::deque<std::unique_ptr<fake_dsbuffer>> buffers;
    std::deque<std::unique_ptr<fake_dsound>> devices;
    DWORD time = 0;
    DWORD tick_ahead = 0;             // GetTickCount's lead over timeGetTime
    // Killed and spent timers stay in the list, so an id is not used again before fake_reset and
    // its state can still be read.
    std::vector<fake_timer_state> timers;
    UINT running_timer = 0;           // the timer whose callback fake_fire runs, 0 if none
    std::thread::id running_thread;   // and the thread it runs on
    std::condition_variable callback_ended;
    std::deque<int> answers;
    std::vector<fake_box> boxes;
    std::string debug;
    HWND foreground = FAKE_FOREGROUND;
    HWND desktop = FAKE_DESKTOP;
    std::vector<fake_message> script;
    // Each message with the window it was posted to; only those for FAKE_DIALOG are ever
    // delivered.
    std::deque<std::pair<HWND, fake_message>> posted;
    bool in_dialog = false;
    bool dialog_ended = false;
    INT_PTR dialog_result = 0;
};

// Never destroyed: objects stay valid for the plug-in's static state and
// for timer threads until the process ends.
fake_state& S()
{
    // Built on first use, so a call from another file's static initialiser finds it ready, and the
    // language lets only one thread build it.
    static fake_state& state = *new fake_state;
    return state;
}

// Applies the first rule that still matches; true (with the result) when the
// call is to fail.
std::optional<int64_t> rule_result(fake_state& s, const std::string& call, int buffer)
{
    // A rule without a buffer number fits any object, and a spent rule (times 0) is passed over so
    // that a later one can apply. With skip 2 and times 1, two calls go through, the third fails,
    // and the fourth looks past this rule.
    for (fake_rule& rule : s.rules) {
        if (rule.call != call || (rule.buffer && rule.buffer != buffer) || rule.times == 0)
            continue;
        // A call that is skipped goes through at once, without asking the rules after this one.
        if (rule.skip > 0) {
            --rule.skip;
            return std::nullopt;
        }
        // A negative count is never reduced, so such a rule keeps failing the call until the rules
        // are cleared.
        if (rule.times > 0)
            --rule.times;
        return rule.result;
    }
    return std::nullopt;
}

// Records one call (the lock held) and says whether a rule fails it; a
// failed call's event ends in its result.
std::optional<int64_t> record(fake_state& s, const std::string& iface, int number, const std::string& method,
                              const std::string& args, kind result_kind = kind::hresult)
{
    // Rules name a method without the object's number, as in "IDirectSoundBuffer::Play", while the
    // event carries it, as in "IDirectSoundBuffer#2::Play flags=1". Plain functions have no
    // interface and use their bare name in both.
    std::string prefix = iface.empty() ? "" : iface + "::";
    std::string event = iface.empty() ? method : iface + (number ? fmt("#%d", number) : "") + "::" + method;
    if (!args.empty())
        event += " " + args;
    // Asked before the event is stored, because a failure is part of its text. A result of -1
    // reads 0xFFFFFFFF as an HRESULT and -1 as a number.
    auto failed = rule_result(s, prefix + method, number);
    if (failed)
        event += " -> " + (result_kind == kind::hresult ? fmt("0x%08X", static_cast<unsigned>(*failed))
                                                        : fmt("%" PRId64, *failed));
    // The new event is the last one, and callers that add their answer through events.back() rely
    // on that while they still hold the lock.
    s.events.push_back(event);
    return failed;
}

// A buffer whose methods take the lock, log through enter, and change st only when enter lets them
// go on. A call failed by a rule therefore leaves st as it was. Release is the exception and does
// not go through enter.
struct fake_dsbuffer final : IDirectSoundBuffer {
    fake_buffer_state st;
    // The regions the last successful Lock handed out, kept so that Unlock can compare them.
    void* region1 = nullptr;
    DWORD bytes1 = 0;
    void* region2 = nullptr;
    DWORD bytes2 = 0;

    std::string name() const { return fmt("IDirectSoundBuffer#%d", st.number); }

    // Records the call; returns the result to give back when the call is to
    // stop here (failed by a rule, or made on a released buffer).
    std::optional<HRESULT> enter(fake_state& s, const char* method, const std::string& args)
    {
        // The call is logged and the rules are asked before the release check, so a call failed by
        // a rule on a released buffer adds no error.
        if (auto failed = record(s, "IDirectSoundBuffer", st.number, method, args))
            return static_cast<HRESULT>(*failed);
        if (st.releases) {
            s.errors.push_back(name() + "::" + method + " after Release");
            return DSERR_INVALIDCALL;
        }
        return std::nullopt;
    }

    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD play_cursor, LPDWORD write_cursor) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        if (auto stop = enter(s, "GetCurrentPosition", ""))
            return *stop;
        // The write cursor runs 64 bytes ahead of the play cursor and wraps: in 1000 bytes, play
        // 960 gives write 24. A primary buffer has no bytes, so the size is tested before the
        // division.
        const DWORD size = static_cast<DWORD>(st.bytes.size());
        if (play_cursor)
            *play_cursor = st.play_cursor;
        if (write_cursor)
            *write_cursor = size ? (st.play_cursor + 64) % size : 0;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        // Cleared before the rules are asked, so a failed call leaves 0 in the caller's variable
        // and not an old value.
        if (status)
            *status = 0;
        if (auto stop = enter(s, "GetStatus", ""))
            return *stop;
        if (!status) {
            s.errors.push_back(name() + "::GetStatus without a place for the status");
            return DSERR_INVALIDPARAM;
        }
        // Looping is reported only while the buffer plays; st.looping itself keeps its value after
        // Stop.
        if (st.playing)
            *status = DSBSTATUS_PLAYING | (st.looping ? DSBSTATUS_LOOPING : 0);
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        // Checked first because the event text reads the format. A call without one therefore
        // leaves an error but no event, and uses up no rule.
        if (!format) {
            s.errors.push_back(name() + "::SetFormat without a format");
            return DSERR_INVALIDPARAM;
        }
        if (auto stop = enter(s, "SetFormat",
                              fmt("rate=%u bits=%u ch=%u", static_cast<unsigned>(format->nSamplesPerSec),
                                  unsigned{format->wBitsPerSample}, unsigned{format->nChannels})))
            return *stop;
        st.format = *format;
        st.format_set = true;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        if (auto stop = enter(s, "SetVolume", fmt("%d", static_cast<int>(volume))))
            return *stop;
        // Kept as given, without a range check or clamping; SetPan and SetFrequency do the same.
        st.volume = volume;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetPan(LONG pan) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        if (auto stop = enter(s, "SetPan", fmt("%d", static_cast<int>(pan))))
            return *stop;
        st.pan = pan;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD frequency) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        if (auto stop = enter(s, "SetFrequency", fmt("%u", static_cast<unsigned>(frequency))))
            return *stop;
        st.frequency = frequency;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* audio1, LPDWORD out_bytes1, LPVOID* audio2,
                                   LPDWORD out_bytes2, DWORD flags) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        std::string args = fmt("offset=%u bytes=%u", static_cast<unsigned>(offset), static_cast<unsigned>(bytes));
        if (flags)
            args += fmt(" flags=0x%X", static_cast<unsigned>(flags));
        // All four results are cleared before anything can stop the call, so a failed Lock leaves
        // null regions of length 0.
        if (audio1)
            *audio1 = nullptr;
        if (out_bytes1)
            *out_bytes1 = 0;
        if (audio2)
            *audio2 = nullptr;
        if (out_bytes2)
            *out_bytes2 = 0;
        if (auto stop = enter(s, "Lock", args))
            return *stop;
        const DWORD size = static_cast<DWORD>(st.bytes.size());
        // The range may be as long as the buffer but must start inside it. A primary buffer has
        // size 0, so every Lock of it that gets this far ends here.
        if (!audio1 || !out_bytes1 || bytes == 0 || bytes > size || offset >= size) {
            s.errors.push_back(name() + "::Lock " + args + " of a buffer of " + std::to_string(size) + " bytes");
            return DSERR_INVALIDPARAM;
        }
        // Noted as an error, but the call goes on and its regions replace those of the earlier
        // Lock.
        if (st.locked)
            s.errors.push_back(name() + "::Lock while locked");
        // A range past the end continues at the start, in a second region.
        region1 = st.bytes.data() + offset;
        // In a buffer of 1000 bytes, offset 900 and length 300 give 100 bytes from 900 here and
        // 200 bytes from the start below.
        bytes1 = std::min(bytes, size - offset);
        region2 = nullptr;
        bytes2 = 0;
        // Without places for a second region the caller gets only the part up to the end, and
        // Unlock then expects null and 0 for the second.
        if (bytes1 < bytes && audio2 && out_bytes2) {
            region2 = st.bytes.data();
            bytes2 = bytes - bytes1;
        }
        *audio1 = region1;
        *out_bytes1 = bytes1;
        if (audio2)
            *audio2 = region2;
        if (out_bytes2)
            *out_bytes2 = bytes2;
        st.locked = true;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Unlock(LPVOID audio1, DWORD in_bytes1, LPVOID audio2, DWORD in_bytes2) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        if (auto stop = enter(s, "Unlock", ""))
            return *stop;
        if (!st.locked) {
            s.errors.push_back(name() + "::Unlock without Lock");
            return DSERR_INVALIDPARAM;
        }
        // Cleared before the regions are compared, so an Unlock with wrong regions still ends the
        // lock and a later Release does not report it again.
        st.locked = false;
        // All four values must match those from Lock, including null and 0 for a second region
        // that was not given.
        if (audio1 != region1 || in_bytes1 != bytes1 || audio2 != region2 || in_bytes2 != bytes2) {
            s.errors.push_back(name() + "::Unlock with other regions than Lock gave");
            return DSERR_INVALIDPARAM;
        }
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        std::string args = fmt("flags=%u", static_cast<unsigned>(flags));
        if (reserved)
            args += fmt(" reserved=%u", static_cast<unsigned>(reserved));
        if (priority)
            args += fmt(" priority=%u", static_cast<unsigned>(priority));
        if (auto stop = enter(s, "Play", args))
            return *stop;
        st.playing = true;
        // Each Play sets the mode anew, so flags of 0 turn a looping buffer into one that plays
        // once. The play cursor stays where it is.
        st.looping = flags & DSBPLAY_LOOPING;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Stop() override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        if (auto stop = enter(s, "Stop", ""))
            return *stop;
        // The cursor and the looping mode are kept; only the playing state ends.
        st.playing = false;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Restore() override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        // Restore changes nothing, as the fake never loses its memory; it is here to be logged and
        // to be failed by a rule.
        if (auto stop = enter(s, "Restore", ""))
            return *stop;
        return DS_OK;
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        // Logged directly and not through record, so no rule can make a Release fail.
        s.events.push_back(name() + "::Release");
        if (st.releases)
            s.errors.push_back(name() + "::Release again");
        if (st.locked)
            s.errors.push_back(name() + "::Release while locked");
        // Only counted: the object stays in the state's list, so a later call on it finds valid
        // memory and can be reported. Any count above 0 means released to enter and
        // fake_live_buffers.
        ++st.releases;
        st.playing = false;
        return 0;
    }
};

// The device. Its events carry no number, and as record gets 0 for it, a rule that names a buffer
// number never matches its calls.
struct fake_dsound final : IDirectSound {
    bool released = false;

    std::optional<HRESULT> enter(fake_state& s, const char* method, const std::string& args)
    {
        if (auto failed = record(s, "IDirectSound", 0, method, args))
            return static_cast<HRESULT>(*failed);
        if (released) {
            s.errors.push_back(std::string("IDirectSound::") + method + " after Release");
            return DSERR_UNINITIALIZED;
        }
        return std::nullopt;
    }

    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out,
                                                LPUNKNOWN outer) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        // Both are needed before the call can be logged, so a missing one gives an error without
        // an event.
        if (!desc || !out) {
            s.errors.push_back("IDirectSound::CreateSoundBuffer without a description or an out pointer");
            return DSERR_INVALIDPARAM;
        }
        *out = nullptr;
        std::string args = fmt("flags=0x%X bytes=%u", static_cast<unsigned>(desc->dwFlags),
                               static_cast<unsigned>(desc->dwBufferBytes));
        if (const WAVEFORMATEX* f = desc->lpwfxFormat)
            args += fmt(" rate=%u ch=%u bits=%u", static_cast<unsigned>(f->nSamplesPerSec), unsigned{f->nChannels},
                        unsigned{f->wBitsPerSample});
        args += fmt(" size=%u", static_cast<unsigned>(desc->dwSize));
        if (desc->dwReserved)
            args += fmt(" reserved=%u", static_cast<unsigned>(desc->dwReserved));
        if (outer)
            args += " outer=" + hex(reinterpret_cast<uintptr_t>(outer));
        if (auto stop = enter(s, "CreateSoundBuffer", args))
            return *stop;
        // The flag decides what the buffer needs: a secondary one must come with a format and gets
        // memory, a primary one may do without a format and gets none.
        const bool primary = desc->dwFlags & DSBCAPS_PRIMARYBUFFER;
        if (!primary && !desc->lpwfxFormat) {
            s.errors.push_back("IDirectSound::CreateSoundBuffer of a secondary buffer without a format");
            return DSERR_INVALIDPARAM;
        }
        auto buffer = std::make_unique<fake_dsbuffer>();
        // Numbers start at 1 and run on over all devices in order of creation; find_buffer depends
        // on number - 1 being the index.
        buffer->st.number = static_cast<int>(s.buffers.size()) + 1;
        buffer->st.primary = primary;
        buffer->st.desc = *desc;
        // The format belongs to the caller and may be gone when a test reads the state, so the
        // pointer is dropped and the format itself is copied into st.format.
        buffer->st.desc.lpwfxFormat = nullptr;
        if (desc->lpwfxFormat)
            buffer->st.format = *desc->lpwfxFormat;
        // The memory starts as zeros. A primary buffer keeps an empty vector, which the size
        // checks in Lock and GetCurrentPosition count on.
        if (!primary)
            buffer->st.bytes.assign(desc->dwBufferBytes, 0);
        *out = buffer.get();
        // Only the owning pointer moves; the buffer stays at the address just given to the caller.
        s.buffers.push_back(std::move(buffer));
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        // The window and level are not stored, so tests can see them only in the event.
        if (auto stop = enter(s, "SetCooperativeLevel",
                              "hwnd=" + hwnd_text(window) + fmt(" level=%u", static_cast<unsigned>(level))))
            return *stop;
        return DS_OK;
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        s.events.push_back("IDirectSound::Release");
        if (released)
            s.errors.push_back("IDirectSound::Release again");
        // The device's buffers are not released with it; those still open go on showing up in
        // fake_live_buffers.
        released = true;
        return 0;
    }
};

// Takes the number counted from 1 and gives null outside the list. The lock must be held.
fake_dsbuffer* find_buffer(fake_state& s, int number)
{
    if (number < 1 || number > static_cast<int>(s.buffers.size()))
        return nullptr;
    return s.buffers[static_cast<size_t>(number) - 1].get();
}

// An id finds its timer whether live or not, so callers check live themselves; 0 finds the newest
// live one. With 1 and 2 live and 3 killed, 0 gives 2. The pointer holds only until a timer is
// added, so use it under the lock.
fake_timer_state* find_timer(fake_state& s, UINT id)
{
    for (auto it = s.timers.rbegin(); it != s.timers.rend(); ++it)
        if (id ? it->id == id : it->live)
            return &*it;
    return nullptr;
}

std::string describe(const fake_message& m)
{
    std::string text = message_name(m.message);
    WPARAM wparam = m.wparam;
    if (m.message == WM_COMMAND) {
        text += fmt(" id=%u", unsigned{LOWORD(m.wparam)});
        // The low word is the control's id and the high word the notification. 0x303E8 reads
        // "WM_COMMAND id=1000 wparam=0x303E8", while a plain 1000 reads "WM_COMMAND id=1000".
        wparam >>= 16;  // the notification code, shown only when set
    }
    if (wparam)
        text += " wparam=" + hex(m.wparam);
    if (m.lparam)
        text += fmt(" lparam=%" PRIdPTR, m.lparam);
    return text;
}

bool contains(const std::string& event, const std::string& part)
{
    return event.find(part) != std::string::npos;
}

}  // namespace

// --- Events ------------------------------------------------------------------

fake_list fake_events()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // A copy, so the caller can walk it while other threads go on recording.
    return s.events;
}

fake_list fake_events(const std::string& part)
{
    fake_list found;
    // Works on the copy from fake_events, which takes the lock itself; holding it here as well
    // would deadlock.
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
    // Counts events that contain the part, so an event holding it twice counts once.
    return static_cast<int>(fake_events(part).size());
}

bool fake_in_order(const fake_list& parts)
{
    const fake_list events = fake_events();
    auto next = events.begin();
    for (const std::string& part : parts) {
        // Each search starts after the last match. Other events may lie between, but one event
        // cannot serve for two parts: asking for the same part twice needs two events. An empty
        // list is always in order.
        next = std::find_if(next, events.end(), [&](const std::string& e) { return contains(e, part); });
        if (next == events.end())
            return false;
        ++next;
    }
    return true;
}

void fake_clear_events()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    s.events.clear();
    // A dialog procedure may clear the events while its message is being delivered; the new count
    // tells the delivery that its line is gone. Errors stay, as only fake_reset drops them.
    ++s.clears;
}

fake_list fake_errors()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    return s.errors;
}

// Puts back the state a test starts from. in_dialog and the running timer are left alone, because
// the DialogBoxParamA or fake_fire call that set them also sets them back.
void fake_reset()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    s.events.clear();
    ++s.clears;
    s.errors.clear();
    s.rules.clear();
    // This frees the objects, so pointers handed out earlier must not be used after a reset, and
    // numbering starts at 1 again.
    s.buffers.clear();
    s.devices.clear();
    s.time = 0;
    s.tick_ahead = 0;
    s.timers.clear();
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
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // Added at the end, so it takes effect only where no earlier rule answers the call first.
    s.rules.push_back(rule);
}

void fake_fail(const std::string& call, int64_t result, int times)
{
    // The rule's other settings stay at their defaults. The lock is taken by the overload it
    // calls, so it must not be taken here.
    fake_fail(fake_rule{call, result, times});
}

void fake_clear_failures()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    s.rules.clear();
}

// --- DirectSound ---------------------------------------------------------------

extern "C" HRESULT WINAPI DirectSoundCreate(LPCGUID device, LPDIRECTSOUND* ds, LPUNKNOWN outer)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    std::string args;
    if (device)
        args += "device=" + hex(reinterpret_cast<uintptr_t>(device));
    if (outer)
        args += (args.empty() ? "outer=" : " outer=") + hex(reinterpret_cast<uintptr_t>(outer));
    // An invalid call is reported before it is logged, so it leaves an error but no event.
    if (!ds) {
        s.errors.push_back("DirectSoundCreate without an out pointer");
        return DSERR_INVALIDPARAM;
    }
    *ds = nullptr;
    if (auto failed = record(s, "", 0, "DirectSoundCreate", args))
        return static_cast<HRESULT>(*failed);
    // Every successful call makes a new device; released ones stay in the list, so
    // fake_device_count counts them too.
    s.devices.push_back(std::make_unique<fake_dsound>());
    *ds = s.devices.back().get();
    return DS_OK;
}

fake_buffer_state fake_buffer(int number)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    fake_dsbuffer* buffer = find_buffer(s, number);
    // A copy, bytes included, which later calls do not change. Released buffers can still be read,
    // and an unknown number gives a default state without an error.
    return buffer ? buffer->st : fake_buffer_state{};
}

int fake_buffer_number(const IDirectSoundBuffer* buffer)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // Only addresses are compared, so the pointer is not followed. 0 means unknown, since numbers
    // start at 1.
    for (const auto& b : s.buffers)
        if (b.get() == buffer)
            return b->st.number;
    return 0;
}

int fake_buffer_count()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    return static_cast<int>(s.buffers.size());
}

int fake_last_buffer()
{
    // Numbers run without gaps from 1, so the count is also the newest number, or 0 when there is
    // none.
    return fake_buffer_count();
}

std::vector<int> fake_live_buffers()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    std::vector<int> live;
    for (const auto& b : s.buffers)
        if (!b->st.releases)
            live.push_back(b->st.number);
    return live;
}

int fake_live_devices()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    return static_cast<int>(std::count_if(s.devices.begin(), s.devices.end(), [](auto& d) { return !d->released; }));
}

int fake_device_count()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    return static_cast<int>(s.devices.size());
}

void fake_set_play_cursor(int number, DWORD bytes)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // The position is not checked against the size; GetCurrentPosition hands it back as the play
    // cursor unchanged.
    if (fake_dsbuffer* buffer = find_buffer(s, number))
        buffer->st.play_cursor = bytes;
    else
        s.errors.push_back(fmt("fake_set_play_cursor: no buffer #%d", number));
}

void fake_play_to_end(int number)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    fake_dsbuffer* buffer = find_buffer(s, number);
    // A buffer never ends by itself: it plays until this call, Stop or Release. A looping buffer
    // has no end to reach, so asking for one is an error.
    if (!buffer || !buffer->st.playing || buffer->st.looping) {
        s.errors.push_back(fmt("fake_play_to_end: #%d is not a buffer playing once", number));
        return;
    }
    buffer->st.playing = false;
    buffer->st.play_cursor = 0;
}

void fake_fill_buffer(int number, uint8_t value)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // Writes to the same memory that Lock hands out, so it also changes regions locked at the
    // time. A primary buffer has no bytes to fill.
    if (fake_dsbuffer* buffer = find_buffer(s, number))
        std::fill(buffer->st.bytes.begin(), buffer->st.bytes.end(), value);
    else
        s.errors.push_back(fmt("fake_fill_buffer: no buffer #%d", number));
}

// --- Clock and timers --------------------------------------------------------

void fake_set_time(DWORD ms)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    s.time = ms;
}

void fake_advance(DWORD ms)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // The clock moves only when a test moves it, and doing so fires no timer; that takes
    // fake_fire. It wraps as the real one does: 0xFFFFFFF0 plus 0x20 gives 0x10.
    s.time += ms;
}

void fake_set_tick_ahead(DWORD ms)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    s.tick_ahead = ms;
}

DWORD fake_time()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // Unlike timeGetTime, this leaves no event and no rule can change it.
    return s.time;
}

extern "C" DWORD WINAPI GetTickCount(void)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    if (auto failed = record(s, "", 0, "GetTickCount", "", kind::number))
        return static_cast<DWORD>(*failed);
    // With the time at 1000 and a lead of 500 this gives 1500, so code that mixes the two clocks
    // shows a difference.
    return s.time + s.tick_ahead;
}

extern "C" DWORD WINAPI timeGetTime(void)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    if (auto failed = record(s, "", 0, "timeGetTime", "", kind::number))
        return static_cast<DWORD>(*failed);
    return s.time;
}

extern "C" MMRESULT WINAPI timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                                        UINT flags)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    if (auto failed = record(s, "", 0, "timeSetEvent", fmt("delay=%u res=%u flags=%u", delay, resolution, flags),
                             kind::number))
        return static_cast<MMRESULT>(*failed);
    // The list only grows until fake_reset, so ids start at 1 and stay distinct, and 0 is left
    // free to mean no timer.
    const UINT id = static_cast<UINT>(s.timers.size()) + 1;
    // A timer without a callback is stored as not live, so it still gets an id but fake_fire
    // refuses to run it.
    s.timers.push_back({id, delay, resolution, flags, callback, user, callback != nullptr});
    if (!callback)
        s.errors.push_back("timeSetEvent without a callback");
    // Adds the id to the event that record has just stored; the lock has been held since, so it is
    // still the last one.
    s.events.back() += fmt(" -> %u", id);
    return id;
}

extern "C" MMRESULT WINAPI timeKillEvent(UINT id)
{
    constexpr MMRESULT invalid_parameter = 11;
    fake_state& s = S();
    // The wait below has to give up the lock while it sleeps, which a lock_guard cannot do.
    std::unique_lock guard(s.lock);
    if (auto failed = record(s, "", 0, "timeKillEvent", fmt("id=%u", id), kind::number))
        return static_cast<MMRESULT>(*failed);
    // 0 is kept out because find_timer would take it to mean the newest live timer.
    fake_timer_state* timer = id ? find_timer(s, id) : nullptr;
    if (!timer || !timer->live) {
        s.errors.push_back(fmt("timeKillEvent id=%u: no live timer", id));
        return invalid_parameter;
    }
    // Marked before the wait, so no new firing can start once the lock is given up.
    timer->live = false;
    // As winmm: only a synchronous timer's kill waits for a running callback.
    if (timer->flags & TIME_KILL_SYNCHRONOUS)
        s.callback_ended.wait(guard, [&s, id] {
            // The wait ends when this timer's callback is not running, or at once when the
            // callback itself makes the call, which would otherwise wait for its own end. The id
            // is a captured copy, since the list may move while the lock is free.
            return s.running_timer != id || s.running_thread == std::this_thread::get_id();
        });
    return 0;
}

fake_timer_state fake_timer(UINT id)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // Here 0 gives a default state and not the newest live timer.
    fake_timer_state* timer = id ? find_timer(s, id) : nullptr;
    return timer ? *timer : fake_timer_state{};
}

std::vector<UINT> fake_live_timers()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    std::vector<UINT> live;
    for (const fake_timer_state& timer : s.timers)
        if (timer.live)
            live.push_back(timer.id);
    return live;
}

// Runs a timer's callback on a thread of its own and returns when it has ended; 0 picks the newest
// live timer. It gives false when there is no live timer to fire. A callback must not call this
// itself, as it would wait for the firing lock its own caller holds.
bool fake_fire(UINT id)
{
    // One callback at a time, as a multimedia timer calls its callback.
    static std::mutex firing;
    std::lock_guard serial(firing);
    fake_timer_state timer;
    {
        fake_state& s = S();
        std::lock_guard guard(s.lock);
        fake_timer_state* found = find_timer(s, id);
        if (!found || !found->live)
            return false;
        // A one-shot timer is spent before its callback runs, so timeKillEvent on it from then on
        // is reported as an error. A periodic one stays live.
        if (!(found->flags & TIME_PERIODIC))
            found->live = false;
        // Copied because the callback may set further timers, which can move the entries of the
        // list.
        timer = *found;
        s.events.push_back(fmt("timer fire id=%u", timer.id));
        // Set under the same lock as the check for live, so a kill either comes first and prevents
        // the firing or sees it running and can wait for it.
        s.running_timer = timer.id;
        // Cleared so that an id left from an earlier firing cannot match until the new thread has
        // stored its own.
        s.running_thread = {};
    }
    std::thread thread([&timer] {
        {
            fake_state& s = S();
            std::lock_guard guard(s.lock);
            // Stored before the callback starts, so that a timeKillEvent made inside it knows it
            // is on this thread.
            s.running_thread = std::this_thread::get_id();
        }
        // Called without the lock, since the callback will call the fakes and they take it.
        timer.callback(timer.id, 0, timer.user, 0, 0);
    });
    thread.join();
    fake_state& s = S();
    {
        std::lock_guard guard(s.lock);
        // Changed under the lock so that a waiting kill cannot miss it between its test and its
        // sleep; the notify afterwards wakes it.
        s.running_timer = 0;
    }
    s.callback_ended.notify_all();
    return true;
}

// --- Message boxes, debug output -----------------------------------------------

void fake_answer(int answer)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // Answers are used in the order given, one for each box; with none left, a box answers IDOK.
    s.answers.push_back(answer);
}

fake_list fake_box_captions()
{
    fake_list captions;
    for (const fake_box& box : fake_boxes())
        captions.push_back(box.caption);
    return captions;
}

std::vector<fake_box> fake_boxes()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    return s.boxes;
}

extern "C" int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    fake_box box{owner, text ? text : "", caption ? caption : "", type, IDOK};
    std::string args = "caption=" + box.caption + fmt(" flags=0x%X", type);
    if (owner)
        args += " owner=" + hwnd_text(owner);
    // The answer is taken before the rules are asked, so a box failed by a rule uses one up too
    // and returns the rule's result instead.
    if (!s.answers.empty()) {
        box.answer = s.answers.front();
        s.answers.pop_front();
    }
    if (auto failed = record(s, "", 0, "MessageBoxA", args, kind::number))
        box.answer = static_cast<int>(*failed);
    else
        s.events.back() += fmt(" -> %d", box.answer);
    // Failed boxes are kept as well, with the result they returned.
    s.boxes.push_back(box);
    return box.answer;
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR text)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    const std::string t = text ? text : "";
    // The function returns nothing, so a matching rule only marks the event and is counted; the
    // text is kept either way.
    record(s, "", 0, "OutputDebugStringA", t);
    // Joined without a separator, so line breaks come only from the texts themselves.
    s.debug += t;
}

std::string fake_debug_output()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    return s.debug;
}

// --- Windows and the dialog ----------------------------------------------------

void fake_set_foreground(HWND window)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    s.foreground = window;
}

void fake_set_desktop(HWND window)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    s.desktop = window;
}

extern "C" HWND WINAPI GetForegroundWindow(void)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // A rule's result is turned into the handle returned, so 0 stands for no window.
    if (auto failed = record(s, "", 0, "GetForegroundWindow", "", kind::number))
        return reinterpret_cast<HWND>(static_cast<intptr_t>(*failed));
    return s.foreground;
}

extern "C" HWND WINAPI GetDesktopWindow(void)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    if (auto failed = record(s, "", 0, "GetDesktopWindow", "", kind::number))
        return reinterpret_cast<HWND>(static_cast<intptr_t>(*failed));
    return s.desktop;
}

void fake_dialog_script(const std::vector<fake_message>& messages)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    // Replaces a script that was not used yet. The next dialog to open takes it, so set it before
    // the call that opens the dialog.
    s.script = messages;
}

std::vector<fake_message> fake_posted()
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    std::vector<fake_message> posted;
    // Lists what still waits, for any window; a message that a dialog has received is no longer
    // here.
    for (const auto& p : s.posted)
        posted.push_back(p.second);
    return posted;
}

extern "C" BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    if (auto failed = record(s, "", 0, "PostMessageA",
                             "hwnd=" + hwnd_text(window) + " msg=" + message_name(message) +
                                 fmt(" wparam=%" PRIuPTR " lparam=%" PRIdPTR, wparam, lparam),
                             kind::number))
        return static_cast<BOOL>(*failed);
    // Nothing is delivered now. Messages for FAKE_DIALOG wait until the running dialog, or the
    // next to open, picks them up.
    s.posted.push_back({window, {message, wparam, lparam}});
    return TRUE;
}

extern "C" BOOL WINAPI EndDialog(HWND dialog, INT_PTR result)
{
    fake_state& s = S();
    std::lock_guard guard(s.lock);
    if (auto failed = record(s, "", 0, "EndDialog", fmt("result=%" PRIdPTR, result), kind::number))
        return static_cast<BOOL>(*failed);
    if (!s.in_dialog || dialog != FAKE_DIALOG) {
        s.errors.push_back("EndDialog outside the dialog, on " + hwnd_text(dialog));
        return FALSE;
    }
    // Only notes the end: the procedure runs on to its return, and the delivery then stops the
    // dialog. A second call before that replaces the result.
    s.dialog_ended = true;
    s.dialog_result = result;
    return TRUE;
}

// Plays a modal dialog without a window: it sends WM_INITDIALOG, then the script, to the procedure
// on the caller's thread until EndDialog is called or the script runs out. The lock is held only
// between calls of the procedure.
extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR resource, HWND owner, DLGPROC proc,
                                          LPARAM init)
{
    fake_state& s = S();
    std::vector<fake_message> script;
    {
        std::lock_guard guard(s.lock);
        // A resource is either a name or a small number passed as a pointer. A value that fits in
        // 16 bits is a number, so 101 reads "id=101" and must not be read as text.
        const uintptr_t id = reinterpret_cast<uintptr_t>(resource);
        std::string args = id >> 16 ? std::string("name=") + resource : fmt("id=%" PRIuPTR, id);
        if (instance)
            args += " instance=" + hex(reinterpret_cast<uintptr_t>(instance));
        if (owner)
            args += " owner=" + hwnd_text(owner);
        if (init)
            args += fmt(" init=%" PRIdPTR, init);
        // A dialog that fails here, or is refused below, leaves the script in place for the next
        // one.
        if (auto failed = record(s, "", 0, "DialogBoxParamA", args, kind::number))
            return static_cast<INT_PTR>(*failed);
        if (s.in_dialog || !proc) {
            s.errors.push_back("DialogBoxParamA inside a dialog, or without a procedure");
            return -1;
        }
        s.in_dialog = true;
        s.dialog_ended = false;
        // Takes the script and leaves an empty one, so the procedure may set a script for a later
        // dialog without disturbing this run.
        script.swap(s.script);
    }

    // The delivery line goes in before the procedure runs, so the calls it
    // makes follow it; its answer is added once known.
    auto deliver = [&s, proc](const fake_message& m) {
        // An index and not a pointer, because the procedure's own calls add events and can move
        // the list.
        size_t line;
        uint64_t clears;
        {
            std::lock_guard guard(s.lock);
            s.events.push_back("dialog " + describe(m));
            line = s.events.size() - 1;
            clears = s.clears;
        }
        // Called without the lock, since the procedure calls the fakes.
        const INT_PTR answer = proc(FAKE_DIALOG, m.message, m.wparam, m.lparam);
        std::lock_guard guard(s.lock);
        // If the events were cleared meanwhile, the index could point at some other line, so the
        // answer is dropped.
        if (clears == s.clears && line < s.events.size())
            s.events[line] += fmt(" -> %" PRIdPTR, answer);
        // True once EndDialog was called, during this message or before it.
        return s.dialog_ended;
    };
    auto next_posted = [&s](fake_message& m) {
        std::lock_guard guard(s.lock);
        // Takes the oldest message for the dialog and passes over those for other windows, which
        // stay queued.
        auto it = std::find_if(s.posted.begin(), s.posted.end(), [](auto& p) { return p.first == FAKE_DIALOG; });
        if (it == s.posted.end())
            return false;
        m = it->second;
        s.posted.erase(it);
        return true;
    };
    auto deliver_posted = [&] {
        fake_message m{};
        // The queue is looked at afresh each time, so messages posted while one is handled are
        // delivered in the same round.
        while (next_posted(m))
            if (deliver(m))
                return true;
        return false;
    };

    // Posted messages come before the next scripted one: if the first scripted message posts
    // another, that one arrives before the second. Each || stops at the first true, so nothing is
    // delivered after the end.
    bool ended = deliver({WM_INITDIALOG, 0, init}) || deliver_posted();
    for (size_t i = 0; !ended && i < script.size(); ++i)
        ended = deliver(script[i]) || deliver_posted();

    std::lock_guard guard(s.lock);
    s.in_dialog = false;
    // Messages still queued for the dialog go with its window.
    std::erase_if(s.posted, [](auto& p) { return p.first == FAKE_DIALOG; });
    // When the script runs out before EndDialog, the caller gets FAKE_DIALOG_LEFT_OPEN in place of
    // a result.
    const INT_PTR result = ended ? s.dialog_result : FAKE_DIALOG_LEFT_OPEN;
    // A separate event, because the opening line lies before all those the dialog made; a test can
    // tell from it what came after the dialog closed.
    s.events.push_back(fmt("DialogBoxParamA -> %" PRIdPTR, result));
    return result;
}
