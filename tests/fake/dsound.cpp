// The fake DirectSound: the device and its buffers, with real bytes behind
// Lock and every call recorded.
#include <algorithm>
#include <cinttypes>

#include "fake_state.h"

using namespace fake_impl;

namespace fake_impl {

struct fake_dsbuffer final : IDirectSoundBuffer {
    fake_buffer_state st;
    // The regions the last successful Lock gave out. Unlock compares its arguments with these four
    // fields, which are meaningful only while st.locked is set.
    void* region1 = nullptr;
    DWORD bytes1 = 0;
    void* region2 = nullptr;
    DWORD bytes2 = 0;

    std::string name() const { return fmt("IDirectSoundBuffer#%d", st.number); }

    // Records the call; returns the result to give back when the call is to
    // stop here (failed by a rule, or made on a released buffer).
    std::optional<HRESULT> enter(fake_state& s, const char* method, const std::string& args)
    {
        // The call is recorded before the release check, so a call on a released buffer is still
        // in the record. When a rule fails the call, that result is returned and no after-Release
        // error is added.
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
        auto [s, guard] = locked();
        if (auto stop = enter(s, "GetCurrentPosition", ""))
            return *stop;
        const DWORD size = static_cast<DWORD>(st.bytes.size());
        if (play_cursor)
            *play_cursor = st.play_cursor;
        if (write_cursor)
            *write_cursor = size ? (st.play_cursor + 64) % size : 0;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override
    {
        auto [s, guard] = locked();
        // Cleared before enter, so a call that is stopped leaves 0 in the caller's variable
        // instead of an old status.
        if (status)
            *status = 0;
        if (auto stop = enter(s, "GetStatus", ""))
            return *stop;
        if (!status) {
            s.errors.push_back(name() + "::GetStatus without a place for the status");
            return DSERR_INVALIDPARAM;
        }
        // The looping bit is given only together with the playing bit. Stop leaves st.looping as
        // it was, so that field alone does not mean the buffer plays.
        if (st.playing)
            *status = DSBSTATUS_PLAYING | (st.looping ? DSBSTATUS_LOOPING : 0);
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) override
    {
        auto [s, guard] = locked();
        // Checked ahead of enter because the recorded arguments are read through the pointer. A
        // null format therefore adds an error but no recorded call.
        if (!format) {
            s.errors.push_back(name() + "::SetFormat without a format");
            return DSERR_INVALIDPARAM;
        }
        if (auto stop = enter(s, "SetFormat",
                              fmt("rate=%u bits=%u ch=%u", static_cast<unsigned>(format->nSamplesPerSec),
                                  unsigned{format->wBitsPerSample}, unsigned{format->nChannels})))
            return *stop;
        st.format = *format;
        // Tells a format set by this call from one copied out of the description at creation,
        // which leaves the flag alone.
        st.format_set = true;
        return DS_OK;
    }

    // A control setter: recorded with its value, which the buffer keeps
    // unless the call is failed.
    template <class T>
    HRESULT set_control(const char* method, T& control, T value)
    {
        // The guard is taken here, so the setters that call this do not take it themselves.
        // `control` refers to a field of st and is written only under the guard. T is deduced from
        // both arguments, so the field must have exactly the type of the value.
        auto [s, guard] = locked();
        if (auto stop = enter(s, method, std::to_string(value)))
            return *stop;
        control = value;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) override { return set_control("SetVolume", st.volume, volume); }

    HRESULT STDMETHODCALLTYPE SetPan(LONG pan) override { return set_control("SetPan", st.pan, pan); }

    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD frequency) override
    {
        return set_control("SetFrequency", st.frequency, frequency);
    }

    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* audio1, LPDWORD out_bytes1, LPVOID* audio2,
                                   LPDWORD out_bytes2, DWORD flags) override
    {
        auto [s, guard] = locked();
        std::string args = fmt("offset=%u bytes=%u", static_cast<unsigned>(offset), static_cast<unsigned>(bytes));
        if (flags)
            args += fmt(" flags=0x%X", static_cast<unsigned>(flags));
        // The outputs are cleared before anything can fail, so a caller that ignores the result
        // finds null pointers and zero sizes, not values from an earlier Lock.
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
        // With offset below size and bytes at most size, the two regions can never overlap. A
        // primary buffer has size 0, so its Lock is refused here.
        if (!audio1 || !out_bytes1 || bytes == 0 || bytes > size || offset >= size) {
            s.errors.push_back(name() + "::Lock " + args + " of a buffer of " + std::to_string(size) + " bytes");
            return DSERR_INVALIDPARAM;
        }
        // A second Lock is noted as an error but still served. Its regions replace the first ones,
        // so an Unlock with the first regions no longer matches unless they are the same.
        if (st.locked)
            s.errors.push_back(name() + "::Lock while locked");
        // A range past the end continues at the start, in a second region.
        region1 = st.bytes.data() + offset;
        // In a buffer of 1000 bytes, offset=900 bytes=300 gives 100 bytes at 900 here and the
        // other 200 at the start. A caller that passes no place for the second region gets the
        // first 100 only.
        bytes1 = std::min(bytes, size - offset);
        region2 = nullptr;
        bytes2 = 0;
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
        auto [s, guard] = locked();
        if (auto stop = enter(s, "Unlock", ""))
            return *stop;
        if (!st.locked) {
            s.errors.push_back(name() + "::Unlock without Lock");
            return DSERR_INVALIDPARAM;
        }
        // The lock ends before the regions are compared, so an Unlock with wrong regions reports
        // one error and does not make the next Lock look nested.
        st.locked = false;
        if (audio1 != region1 || in_bytes1 != bytes1 || audio2 != region2 || in_bytes2 != bytes2) {
            s.errors.push_back(name() + "::Unlock with other regions than Lock gave");
            return DSERR_INVALIDPARAM;
        }
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) override
    {
        auto [s, guard] = locked();
        std::string args = fmt("flags=%u", static_cast<unsigned>(flags));
        if (reserved)
            args += fmt(" reserved=%u", static_cast<unsigned>(reserved));
        if (priority)
            args += fmt(" priority=%u", static_cast<unsigned>(priority));
        if (auto stop = enter(s, "Play", args))
            return *stop;
        st.playing = true;
        // Set anew by each Play, so playing again without the flag ends looping. The play cursor
        // stays where it was.
        st.looping = flags & DSBPLAY_LOOPING;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Stop() override
    {
        auto [s, guard] = locked();
        if (auto stop = enter(s, "Stop", ""))
            return *stop;
        st.playing = false;
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE Restore() override
    {
        auto [s, guard] = locked();
        if (auto stop = enter(s, "Restore", ""))
            return *stop;
        return DS_OK;
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        auto [s, guard] = locked();
        // Written straight to the events instead of through record, so no rule can fail a Release.
        s.events.push_back(name() + "::Release");
        if (st.releases)
            s.errors.push_back(name() + "::Release again");
        if (st.locked)
            s.errors.push_back(name() + "::Release while locked");
        // A count and not a flag. Any value above zero makes enter refuse later calls and removes
        // the buffer from fake_live_buffers.
        ++st.releases;
        st.playing = false;
        return 0;
    }
};

// The device. It keeps just its own released flag: buffers go into the shared state's list,
// numbered across all devices, and releasing a device does not release them.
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
        auto [s, guard] = locked();
        // Both pointers are used before enter, one to build the arguments and one to clear the
        // result, so they are checked first and such a call is not recorded.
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
        const bool primary = desc->dwFlags & DSBCAPS_PRIMARYBUFFER;
        if (!primary && !desc->lpwfxFormat) {
            s.errors.push_back("IDirectSound::CreateSoundBuffer of a secondary buffer without a format");
            return DSERR_INVALIDPARAM;
        }
        auto buffer = std::make_shared<fake_dsbuffer>();
        // Numbers start at 1 and are the position in the list plus one. find_buffer relies on
        // this, so released buffers must stay in their places.
        buffer->st.number = static_cast<int>(s.buffers.size()) + 1;
        buffer->st.primary = primary;
        buffer->st.desc = *desc;
        // The format pointer belongs to the caller and may dangle after the call. The copied
        // description drops it, and the format itself is kept by value.
        buffer->st.desc.lpwfxFormat = nullptr;
        if (desc->lpwfxFormat)
            buffer->st.format = *desc->lpwfxFormat;
        if (!primary)
            buffer->st.bytes.assign(desc->dwBufferBytes, 0);
        *out = buffer.get();
        // Moving the shared pointer hands ownership to the list without moving the buffer, so the
        // address just given to the caller stays good.
        s.buffers.push_back(std::move(buffer));
        return DS_OK;
    }

    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override
    {
        auto [s, guard] = locked();
        if (auto stop = enter(s, "SetCooperativeLevel",
                              "hwnd=" + hwnd_text(window) + fmt(" level=%u", static_cast<unsigned>(level))))
            return *stop;
        return DS_OK;
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        auto [s, guard] = locked();
        s.events.push_back("IDirectSound::Release");
        if (released)
            s.errors.push_back("IDirectSound::Release again");
        released = true;
        return 0;
    }
};

// Turns a number into its buffer, or null when out of range. The caller must already hold the
// guard, as no lock is taken here.
fake_dsbuffer* find_buffer(fake_state& s, int number)
{
    if (number < 1 || number > static_cast<int>(s.buffers.size()))
        return nullptr;
    return s.buffers[static_cast<size_t>(number) - 1].get();
}

}  // namespace fake_impl

// --- DirectSound ---------------------------------------------------------------

extern "C" HRESULT WINAPI DirectSoundCreate(LPCGUID device, LPDIRECTSOUND* ds, LPUNKNOWN outer)
{
    auto [s, guard] = locked();
    std::string args;
    if (device)
        args += "device=" + hex(reinterpret_cast<uintptr_t>(device));
    if (outer)
        args += (args.empty() ? "outer=" : " outer=") + hex(reinterpret_cast<uintptr_t>(outer));
    if (!ds) {
        s.errors.push_back("DirectSoundCreate without an out pointer");
        return DSERR_INVALIDPARAM;
    }
    *ds = nullptr;
    // The out pointer is already null at this point, so a creation failed by a rule leaves the
    // caller without a device.
    if (auto failed = record(s, "", 0, "DirectSoundCreate", args))
        return static_cast<HRESULT>(*failed);
    s.devices.push_back(std::make_shared<fake_dsound>());
    *ds = s.devices.back().get();
    return DS_OK;
}

// Returns a copy made under the guard, bytes included, which later calls do not change. An unknown
// number gives a default state, not an error.
fake_buffer_state fake_buffer(int number)
{
    auto [s, guard] = locked();
    fake_dsbuffer* buffer = find_buffer(s, number);
    return buffer ? buffer->st : fake_buffer_state{};
}

// Finds released buffers too. 0 means the pointer is not in the list, since numbers start at 1.
int fake_buffer_number(const IDirectSoundBuffer* buffer)
{
    auto [s, guard] = locked();
    for (const auto& b : s.buffers)
        if (b.get() == buffer)
            return b->st.number;
    return 0;
}

int fake_buffer_count()
{
    auto [s, guard] = locked();
    return static_cast<int>(s.buffers.size());
}

int fake_last_buffer()
{
    // The newest number equals the count, or 0 when there are no buffers. The guard is taken
    // inside the call.
    return fake_buffer_count();
}

// Numbers of the buffers not yet released, in order of creation.
std::vector<int> fake_live_buffers()
{
    auto [s, guard] = locked();
    std::vector<int> live;
    for (const auto& b : s.buffers)
        if (!b->st.releases)
            live.push_back(b->st.number);
    return live;
}

int fake_live_devices()
{
    auto [s, guard] = locked();
    return static_cast<int>(std::count_if(s.devices.begin(), s.devices.end(), [](auto& d) { return !d->released; }));
}

// Counts released devices too, unlike fake_live_devices.
int fake_device_count()
{
    auto [s, guard] = locked();
    return static_cast<int>(s.devices.size());
}

// Play does not advance the cursor, so a test moves it here. The value is stored as given, without
// wrapping, and GetCurrentPosition hands it back unchanged.
void fake_set_play_cursor(int number, DWORD bytes)
{
    auto [s, guard] = locked();
    if (fake_dsbuffer* buffer = find_buffer(s, number))
        buffer->st.play_cursor = bytes;
    else
        s.errors.push_back(fmt("fake_set_play_cursor: no buffer #%d", number));
}

void fake_play_to_end(int number)
{
    auto [s, guard] = locked();
    fake_dsbuffer* buffer = find_buffer(s, number);
    // Only a buffer that plays without looping can reach its end. Anything else is noted as an
    // error and left unchanged.
    if (!buffer || !buffer->st.playing || buffer->st.looping) {
        s.errors.push_back(fmt("fake_play_to_end: #%d is not a buffer playing once", number));
        return;
    }
    buffer->st.playing = false;
    buffer->st.play_cursor = 0;
}

void fake_fill_buffer(int number, uint8_t value)
{
    auto [s, guard] = locked();
    if (fake_dsbuffer* buffer = find_buffer(s, number))
        std::fill(buffer->st.bytes.begin(), buffer->st.bytes.end(), value);
    else
        s.errors.push_back(fmt("fake_fill_buffer: no buffer #%d", number));
}
