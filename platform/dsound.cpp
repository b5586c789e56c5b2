// DirectSound on top of the mixer: one device object for the chosen output,
// its primary buffer, and secondary buffers of 16-bit PCM that the mixer
// plays. The plug-in writes a buffer through Lock and Unlock: Lock hands out
// the voice's 16-bit samples once the mixer has converted what it had not
// yet, and Unlock tells the mixer the written range, which the mix converts
// on its own thread, so the host never writes a sample that the mixer reads.
#include <atomic>
#include <new>

#include "mixer.h"
#include "output.h"
#include "winapi.h"

namespace {

constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780064u);

constexpr DWORD DSSCL_NORMAL = 1;
constexpr DWORD DSSCL_WRITEPRIMARY = 4;

constexpr DWORD DSBLOCK_FROMWRITECURSOR = 1;
constexpr DWORD DSBLOCK_ENTIREBUFFER = 2;

constexpr DWORD DSBSIZE_MIN = 4;
constexpr DWORD DSBSIZE_MAX = 0x0FFFFFFF;

constexpr DWORD DSBCAPS_STATIC = 0x2;
constexpr DWORD DSBCAPS_LOCHARDWARE = 0x4;
constexpr DWORD DSBCAPS_LOCSOFTWARE = 0x8;
constexpr DWORD DSBCAPS_CTRL3D = 0x10;
constexpr DWORD DSBCAPS_CTRLPOSITIONNOTIFY = 0x100;
constexpr DWORD DSBCAPS_CTRLFX = 0x200;
constexpr DWORD DSBCAPS_GLOBALFOCUS = 0x8000;
constexpr DWORD DSBCAPS_MUTE3DATMAXDISTANCE = 0x20000;
constexpr DWORD DSBCAPS_LOCDEFER = 0x40000;
constexpr DWORD DSBCAPS_TRUEPLAYPOSITION = 0x80000;
constexpr DWORD caps_known = DSBCAPS_PRIMARYBUFFER | DSBCAPS_STATIC | DSBCAPS_LOCHARDWARE | DSBCAPS_LOCSOFTWARE |
                             DSBCAPS_CTRL3D | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME |
                             DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLFX | DSBCAPS_STICKYFOCUS | DSBCAPS_GLOBALFOCUS |
                             DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_MUTE3DATMAXDISTANCE | DSBCAPS_LOCDEFER |
                             DSBCAPS_TRUEPLAYPOSITION;
// Controls that a software mixer of plain PCM does not offer.
constexpr DWORD caps_unavailable = DSBCAPS_LOCHARDWARE | DSBCAPS_CTRL3D | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLFX;

// The description's size says which layout it is: the five fields, or those
// followed by the 3D algorithm's GUID (16 bytes), which is not read here.
constexpr DWORD desc_size_short = sizeof(DSBUFFERDESC1);
constexpr DWORD desc_size_long =
    (sizeof(DSBUFFERDESC1) + 16 + alignof(DSBUFFERDESC1) - 1) / alignof(DSBUFFERDESC1) * alignof(DSBUFFERDESC1);

// The primary buffer's length, for its cursors: 100 ms of the output.
constexpr DWORD primary_bytes = mix_rate / 10 * 4;

bool has(DWORD flags, DWORD bits)
{
    return (flags & bits) == bits;
}

// A PCM format as DirectSound checks it: its fields must agree with one
// another. Only 16-bit samples when `sixteen_only`.
HRESULT check_format(const WAVEFORMATEX* f, bool sixteen_only)
{
    if (!f)
        return DSERR_INVALIDPARAM;
    if (f->wFormatTag != WAVE_FORMAT_PCM)
        return DSERR_BADFORMAT;
    if (f->nChannels == 0 || (f->wBitsPerSample != 8 && f->wBitsPerSample != 16))
        return DSERR_INVALIDPARAM;
    if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 ||
        f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign)
        return DSERR_INVALIDPARAM;
    if (f->nSamplesPerSec < DSBFREQUENCY_MIN || f->nSamplesPerSec > DSBFREQUENCY_MAX)
        return DSERR_INVALIDPARAM;
    if (f->nChannels > 2 || (sixteen_only && f->wBitsPerSample != 16))
        return DSERR_BADFORMAT;
    return DS_OK;
}

struct ds_device;
ULONG device_release(ds_device* d);

struct ds_primary final : IDirectSoundBuffer {
    explicit ds_primary(ds_device* d) : owner(d) {}

    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD play, LPDWORD write) override
    {
        pl_counters c{};
        mix_counters(&c);
        const auto at = static_cast<DWORD>(c.frames_mixed * 4 % primary_bytes);
        if (play)
            *play = at;
        if (write)
            *write = (at + mix_block_max * 4) % primary_bytes;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override
    {
        if (!status)
            return DSERR_INVALIDPARAM;
        *status = DSBSTATUS_PLAYING | DSBSTATUS_LOOPING;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) override;
    // A primary buffer made without control flags offers none.
    HRESULT STDMETHODCALLTYPE SetVolume(LONG) override { return DSERR_CONTROLUNAVAIL; }
    HRESULT STDMETHODCALLTYPE SetPan(LONG) override { return DSERR_CONTROLUNAVAIL; }
    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD) override { return DSERR_CONTROLUNAVAIL; }
    // Writing the primary buffer needs the write-primary level, which the output never grants.
    HRESULT STDMETHODCALLTYPE Lock(DWORD, DWORD, LPVOID*, LPDWORD, LPVOID*, LPDWORD, DWORD) override
    {
        return DSERR_PRIOLEVELNEEDED;
    }
    HRESULT STDMETHODCALLTYPE Unlock(LPVOID, DWORD, LPVOID, DWORD) override { return DSERR_INVALIDCALL; }
    HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) override
    {
        // The primary buffer only ever plays looping.
        return reserved == 0 && priority == 0 && flags == DSBPLAY_LOOPING ? DS_OK : DSERR_INVALIDPARAM;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return DS_OK; }
    HRESULT STDMETHODCALLTYPE Restore() override { return DS_OK; }
    ULONG STDMETHODCALLTYPE Release() override;

    ds_device* owner;
    std::atomic<ULONG> refs{1};
};

// Its bytes are its voice's samples, silence in a new voice as in a new
// DirectSound buffer.
struct ds_buffer final : IDirectSoundBuffer {
    // Null when there is no memory for it.
    static ds_buffer* make(ds_device* d, DWORD flags, const WAVEFORMATEX& f, DWORD size)
    {
        void* block = mix_memory_take(sizeof(ds_buffer));
        if (!block)
            return nullptr;
        try {
            return new (block) ds_buffer(d, flags, f, size);
        } catch (const std::bad_alloc&) {
            mix_memory_give(block, sizeof(ds_buffer));
            return nullptr;
        }
    }
    ds_buffer(ds_device* d, DWORD flags, const WAVEFORMATEX& f, DWORD size)
        : owner(d), caps(flags), format(f), bytes(size),
          voice(mix_voice_new(size / f.nBlockAlign, f.nChannels, f.nSamplesPerSec)), staging(mix_voice_samples(voice))
    {
    }

    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD play, LPDWORD write) override
    {
        uint32_t frame;
        bool playing;
        mix_voice_position(voice, &frame, &playing);
        const DWORD frames = bytes / format.nBlockAlign;
        // The write cursor leads by 10 ms: what the mixer may already have read.
        const DWORD lead = playing ? frequency / 100 + 1 : 0;
        if (play)
            *play = frame * format.nBlockAlign;
        if (write)
            *write = (frame + lead) % frames * format.nBlockAlign;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override
    {
        if (!status)
            return DSERR_INVALIDPARAM;
        uint32_t frame;
        bool playing;
        mix_voice_position(voice, &frame, &playing);
        *status = playing ? DSBSTATUS_PLAYING | (looping ? DSBSTATUS_LOOPING : 0) : 0;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX) override { return DSERR_INVALIDCALL; }
    HRESULT STDMETHODCALLTYPE SetVolume(LONG v) override
    {
        if (!(caps & DSBCAPS_CTRLVOLUME))
            return DSERR_CONTROLUNAVAIL;
        if (v < DSBVOLUME_MIN || v > DSBVOLUME_MAX)
            return DSERR_INVALIDPARAM;
        volume = v;
        apply_gain();
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPan(LONG p) override
    {
        if (!(caps & DSBCAPS_CTRLPAN))
            return DSERR_CONTROLUNAVAIL;
        if (p < DSBPAN_LEFT || p > DSBPAN_RIGHT)
            return DSERR_INVALIDPARAM;
        pan = p;
        apply_gain();
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD hz) override
    {
        if (!(caps & DSBCAPS_CTRLFREQUENCY))
            return DSERR_CONTROLUNAVAIL;
        if (hz == 0)  // back to the format's own rate
            hz = format.nSamplesPerSec;
        if (hz < DSBFREQUENCY_MIN || hz > DSBFREQUENCY_MAX)
            return DSERR_INVALIDPARAM;
        frequency = hz;
        mix_voice_set_rate(voice, hz);
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD count, LPVOID* audio1, LPDWORD bytes1, LPVOID* audio2,
                                   LPDWORD bytes2, DWORD flags) override
    {
        if (!audio1 || !bytes1 || (flags & ~(DSBLOCK_FROMWRITECURSOR | DSBLOCK_ENTIREBUFFER)))
            return DSERR_INVALIDPARAM;
        if (flags & DSBLOCK_FROMWRITECURSOR)
            GetCurrentPosition(nullptr, &offset);
        if (flags & DSBLOCK_ENTIREBUFFER)
            count = bytes;
        if (offset >= bytes || count == 0 || count > bytes)
            return DSERR_INVALIDPARAM;
        mix_voice_claim(voice);
        auto* base = reinterpret_cast<BYTE*>(staging);
        const DWORD first = count < bytes - offset ? count : bytes - offset;
        *audio1 = base + offset;
        *bytes1 = first;
        // Without a place for the second region the lock ends at the buffer's end.
        const DWORD rest = audio2 ? count - first : 0;
        if (audio2)
            *audio2 = rest ? base : nullptr;
        if (bytes2)
            *bytes2 = rest;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock(LPVOID audio1, DWORD bytes1, LPVOID audio2, DWORD bytes2) override
    {
        DWORD offset1 = 0, offset2 = 0;
        if (!region(audio1, bytes1, &offset1) || !region(audio2, bytes2, &offset2))
            return DSERR_INVALIDPARAM;
        commit(audio1, offset1, bytes1);
        commit(audio2, offset2, bytes2);
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) override
    {
        if (reserved != 0 || (priority != 0 && !(caps & DSBCAPS_LOCDEFER)) || (flags & ~DSBPLAY_LOOPING))
            return DSERR_INVALIDPARAM;
        looping = flags & DSBPLAY_LOOPING;
        apply_gain();
        mix_voice_play(voice, looping);
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        mix_voice_stop(voice);
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Restore() override { return DS_OK; }  // buffers are never lost here
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --refs;
        if (left == 0) {
            mix_voice_free(voice);
            ds_device* d = owner;
            this->~ds_buffer();
            mix_memory_give(this, sizeof(ds_buffer));
            device_release(d);
        }
        return left;
    }

    void apply_gain();

    // Where a region that Unlock is given starts; false when it does not lie
    // inside the buffer. A null region is empty.
    bool region(LPVOID audio, DWORD count, DWORD* offset) const
    {
        if (!audio)
            return true;
        const auto* base = reinterpret_cast<const BYTE*>(staging);
        const auto* p = static_cast<const BYTE*>(audio);
        if (p < base || p >= base + bytes || count > bytes - static_cast<DWORD>(p - base))
            return false;
        *offset = static_cast<DWORD>(p - base);
        return true;
    }
    void commit(LPVOID audio, DWORD offset, DWORD count)
    {
        if (!audio || count == 0)
            return;
        const DWORD first = offset / 2, end = (offset + count + 1) / 2;
        mix_voice_commit(voice, first, end - first);
    }

    ds_device* owner;
    std::atomic<ULONG> refs{1};
    DWORD caps;
    WAVEFORMATEX format;
    DWORD bytes;
    DWORD frequency = format.nSamplesPerSec;
    LONG volume = 0;
    LONG pan = 0;
    bool looping = false;
    mix_voice* voice;
    int16_t* staging;  // what Lock hands out
};

struct ds_device final : IDirectSound {
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out,
                                                LPUNKNOWN outer) override
    {
        if (!out)
            return DSERR_INVALIDPARAM;
        *out = nullptr;
        if (!desc || (desc->dwSize != desc_size_short && desc->dwSize != desc_size_long))
            return DSERR_INVALIDPARAM;
        if (outer)
            return DSERR_NOAGGREGATION;
        const DWORD flags = desc->dwFlags;
        if ((flags & ~caps_known) || has(flags, DSBCAPS_LOCHARDWARE | DSBCAPS_LOCSOFTWARE) ||
            ((flags & DSBCAPS_LOCDEFER) && (flags & (DSBCAPS_LOCHARDWARE | DSBCAPS_LOCSOFTWARE))) ||
            has(flags, DSBCAPS_CTRL3D | DSBCAPS_CTRLPAN) || has(flags, DSBCAPS_STICKYFOCUS | DSBCAPS_GLOBALFOCUS))
            return DSERR_INVALIDPARAM;
        if (flags & DSBCAPS_PRIMARYBUFFER)
            return primary_buffer(desc, out);
        if (const HRESULT hr = check_format(desc->lpwfxFormat, true); hr != DS_OK)
            return hr;
        const WAVEFORMATEX& f = *desc->lpwfxFormat;
        if ((f.nChannels == 2 && (flags & DSBCAPS_CTRL3D)) || desc->dwBufferBytes < DSBSIZE_MIN ||
            desc->dwBufferBytes > DSBSIZE_MAX || desc->dwBufferBytes % f.nBlockAlign != 0)
            return DSERR_INVALIDPARAM;
        if (flags & caps_unavailable)
            return DSERR_CONTROLUNAVAIL;
        *out = ds_buffer::make(this, flags, f, desc->dwBufferBytes);
        if (!*out)
            return DSERR_OUTOFMEMORY;
        ++refs;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD wanted) override
    {
        if (!window || wanted < DSSCL_NORMAL || wanted > DSSCL_WRITEPRIMARY)
            return DSERR_INVALIDPARAM;
        level = wanted;
        return DS_OK;
    }
    ULONG STDMETHODCALLTYPE Release() override { return device_release(this); }

    // There is one primary buffer; asking again hands out another reference to it.
    HRESULT primary_buffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out)
    {
        if (desc->dwBufferBytes != 0 || desc->lpwfxFormat ||
            (desc->dwFlags & (DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLFX | DSBCAPS_LOCDEFER)))
            return DSERR_INVALIDPARAM;
        if (primary) {
            ++primary->refs;
        } else {
            primary = new (std::nothrow) ds_primary(this);
            if (!primary)
                return DSERR_OUTOFMEMORY;
            ++refs;
        }
        *out = primary;
        return DS_OK;
    }

    std::atomic<ULONG> refs{1};
    DWORD level = 0;
    ds_primary* primary = nullptr;
};

ds_device* ds_live;  // the one device object; further DirectSoundCreate calls share it

// Drops one reference to the device (its own or a buffer's); the output
// closes with the device.
ULONG device_release(ds_device* d)
{
    const ULONG left = --d->refs;
    if (left == 0) {
        if (ds_live == d)
            ds_live = nullptr;
        delete d;
        mix_end_fades();
        out_close();
    }
    return left;
}

// As on Windows, a buffer of a device that has no cooperative level yet
// plays, but is not heard.
void ds_buffer::apply_gain()
{
    mix_voice_set_gain(voice, owner->level ? volume : DSBVOLUME_MIN, pan);
}

HRESULT ds_primary::SetFormat(LPCWAVEFORMATEX format)
{
    if (owner->level < DSSCL_PRIORITY)
        return DSERR_PRIOLEVELNEEDED;
    // Any PCM format is taken; the output itself stays 44100 Hz, 16-bit, stereo.
    return check_format(format, false);
}

ULONG ds_primary::Release()
{
    const ULONG left = --refs;
    if (left == 0) {
        ds_device* d = owner;
        d->primary = nullptr;
        delete this;
        device_release(d);
    }
    return left;
}

}  // namespace

extern "C" HRESULT WINAPI DirectSoundCreate(LPCGUID, LPDIRECTSOUND* ds, LPUNKNOWN outer)
{
    if (!ds)
        return DSERR_INVALIDPARAM;
    *ds = nullptr;
    if (outer)
        return DSERR_NOAGGREGATION;
    if (ds_live) {
        ++ds_live->refs;
        *ds = ds_live;
        return DS_OK;
    }
    if (out_open() != 0)
        return DSERR_NODRIVER;
    ds_live = new (std::nothrow) ds_device;
    if (!ds_live) {
        out_close();
        return DSERR_OUTOFMEMORY;
    }
    *ds = ds_live;
    return DS_OK;
}
