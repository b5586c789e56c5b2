/*
 * Keeps one DirectSound device with its primary buffer for the whole module, and fills, starts and
 * adjusts secondary buffers held in records that the callers own. sound_init has to leave a device
 * before sound_buffer_new can make anything. From then on the sound is driven through its record,
 * until sound_buffer_free releases it. Functions that work on an existing buffer test dsbuffer
 * first, so they accept an all-zero record. Lengths, offsets and positions cross this interface in
 * sample frames and are turned into bytes here through block_align.
 */
#include "sound.h"

#include <cstdio>
#include <cstring>

#include "diag.h"

// Null means closed. sound_init, sound_buffer_new and sound_is_open all decide by this pointer, so
// a release has to clear it as well.
static LPDIRECTSOUND sound_device;
// May be null while the device is open, when the primary buffer could not be made or started.
static LPDIRECTSOUNDBUFFER sound_primary;

// Text of a code that the table lacks: "DirectSound error " and two numbers.
static char sound_error_buffer[39];

// SetFrequency, SetPan and SetVolume work only on a buffer created with the matching control flag.
static constexpr DWORD SOUND_SECONDARY_CAPS =
    DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_STICKYFOCUS | DSBCAPS_GETCURRENTPOSITION2;

// The five-field description; its size tells DirectSound which layout it is
// (20 bytes on 32-bit systems, 24 on 64-bit ones).
static DSBUFFERDESC sound_describe(DWORD flags, DWORD bytes, WAVEFORMATEX* format)
{
    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(DSBUFFERDESC1);
    desc.dwFlags = flags;
    desc.dwBufferBytes = bytes;
    desc.lpwfxFormat = format;
    return desc;
}

// Returns 0 when fully set up or when a device is already held, in which case the arguments are
// ignored. -1 means no device. -2 covers both a device given back and one kept without the wanted
// primary setup; sound_is_open tells these apart.
int32_t sound_init(HWND window, int32_t rate, int32_t bits, int32_t stereo)
{
    if (sound_device)
        return 0;

    HRESULT hr = DirectSoundCreate(nullptr, &sound_device, nullptr);
    if (FAILED(hr)) {
        sound_device = nullptr;
        err_report("sound", 137, "%s", sound_error_text(hr));
        return -1;
    }
    // Buffers made on a device without a cooperative level stay silent: such
    // a device is given back whole, and the next opening starts again.
    if (FAILED(sound_device->SetCooperativeLevel(window, DSSCL_PRIORITY))) {
        err_report("sound", 143, "sound_init(): SetCooperativeLevel failed");
        // sound_primary is still null here, so only the device is released.
        sound_shutdown();
        return -2;
    }

    // Without a primary buffer of its own, or in a format other than the one
    // asked for, DirectSound still plays every secondary buffer: the device
    // is kept, and the next opening finds it open.
    DSBUFFERDESC desc = sound_describe(DSBCAPS_PRIMARYBUFFER, 0, nullptr);
    if (FAILED(sound_device->CreateSoundBuffer(&desc, &sound_primary, nullptr))) {
        sound_primary = nullptr;
        return -2;
    }
    // The primary buffer is started before its format is set.
    if (FAILED(sound_primary->Play(0, 0, DSBPLAY_LOOPING))) {
        sound_primary->Release();
        sound_primary = nullptr;
        return -2;
    }
    WAVEFORMATEX format;
    sound_fill_format(&format, rate, bits, stereo);
    // Setting the primary format requires the DSSCL_PRIORITY level obtained above.
    if (FAILED(sound_primary->SetFormat(&format)))
        return -2;
    return 0;
}

// Can be called again or after a partial opening, since each pointer is tested and cleared.
// Secondary buffers are not tracked here: their owners free them first, as SPUclose does.
void sound_shutdown()
{
    if (sound_primary) {
        sound_primary->Release();
        sound_primary = nullptr;
    }
    if (sound_device) {
        sound_device->Release();
        sound_device = nullptr;
    }
}

int32_t sound_is_open()
{
    return sound_device != nullptr;
}

// The result is a literal or, for an unknown code, the shared static buffer, whose text lasts only
// until the next unknown code.
const char* sound_error_text(HRESULT code)
{
    switch (code) {
    case DS_OK:
        return "";
    case DSERR_ALLOCATED:
        return "DSERR_ALLOCATED: The request failed because resources, such as a priority level, were already in "
               "use by another caller.";
    case DSERR_CONTROLUNAVAIL:
        return "DSERR_CONTROLUNAVAIL: The control (volume, pan, and so forth) requested by the caller is not "
               "available.";
    case DSERR_GENERIC:
        return "DSERR_GENERIC: An undetermined error occurred inside the DirectSound subsystem.";
    case DSERR_INVALIDCALL:
        return "DSERR_INVALIDCALL: This function is not valid for the current state of this object.";
    case DSERR_INVALIDPARAM:
        return "DSERR_INVALIDPARAM: An invalid parameter was passed to the returning function.";
    case DSERR_NOAGGREGATION:
        return "DSERR_NOAGGREGATION: The object does not support aggregation.";
    case DSERR_NODRIVER:
        return "DSERR_NODRIVER: No sound driver is available for use.";
    case DSERR_OTHERAPPHASPRIO:
        return "DSERR_OTHERAPPHASPRIO: This value is obsolete and is not used.";
    case DSERR_OUTOFMEMORY:
        return "DSERR_OUTOFMEMORY: The DirectSound subsystem could not allocate sufficient memory to complete the "
               "caller's request.";
    case DSERR_PRIOLEVELNEEDED:
        return "DSERR_PRIOLEVELNEEDED: The caller does not have the priority level required for the function to "
               "succeed.";
    case DSERR_UNINITIALIZED:
        return "DSERR_UNINITIALIZED: The IDirectSound::Initialize method has not been called or has not been called "
               "successfully before other methods were called.";
    case DSERR_UNSUPPORTED:
        return "DSERR_UNSUPPORTED: The function called is not supported at this time. ";
    default:
        // The longest text just fits: 18 characters of prefix, 11 for -2147483648, a space, 8 hex
        // digits and the zero make 39. The cast through uint32_t keeps a negative code at 8 digits
        // where long has 64 bits.
        std::snprintf(sound_error_buffer, sizeof sound_error_buffer, "DirectSound error %ld %lx",
                      static_cast<long>(code), static_cast<unsigned long>(static_cast<uint32_t>(code)));
        return sound_error_buffer;
    }
}

void sound_fill_format(WAVEFORMATEX* format, int32_t rate, int32_t bits, int32_t stereo)
{
    std::memset(format, 0, sizeof *format);
    format->wFormatTag = WAVE_FORMAT_PCM;
    format->nChannels = stereo ? 2 : 1;
    format->nSamplesPerSec = static_cast<DWORD>(rate);
    // 16-bit stereo gives 2 * 16 / 8 = 4 bytes per frame, and at 44100 Hz the next line gives
    // 176400 bytes per second.
    format->nBlockAlign = static_cast<WORD>(format->nChannels * bits / 8);
    format->nAvgBytesPerSec = format->nBlockAlign * static_cast<DWORD>(rate);
    format->wBitsPerSample = static_cast<WORD>(bits);
    format->cbSize = 0;
}

// Our own range, not the SDK's DSBFREQUENCY_MIN/MAX: those depend on the
// DirectSound version the headers describe (DirectSound 9 allows 200000 Hz).
static constexpr int32_t SOUND_FREQUENCY_MIN = 100;
static constexpr int32_t SOUND_FREQUENCY_MAX = 100000;

// Pitches reach well outside the range: spu_frequency yields 0 for pitch 0, raised to 100, and
// 705589 for 0xFFFF, lowered to 100000.
static int32_t sound_clamp_frequency(int32_t frequency)
{
    if (frequency < SOUND_FREQUENCY_MIN)
        return SOUND_FREQUENCY_MIN;
    if (frequency > SOUND_FREQUENCY_MAX)
        return SOUND_FREQUENCY_MAX;
    return frequency;
}

// Expects a record that holds no buffer, because dsbuffer is overwritten without a release. With
// null data the buffer is created but not written.
int32_t sound_buffer_new(sound_buffer* buffer, const void* data, uint32_t count, int32_t frequency, int32_t volume_left,
                         int32_t volume_right, uint32_t flags)
{
    if (!sound_device)
        return -1;

    frequency = sound_clamp_frequency(frequency);
    WAVEFORMATEX format;
    sound_fill_format(&format, frequency, 16, flags & SOUND_STEREO);
    buffer->block_align = format.nBlockAlign;  // the initial write needs it
    uint32_t bytes = count * buffer->block_align;

    DSBUFFERDESC desc = sound_describe(SOUND_SECONDARY_CAPS, bytes, &format);
    HRESULT hr = sound_device->CreateSoundBuffer(&desc, &buffer->dsbuffer, nullptr);
    if (FAILED(hr)) {
        buffer->dsbuffer = nullptr;
        err_report("sound", 230, "%s", sound_error_text(hr));
        return -1;
    }
    if (data && count)
        sound_reload_buffer(buffer, 0, data, count);  // a failed write reports itself; the buffer stays

    buffer->frequency = frequency;
    buffer->volume_left = volume_left;
    buffer->volume_right = volume_right;
    buffer->flags = flags;
    buffer->playing = 0;
    buffer->size = bytes;
    // Replaces the levels just stored with clamped ones: 511, which spu_volume gives for 0xFFFF,
    // becomes 127.
    sound_buffer_set_volume(buffer, volume_left, volume_right);
    return 0;
}

// Overwrites count frames from frame offset on; data must hold that many.
int32_t sound_reload_buffer(sound_buffer* buffer, uint32_t offset, const void* data, uint32_t count)
{
    if (!buffer->dsbuffer)
        return -1;
    DWORD start = offset * buffer->block_align;
    DWORD bytes = count * buffer->block_align;
    LPVOID audio1 = nullptr, audio2 = nullptr;
    DWORD bytes1 = 0, bytes2 = 0;

    HRESULT hr = buffer->dsbuffer->Lock(start, bytes, &audio1, &bytes1, &audio2, &bytes2, 0);
    if (hr == DSERR_BUFFERLOST) {
        if (FAILED(buffer->dsbuffer->Restore())) {
            err_report("sound", 182, "sound_reload_buffer(): Cannot restore the lost buffer");
            return -1;
        }
        // Restore brings back the memory but not its contents, so only the range written here
        // holds known samples afterwards.
        hr = buffer->dsbuffer->Lock(start, bytes, &audio1, &bytes1, &audio2, &bytes2, 0);
    }
    if (FAILED(hr)) {
        err_report("sound", 190, "sound_reload_buffer(): Cannot lock the ds buffer");
        return -1;
    }
    // A range that runs past the end comes back in two regions, the second
    // from the start of the buffer.
    if (audio1)
        std::memcpy(audio1, data, bytes1);
    // The source continues where the first region ended. In a 1000-byte buffer, 200 bytes from 900
    // on split into 100 at the end and 100 at the start.
    if (audio2)
        std::memcpy(audio2, static_cast<const uint8_t*>(data) + bytes1, bytes2);
    buffer->dsbuffer->Unlock(audio1, bytes1, audio2, bytes2);
    return 0;
}

// Clearing the record makes a second call harmless, but not one on a copy: of two copies only one
// may be freed, as when spu_key_on hands its fresh record to the voice.
void sound_buffer_free(sound_buffer* buffer)
{
    if (!buffer->dsbuffer)
        return;
    buffer->dsbuffer->Release();
    std::memset(buffer, 0, sizeof *buffer);
}

// Starts from the current position, since neither this nor sound_buffer_stop rewinds the buffer.
int32_t sound_buffer_play(sound_buffer* buffer)
{
    if (!buffer->dsbuffer)
        return -1;
    DWORD play_flags = (buffer->flags & SOUND_LOOPING) ? DSBPLAY_LOOPING : 0;
    if (FAILED(buffer->dsbuffer->Play(0, 0, play_flags)))
        return -1;
    buffer->playing = 1;
    return 0;
}

int32_t sound_buffer_stop(sound_buffer* buffer)
{
    // Cleared before the test, so the record counts as stopped even if there is no buffer or Stop
    // fails.
    buffer->playing = 0;
    if (!buffer->dsbuffer)
        return -1;
    return FAILED(buffer->dsbuffer->Stop()) ? -1 : 0;
}

int32_t sound_buffer_set_volume(sound_buffer* buffer, int32_t left, int32_t right)
{
    if (!buffer->dsbuffer)
        return -1;
    // A negative side keeps its last level, which lets SPUsetVolumeL and SPUsetVolumeR each change
    // one side.
    if (left < 0)
        left = buffer->volume_left;
    if (right < 0)
        right = buffer->volume_right;
    if (left > 127)
        left = 127;
    if (right > 127)
        right = 127;

    // The louder side sets the volume, along -5000 / m; the balance is the pan's.
    int32_t loudest = left > right ? left : right;
    // In hundredths of a decibel: level 127 gives -39, level 1 gives -5000. Zero is handled apart
    // because it cannot divide. With left 127 and right 64 the pan below becomes -4921.
    buffer->dsbuffer->SetVolume(loudest == 0 ? DSBVOLUME_MIN : -5000 / loudest);
    // DirectSound pans towards the right for positive values, so a voice
    // louder on the left gets a negative pan.
    buffer->dsbuffer->SetPan((right - left) * 10000 / 128);

    buffer->volume_right = right;
    buffer->volume_left = left;
    return 0;
}

int32_t sound_buffer_set_frequency(sound_buffer* buffer, int32_t frequency)
{
    if (!buffer->dsbuffer)
        return -1;
    frequency = sound_clamp_frequency(frequency);
    buffer->dsbuffer->SetFrequency(static_cast<DWORD>(frequency));
    buffer->frequency = frequency;
    return 0;
}

int32_t sound_buffer_is_sounding(sound_buffer* buffer)
{
    if (!buffer->dsbuffer || !buffer->playing)
        return 0;
    DWORD status = 0;
    // A failed query counts as silence, so SPUsetAddr then does not restart the voice.
    if (FAILED(buffer->dsbuffer->GetStatus(&status)))
        return 0;
    return (status & DSBSTATUS_PLAYING) ? 1 : 0;
}

// Returns the play position in frames, or 0xFFFFFFFF without a buffer. A failed query reads as
// position 0.
uint32_t sound_buffer_get_position(sound_buffer* buffer)
{
    if (!buffer->dsbuffer)
        return 0xFFFFFFFFu;
    DWORD play_cursor = 0, write_cursor = 0;
    if (FAILED(buffer->dsbuffer->GetCurrentPosition(&play_cursor, &write_cursor)))
        play_cursor = 0;
    // The divisor is not zero: sound_buffer_new sets block_align before it creates the buffer.
    return play_cursor / buffer->block_align;
}
