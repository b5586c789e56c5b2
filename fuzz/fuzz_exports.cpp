// Drives the plug-in's exports with a program of calls (exports_program.h)
// on the recording fake, with fake clock moves, watchdog fires and scripted
// failures between them, against a model of its own: sound memory, what each
// key-on must make (its sample decoded by the tests' reference decoder from
// its start address, from memory as it is, then played from its loop start
// to its trimmed end, at the voice's frequency, volume and pan), when a
// key-on may try to open the device, the voices' raw values, and the
// stream's ring (where each frame goes and when the ring starts and closes).
// Whatever the decode cache holds must be true of memory as it is: each
// valid block's samples in the mirror are its decoding from the history
// recorded for it. Every call's result is checked, and after each call every voice's
// buffer and the ring are live, distinct and the only ones besides the
// primary. Each run starts from the state of a freshly loaded library with
// sample ends written all over sound memory, and ends with SPUclose; then
// the fake must have seen no misuse, and nothing may be left alive.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "adpcm_reference.h"
#include "exports_program.h"
#include "fake.h"
#include "spu.h"
#include "spu_stream.h"

namespace {

constexpr int32_t frequency_min = 100, frequency_max = 100000;
constexpr uint32_t max_compared_bytes = 1 << 16;

// --- The model -------------------------------------------------------------------

struct voice_values {
    uint32_t start_address, pitch, volume_left, volume_right;
};

uint16_t shadow_ram[SPU_RAM_BYTES / 2];
voice_values shadow_voices[SPU_VOICE_COUNT];
std::vector<int16_t> shadow_sample;  // the latest sample decoded whole

// The key-on's lazy opening: whether the last one failed, when, and its result.
struct lazy_model {
    bool failed = false;
    DWORD at = 0;
    int32_t result = 0;
};
lazy_model lazy;

struct stream_model {
    bool open = false, stereo = false, playing = false;
    int32_t rate = 0;
    uint32_t frame = 0, write_pos = 0, count = 0;
    DWORD last_feed = 0;
    bool ring_started = false;  // Play succeeded; `playing` needs the watchdog too
};
stream_model stream;
DWORD tick_ahead;  // GetTickCount's lead over timeGetTime

// What a key-on must make: its blocks from the start address, the first
// sample it plays and how many.
struct sample {
    uint32_t start, blocks, loop_start, count;
    bool looping;
};

// The events of the step being run, and the last ones before it (for a
// report); the voices as they were before it.
fake_list step_events;
std::vector<std::string> history;
spu_voice voices_before[SPU_VOICE_COUNT];

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "fuzz_exports: %s\n", what);
    for (const std::string& e : fake_errors())
        fprintf(stderr, "  fake error: %s\n", e.c_str());
    for (const std::string& e : history)
        fprintf(stderr, "  event: %s\n", e.c_str());
    for (const std::string& e : fake_events())
        fprintf(stderr, "  event of the failing call: %s\n", e.c_str());
    abort();
}

void expect(bool holds, const char* what)
{
    if (!holds)
        fail(what);
}

uint32_t word_index(uint32_t address)
{
    return (address >= SPU_RAM_BYTES ? SPU_RAM_BYTES - 1 : address) >> 1;
}

// A byte of the model's sound memory; the 8 bytes after it read as zero.
uint8_t shadow_byte(uint32_t address)
{
    return address < SPU_RAM_BYTES ? static_cast<uint8_t>(shadow_ram[address >> 1] >> (address & 1 ? 8 : 0)) : 0;
}

void put(uint32_t address, uint32_t value)
{
    SPUputOne(address, value);
    const uint32_t word = word_index(address);
    shadow_ram[word] = static_cast<uint16_t>(value);
}

void check_word(uint32_t address)
{
    expect(SPUgetOne(address) == shadow_ram[word_index(address)], "SPUgetOne differs from what was put");
}

spu_voice* find_voice(uint32_t voice)
{
    voice &= 0xFF;
    return voice < SPU_VOICE_COUNT ? &spu_voices[voice] : nullptr;
}

int32_t clamp_frequency(int64_t hz)
{
    return static_cast<int32_t>(std::clamp<int64_t>(hz, frequency_min, frequency_max));
}

int32_t voice_frequency(uint32_t pitch_raw)
{
    return clamp_frequency(int64_t{pitch_raw} * 44100 / 4096);
}

int32_t voice_volume(uint32_t raw)
{
    return std::min<int32_t>(static_cast<int32_t>(raw >> 7), 127);
}

// DirectSound's volume and pan from the two sides: the louder side along
// -5000 / m, and a louder left side towards the left (negative).
LONG ds_volume(int32_t left, int32_t right)
{
    const int32_t loudest = std::max(left, right);
    return loudest == 0 ? -10000 : -5000 / loudest;
}

LONG ds_pan(int32_t left, int32_t right)
{
    return (right - left) * 10000 / 128;
}

// The walk of a key-on over the model's memory: the end, the repeat bit and
// the loop start from the flag bytes, and the zero bytes trimmed at the end.
sample walk(uint32_t start)
{
    uint32_t unit = start, n = 0, loop_start = 0;
    bool looping = false, last;
    do {
        const uint8_t flags = shadow_byte(8 * unit + 1);
        last = flags & 0x01;
        looping = looping || (flags & 0x02);
        if (flags & 0x04)
            loop_start = n;
        unit += 2;
        last = last || unit > 0xFFFF;
        n += 28;
    } while (!last);
    const uint32_t blocks = n / 28;
    // From the byte before the last block on, at most 8 zero bytes come off;
    // a byte before sound memory counts as zero.
    const int64_t first = int64_t{8} * (unit - 2) - 1;
    for (int64_t a = first; a < first + 8 && (a < 0 || shadow_byte(static_cast<uint32_t>(a)) == 0); ++a)
        n -= 2;
    return {start, blocks, loop_start, n - loop_start, looping};
}

// The block at `unit` of the model's memory, the 8 bytes after it zero.
void shadow_block(uint32_t unit, uint8_t* block)
{
    for (uint32_t i = 0; i < 16; ++i)
        block[i] = shadow_byte(8 * unit + i);
}

// The samples a key-on of `s` plays: its blocks decoded in one run from a
// zero history, from the first sample played on.
const int16_t* played_samples(const sample& s)
{
    shadow_sample.resize(28 * size_t{s.blocks});
    ref_history state;
    uint8_t block[16];
    for (uint32_t b = 0; b < s.blocks; ++b) {
        shadow_block(s.start + 2 * b, block);
        ref_decode_block(&state, block, &shadow_sample[28 * b]);
    }
    return &shadow_sample[s.loop_start];
}

// --- The step's events -------------------------------------------------------------

bool starts(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool failed(const std::string& event)
{
    return event.find(" -> ") != std::string::npos;
}

std::string on_buffer(int number, const char* method)
{
    return "IDirectSoundBuffer#" + std::to_string(number) + "::" + method;
}

// Whether this step called `call` (an event prefix) and whether one failed.
bool called(const std::string& call)
{
    return std::any_of(step_events.begin(), step_events.end(), [&](const std::string& e) { return starts(e, call); });
}

bool any_failed(const std::string& call)
{
    return std::any_of(step_events.begin(), step_events.end(),
                       [&](const std::string& e) { return starts(e, call) && failed(e); });
}

bool succeeded(const std::string& call)
{
    return std::any_of(step_events.begin(), step_events.end(),
                       [&](const std::string& e) { return starts(e, call) && !failed(e); });
}

// The secondary buffers this step asked for, in order.
std::vector<std::string> secondary_creations()
{
    std::vector<std::string> out;
    for (const std::string& e : step_events)
        if (starts(e, "IDirectSound::CreateSoundBuffer flags=0x140E0 "))
            out.push_back(e);
    return out;
}

// The answer of the step's last message box: what a failed frame returns.
int32_t last_answer()
{
    for (auto e = step_events.rbegin(); e != step_events.rend(); ++e)
        if (starts(*e, "MessageBoxA"))
            return std::stoi(e->substr(e->rfind(" -> ") + 4));
    fail("a failure returned without a report");
}

// --- Checks ----------------------------------------------------------------------

// The step's last call of `method` on buffer `number` had these arguments,
// unless it failed.
bool gave(int number, const char* method, const std::string& arguments)
{
    const std::string call = on_buffer(number, method);
    for (auto e = step_events.rbegin(); e != step_events.rend(); ++e)
        if (starts(*e, call + " "))
            return failed(*e) || *e == call + " " + arguments;
    return false;
}

void check_volume(const sound_buffer& b, int number)
{
    expect(gave(number, "SetVolume", std::to_string(ds_volume(b.volume_left, b.volume_right))),
           "a buffer's DirectSound volume is wrong");
    expect(gave(number, "SetPan", std::to_string(ds_pan(b.volume_left, b.volume_right))),
           "a buffer's DirectSound pan is wrong");
}

// The buffer a key-on made (or failed to make) for voice v from `want`.
void check_key_on(uint32_t voice, const sample& want, const std::string& creation, int before)
{
    const spu_voice& v = spu_voices[voice];
    const sound_buffer& b = v.buffer;
    const uint32_t bytes = 2 * want.count;
    expect(creation.find(" bytes=" + std::to_string(bytes) + " ") != std::string::npos &&
               creation.find(" rate=" + std::to_string(voice_frequency(v.pitch_raw)) + " ch=1 bits=16 ") !=
                   std::string::npos,
           "a key-on asked for a buffer of another length or format than its sample");
    if (failed(creation)) {
        expect(!b.dsbuffer && !b.playing, "a voice whose new buffer failed holds one");
        return;
    }
    const int number = fake_buffer_number(b.dsbuffer);
    expect(number > before, "a key-on kept the voice's old buffer");
    expect(b.frequency == voice_frequency(v.pitch_raw) && b.volume_left == voice_volume(v.volume_left_raw) &&
               b.volume_right == voice_volume(v.volume_right_raw),
           "a key-on's record has other settings than the voice's values");
    expect(b.flags == (want.looping ? SOUND_LOOPING : 0u) && b.block_align == 2 && b.size == bytes,
           "a key-on's record has the wrong shape");
    // Not of the longest samples (up to all of sound memory): the copy the
    // fake gives costs more than the rest of the run. Short ones reach the
    // same edges, the end of memory included.
    if (succeeded(on_buffer(number, "Lock")) && bytes <= max_compared_bytes) {
        const fake_buffer_state f = fake_buffer(number);
        expect(f.bytes.size() == bytes && std::memcmp(f.bytes.data(), played_samples(want), bytes) == 0,
               "a key-on's buffer does not hold the sample from its loop start to its trimmed end");
    }
    expect(gave(number, "Play", want.looping ? "flags=1" : "flags=0"),
           "a key-on's buffer does not play as its sample says");
    expect(b.playing == !any_failed(on_buffer(number, "Play")), "a key-on's record says otherwise than Play");
    check_volume(b, number);
}

// Key-ons of these voices, in this order, ran in this step: the model's
// walk for each that opened the device or found it open.
void check_key_ons(const std::vector<uint32_t>& voices, int before)
{
    // Once the device is open no later key-on of the step opens it again,
    // so the voices that walked are the last ones; each asked for a buffer.
    // The others failed to open the device and are as they were.
    const std::vector<std::string> creations = secondary_creations();
    expect(creations.size() <= voices.size(), "more buffers were asked for than voices keyed on");
    const size_t skipped = voices.size() - creations.size();
    for (size_t i = 0; i < voices.size(); ++i) {
        const uint32_t voice = voices[i];
        if (i < skipped)
            expect(std::memcmp(&spu_voices[voice].buffer, &voices_before[voice].buffer, sizeof(sound_buffer)) == 0,
                   "a key-on that could not open the device changed its voice");
        else
            check_key_on(voice, walk(spu_voices[voice].start_address), creations[i - skipped], before);
    }
}

// A key-on leaves every block of its sample valid: played again, it decodes
// nothing (until a later key-on decodes a block beside one of them).
void check_walked(uint32_t voice)
{
    const sample s = walk(spu_voices[voice].start_address);
    for (uint32_t b = 0; b < s.blocks; ++b)
        expect(spu_block_valid[s.start + 2 * b], "a key-on left a block of its sample stale");
}

// A key-on export that finds the plug-in closed makes a DirectSound object
// at most once, and none within a second of the last failed try (a device
// kept partly open then opens without one).
void check_lazy_opening(bool was_open, bool keyed)
{
    if (was_open || !keyed)
        return;
    const auto creates = std::count_if(step_events.begin(), step_events.end(),
                                       [](const std::string& e) { return starts(e, "DirectSoundCreate"); });
    if (lazy.failed && fake_time() - lazy.at < 1000) {
        expect(creates == 0, "a key-on tried to open the device within a second of a failure");
        lazy.failed = !spu_is_open;
        return;
    }
    expect(creates <= 1, "an export tried to open the device more than once");
    if (spu_is_open) {
        lazy.failed = false;
        return;
    }
    expect(creates == 1, "a key-on that found the device closed did not try to open it");
    lazy = {true, fake_time(), any_failed("DirectSoundCreate") ? -1 : -2};
}

// The voices whose bits are set, from `first`.
std::vector<uint32_t> mask_voices(uint32_t mask, uint32_t first, uint32_t bits)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < bits; ++i)
        if (mask & (1u << i))
            out.push_back(first + i);
    return out;
}

void key_on_mask(uint32_t mask, uint32_t first, uint32_t bits)
{
    const int before = fake_buffer_count();
    const bool was_open = spu_is_open;
    (first == 0 ? SPUstartChannels1 : SPUstartChannels2)(mask);
    step_events = fake_events();
    const std::vector<uint32_t> voices = mask_voices(mask, first, bits);
    check_lazy_opening(was_open, !voices.empty());
    check_key_ons(voices, before);
    if (spu_is_open && !voices.empty())
        check_walked(voices.back());
}

void key_off_mask(uint32_t mask, uint32_t first, uint32_t bits)
{
    std::vector<bool> was_playing(SPU_VOICE_COUNT);
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i)
        was_playing[i] = spu_voices[i].buffer.playing;
    (first == 0 ? SPUstopChannels1 : SPUstopChannels2)(mask);
    step_events = fake_events();
    const std::vector<uint32_t> off = mask_voices(mask, first, bits);
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        const sound_buffer& b = spu_voices[i].buffer;
        if (std::find(off.begin(), off.end(), i) == off.end() || !was_playing[i]) {
            expect(b.playing == was_playing[i], "a key-off changed a voice it was not for");
            continue;
        }
        const int number = fake_buffer_number(b.dsbuffer);
        expect(!b.playing, "a key-off left its voice playing");
        expect(called(on_buffer(number, "Stop")), "a key-off did not stop the buffer");
    }
}

// A start address written to a voice whose buffer still sounds keys it on again.
void set_addr(uint32_t voice, uint32_t value)
{
    spu_voice* v = find_voice(voice);
    const int number = v ? fake_buffer_number(v->buffer.dsbuffer) : 0;
    const bool playing = v && v->buffer.playing && fake_buffer(number).playing;
    const int before = fake_buffer_count();
    SPUsetAddr(voice, value);
    step_events = fake_events();
    if (!v)
        return;
    shadow_voices[voice & 0xFF].start_address = value & 0xFFFF;
    // DirectSound says whether it still sounds; a failed question counts as no.
    const bool sounds = playing && !any_failed(on_buffer(number, "GetStatus"));
    if (sounds) {
        check_key_ons({voice & 0xFF}, before);
        check_walked(voice & 0xFF);
    } else
        expect(secondary_creations().empty(), "a voice that does not sound was keyed on by its address");
}

// SPUsetPitch, SPUsetVolumeL and SPUsetVolumeR: 0 with a buffer, which then
// takes the new value, else -1; the raw value is stored either way.
void set_value(fuzz_op op, uint32_t voice, uint32_t value)
{
    spu_voice* v = find_voice(voice);
    const bool had = v && v->buffer.dsbuffer;
    const int32_t result = op == op_set_pitch      ? SPUsetPitch(voice, value)
                           : op == op_set_volume_l ? SPUsetVolumeL(voice, value)
                                                   : SPUsetVolumeR(voice, value);
    step_events = fake_events();
    expect(result == (had ? 0 : -1),
           had ? "a setter on a voice with a buffer failed" : "a setter without a buffer did not return -1");
    if (!v)
        return;
    voice_values& s = shadow_voices[voice & 0xFF];
    (op == op_set_pitch ? s.pitch : op == op_set_volume_l ? s.volume_left : s.volume_right) = value & 0xFFFF;
    if (!had)
        return;
    const sound_buffer& b = v->buffer;
    const int number = fake_buffer_number(b.dsbuffer);
    if (op == op_set_pitch) {
        expect(b.frequency == voice_frequency(s.pitch), "SPUsetPitch stored another frequency");
        expect(gave(number, "SetFrequency", std::to_string(b.frequency)),
               "SPUsetPitch gave DirectSound another frequency");
    } else {
        expect(op == op_set_volume_l ? b.volume_left == voice_volume(s.volume_left)
                                     : b.volume_right == voice_volume(s.volume_right),
               "a volume setter stored another volume");
        check_volume(b, number);
    }
}

void play_sample(uint32_t voice)
{
    const int before = fake_buffer_count();
    const bool was_open = spu_is_open;
    const int32_t result = SPUplaySample(voice);
    step_events = fake_events();
    if (!find_voice(voice)) {
        expect(result == -1 && secondary_creations().empty(), "SPUplaySample of no voice did something");
        return;
    }
    expect(result == 0 ? spu_is_open == 1 : result < 0 && !spu_is_open,
           "SPUplaySample's result and the open state disagree");
    check_lazy_opening(was_open, true);
    expect(result == 0 || result == lazy.result, "SPUplaySample returned another failure than its opening's");
    if (result == 0) {
        check_key_ons({voice & 0xFF}, before);
        check_walked(voice & 0xFF);
    }
}

void open(HWND window)
{
    const bool was_open = spu_is_open;
    const int32_t result = SPUopen2(window);
    expect(result == 0 || result == -62, "SPUopen2 returned neither 0 nor -62");
    expect(spu_is_open == (result == 0), "SPUopen2's result and the open state disagree");
    if (was_open)
        expect(result == 0 && fake_events().empty(), "SPUopen2 on an open plug-in did something");
    else if (result == 0)
        lazy.failed = false;
}

// --- The stream ------------------------------------------------------------------

uint32_t frame_size(int32_t rate, bool stereo)
{
    const uint32_t f = rate == 18900 ? 504 : rate == 37800 ? 1008 : 0;
    return stereo ? 2 * f : f;
}

uint8_t pcm_byte(uint32_t fill, uint32_t i)
{
    return static_cast<uint8_t>(fill + 3 * i + (i >> 8));
}

// The stream's record and its ring against the model.
void check_stream()
{
    expect(sstream_is_open() == stream.open, "the stream is open or closed against the model");
    if (!stream.open)
        return;
    const sound_buffer& b = sstream.buffer;
    const uint32_t align = stream.stereo ? 4 : 2;
    expect(sstream.frame_size == stream.frame && b.block_align == align && b.size == 10 * stream.frame * align &&
               b.frequency == stream.rate && b.flags == (SOUND_LOOPING | (stream.stereo ? SOUND_STEREO : 0u)) &&
               b.volume_left == 110 && b.volume_right == 110,
           "the ring has another shape than the stream's frames");
    expect(sstream.write_pos == stream.write_pos && sstream.write_pos % stream.frame == 0 &&
               sstream.write_pos < 10 * stream.frame,
           "the stream writes elsewhere than the model");
    expect(sstream.frame_count == stream.count && (sstream.playing != 0) == stream.playing,
           "the stream counts or plays against the model");
    expect(!stream.playing || stream.count >= 8, "the ring plays before eight frames");
    if (stream.playing)
        expect(sstream.timer_id != 0 && fake_timer(sstream.timer_id).live, "a playing stream has no watchdog");
}

// A frame of exactly its own format's size: the header, and the PCM for its
// frequency and stereo flag. A frequency the stream does not take carries
// the open stream's frame, which it goes into, or none.
void frame(op_reader& r)
{
    const uint32_t choice = r.u8();
    const uint32_t any_rate = r.u32();
    const int32_t rate = choice < FUZZ_RATE_18900   ? 18900
                         : choice < FUZZ_RATE_37800 ? 37800
                                                    : static_cast<int32_t>(any_rate);
    const int32_t stereo_flag = static_cast<int32_t>(r.u32());
    const uint32_t fill = r.u8();
    const bool stereo = stereo_flag != 0;
    const bool stream_rate = frame_size(rate, false) != 0;
    const bool reopened = stream.open && stream_rate && (rate != stream.rate || stereo != stream.stereo);
    const bool taken_as_is = stream.open && !stream_rate;
    const uint32_t align = (taken_as_is ? stream.stereo : stereo) ? 4 : 2;
    const uint32_t pcm_bytes = (taken_as_is ? stream.frame : frame_size(rate, stereo)) * align;
    std::vector<uint8_t> record(32 + pcm_bytes);
    memcpy(&record[0], &rate, 4);
    memcpy(&record[8], &stereo_flag, 4);
    for (uint32_t i = 0; i < pcm_bytes; ++i)
        record[32 + i] = pcm_byte(fill, i);

    const int ring_before = stream.open ? fake_buffer_number(sstream.buffer.dsbuffer) : 0;
    const int32_t result = SPUplayADPCMchannel(reinterpret_cast<const adpcm_channel_frame*>(record.data()));
    step_events = fake_events();

    // A frame in another stream format than the open stream's starts a new
    // stream; one of a frequency that is no stream format goes into the open one.
    if (!stream.open || reopened) {
        expect(!reopened || called(on_buffer(ring_before, "Release")), "a frame in another format kept the old ring");
        stream = {};
        if (!sstream_is_open()) {
            expect(result == last_answer(), "a refused frame did not return its report's answer");
            return;
        }
        expect(pcm_bytes != 0, "the stream opened at a frequency it does not take");
        stream = {true, stereo, false, rate, frame_size(rate, stereo), 0, 0, 0};
    }
    expect(sstream_is_open() && result == 0, "a frame of the open stream was not taken");
    const int ring = fake_buffer_number(sstream.buffer.dsbuffer);
    stream.last_feed = fake_time() + tick_ahead;
    if (stream.playing) {
        // The player has caught up with the writer: the frame goes in the slot behind.
        const uint32_t at =
            any_failed(on_buffer(ring, "GetCurrentPosition")) ? 0 : fake_buffer(ring).play_cursor / align;
        const uint32_t ahead = at + stream.frame / 20;
        if (stream.write_pos < ahead && ahead <= stream.write_pos + stream.frame)
            stream.write_pos = (stream.write_pos + 9 * stream.frame) % (10 * stream.frame);
    }
    const fake_buffer_state f = fake_buffer(ring);
    if (succeeded(on_buffer(ring, "Lock")))
        expect(std::memcmp(&f.bytes[stream.write_pos * align], &record[32], pcm_bytes) == 0,
               "a frame was not written where the model puts it");
    stream.write_pos = (stream.write_pos + stream.frame) % (10 * stream.frame);
    if (++stream.count >= 8 && !stream.playing) {
        // From the eighth frame on, until both are done, a frame starts the ring
        // looping unless it plays already, then makes the watchdog if it can.
        expect(called(on_buffer(ring, "Play")) != stream.ring_started, "a frame started the ring against the model");
        if (!stream.ring_started)
            stream.ring_started = !any_failed(on_buffer(ring, "Play"));
        expect(!stream.ring_started || (f.playing && f.looping), "a started ring does not play looping");
        expect(called("timeSetEvent") == stream.ring_started, "a frame made the watchdog against the model");
        stream.playing = stream.ring_started && sstream.timer_id != 0;
    }
}

// The watchdog closes a playing stream 500 ms after its last frame, by
// timeGetTime; a stamp up to a second ahead of that clock is fresh.
void fire()
{
    const bool ran = fake_fire();
    step_events = fake_events();
    if (!ran || !stream.playing)
        return;
    const DWORD now = fake_time();
    if (now - stream.last_feed >= 500 && stream.last_feed - now > 1000)
        stream = {};
}

// --- The program ---------------------------------------------------------------------

void fail_rule(op_reader& r)
{
    constexpr size_t calls = std::size(fuzz_fail_calls);
    constexpr size_t results = std::size(fuzz_fail_results) - 1;  // the HRESULTs
    const std::string call = fuzz_fail_calls[r.u8() % calls];
    const int64_t result = call == "timeSetEvent" ? 0 : fuzz_fail_results[r.u8() % results];
    const int times = static_cast<int>(1 + r.u8() % 3);
    const int skip = static_cast<int>(r.u8() % 4);
    fake_fail(fake_rule{call, result, times, skip});
}

void check_after_close();

// Between calls every voice's buffer and the stream's ring are live and
// distinct, and besides them only the primary buffer may be alive.
void check_ownership()
{
    const std::vector<int> live = fake_live_buffers();
    std::vector<int> owned;
    auto own = [&](const sound_buffer& b) {
        if (!b.dsbuffer)
            return;
        const int number = fake_buffer_number(b.dsbuffer);
        expect(std::find(live.begin(), live.end(), number) != live.end(),
               "a record holds a released or unknown buffer");
        expect(std::find(owned.begin(), owned.end(), number) == owned.end(), "two records hold the same buffer");
        owned.push_back(number);
    };
    for (const spu_voice& v : spu_voices)
        own(v.buffer);
    if (sstream_is_open())
        own(sstream.buffer);
    expect(live.size() <= owned.size() + 1, "a sound buffer is alive that nothing holds");
}

void step(op_reader& r)
{
    const auto op = static_cast<fuzz_op>(r.u8() % op_count);
    // clang-format off
    switch (op) {
    case op_put: {
        const uint32_t address = r.u32();
        put(address, r.u32());
        break;
    }
    case op_get: check_word(r.u32()); break;
    case op_put_block: {
        const uint32_t unit = r.u16();
        for (uint32_t i = 0; i < 8; ++i)
            put(8 * unit + 2 * i, r.u16());
        break;
    }
    case op_set_addr: {
        const uint32_t voice = r.u8(), value = r.u32();
        set_addr(voice, value);
        break;
    }
    case op_set_pitch:
    case op_set_volume_l:
    case op_set_volume_r: {
        const uint32_t voice = r.u8(), value = r.u32();
        set_value(op, voice, value);
        break;
    }
    case op_start1: key_on_mask(r.u32(), 0, 16); break;
    case op_start2: key_on_mask(r.u32(), 16, 8); break;
    case op_stop1: key_off_mask(r.u32(), 0, 16); break;
    case op_stop2: key_off_mask(r.u32(), 16, 8); break;
    case op_play_sample: play_sample(r.u8()); break;
    case op_frame: frame(r); break;
    case op_no_frame:
        expect(SPUplayADPCMchannel(nullptr) == -1 && fake_events().empty(), "a null frame did something");
        break;
    case op_open: open(r.u8() & 1 ? FAKE_WINDOW : nullptr); break;
    case op_close:
        expect(SPUclose() == 0, "SPUclose did not return 0");
        stream = {};
        check_after_close();
        break;
    case op_advance: fake_advance(r.u16()); break;
    case op_fire: fire(); break;
    case op_fail: fail_rule(r); break;
    // Never Cancel: it would silence every later report of the process.
    case op_answer: fake_answer(r.u8() & 1 ? IDOK : 0); break;
    case op_no_windows: {
        const uint32_t which = r.u8();
        fake_set_foreground(which & 1 ? nullptr : FAKE_FOREGROUND);
        fake_set_desktop(which & 2 ? nullptr : FAKE_DESKTOP);
        break;
    }
    case op_play_cursor: {
        const uint32_t which = r.u8(), bytes = r.u32();
        const int number = which ? static_cast<int>(which) : fake_last_buffer();
        if (const size_t size = fake_buffer(number).bytes.size())
            fake_set_play_cursor(number, static_cast<DWORD>(bytes % size));
        break;
    }
    case op_play_to_end:
        if (spu_voice* v = find_voice(r.u8()); v && v->buffer.dsbuffer) {
            const int number = fake_buffer_number(v->buffer.dsbuffer);
            const fake_buffer_state f = fake_buffer(number);
            if (f.playing && !f.looping)
                fake_play_to_end(number);
        }
        break;
    case op_tick_ahead:
        tick_ahead = r.u8();
        fake_set_tick_ahead(tick_ahead);
        break;
    case op_count: break;
    }
    // clang-format on
}

// Each valid block's samples in the mirror are its decoding, from memory as
// it is, from the history recorded for it, which leaves the history
// recorded after it.
void check_cache()
{
    uint8_t block[16];
    int16_t pcm[28];
    for (uint32_t unit = 0; unit < SPU_UNITS; ++unit) {
        if (!spu_block_valid[unit])
            continue;
        shadow_block(unit, block);
        ref_history state{spu_block_history_in[unit].prev1, spu_block_history_in[unit].prev2};
        ref_decode_block(&state, block, pcm);
        expect(std::memcmp(pcm, &spu_pcm[14 * unit], sizeof pcm) == 0,
               "the mirror of a valid block is not its decoding from memory as it is");
        expect(state.prev1 == spu_block_history_out[unit].prev1 && state.prev2 == spu_block_history_out[unit].prev2,
               "the history recorded after a valid block is not its decoding's");
    }
}

void check_after_close()
{
    expect(fake_errors().empty(), "the fake saw misuse");
    expect(fake_live_buffers().empty(), "a sound buffer outlived SPUclose");
    expect(fake_live_devices() == 0, "the DirectSound object outlived SPUclose");
    expect(fake_live_timers().empty(), "a timer outlived SPUclose");
    expect(!spu_is_open && !sstream_is_open(), "the plug-in or its stream is still open after SPUclose");
    for (const spu_voice& v : spu_voices)
        expect(!v.buffer.dsbuffer && !v.buffer.playing, "a voice kept its buffer after SPUclose");
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        const spu_voice& v = spu_voices[i];
        const voice_values& s = shadow_voices[i];
        expect(v.start_address == s.start_address && v.pitch_raw == s.pitch && v.volume_left_raw == s.volume_left &&
                   v.volume_right_raw == s.volume_right,
               "a voice's raw values differ from what was set");
    }
    expect(std::memcmp(spu_ram, shadow_ram, SPU_RAM_BYTES) == 0, "sound memory differs from what was put");
    check_cache();
}

// The state of a freshly loaded library, in the plug-in and in the model.
void start_run()
{
    fake_reset();
    std::memset(spu_ram, 0, sizeof spu_ram);
    std::memset(spu_pcm, 0, sizeof spu_pcm);
    std::memset(spu_block_valid, 0, sizeof spu_block_valid);
    std::memset(spu_block_history_in, 0, sizeof spu_block_history_in);
    std::memset(spu_block_history_out, 0, sizeof spu_block_history_out);
    std::memset(spu_voices, 0, sizeof spu_voices);
    spu_window = nullptr;
    spu_open_failure = 0;
    spu_open_failed_at = 0;
    std::memset(shadow_ram, 0, sizeof shadow_ram);
    std::memset(shadow_voices, 0, sizeof shadow_voices);
    lazy = {};
    stream = {};
    tick_ahead = 0;
    history.clear();
    // As a host that has loaded its samples: an end block every 512 bytes on
    // either parity of unit but in the last KiB, so that a walk over memory
    // the program has not written is short, and one near the end reaches it.
    for (uint32_t unit = 62; unit < SPU_UNITS - 128; unit += 64) {
        put(8 * unit, 0x0100);
        put(8 * (unit + 1), 0x0100);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    start_run();
    op_reader r{data, size};
    while (!r.done()) {
        step_events.clear();
        std::memcpy(voices_before, spu_voices, sizeof voices_before);
        step(r);
        check_ownership();
        check_stream();
        for (const std::string& e : fake_events()) {
            history.push_back(e);
            if (history.size() > 40)
                history.erase(history.begin());
        }
        fake_clear_events();
    }
    expect(SPUclose() == 0, "SPUclose did not return 0");
    stream = {};
    check_after_close();
    // A run frees what it made, so that libFuzzer looks for leaks (a slow
    // scan) only when there are some.
    fake_reset();
    history = {};
    step_events = {};
    return 0;
}
