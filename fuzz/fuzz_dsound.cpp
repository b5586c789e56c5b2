// Programs of calls on the platform's DirectSound and moves of its virtual
// clock (dsound_program.h), checked against what DirectSound promises: a
// valid call succeeds and a refused one hands out nothing; cursors lie in the
// buffer on whole sample frames; Lock hands out regions of the buffer that add
// up to the size asked for and hold what was last written there; a stopped
// buffer keeps its place, a looping one plays on and a one-shot one ends when
// its samples run out at its frequency, and GetStatus says which of these it
// is. The mixer's record of each buffer (pl_get_buffers) must show the
// settings given. Each run releases all it made; then no buffer may be left
// and the output must be closed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "ds_desc.h"
#include "dsound_program.h"
#include "pl_control.h"
#include "winapi.h"

namespace {

constexpr DWORD DSBCAPS_STATIC = 0x2;
constexpr DWORD DSBCAPS_LOCSOFTWARE = 0x8;
constexpr DWORD DSBCAPS_GLOBALFOCUS = 0x8000;
constexpr DWORD DSBLOCK_FROMWRITECURSOR = 1;
constexpr DWORD DSBLOCK_ENTIREBUFFER = 2;
constexpr DWORD DSSCL_NORMAL = 1;
constexpr DWORD DSSCL_WRITEPRIMARY = 4;

constexpr size_t max_buffers = 12;
constexpr size_t max_primaries = 3;
constexpr uint32_t max_valid_frames = 16384;
constexpr uint32_t max_given_bytes = 1 << 18;

// Flag sets that DirectSound takes for a secondary buffer of 16-bit PCM; it
// takes any mix of their flags but the two kinds of focus together.
constexpr DWORD valid_caps[8] = {
    DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_STICKYFOCUS | DSBCAPS_GETCURRENTPOSITION2,
    0,
    DSBCAPS_CTRLVOLUME,
    DSBCAPS_CTRLFREQUENCY,
    DSBCAPS_CTRLPAN | DSBCAPS_GLOBALFOCUS,
    DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_GETCURRENTPOSITION2,
    DSBCAPS_STATIC | DSBCAPS_LOCSOFTWARE | DSBCAPS_CTRLFREQUENCY,
    DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLVOLUME | DSBCAPS_STICKYFOCUS,
};
constexpr DWORD mixable_caps = [] {
    DWORD all = 0;
    for (DWORD caps : valid_caps)
        all |= caps;
    return all;
}();
constexpr DWORD both_focus = DSBCAPS_STICKYFOCUS | DSBCAPS_GLOBALFOCUS;

struct buffer_model {
    IDirectSoundBuffer* b;
    DWORD caps, bytes, align, rate;  // rate: the format's
    DWORD frequency;
    LONG volume = 0, pan = 0;
    bool playing = false, looping = false;
    std::vector<uint8_t> content;  // what a Lock must hand out
    uintptr_t base = 0;            // where Lock's regions lie, once one has shown it
    std::optional<DWORD> cursor;   // the play cursor, while it cannot have moved
    // A one-shot play from a known place at a steady frequency: how long its
    // samples last and how long it has played, in milliseconds.
    std::optional<double> lasts_ms;
    double played_ms = 0;
    // A new frequency given while it plays is glided to over 5.8 ms of its
    // playing; a stopped buffer takes any setting at once. Until then a
    // one-shot's end is not foretold.
    uint32_t glide_ms = 0;
    uint32_t advanced_ms = 0;  // by the step being run
};
constexpr uint32_t glide_length_ms = 6;

IDirectSound* device;
DWORD level;
std::vector<IDirectSoundBuffer*> primaries;
std::vector<buffer_model> buffers;  // in creation order, as the mixer lists them
uint8_t foreign[16];                // memory that is no buffer's

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "fuzz_dsound: %s\n", what);
    abort();
}

void expect(bool holds, const char* what)
{
    if (!holds)
        fail(what);
}

buffer_model* pick(op_reader& r)
{
    const uint32_t i = r.u8();
    return buffers.empty() ? nullptr : &buffers[i % buffers.size()];
}

// The margin of a one-shot's end: a few milliseconds of output blocks and
// the fraction of a sample frame that the cursor does not show.
double end_margin_ms(const buffer_model& m)
{
    return 3 + 2000.0 / m.frequency;
}

// A new buffer: silent, stopped at its start, at its format's rate.
void add_buffer(IDirectSoundBuffer* b, DWORD caps, DWORD bytes, const WAVEFORMATEX& f)
{
    buffer_model m{};
    m.b = b;
    m.caps = caps;
    m.bytes = bytes;
    m.align = f.nBlockAlign;
    m.rate = m.frequency = f.nSamplesPerSec;
    m.content.assign(bytes, 0);
    m.cursor = 0;
    buffers.push_back(std::move(m));
}

void create(op_reader& r)
{
    const uint32_t shape = r.u8(), flags = r.u32(), rate = r.u32(), length = r.u32();
    if (!device || buffers.size() >= max_buffers)
        return;
    const WORD channels = shape & DSC_STEREO ? 2 : 1;
    WAVEFORMATEX f;
    DSBUFFERDESC d;
    bool valid;
    if (shape & DSC_AS_GIVEN) {
        static constexpr WORD widths[4] = {16, 8, 12, 16};
        const WORD given_channels = static_cast<WORD>(shape >> 2 & 3);
        f = pcm_format(rate, given_channels, widths[shape >> 4 & 3]);
        if (shape & 0x40)
            f.nBlockAlign++;
        d = buffer_desc(flags, length % max_given_bytes, &f);
        // What no DirectSound takes: this must be refused.
        const bool refused = (flags & DSBCAPS_PRIMARYBUFFER) || given_channels < 1 || given_channels > 2 ||
                             f.wBitsPerSample != 16 || (shape & 0x40) || rate < DSBFREQUENCY_MIN ||
                             rate > DSBFREQUENCY_MAX || d.dwBufferBytes < 4 || d.dwBufferBytes % f.nBlockAlign != 0;
        valid = !refused && (flags & ~mixable_caps) == 0 && (flags & both_focus) != both_focus;
        IDirectSoundBuffer* b = reinterpret_cast<IDirectSoundBuffer*>(&d);  // must come back null on failure
        const HRESULT hr = device->CreateSoundBuffer(&d, &b, nullptr);
        if (refused)
            expect(hr != DS_OK, "CreateSoundBuffer took a description that no DirectSound takes");
        if (valid)
            expect(hr == DS_OK, "CreateSoundBuffer refused a valid description");
        expect((hr == DS_OK) == (b != nullptr), "CreateSoundBuffer's buffer and result disagree");
        if (hr != DS_OK)
            return;
        add_buffer(b, flags, d.dwBufferBytes, f);
    } else {
        f = pcm_format(DSBFREQUENCY_MIN + rate % (DSBFREQUENCY_MAX - DSBFREQUENCY_MIN + 1), channels, 16);
        const DWORD caps = valid_caps[shape >> 2 & 7];
        d = buffer_desc(caps, (2 + length % (max_valid_frames - 1)) * f.nBlockAlign, &f);  // 4 bytes at least
        IDirectSoundBuffer* b = nullptr;
        expect(device->CreateSoundBuffer(&d, &b, nullptr) == DS_OK && b,
               "CreateSoundBuffer refused a valid description");
        add_buffer(b, caps, d.dwBufferBytes, f);
    }
}

uint8_t pattern(uint32_t fill, DWORD at)
{
    return static_cast<uint8_t>(fill + at * 7 + (at >> 9));
}

DWORD cursor_of(buffer_model& m, bool write)
{
    DWORD play = 0, written = 0;
    expect(m.b->GetCurrentPosition(&play, &written) == DS_OK, "GetCurrentPosition failed");
    expect(play < m.bytes && written < m.bytes, "a cursor lies outside the buffer");
    expect(play % m.align == 0 && written % m.align == 0, "a cursor lies inside a sample frame");
    if (m.cursor)
        expect(play == *m.cursor, "the play cursor moved while no time passed or the buffer was stopped");
    else
        m.cursor = play;  // until time passes while it plays
    return write ? written : play;
}

void lock(op_reader& r)
{
    buffer_model* m = pick(r);
    DWORD offset = r.u32(), count = r.u32();
    const uint32_t how = r.u8(), fill = r.u8();
    if (!m)
        return;
    if (!(how & DSL_AS_GIVEN)) {
        offset %= m->bytes;
        count = 1 + count % m->bytes;
    }
    DWORD flags = 0;
    if (how & DSL_FROM_WRITE) {
        flags |= DSBLOCK_FROMWRITECURSOR;
        offset = cursor_of(*m, true);
    }
    if (how & DSL_ENTIRE) {
        flags |= DSBLOCK_ENTIREBUFFER;
        count = m->bytes;
    }
    const bool two = !(how & DSL_ONE_REGION);
    void *audio1 = nullptr, *audio2 = foreign;
    DWORD bytes1 = 0, bytes2 = 12345;
    const HRESULT hr =
        m->b->Lock(offset, count, &audio1, &bytes1, two ? &audio2 : nullptr, two ? &bytes2 : nullptr, flags);
    const bool valid = offset < m->bytes && count > 0 && count <= m->bytes;
    expect((hr == DS_OK) == valid, valid ? "Lock refused a valid range" : "Lock took a range outside the buffer");
    if (hr != DS_OK)
        return;

    // The first region from the offset to the end at most, the second from the start.
    const DWORD first = std::min(count, m->bytes - offset), rest = two ? count - first : 0;
    const auto at = reinterpret_cast<uintptr_t>(audio1);
    if (!m->base)
        m->base = at - offset;
    expect(audio1 && at == m->base + offset, "Lock's first region does not start at the offset");
    expect(bytes1 == first, "Lock's first region has the wrong size");
    if (two) {
        expect(bytes2 == rest, "Lock's regions do not add up to the size asked for");
        expect(rest ? reinterpret_cast<uintptr_t>(audio2) == m->base : audio2 == nullptr,
               "Lock's second region is not the start of the buffer");
    }
    auto* p1 = static_cast<uint8_t*>(audio1);
    auto* p2 = static_cast<uint8_t*>(audio2);
    expect(std::memcmp(p1, &m->content[offset], first) == 0 && (!rest || std::memcmp(p2, &m->content[0], rest) == 0),
           "Lock handed out other bytes than were last written there");
    for (DWORD i = 0; i < first; ++i)
        p1[i] = m->content[offset + i] = pattern(fill, offset + i);
    for (DWORD i = 0; i < rest; ++i)
        p2[i] = m->content[i] = pattern(fill, i);

    switch (how >> 4 & 3) {
    case dsu_as_locked:
        break;
    case dsu_shorter:
        bytes1 /= 2, bytes2 /= 2;
        break;
    case dsu_past_end:
        expect(m->b->Unlock(audio1, m->bytes - offset + 1, nullptr, 0) != DS_OK, "Unlock took a region past the end");
        break;
    case dsu_foreign:
        expect(m->b->Unlock(foreign, sizeof foreign, nullptr, 0) != DS_OK, "Unlock took a region of no buffer");
        break;
    }
    expect(m->b->Unlock(audio1, bytes1, rest ? audio2 : nullptr, rest ? bytes2 : 0) == DS_OK,
           "Unlock refused the regions Lock gave");
}

void play(op_reader& r)
{
    buffer_model* m = pick(r);
    const uint32_t how = r.u8();
    if (!m)
        return;
    if (how & 2) {
        expect(m->b->Play(1, 0, 0) != DS_OK, "Play took a nonzero reserved value");
        return;
    }
    const bool looping = how & 1;
    cursor_of(*m, false);  // where it plays from
    expect(m->b->Play(0, 0, looping ? DSBPLAY_LOOPING : 0) == DS_OK, "Play failed");
    m->playing = true;
    m->looping = looping;
    m->lasts_ms.reset();
    if (!looping && m->cursor && m->glide_ms == 0) {
        m->lasts_ms = (m->bytes - *m->cursor) / m->align * 1000.0 / m->frequency;
        m->played_ms = 0;
    }
}

void stop(op_reader& r)
{
    if (buffer_model* m = pick(r)) {
        expect(m->b->Stop() == DS_OK, "Stop failed");
        m->playing = false;
        m->glide_ms = 0;
        cursor_of(*m, false);  // where it stopped, and stays
    }
}

// SetFrequency, SetVolume and SetPan: only with their control, and only
// values in range.
void control(op_reader& r, dsound_op op)
{
    buffer_model* m = pick(r);
    const uint32_t exact = r.u8() & 1, given = r.u32();
    if (!m)
        return;
    HRESULT hr;
    bool has, in_range;
    if (op == ds_frequency) {
        const DWORD hz =
            exact || given == 0 ? given : DSBFREQUENCY_MIN + given % (DSBFREQUENCY_MAX - DSBFREQUENCY_MIN + 1);
        hr = m->b->SetFrequency(hz);
        has = m->caps & DSBCAPS_CTRLFREQUENCY;
        in_range = hz == 0 || (hz >= DSBFREQUENCY_MIN && hz <= DSBFREQUENCY_MAX);
        if (has && in_range) {
            m->frequency = hz ? hz : m->rate;  // 0 is the format's own rate
            if (m->playing) {
                m->lasts_ms.reset();
                m->glide_ms = glide_length_ms;
            }
        }
    } else if (op == ds_volume) {
        const LONG v = exact ? static_cast<LONG>(given) : -static_cast<LONG>(given % 10001);
        hr = m->b->SetVolume(v);
        has = m->caps & DSBCAPS_CTRLVOLUME;
        in_range = v >= DSBVOLUME_MIN && v <= DSBVOLUME_MAX;
        if (has && in_range)
            m->volume = v;
    } else {
        const LONG v = exact ? static_cast<LONG>(given) : static_cast<LONG>(given % 20001) - 10000;
        hr = m->b->SetPan(v);
        has = m->caps & DSBCAPS_CTRLPAN;
        in_range = v >= DSBPAN_LEFT && v <= DSBPAN_RIGHT;
        if (has && in_range)
            m->pan = v;
    }
    if (!m->playing && hr == DS_OK)
        m->glide_ms = 0;
    if (!has)
        expect(hr == DSERR_CONTROLUNAVAIL, "a control the buffer was made without did not answer DSERR_CONTROLUNAVAIL");
    else
        expect((hr == DS_OK) == in_range,
               in_range ? "a control refused a value in range" : "a control took a value out of range");
}

void release(op_reader& r)
{
    if (buffer_model* m = pick(r)) {
        expect(m->b->Release() == 0, "a buffer's only reference did not end it");
        buffers.erase(buffers.begin() + (m - buffers.data()));
    }
}

void primary(op_reader& r)
{
    const uint32_t what = r.u8() % dsp_count;
    if (what == dsp_create) {
        if (!device || primaries.size() >= max_primaries)
            return;
        DSBUFFERDESC d = buffer_desc(DSBCAPS_PRIMARYBUFFER, 0, nullptr);
        IDirectSoundBuffer* b = nullptr;
        expect(device->CreateSoundBuffer(&d, &b, nullptr) == DS_OK && b, "the primary buffer could not be made");
        primaries.push_back(b);
        return;
    }
    if (primaries.empty())
        return;
    IDirectSoundBuffer* b = primaries.back();
    switch (what) {
    case dsp_set_format: {
        const WAVEFORMATEX f = pcm_format(44100, 2, 16);
        const HRESULT hr = b->SetFormat(&f);
        expect(level >= DSSCL_PRIORITY ? hr == DS_OK : hr == DSERR_PRIOLEVELNEEDED,
               "the primary's SetFormat did not follow the cooperative level");
        break;
    }
    case dsp_play:
        expect(b->Play(0, 0, DSBPLAY_LOOPING) == DS_OK, "the primary buffer did not play");
        break;
    case dsp_position: {
        DWORD play = 1, write = 1;
        expect(b->GetCurrentPosition(&play, &write) == DS_OK && play % 4 == 0 && write % 4 == 0,
               "the primary's cursors are not on output frames");
        break;
    }
    case dsp_release:
        b->Release();
        primaries.pop_back();
        break;
    }
}

void open_device()
{
    expect(DirectSoundCreate(nullptr, &device, nullptr) == DS_OK && device, "DirectSoundCreate failed");
    expect(device->SetCooperativeLevel(pl_host_window(), DSSCL_PRIORITY) == DS_OK, "the priority level was refused");
    level = DSSCL_PRIORITY;
}

void cooperate(op_reader& r)
{
    const uint32_t how = r.u8();
    if (!device)
        return;
    const DWORD wanted = how & 7;
    const bool window = !(how & 8), valid = window && wanted >= DSSCL_NORMAL && wanted <= DSSCL_WRITEPRIMARY;
    const HRESULT hr = device->SetCooperativeLevel(window ? pl_host_window() : nullptr, wanted);
    expect((hr == DS_OK) == valid, valid ? "a cooperative level was refused" : "a wrong cooperative level was taken");
    if (valid)
        level = wanted;
}

void advance(op_reader& r)
{
    const uint32_t ms = r.u8() % 101;
    expect(pl_advance(ms) == 0, "pl_advance failed in virtual time");
    for (buffer_model& m : buffers)
        if (m.playing && ms) {
            m.cursor.reset();
            m.played_ms += ms;
            m.advanced_ms = ms;
        }
}

void check_buffers();

// GetStatus says what the model (brought up to date by the mixer's record) says.
void status(op_reader& r)
{
    buffer_model* m = pick(r);
    const bool no_place = r.u8() & 1;
    if (!m)
        return;
    if (no_place) {
        expect(m->b->GetStatus(nullptr) != DS_OK, "GetStatus took no place for the status");
        return;
    }
    check_buffers();
    DWORD got = 0x5A5A;
    expect(m->b->GetStatus(&got) == DS_OK, "GetStatus failed");
    const DWORD want = m->playing ? DSBSTATUS_PLAYING | (m->looping ? DSBSTATUS_LOOPING : 0) : 0;
    expect(got == want, "GetStatus says otherwise than the buffer plays");
}

// The mixer's record of every buffer against the settings given; a one-shot
// buffer ends within its margin of when its samples run out.
void check_buffers()
{
    pl_buffer_info info[max_buffers + 1];
    const int32_t count = pl_get_buffers(info, static_cast<int32_t>(max_buffers + 1));
    expect(count == static_cast<int32_t>(buffers.size()), "the mixer lists another number of buffers");
    for (size_t i = 0; i < buffers.size(); ++i) {
        buffer_model& m = buffers[i];
        const pl_buffer_info& b = info[i];
        expect(b.frequency == m.frequency && b.volume == m.volume && b.pan == m.pan,
               "the mixer plays a buffer at other settings than were given");
        expect(b.bytes == m.bytes && b.channels == m.align / 2, "the mixer holds a buffer of another shape");
        expect(b.play_cursor < m.bytes && b.play_cursor % m.align == 0, "the mixer's cursor lies outside the buffer");
        if (m.cursor)
            expect(b.play_cursor == *m.cursor, "the mixer moved a buffer that was not playing");
        // A glide goes on only while the buffer plays.
        if (b.playing)
            m.glide_ms = m.advanced_ms >= m.glide_ms ? 0 : m.glide_ms - m.advanced_ms;
        m.advanced_ms = 0;
        if (!m.playing) {
            expect(!b.playing, "a stopped buffer plays");
            continue;
        }
        expect(b.looping == m.looping, "a buffer plays with another looping flag");
        if (m.looping) {
            expect(b.playing, "a looping buffer stopped by itself");
            continue;
        }
        if (m.lasts_ms) {
            const double margin = end_margin_ms(m);
            if (m.played_ms + margin < *m.lasts_ms)
                expect(b.playing, "a one-shot buffer ended before its samples ran out");
            if (m.played_ms > *m.lasts_ms + margin)
                expect(!b.playing, "a one-shot buffer plays on past its end");
        }
        if (!b.playing) {
            expect(b.play_cursor == 0, "a one-shot buffer that ended is not back at its start");
            m.playing = false;
            m.cursor = 0;
        }
    }
}

void step(op_reader& r)
{
    const auto op = static_cast<dsound_op>(r.u8() % ds_op_count);
    switch (op) {
    case ds_device:
        if (device) {
            device->Release();
            device = nullptr;
        } else {
            open_device();
        }
        break;
    case ds_cooperate:
        cooperate(r);
        break;
    case ds_create:
        create(r);
        break;
    case ds_primary:
        primary(r);
        break;
    case ds_lock:
        lock(r);
        break;
    case ds_play:
        play(r);
        break;
    case ds_stop:
        stop(r);
        break;
    case ds_frequency:
    case ds_volume:
    case ds_pan:
        control(r, op);
        break;
    case ds_position:
        if (buffer_model* m = pick(r))
            cursor_of(*m, false);
        break;
    case ds_release:
        release(r);
        break;
    case ds_advance:
        advance(r);
        break;
    case ds_status:
        status(r);
        break;
    case ds_op_count:
        break;
    }
    check_buffers();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (pl_set_output("null") != 0 || pl_use_virtual_time() != 0)
        fail("no null output in virtual time");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    open_device();
    op_reader r{data, size};
    while (!r.done())
        step(r);

    for (buffer_model& m : buffers)
        m.b->Release();
    buffers.clear();
    for (IDirectSoundBuffer* b : primaries)
        b->Release();
    primaries.clear();
    if (device)
        device->Release();
    device = nullptr;
    pl_counters c{};
    expect(pl_get_counters(&c) == 0 && c.buffers_live == 0, "a buffer outlived its release");
    // The output takes another choice only once DirectSound has closed it.
    expect(pl_set_output("null") == 0, "the output is still open after every object was released");
    return 0;
}
