// Writes the seed inputs of the fuzz targets into DIR/<target>: short valid
// programs of the host's usual requests, blocks with ordinary and extreme
// histories, and the plug-in's uses of DirectSound.
//   make_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "dsound_program.h"
#include "exports_program.h"

namespace {

// op_frame's rate choices.
constexpr uint8_t pick_18900 = 0, pick_37800 = FUZZ_RATE_18900, pick_any = FUZZ_RATE_37800;

void write(const std::filesystem::path& dir, const std::string& name, const std::string& bytes)
{
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// A block: header, flag byte, then 14 data bytes of one value.
op_writer& block(op_writer& w, uint32_t unit, uint8_t header, uint8_t flags, uint8_t data)
{
    w.op(op_put_block).u16(unit).u8(header).u8(flags);
    for (int i = 0; i < 14; ++i)
        w.u8(data);
    return w;
}

// A looping instrument on voice 3 at unit 0x200: set up, key on, pitch
// change, key off, key on again.
std::string instrument()
{
    op_writer w;
    w.op(op_open).u8(1);
    block(w, 0x200, 0x1C, 0x00, 0x77);
    block(w, 0x202, 0x2A, 0x00, 0x19);
    block(w, 0x204, 0x3B, 0x04, 0xE2);
    block(w, 0x206, 0x48, 0x03, 0x5C);
    w.op(op_set_addr).u8(3).u32(0x200);
    w.op(op_set_pitch).u8(3).u32(0x1000);
    w.op(op_set_volume_l).u8(3).u32(0x3FFF);
    w.op(op_set_volume_r).u8(3).u32(0x3FFF);
    w.op(op_start1).u32(0x0008);
    w.op(op_set_pitch).u8(3).u32(0x0800);
    w.op(op_get).u32(0x1001);
    w.op(op_stop1).u32(0x0008);
    w.op(op_start1).u32(0x0008);
    w.op(op_set_addr).u8(3).u32(0x204);
    w.op(op_close);
    return w.bytes;
}

// Nine frames of 37800 Hz stereo, then silence past the watchdog, then a
// new stream at 18900 Hz mono.
std::string stream()
{
    op_writer w;
    w.op(op_open).u8(1);
    for (uint32_t i = 0; i < 9; ++i) {
        w.op(op_frame).u8(pick_37800).u32(0).u32(1).u8(0x10 + i).op(op_advance).u16(40);
        w.op(op_play_cursor).u8(0).u32(8064 * i + 4000);  // the ring plays on
    }
    for (int i = 0; i < 7; ++i)
        w.op(op_advance).u16(100).op(op_fire);
    w.op(op_frame).u8(pick_18900).u32(0).u32(0).u8(0x33);
    w.op(op_close);
    return w.bytes;
}

// The collision test at 18900 Hz mono (F 504, m 25, a ring of 5040): with
// the writer at 4032, play cursors on either side of both edges; then a
// frame in another format, which starts a new stream, and no frame at all.
std::string collision()
{
    op_writer w;
    w.op(op_open).u8(1);
    for (uint32_t i = 0; i < 8; ++i)
        w.op(op_frame).u8(pick_18900).u32(0).u32(0).u8(0x10 + i);
    for (uint32_t frame : {4511u, 4512u, 4007u, 4008u}) {  // P + m against 4032 + 504 and 4032
        w.op(op_play_cursor).u8(0).u32(2 * frame);
        w.op(op_frame).u8(pick_18900).u32(0).u32(0).u8(frame & 0xFF);
    }
    w.op(op_frame).u8(pick_37800).u32(0).u32(2).u8(0x77).op(op_no_frame);
    w.op(op_close);
    return w.bytes;
}

// A one-shot sample on voice 7 that plays to its end: a new start address
// then only stores; once keyed on again, it keys the voice on. Then a
// stream stamped by a GetTickCount 15 ms ahead, watched on either side of
// its 500 ms.
std::string ends_and_clocks()
{
    op_writer w;
    w.op(op_open).u8(1);
    block(w, 0x40, 0x28, 0x00, 0x31);
    block(w, 0x42, 0x28, 0x01, 0x13);
    w.op(op_set_pitch).u8(7).u32(0x0800).op(op_set_volume_l).u8(7).u32(0x1000).op(op_start1).u32(0x80);
    w.op(op_play_to_end).u8(7).op(op_set_addr).u8(7).u32(0x42);
    w.op(op_play_sample).u8(7).op(op_set_addr).u8(7).u32(0x40);
    w.op(op_tick_ahead).u8(15);
    for (uint32_t i = 0; i < 8; ++i)
        w.op(op_frame).u8(pick_18900).u32(0).u32(0).u8(i);
    w.op(op_advance).u16(514).op(op_fire).op(op_advance).u16(1).op(op_fire);
    w.op(op_close);
    return w.bytes;
}

// Reports answered and failed calls: a lost buffer on a ring write, a
// timer that cannot be made, a buffer that cannot be created.
std::string failures()
{
    op_writer w;
    w.op(op_open).u8(1);
    w.op(op_answer).u8(1).op(op_answer).u8(0);
    w.op(op_fail).u8(1).u8(0).u8(1).u8(2);  // Lock: DSERR_BUFFERLOST, once, after 2
    w.op(op_fail).u8(2).u8(0).u8(1).u8(0);  // timeSetEvent
    for (int i = 0; i < 8; ++i)
        w.op(op_frame).u8(pick_18900).u32(0).u32(0).u8(0x40);
    w.op(op_fail).u8(0).u8(1).u8(1).u8(0);  // CreateSoundBuffer: DSERR_OUTOFMEMORY
    block(w, 0x10, 0x00, 0x01, 0x00);
    w.op(op_set_addr).u8(5).u32(0x10);
    w.op(op_play_sample).u8(5);
    w.op(op_frame).u8(pick_any).u32(44100).u32(0).u8(0);
    w.op(op_close);
    return w.bytes;
}

// A key-on without SPUopen2 and without a foreground window, voice
// numbers beyond the table, and the last unit of sound memory.
std::string lazy_open()
{
    op_writer w;
    w.op(op_no_windows).u8(1);
    block(w, 0xFFFF, 0x0C, 0x06, 0x9F);
    w.op(op_set_addr).u8(17).u32(0xFFFF);
    w.op(op_start2).u32(0x0002);
    w.op(op_set_pitch).u8(200).u32(0x1000);
    w.op(op_play_sample).u8(24);
    w.op(op_put).u32(0xFFFFFFFF).u32(0x1234BEEF);
    w.op(op_get).u32(0x80000);
    w.op(op_set_addr).u8(17).u32(0xFFFE);
    return w.bytes;
}

// fuzz_dsound: a buffer of the valid kind, `frames` long at `rate` Hz;
// caps choice 0 is the plug-in's set of flags, 1 none.
op_writer& ds_buffer(op_writer& w, bool stereo, uint32_t caps_choice, uint32_t rate, uint32_t frames)
{
    return w.op(ds_create).u8((stereo ? DSC_STEREO : 0) | caps_choice << 2).u32(0).u32(rate - 100).u32(frames - 2);
}

// The stream's ring: 37800 Hz stereo, ten frames of 2016 sample frames,
// written frame by frame, looping, written again from the write cursor.
std::string ds_ring()
{
    op_writer w;
    ds_buffer(w, true, 0, 37800, 20160);
    ds_buffer(w, false, 0, 44100, 3000);
    w.op(ds_primary).u8(dsp_create).op(ds_primary).u8(dsp_play).op(ds_primary).u8(dsp_set_format);
    for (uint32_t i = 0; i < 8; ++i)
        w.op(ds_lock).u8(0).u32(i * 8064).u32(8063).u8(0).u8(0x20 + i);
    w.op(ds_play).u8(0).u8(1).op(ds_volume).u8(0).u8(0).u32(45).op(ds_pan).u8(0).u8(0).u32(10000);
    for (uint32_t i = 0; i < 12; ++i) {
        w.op(ds_advance).u8(53).op(ds_position).u8(0);
        w.op(ds_lock).u8(0).u32(0).u32(8063).u8(DSL_FROM_WRITE).u8(0x40 + i);
    }
    w.op(ds_lock).u8(0).u32(80000).u32(2000).u8(0).u8(1);  // wraps to the start
    w.op(ds_stop).u8(0).op(ds_primary).u8(dsp_position).op(ds_release).u8(0);
    return w.bytes;
}

// A one-shot sample: written whole, played to its end and again, with its
// frequency, volume and pan changed, and released while it plays.
std::string ds_one_shot()
{
    op_writer w;
    ds_buffer(w, false, 0, 22050, 2205);  // 100 ms
    w.op(ds_lock).u8(0).u32(0).u32(0).u8(DSL_ENTIRE).u8(0x11);
    w.op(ds_play).u8(0).u8(0).op(ds_advance).u8(50).op(ds_position).u8(0).op(ds_status).u8(0).u8(0);
    w.op(ds_advance)
        .u8(60)
        .op(ds_status)
        .u8(0)
        .u8(0)
        .op(ds_status)
        .u8(0)
        .u8(1)
        .op(ds_position)
        .u8(0)
        .op(ds_frequency)
        .u8(0)
        .u8(1)
        .u32(44100)
        .op(ds_play)
        .u8(0)
        .u8(0);
    w.op(ds_advance).u8(30).op(ds_stop).u8(0).op(ds_play).u8(0).u8(0).op(ds_advance).u8(40);
    w.op(ds_volume).u8(0).u8(1).u32(0xFFFFFFFF - 38).op(ds_pan).u8(0).u8(1).u32(0xFFFFFFFF - 9920);
    w.op(ds_frequency).u8(0).u8(1).u32(0).op(ds_advance).u8(100).op(ds_release).u8(0);
    return w.bytes;
}

// A looping buffer that has just played to its end, stopped there (its
// cursor shows 0) and played once from there: all of it plays. Ten
// milliseconds are exactly 441 output frames, the buffer's length at 44100 Hz.
std::string ds_wrap_then_once()
{
    op_writer w;
    ds_buffer(w, false, 0, 44100, 441);
    w.op(ds_play).u8(0).u8(1).op(ds_advance).u8(10).op(ds_stop).u8(0);
    w.op(ds_play).u8(0).u8(0).op(ds_advance).u8(5).op(ds_status).u8(0).u8(0).op(ds_advance).u8(10);
    return w.bytes;
}

// Refusals: no controls, values out of range, Lock ranges outside the
// buffer, wrong Unlocks, descriptions as given, cooperative levels, and the
// device released while its buffers live.
std::string ds_refusals()
{
    op_writer w;
    ds_buffer(w, false, 1, 8000, 100);
    w.op(ds_frequency).u8(0).u8(1).u32(8000).op(ds_volume).u8(0).u8(1).u32(0).op(ds_pan).u8(0).u8(1).u32(0);
    ds_buffer(w, true, 0, 100000, 2);
    w.op(ds_frequency).u8(1).u8(1).u32(99).op(ds_volume).u8(1).u8(1).u32(1).op(ds_pan).u8(1).u8(1).u32(10001);
    w.op(ds_lock).u8(1).u32(8).u32(1).u8(DSL_AS_GIVEN).u8(0).op(ds_lock).u8(1).u32(0).u32(9).u8(DSL_AS_GIVEN).u8(0);
    w.op(ds_lock).u8(1).u32(3).u32(4).u8(DSL_AS_GIVEN | DSL_ONE_REGION | dsu_past_end << 4).u8(7);
    w.op(ds_lock).u8(0).u32(10).u32(50).u8(dsu_foreign << 4).u8(9);
    w.op(ds_lock).u8(0).u32(150).u32(100).u8(dsu_shorter << 4).u8(3);
    w.op(ds_play).u8(0).u8(2);
    w.op(ds_create).u8(DSC_AS_GIVEN | 1 << 2).u32(0xE0).u32(11025).u32(1000);        // valid as given
    w.op(ds_create).u8(DSC_AS_GIVEN | 1 << 2 | 1 << 4).u32(0).u32(11025).u32(1000);  // 8 bits
    w.op(ds_create).u8(DSC_AS_GIVEN | 2 << 2).u32(0).u32(99).u32(1000);              // rate
    w.op(ds_create).u8(DSC_AS_GIVEN | 2 << 2).u32(0).u32(22050).u32(1002);           // half a frame
    w.op(ds_create).u8(DSC_AS_GIVEN | 1 << 2).u32(1).u32(22050).u32(1000);           // primary with a format
    w.op(ds_cooperate).u8(1).op(ds_primary).u8(dsp_create).op(ds_primary).u8(dsp_set_format);
    w.op(ds_cooperate).u8(0).op(ds_cooperate).u8(8 | 2).op(ds_cooperate).u8(4);
    w.op(ds_play).u8(1).u8(1).op(ds_device).op(ds_advance).u8(20).op(ds_device);
    ds_buffer(w, false, 3, 48000, 480);
    w.op(ds_primary).u8(dsp_release).op(ds_release).u8(0).op(ds_advance).u8(10);
    return w.bytes;
}

// fuzz_script: scripts of every command, naming fuzz_script's fixture
// files, and lines it refuses.
const char* const script_seeds[][2] = {
    {"calls",
     "# a host's session\nSPUopen2\nHOVgetLibType\nexpect 4\nSPUputOne 0x1000 0xBEEF\n"
     "SPUgetOne 0x1000\nexpect 0xBEEF\nSPUsetPitch 3 4096  # 44100 Hz\nexpect -1\n"
     "SPUstartChannels1 0x0008\nwait 100\nSPUclose\n"},
    {"files",
     "load 0x1000 a.vag\nload 0 r.bin\nSPUsetAddr 0 0x200\nSPUplaySample 0\nexpect 0\n"
     "stream s18.wav\nwait 300\nframe 37800 1 s37.wav\nexpect 0\nframe 44100 0 s44.wav\r\n"
     "load 0x7FFD0 a.vag  # ends at the end of sound memory\n"},
    {"numbers", "SPUputOne 4294967295 -2147483648\nSPUgetOne 0xffffffff\nexpect -2147483648\nwait 0\n"},
    {"refused",
     "SPUputOne 1\nload 0x80000 a.vag\nstream s44.wav\nwait -1\nexpect 0\nload 1 r.bin\n"
     "SPUplayADPCMchannel 0\nframe 18900 0 x.wav\nload 0 d\nSPUnone\n-0x1 0xFFFFFFFF 4294967296\n"},
};

// fuzz_media: sound files of several kinds and .vag samples.
std::string riff_wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data)
{
    op_writer w;  // little-endian fields
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    w.bytes = "RIFF";
    w.u32(36 + static_cast<uint32_t>(data.size()));
    w.bytes += "WAVEfmt ";
    w.u32(16).u16(tag).u16(channels).u32(rate).u32(rate * align).u16(align).u16(bits);
    w.bytes += "data";
    w.u32(static_cast<uint32_t>(data.size()));
    return w.bytes + data;
}

std::string vag(uint32_t size, uint32_t rate, const std::string& data)
{
    std::string header = "VAGp" + std::string(44, '\0');
    for (uint32_t i = 0; i < 4; ++i) {
        header[12 + i] = static_cast<char>(size >> (24 - 8 * i));
        header[16 + i] = static_cast<char>(rate >> (24 - 8 * i));
    }
    return header + data;
}

std::string blocks(int32_t prev1, int32_t prev2, const std::string& data)
{
    return op_writer{}.u32(static_cast<uint32_t>(prev1)).u32(static_cast<uint32_t>(prev2)).bytes + data;
}

std::string hex_bytes(const char* text)
{
    std::string out;
    for (unsigned v; sscanf(text, "%2x", &v) == 1; text += 2)
        out += static_cast<char>(v);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    write(dir / "fuzz_exports", "instrument", instrument());
    write(dir / "fuzz_exports", "stream", stream());
    write(dir / "fuzz_exports", "failures", failures());
    write(dir / "fuzz_exports", "lazy_open", lazy_open());
    write(dir / "fuzz_exports", "collision", collision());
    write(dir / "fuzz_exports", "ends_and_clocks", ends_and_clocks());
    write(dir / "fuzz_dsound", "ring", ds_ring());
    write(dir / "fuzz_dsound", "one_shot", ds_one_shot());
    write(dir / "fuzz_dsound", "refusals", ds_refusals());
    write(dir / "fuzz_dsound", "wrap_then_once", ds_wrap_then_once());
    for (const auto& seed : script_seeds)
        write(dir / "fuzz_script", seed[0], seed[1]);

    const std::string ramp = hex_bytes(
        "0C0010325476"
        "98BADCFE000000000000");
    const std::string sevens = hex_bytes("1C007777777777777777777777777777");
    const std::string filter4 = hex_bytes("4000F0E1D2C3B4A5968778695A4B3C2D");
    const std::string no_filter = hex_bytes("5F03FFFF0000FFFF0000FFFF0000FFFF");
    write(dir / "fuzz_adpcm", "ramp", blocks(0, 0, ramp + sevens));
    write(dir / "fuzz_adpcm", "extremes", blocks(INT32_MAX, INT32_MIN, filter4 + no_filter + filter4));
    write(dir / "fuzz_adpcm", "history", blocks(1504, 1484, sevens + filter4));
    const std::string pcm = hex_bytes("00100020FF7F0080341200000100FFFF");
    write(dir / "fuzz_media", "mono16", riff_wav(1, 1, 18900, 16, pcm));
    write(dir / "fuzz_media", "stereo16", riff_wav(1, 2, 37800, 16, pcm));
    write(dir / "fuzz_media", "pcm8", riff_wav(1, 1, 8000, 8, pcm));
    write(dir / "fuzz_media", "pcm24", riff_wav(1, 2, 44100, 24, pcm + pcm.substr(0, 8)));
    write(dir / "fuzz_media", "float", riff_wav(3, 1, 48000, 32, pcm));
    write(dir / "fuzz_media", "vag", vag(32, 22050, sevens + ramp));
    write(dir / "fuzz_media", "vag_all", vag(0, 44100, sevens + ramp + filter4));
    return 0;
}
