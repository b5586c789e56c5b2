// spu-host's sample and sound file loaders on any file: the input is
// written to a file read as a .vag sample, as raw ADPCM blocks, by its
// content as either, as a file of a size limit, by its head, and as a sound
// file through libsndfile. The
// ADPCM readers must take exactly what their format says (the .vag header's
// size where it fits, sound memory's 512 KiB at most); a sound file that
// loads must give whole sample frames, load the same under a frame limit it
// meets and fail under one it does not, and its 16-bit PCM come back the same
// from a WAV file of its own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media.h"
#include "scratch.h"

namespace {

constexpr size_t ram_bytes = 0x80000;
constexpr size_t vag_header = 48;

std::string path(const char* name)
{
    return scratch_dir + "/" + name;
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void check_adpcm(const std::vector<uint8_t>& bytes)
{
    media_adpcm raw, vag, either;
    std::string error;
    const bool raw_ok = media_read_adpcm(path("in.bin"), media_adpcm_form::raw, &raw, &error) == 0;
    expect(raw_ok == (bytes.size() <= ram_bytes), "raw blocks were taken or refused against their size", error);
    if (raw_ok)
        expect(raw.blocks == bytes && raw.rate == 0, "raw blocks did not load as they are");

    // A .vag file: "VAGp", the data size at byte 12 and the rate at byte 16,
    // big-endian; the data from byte 48, all of it when the size is 0 or
    // more than there is.
    const bool vag_ok = media_read_adpcm(path("in.bin"), media_adpcm_form::vag, &vag, &error) == 0;
    const bool starts_vag = bytes.size() >= 4 && std::memcmp(bytes.data(), "VAGp", 4) == 0;
    const bool is_vag = starts_vag && bytes.size() >= vag_header && bytes.size() <= ram_bytes + vag_header;
    expect(vag_ok == is_vag, "a .vag file was taken or refused against its header and size", error);
    // By content: a .vag file when it starts as one, else raw blocks.
    const bool either_ok = media_read_adpcm(path("in.bin"), media_adpcm_form::content, &either, &error) == 0;
    expect(either_ok == (starts_vag ? vag_ok : raw_ok), "a file read by its content was taken or refused otherwise",
           error);
    if (either_ok)
        expect(either.blocks == (starts_vag ? vag.blocks : raw.blocks) &&
                   either.rate == (starts_vag ? vag.rate : raw.rate),
               "a file read by its content is not what its form gives");
    if (!vag_ok)
        return;
    const size_t there = bytes.size() - vag_header, said = be32(&bytes[12]);
    const size_t size = said == 0 || said > there ? there : said;
    expect(vag.rate == be32(&bytes[16]), "a .vag file's rate is not its header's");
    expect(vag.blocks == std::vector<uint8_t>(bytes.data() + vag_header, bytes.data() + vag_header + size),
           "a .vag file's data is not what its header says");
}

void check_file_limit(const std::vector<uint8_t>& bytes)
{
    const size_t limit = bytes.empty() ? 0 : bytes[0] * 17;
    std::vector<uint8_t> got;
    std::string error;
    const bool ok = media_read_file(path("in.bin"), limit, "the limit", &got, &error) == 0;
    expect(ok == (bytes.size() <= limit), "a file was read or refused against its limit", error);
    expect(ok ? got == bytes : got.empty(), "a file read is not the file");
    std::vector<uint8_t> head;
    expect(media_read_head(path("in.bin"), limit, &head, &error) == 0 &&
               head == std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(std::min(limit, bytes.size()))),
           "a file's head is not its first bytes", error);
    expect(!media_what(head).empty(), "a file's head was not described");
}

// The frame limit check_sound passes to the reader.
uint64_t frame_limit = 0;
std::string within_limit(const media_sound& header)
{
    return header.frames <= frame_limit ? "" : "over the limit";
}

void check_sound()
{
    media_sound sound;
    std::string error;
    if (media_read_sound(path("in.bin"), &sound, &error) != 0) {
        expect(!error.empty(), "a sound file was refused without a reason");
        return;
    }
    expect(sound.channels >= 1 && sound.rate > 0 && sound.samples.size() == sound.frames * sound.channels &&
               !sound.samples.empty(),
           "a sound file loaded without whole sample frames");
    media_sound limited;
    frame_limit = sound.frames;
    expect(media_read_sound(path("in.bin"), &limited, &error, within_limit) == 0 && limited.samples == sound.samples,
           "a sound file loads otherwise under a frame limit it meets", error);
    media_sound refused;
    frame_limit = sound.frames - 1;
    expect(media_read_sound(path("in.bin"), &refused, &error, within_limit) != 0,
           "a sound file longer than the frame limit loaded");
    // Through a WAV file of our own and back; only 16-bit samples come back
    // exactly.
    if (sound.encoding != "16-bit PCM")
        return;
    media_sound back;
    expect(media_write_wav(path("out.wav"), sound, &error) == 0, "a loaded sound file could not be written", error);
    expect(media_read_sound(path("out.wav"), &back, &error) == 0, "a written WAV file does not load", error);
    expect(back.rate == sound.rate && back.channels == sound.channels && back.samples == sound.samples,
           "a WAV file of our own came back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    make_scratch_dir();
    // The readers go by a file's content, never its name.
    FILE* f = std::fopen(path("in.bin").c_str(), "wb");
    if (!f || std::fclose(f) != 0)
        fail("cannot make the input file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = open(path("in.bin").c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || (size && write(fd, data, size) != static_cast<ssize_t>(size)) || close(fd) != 0)
        fail("cannot write the input file");
    const std::vector<uint8_t> bytes(data, data + size);
    check_adpcm(bytes);
    check_file_limit(bytes);
    check_sound();
    return 0;
}
