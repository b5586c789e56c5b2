#include "spu.h"

#include <cstring>

#include "diag.h"
#include "res/about.h"
#include "spu_stream.h"

// --- Sound memory and decode cache ------------------------------------------

uint8_t spu_ram[SPU_RAM_BYTES + 8];
int16_t spu_pcm[SPU_PCM_SAMPLES];
uint8_t spu_block_valid[SPU_UNITS];

static uint32_t spu_clamp_address(uint32_t address)
{
    return address >= SPU_RAM_BYTES ? SPU_RAM_BYTES - 1 : address;
}

SPU_EXPORT void WINAPI SPUputOne(uint32_t address, uint32_t value)
{
    address = spu_clamp_address(address) & ~1u;
    spu_ram[address] = static_cast<uint8_t>(value);
    spu_ram[address + 1] = static_cast<uint8_t>(value >> 8);
    // The word lies in the block that starts at its unit and in the second
    // half of the block that starts one unit before.
    uint32_t unit = address >> 3;
    spu_block_valid[unit] = 0;
    if (unit > 0)
        spu_block_valid[unit - 1] = 0;
}

SPU_EXPORT int32_t WINAPI SPUgetOne(uint32_t address)
{
    address = spu_clamp_address(address) & ~1u;
    return spu_ram[address] | spu_ram[address + 1] << 8;
}

adpcm_state spu_block_history_in[SPU_UNITS];
adpcm_state spu_block_history_out[SPU_UNITS];

adpcm_state* spu_decode_block(adpcm_state* state, uint32_t unit)
{
    spu_block_valid[unit] = 1;
    // The blocks at the units beside this one share half of its samples in
    // the mirror, which this decoding overwrites.
    if (unit > 0)
        spu_block_valid[unit - 1] = 0;
    if (unit < SPU_UNITS - 1)
        spu_block_valid[unit + 1] = 0;
    spu_block_history_in[unit] = *state;
    adpcm_decode_block(state, &spu_ram[8 * unit], &spu_pcm[14 * unit], 1);
    spu_block_history_out[unit] = *state;
    return state;
}

// Whether the mirror holds the block at `unit` decoded from `history`, as
// sound memory holds it now.
static bool spu_block_holds(uint32_t unit, const adpcm_state& history)
{
    const adpcm_state& in = spu_block_history_in[unit];
    return spu_block_valid[unit] && in.prev1 == history.prev1 && in.prev2 == history.prev2;
}

// --- Identification and the exports that do nothing ---------------------------

static const char spu_display_name[] = "Tolvane DirectSound Audio Driver";
static const char* spu_lib_name = spu_display_name;
static const uint8_t spu_version[3] = {1, 0, 4};

SPU_EXPORT int32_t WINAPI HOVgetLibType(void)
{
    return 4;
}

SPU_EXPORT const char* WINAPI HOVgetLibName(void)
{
    return spu_lib_name;
}

SPU_EXPORT int32_t WINAPI HOVgetLibVersion(void)
{
    return spu_version[0] * 65536 + spu_version[1] * 256 + spu_version[2];
}

SPU_EXPORT int32_t WINAPI SPUconfigure(void)
{
    return 0;
}

SPU_EXPORT int32_t WINAPI SPUinit(void)
{
    return 0;
}

SPU_EXPORT int32_t WINAPI SPUshutdown(void)
{
    return 0;
}

SPU_EXPORT int32_t WINAPI SPUtest(void)
{
    return 0;
}

SPU_EXPORT int32_t WINAPI SPUopen(void)
{
    return 0;
}

// --- Opening, the About dialog, the entry routine ------------------------------

int32_t spu_is_open;
HWND spu_window;
HINSTANCE spu_instance;

int32_t spu_open_failure;
DWORD spu_open_failed_at;

SPU_EXPORT int32_t WINAPI SPUopen2(HWND window)
{
    if (spu_is_open)
        return 0;
    spu_window = window;  // kept even when opening fails, for a later key-on
    if (sound_init(window, 44100, 16, 1) != 0)
        return -62;
    spu_is_open = 1;
    spu_open_failure = 0;
    return 0;
}

// OK and the cancel command post WM_CLOSE; the dialog ends when it arrives.
INT_PTR CALLBACK spu_about_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND: {
        WORD id = LOWORD(wparam);
        if (id == IDOK || id == IDCANCEL)
            PostMessageA(dialog, WM_CLOSE, 0, 0);
        return TRUE;
    }
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

SPU_EXPORT int32_t WINAPI SPUabout(void)
{
    return static_cast<int32_t>(DialogBoxParamA(spu_instance, MAKEINTRESOURCE(IDD_ABOUT), nullptr, spu_about_proc, 0));
}

// Unloaded by FreeLibrary (reserved is null) without SPUclose, the library
// silences what it plays and makes sure that the watchdog never runs in code
// that is gone. It stops the buffers and does not release them: a release
// may wait for DirectSound's own threads, and nothing here waits for another
// thread but for a watchdog call to leave. At process exit (reserved is not
// null) the other threads have ended and nothing is done.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    spu_instance = instance;
    if (reason == DLL_PROCESS_DETACH && !reserved) {
        sstream_unload();
        for (spu_voice& v : spu_voices)
            if (v.buffer.dsbuffer)
                sound_buffer_stop(&v.buffer);
    }
    return TRUE;
}

// --- Voices ----------------------------------------------------------------------

spu_voice spu_voices[SPU_VOICE_COUNT];

static constexpr uint8_t SPU_FLAG_END = 0x01;
static constexpr uint8_t SPU_FLAG_REPEAT = 0x02;
static constexpr uint8_t SPU_FLAG_LOOP_START = 0x04;

// Voice numbers are the low 8 bits; only 0 to 23 name a voice.
static spu_voice* spu_find_voice(uint32_t voice)
{
    voice &= 0xFF;
    return voice < SPU_VOICE_COUNT ? &spu_voices[voice] : nullptr;
}

static int32_t spu_frequency(uint32_t pitch_raw)
{
    return static_cast<int32_t>(pitch_raw * 44100u / 4096u);
}

static int32_t spu_volume(uint32_t volume_raw)
{
    return static_cast<int32_t>(volume_raw >> 7);
}

// Opens the device for a host that keys a voice on without having opened
// the plug-in, on the window it gave, else the foreground, else the desktop.
// Making a DirectSound object costs the host's thread milliseconds and may
// show a box, so after a failure that left none it is not tried again for a
// second: the other voices of the same mask, and every key-on until then,
// return its result. A device kept partly open opens at once.
static int32_t spu_open_lazily()
{
    if (spu_open_failure != 0 && !sound_is_open() && timeGetTime() - spu_open_failed_at < 1000)
        return spu_open_failure;
    if (!spu_window)
        spu_window = GetForegroundWindow();
    if (!spu_window)
        spu_window = GetDesktopWindow();
    spu_open_failure = sound_init(spu_window, 44100, 16, 1);
    if (spu_open_failure != 0) {
        spu_open_failed_at = timeGetTime();  // after a box the user may have taken long to answer
        return spu_open_failure;
    }
    spu_is_open = 1;
    return 0;
}

// Keys a voice on: its sample into a new buffer that replaces the old one.
static int32_t spu_key_on(uint32_t voice)
{
    spu_voice* v = spu_find_voice(voice);
    if (!v)
        return -1;
    if (!spu_is_open) {
        int32_t result = spu_open_lazily();
        if (result != 0)
            return result;
    }

    // Walk the sample's blocks from a zero history up to the end bit or the
    // end of sound memory, decoding each block the mirror does not hold as
    // this walk reaches it.
    uint32_t start = v->start_address;
    adpcm_state state;
    adpcm_reset(&state);
    uint32_t unit = start, count = 0, loop_start = 0;
    bool looping = false, last = false;
    do {
        if (spu_block_holds(unit, state))
            state = spu_block_history_out[unit];
        else
            spu_decode_block(&state, unit);
        uint8_t flags = spu_ram[8 * unit + 1];
        last = flags & SPU_FLAG_END;
        if (flags & SPU_FLAG_REPEAT)
            looping = true;
        if (flags & SPU_FLAG_LOOP_START)
            loop_start = count;
        unit += 2;
        if (unit > 0xFFFF)
            last = true;
        count += 28;
    } while (!last);

    // Trim zero bytes from the byte before the last block on, at most 8; a
    // byte before sound memory counts as zero.
    uint32_t after = 8 * (unit - 2);  // the byte after the one looked at
    for (uint32_t i = 0; i < 8; ++i, ++after) {
        if (after > 0 && spu_ram[after - 1] != 0)
            break;
        count -= 2;
    }

    // The buffer begins at the loop start; the samples before it are not played.
    sound_buffer fresh{};
    sound_buffer_new(&fresh, &spu_pcm[14 * start + loop_start], count - loop_start, spu_frequency(v->pitch_raw),
                     spu_volume(v->volume_left_raw), spu_volume(v->volume_right_raw), looping ? SOUND_LOOPING : 0);
    sound_buffer_play(&fresh);
    // The old buffer falls silent only after the new one has started.
    sound_buffer_stop(&v->buffer);
    sound_buffer_free(&v->buffer);
    v->buffer = fresh;
    return 0;
}

SPU_EXPORT int32_t WINAPI SPUplaySample(uint32_t voice)
{
    return spu_key_on(voice);
}

SPU_EXPORT void WINAPI SPUsetAddr(uint32_t voice, uint32_t start_address)
{
    spu_voice* v = spu_find_voice(voice);
    if (!v)
        return;
    v->start_address = start_address & 0xFFFF;
    // A sounding voice starts again from the new address; a one-shot sample
    // that has played to its end does not sound any more.
    if (sound_buffer_is_sounding(&v->buffer))
        spu_key_on(voice);
}

SPU_EXPORT int32_t WINAPI SPUsetPitch(uint32_t voice, uint32_t pitch)
{
    spu_voice* v = spu_find_voice(voice);
    if (!v)
        return -1;
    v->pitch_raw = pitch & 0xFFFF;
    return sound_buffer_set_frequency(&v->buffer, spu_frequency(v->pitch_raw));
}

SPU_EXPORT int32_t WINAPI SPUsetVolumeL(uint32_t voice, uint32_t volume)
{
    spu_voice* v = spu_find_voice(voice);
    if (!v)
        return -1;
    v->volume_left_raw = volume & 0xFFFF;
    return sound_buffer_set_volume(&v->buffer, spu_volume(v->volume_left_raw), -1);
}

SPU_EXPORT int32_t WINAPI SPUsetVolumeR(uint32_t voice, uint32_t volume)
{
    spu_voice* v = spu_find_voice(voice);
    if (!v)
        return -1;
    v->volume_right_raw = volume & 0xFFFF;
    return sound_buffer_set_volume(&v->buffer, -1, spu_volume(v->volume_right_raw));
}

// Keys on the voices first, first + 1, ... whose bits are set in the low
// `bits` bits of the mask.
static void spu_start_voices(uint32_t mask, uint32_t first, uint32_t bits)
{
    for (uint32_t i = 0; i < bits; ++i)
        if (mask & (1u << i))
            spu_key_on(first + i);
}

static void spu_stop_voices(uint32_t mask, uint32_t first, uint32_t bits)
{
    for (uint32_t i = 0; i < bits; ++i) {
        sound_buffer* buffer = &spu_voices[first + i].buffer;
        if ((mask & (1u << i)) && buffer->playing)
            sound_buffer_stop(buffer);
    }
}

SPU_EXPORT void WINAPI SPUstartChannels1(uint32_t mask)
{
    spu_start_voices(mask, 0, 16);
}

SPU_EXPORT void WINAPI SPUstartChannels2(uint32_t mask)
{
    spu_start_voices(mask, 16, 8);
}

SPU_EXPORT void WINAPI SPUstopChannels1(uint32_t mask)
{
    spu_stop_voices(mask, 0, 16);
}

SPU_EXPORT void WINAPI SPUstopChannels2(uint32_t mask)
{
    spu_stop_voices(mask, 16, 8);
}

// --- Streamed audio and closing ----------------------------------------------------

SPU_EXPORT int32_t WINAPI SPUplayADPCMchannel(const adpcm_channel_frame* frame)
{
    if (!frame)
        return -1;
    int32_t stereo = frame->stereo ? 1 : 0;
    // Held from the test to the write, so that the watchdog cannot close the
    // stream in between.
    sstream_hold hold;
    // The record holds PCM of its own format only: a frame in another stream
    // format than the open stream's starts a new stream. A record whose
    // frequency is none goes into the open stream in its format.
    if (sstream_is_open() && !sstream_takes_format(frame->frequency, stereo))
        sstream_stop();
    if (!sstream_is_open() && sstream_init(frame->frequency, 4, 16, stereo) != 0)
        return err_report("spu", 331, "Cannot initialize sound streaming");
    if (sstream_newtrack(reinterpret_cast<const uint8_t*>(frame) + 32) != 0)
        return err_report("spu", 344, "sstream_newtrack() failed");
    return 0;
}

SPU_EXPORT int32_t WINAPI SPUclose(void)
{
    sstream_stop();
    for (spu_voice& v : spu_voices)
        if (v.buffer.dsbuffer)
            sound_buffer_free(&v.buffer);
    sound_shutdown();
    spu_is_open = 0;
    return 0;
}
