// Writes the seed inputs of the fuzz targets into DIR/fuzz_exports and
// DIR/fuzz_adpcm: short valid programs of the host's usual requests, and
// blocks with ordinary and extreme histories.
//   make_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
    for (int i = 0; i < 9; ++i) {
        w.op(op_frame).u8(pick_37800).u32(0).u32(1).u8(0x10 + i).op(op_advance).u16(40);
        w.op(op_play_cursor).u8(0).u32(8064 * i + 4000);  // the ring plays on
    }
    for (int i = 0; i < 7; ++i)
        w.op(op_advance).u16(100).op(op_fire);
    w.op(op_frame).u8(pick_18900).u32(0).u32(0).u8(0x33);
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

    const std::string ramp = hex_bytes("0C0010325476" "98BADCFE000000000000");
    const std::string sevens = hex_bytes("1C007777777777777777777777777777");
    const std::string filter4 = hex_bytes("4000F0E1D2C3B4A5968778695A4B3C2D");
    const std::string no_filter = hex_bytes("5F03FFFF0000FFFF0000FFFF0000FFFF");
    write(dir / "fuzz_adpcm", "ramp", blocks(0, 0, ramp + sevens));
    write(dir / "fuzz_adpcm", "extremes", blocks(INT32_MAX, INT32_MIN, filter4 + no_filter + filter4));
    write(dir / "fuzz_adpcm", "history", blocks(1504, 1484, sevens + filter4));
    return 0;
}
