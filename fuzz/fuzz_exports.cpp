// Drives the plug-in's exports with a program of calls (exports_program.h)
// on the recording fake, with fake clock moves, watchdog fires and scripted
// failures between them. Each run starts with a fresh fake and ends with
// SPUclose; then the fake must have seen no misuse, nothing may be left
// alive, and sound memory and the voices' raw values must match the shadow
// copies kept here. Memory and voice values outlast SPUclose, so the shadows
// outlast the run too.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "exports_program.h"
#include "fake.h"
#include "spu.h"
#include "spu_stream.h"

namespace {

struct voice_values {
    uint32_t start_address, pitch, volume_left, volume_right;
};

uint16_t shadow_ram[SPU_RAM_BYTES / 2];
voice_values shadow_voices[SPU_VOICE_COUNT];
std::vector<uint32_t> touched;  // word indices written this run

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "fuzz_exports: %s\n", what);
    for (const std::string& e : fake_errors())
        fprintf(stderr, "  fake error: %s\n", e.c_str());
    const fake_list events = fake_events();
    for (size_t i = events.size() > 40 ? events.size() - 40 : 0; i < events.size(); ++i)
        fprintf(stderr, "  event: %s\n", events[i].c_str());
    abort();
}

uint32_t word_index(uint32_t address)
{
    return (address >= SPU_RAM_BYTES ? SPU_RAM_BYTES - 1 : address) >> 1;
}

void put(uint32_t address, uint32_t value)
{
    SPUputOne(address, value);
    shadow_ram[word_index(address)] = static_cast<uint16_t>(value);
    touched.push_back(word_index(address));
}

void check_word(uint32_t address)
{
    if (SPUgetOne(address) != shadow_ram[word_index(address)])
        fail("SPUgetOne differs from what was put");
}

voice_values* shadow_voice(uint32_t voice)
{
    voice &= 0xFF;
    return voice < SPU_VOICE_COUNT ? &shadow_voices[voice] : nullptr;
}

// A setter returns -1 for a voice number beyond the table and for a voice
// without a buffer.
void check_setter(uint32_t voice, bool had_buffer, int32_t result)
{
    if ((!shadow_voice(voice) || !had_buffer) && result != -1)
        fail("a setter without a buffer to set did not return -1");
}

bool has_buffer(uint32_t voice)
{
    return shadow_voice(voice) && spu_voices[voice & 0xFF].buffer.dsbuffer;
}

void frame(op_reader& r)
{
    const uint32_t choice = r.u8();
    const uint32_t any_rate = r.u32();
    const int32_t rate = choice < FUZZ_RATE_18900   ? 18900
                         : choice < FUZZ_RATE_37800 ? 37800
                                                    : static_cast<int32_t>(any_rate);
    const int32_t stereo = static_cast<int32_t>(r.u32());
    // The largest frame the host sends, exactly: 37800 Hz stereo.
    std::vector<uint8_t> record(32 + 8064, static_cast<uint8_t>(r.u8()));
    memcpy(&record[0], &rate, 4);
    memcpy(&record[8], &stereo, 4);
    SPUplayADPCMchannel(reinterpret_cast<const adpcm_channel_frame*>(record.data()));
}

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
        if (std::find(live.begin(), live.end(), number) == live.end())
            fail("a record holds a released or unknown buffer");
        if (std::find(owned.begin(), owned.end(), number) != owned.end())
            fail("two records hold the same buffer");
        owned.push_back(number);
    };
    for (const spu_voice& v : spu_voices)
        own(v.buffer);
    if (sstream_is_open())
        own(sstream.buffer);
    if (live.size() > owned.size() + 1)
        fail("a sound buffer is alive that nothing holds");
}

void step(op_reader& r)
{
    switch (r.u8() % op_count) {
    case op_put: {
        const uint32_t address = r.u32();
        put(address, r.u32());
        break;
    }
    case op_get:
        check_word(r.u32());
        break;
    case op_put_block: {
        const uint32_t unit = r.u16();
        for (uint32_t i = 0; i < 8; ++i)
            put(8 * unit + 2 * i, r.u16());
        break;
    }
    case op_set_addr: {
        const uint32_t voice = r.u8(), value = r.u32();
        SPUsetAddr(voice, value);
        if (voice_values* v = shadow_voice(voice))
            v->start_address = value & 0xFFFF;
        break;
    }
    case op_set_pitch: {
        const uint32_t voice = r.u8(), value = r.u32();
        const bool had = has_buffer(voice);
        check_setter(voice, had, SPUsetPitch(voice, value));
        if (voice_values* v = shadow_voice(voice))
            v->pitch = value & 0xFFFF;
        break;
    }
    case op_set_volume_l: {
        const uint32_t voice = r.u8(), value = r.u32();
        const bool had = has_buffer(voice);
        check_setter(voice, had, SPUsetVolumeL(voice, value));
        if (voice_values* v = shadow_voice(voice))
            v->volume_left = value & 0xFFFF;
        break;
    }
    case op_set_volume_r: {
        const uint32_t voice = r.u8(), value = r.u32();
        const bool had = has_buffer(voice);
        check_setter(voice, had, SPUsetVolumeR(voice, value));
        if (voice_values* v = shadow_voice(voice))
            v->volume_right = value & 0xFFFF;
        break;
    }
    case op_start1: SPUstartChannels1(r.u32()); break;
    case op_start2: SPUstartChannels2(r.u32()); break;
    case op_stop1: SPUstopChannels1(r.u32()); break;
    case op_stop2: SPUstopChannels2(r.u32()); break;
    case op_play_sample: SPUplaySample(r.u8()); break;
    case op_frame: frame(r); break;
    case op_open: SPUopen2(r.u8() & 1 ? FAKE_WINDOW : nullptr); break;
    case op_close:
        SPUclose();
        check_after_close();
        break;
    case op_advance: fake_advance(r.u16()); break;
    case op_fire: fake_fire(); break;
    case op_fail: fail_rule(r); break;
    // Never Cancel: it would silence every later report of the process.
    case op_answer: fake_answer(r.u8() & 1 ? IDOK : 0); break;
    case op_no_windows: {
        const uint32_t which = r.u8();
        fake_set_foreground(which & 1 ? nullptr : FAKE_FOREGROUND);
        fake_set_desktop(which & 2 ? nullptr : FAKE_DESKTOP);
        break;
    }
    case op_kill_waits: fake_set_kill_waits(r.u8() & 1); break;
    case op_play_cursor: {
        const uint32_t which = r.u8(), bytes = r.u32();
        const int number = which ? static_cast<int>(which) : fake_last_buffer();
        if (const size_t size = fake_buffer(number).bytes.size())
            fake_set_play_cursor(number, static_cast<DWORD>(bytes % size));
        break;
    }
    }
}

void check_after_close()
{
    if (!fake_errors().empty())
        fail("the fake saw misuse");
    if (!fake_live_buffers().empty())
        fail("a sound buffer outlived SPUclose");
    if (fake_live_devices() != 0)
        fail("the DirectSound object outlived SPUclose");
    if (!fake_live_timers().empty())
        fail("a timer outlived SPUclose");
    if (spu_is_open || sstream_is_open())
        fail("the plug-in or its stream is still open after SPUclose");
    for (const spu_voice& v : spu_voices)
        if (v.buffer.dsbuffer || v.buffer.playing)
            fail("a voice kept its buffer after SPUclose");
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        const spu_voice& v = spu_voices[i];
        const voice_values& s = shadow_voices[i];
        if (v.start_address != s.start_address || v.pitch_raw != s.pitch || v.volume_left_raw != s.volume_left ||
            v.volume_right_raw != s.volume_right)
            fail("a voice's raw values differ from what was set");
    }
    for (uint32_t word : touched)
        check_word(2 * word);
    check_word(0);
    check_word(SPU_RAM_BYTES - 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fake_reset();
    touched.clear();
    op_reader r{data, size};
    while (!r.done()) {
        step(r);
        check_ownership();
    }
    SPUclose();
    check_after_close();
    return 0;
}
