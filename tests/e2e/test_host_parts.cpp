// The host's own parts: the ADPCM encoder, the marks and pitch of a sample,
// the script parser and the file readers under it, text shown in messages,
// and the list of exports against the plug-in's export files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adpcm_encode.h"
#include "adpcm_reference.h"
#include "files.h"
#include "loader.h"
#include "media.h"
#include "sample.h"
#include "script.h"
#include "text.h"
#include "wav.h"

namespace {

double snr_db(const std::vector<int16_t>& want, const std::vector<int16_t>& got)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < want.size(); i++) {
        signal += double(want[i]) * want[i];
        noise += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-9));
}

struct signal_case {
    const char* name;
    double hz;
    double amplitude;  // of full scale
    double noise;      // of full scale, added
    double min_snr_db;
};

TEST(Encoder, RoundTripKeepsTheSignal)
{
    const signal_case cases[] = {
        {"quiet low sine", 220, 0.05, 0, 50},
        {"loud sine", 440, 0.9, 0, 50},
        {"high sine", 6000, 0.5, 0, 28},
        {"sine in noise", 300, 0.4, 0.1, 25},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> x(4410);
        uint32_t seed = 1;
        for (size_t n = 0; n < x.size(); n++) {
            seed = seed * 1103515245u + 12345u;
            double noise = (double(seed >> 16 & 0x7FFF) / 16384.0 - 1.0) * c.noise;
            const double tone = c.amplitude * std::sin(2 * M_PI * c.hz * double(n) / 44100.0);
            x[n] = int16_t(std::lround(32767 * (tone + noise)));
        }
        std::vector<uint8_t> blocks = enc_encode(x.data(), uint32_t(x.size()), false);
        ASSERT_EQ(blocks.size(), (x.size() + 27) / 28 * 16);
        for (size_t b = 0; b < blocks.size(); b += 16) {
            EXPECT_LE(blocks[b] >> 4, 4) << "block " << b / 16 << " uses no prediction filter";
            EXPECT_LE(blocks[b] & 15, 12) << "block " << b / 16 << " uses a shift that loses bits";
        }
        std::vector<int16_t> y = ref_decode(blocks);
        y.resize(x.size());
        EXPECT_GT(snr_db(x, y), c.min_snr_db);
    }
}

// Anything the decoder can produce without clamping, the encoder finds again
// exactly: it searches every filter and shift with the decoder's own
// arithmetic and carries the history.
TEST(Encoder, ReproducesDecodableSignalsExactly)
{
    std::vector<uint8_t> blocks(40 * 16);
    uint32_t seed = 7;
    for (size_t b = 0; b < 40; b++) {
        uint8_t* p = &blocks[b * 16];
        p[0] = uint8_t((b % 5) << 4 | (8 + b % 5));  // filters 0-4, shifts 8-12
        for (int i = 2; i < 16; i++) {
            seed = seed * 1103515245u + 12345u;
            // Small nibbles (-2..1) keep the predicted signal far from the clamp.
            p[i] = uint8_t(((seed >> 16 & 3) - 2) & 15) | uint8_t((((seed >> 20 & 3) - 2) & 15) << 4);
        }
    }
    std::vector<int16_t> x = ref_decode(blocks);
    std::vector<int16_t> y = ref_decode(enc_encode(x.data(), uint32_t(x.size()), false));
    EXPECT_EQ(x, y);
}

TEST(Encoder, EndAndLoopBits)
{
    struct row {
        uint32_t count;
        bool loop;
        std::vector<uint8_t> flags;
    };
    const row rows[] = {
        {0, false, {0x01}},        {0, true, {0x07}},        {28, false, {0x01}},
        {29, false, {0x00, 0x01}}, {29, true, {0x04, 0x03}}, {84, true, {0x04, 0x00, 0x03}},
    };
    std::vector<int16_t> x(100, 1000);
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.count << " samples, loop " << r.loop);
        std::vector<uint8_t> blocks = enc_encode(x.data(), r.count, r.loop);
        ASSERT_EQ(blocks.size(), r.flags.size() * 16);
        for (size_t b = 0; b < r.flags.size(); b++)
            EXPECT_EQ(blocks[b * 16 + 1], r.flags[b]) << "block " << b;
    }
}

// Blocks written as "s6 z7": s a block with sound, z a silent one (no data
// bits, no prediction), p one with no data bits but a prediction filter;
// then the flag byte in hex.
std::vector<uint8_t> marked_blocks(const std::string& text)
{
    std::vector<int16_t> tone(28 * 8);
    for (size_t n = 0; n < tone.size(); n++)
        tone[n] = int16_t(6000 * std::sin(double(n) * 0.3));
    const std::vector<uint8_t> sound = enc_encode(tone.data(), uint32_t(tone.size()), false);
    std::vector<uint8_t> out;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        std::vector<uint8_t> block(16, 0);
        if (w[0] == 's')
            block.assign(sound.begin() + long(out.size() % sound.size()),
                         sound.begin() + long(out.size() % sound.size()) + 16);
        if (w[0] == 'p')
            block[0] = 0x1C;
        block[1] = uint8_t(std::stoi(w.substr(1), nullptr, 16));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// What play keys on, from the blocks' marks as encoders write them.
TEST(Sample, MarksAsTheFileGivesThem)
{
    struct row {
        const char* in;
        bool loop;        // --loop
        const char* out;  // blocks and flags kept
        bool repeats;
        uint32_t loop_block;
        bool stop_dropped;
    };
    const row rows[] = {
        // One-shots: to the end mark, a silent stop block left off.
        {"z0 s0 s0 s0 z7", false, "z0 s0 s0 s1", false, 0, true},
        {"z0 s0 s1", false, "z0 s0 s1", false, 0, false},
        {"s0 z5", false, "s1", false, 0, true},
        {"s0 s0", false, "s0 s1", false, 0, false},
        {"s0 s1 s6 s3", false, "s0 s1", false, 0, false},
        {"z7", false, "z1", false, 0, false},
        // A loop from the last loop-start mark; what follows the end is not read.
        {"z0 s6 s2 s3 z7", false, "z0 s6 s2 s3", true, 1, false},
        {"z0 s4 s0 s3", false, "z0 s4 s0 s3", true, 1, false},
        {"s4 s4 s0 s3", false, "s4 s4 s0 s3", true, 1, false},
        {"s0 s3", false, "s0 s3", true, 0, false},
        // An end block that sounds, or still predicts, makes a loop of its own.
        {"s0 s7", false, "s0 s7", true, 1, false},
        {"s0 p7", false, "s0 p7", true, 1, false},
        // --loop: from the loop-start mark, else the first block with sound.
        {"z0 s0 s0 z7", true, "z0 s4 s3", true, 1, true},
        {"s0 s4 s1", true, "s0 s4 s3", true, 1, false},
        {"z0 z0", true, "z4 z3", true, 0, false},
        {"z0 s6 s2 s3", true, "z0 s6 s2 s3", true, 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.in << (r.loop ? " --loop" : ""));
        sample s;
        s.blocks = marked_blocks(r.in);
        sample_mark(&s, r.loop);
        EXPECT_EQ(s.blocks, marked_blocks(r.out));
        EXPECT_EQ(s.repeats, r.repeats);
        EXPECT_EQ(s.loop_block, r.loop_block);
        EXPECT_EQ(s.stop_dropped, r.stop_dropped);
        EXPECT_EQ(sample_played_blocks(s), s.blocks.size() / 16 - r.loop_block);
    }
}

// The pitch nearest a rate (0x1000 is 44100 Hz), and back within the range
// the plug-in plays.
TEST(Sample, PitchOfARate)
{
    const uint32_t rows[][2] = {
        {44100, 0x1000},
        {22050, 0x0800},
        {0, 0x1000},
        {37800, 3511},  // 3510.86
        {18900, 1755},
        {1000, 93},
        {48000, 4458},
        {32000, 2972},  // 1755.43, 92.88, 4458.23, 2972.15
        {1, 0},
        {6, 1},
        {705581, 65534},
        {705600, 0xFFFF},
        {4000000000u, 0xFFFF},  // 0.09, 0.56, 65534.24, clamped
    };
    for (const auto& r : rows)
        EXPECT_EQ(sample_pitch(r[0]), r[1]) << r[0] << " Hz";
    EXPECT_DOUBLE_EQ(sample_pitch_hz(0x1000), 44100.0);
    EXPECT_DOUBLE_EQ(sample_pitch_hz(0x0800), 22050.0);
    EXPECT_DOUBLE_EQ(sample_pitch_hz(1), 100.0);
    EXPECT_DOUBLE_EQ(sample_pitch_hz(0xFFFF), 100000.0);
}

class Parser : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        dir = testing::TempDir() + "/parser_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
              std::to_string(getpid());
        std::filesystem::create_directories(dir);
        FILE* f = std::fopen((dir + "/two.raw").c_str(), "wb");
        uint8_t two_blocks[32] = {0x0C, 0x00, 0x12, 0x34};
        std::fwrite(two_blocks, 1, sizeof two_blocks, f);
        std::fclose(f);
        write_wav("cd.wav", 37800, 2, SF_FORMAT_PCM_16);
        write_wav("tone44.wav", 44100, 1, SF_FORMAT_PCM_16);
        write_wav("tone3.wav", 37800, 3, SF_FORMAT_PCM_16);
    }

    void write_wav(const char* name, int rate, int channels, int subtype, size_t frames = 3000)
    {
        const std::vector<int16_t> samples(frames * size_t(channels), 100);
        ASSERT_EQ(wav_write(dir + "/" + name, rate, channels, samples, subtype), "");
    }

    void write_file(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // A .vag file of `data` bytes of 0x11, its header saying so.
    void write_vag(const std::string& name, size_t data)
    {
        std::string error;
        ASSERT_EQ(media_write_vag(dir + "/" + name, std::vector<uint8_t>(data, 0x11), 22050, "t", &error), 0) << error;
    }

    void TearDown() override { std::filesystem::remove_all(dir); }

    int32_t parse(const std::string& text, script* s, std::string* error)
    {
        return script_parse(text, "t.spu", dir, s, error);
    }
};

TEST_F(Parser, ReadsEveryCommand)
{
    script s;
    std::string error;
    ASSERT_EQ(parse("# comment\n"
                    "SPUopen2   # the host's window\n"
                    "expect 0\n"
                    "  SPUputOne 0x1000 0xBEEF\n"
                    "SPUsetPitch 3 -1\n"
                    "expect -1\n"
                    "wait 250\n"
                    "load 0x1000 two.raw\n"
                    "stream cd.wav\n"
                    "frame 44100 2 cd.wav\n"
                    "expect 0x0\n"
                    "\n",
                    &s, &error),
              0)
        << error;
    ASSERT_EQ(s.cmds.size(), 10u);
    EXPECT_EQ(s.cmds[0].kind, script_kind::call);
    EXPECT_EQ(s.cmds[0].line, 2);
    EXPECT_EQ(s.cmds[2].args[0], 0x1000u);
    EXPECT_EQ(s.cmds[2].args[1], 0xBEEFu);
    EXPECT_EQ(s.cmds[3].args[1], 0xFFFFFFFFu);
    EXPECT_EQ(s.cmds[4].kind, script_kind::expect);
    EXPECT_EQ(s.cmds[4].value, -1);
    EXPECT_FALSE(s.cmds[4].hex);
    EXPECT_EQ(s.cmds[5].ms, 250u);
    EXPECT_EQ(s.cmds[6].address, 0x1000u);
    EXPECT_EQ(s.blobs[s.cmds[6].data].size(), 32u);
    EXPECT_EQ(s.blobs[s.cmds[6].data][2], 0x12);
    EXPECT_EQ(s.cmds[7].kind, script_kind::stream);
    EXPECT_EQ(s.cmds[8].rate, 44100);
    EXPECT_EQ(s.cmds[8].stereo, 2);
    // stream and frame of one file share it, and so its position.
    EXPECT_EQ(s.cmds[7].wav, s.cmds[8].wav);
    EXPECT_EQ(s.wavs.size(), 1u);
    EXPECT_EQ(s.cmds[9].export_index, -1);
    EXPECT_TRUE(s.cmds[9].hex);
}

TEST_F(Parser, MalformedLinesNameTheirLine)
{
    struct row {
        const char* text;
        const char* message;  // after "t.spu:LINE: "
        int line;
    };
    const row rows[] = {
        {"SPUinit\nSPUbogus 1\n", "unknown command 'SPUbogus'", 2},
        {"SPUputOne 0x1000\n", "SPUputOne takes 2 arguments", 1},
        {"SPUsetAddr 1 2 3\n", "too many arguments for SPUsetAddr: '3'", 1},
        {"SPUopen2 5\n", "too many arguments for SPUopen2: '5'", 1},
        {"SPUsetPitch 3 0x1g\n", "bad number '0x1g' for an argument", 1},
        {"SPUsetPitch 3 4294967296\n", "bad number '4294967296' for an argument", 1},
        {"SPUsetPitch 3 -2147483649\n", "bad number '-2147483649' for an argument", 1},
        {"SPUsetPitch 3 -0x10\n", "bad number '-0x10' for an argument", 1},
        {"SPUplayADPCMchannel 0\n", "SPUplayADPCMchannel is reached through stream and frame", 1},
        {"expect 0\n", "expect must follow a call that returns a number", 1},
        {"SPUputOne 0 0\nexpect 0\n", "expect must follow a call that returns a number", 2},
        {"HOVgetLibName\nexpect 0\n", "expect must follow a call that returns a number", 2},
        {"SPUinit\nwait 5\nexpect 0\n", "expect must follow a call that returns a number", 3},
        {"SPUinit\nexpect zero\n", "bad number 'zero' for the expected value", 2},
        {"wait\n", "missing the milliseconds", 1},
        {"wait -5\n", "wait takes a time of 0 or more milliseconds", 1},
        {"wait 5 6\n", "too many arguments for wait: '6'", 1},
        {"SPUinit\nexpect 0 0\n", "too many arguments for expect: '0'", 2},
        {"load 0x1001 two.raw\n", "load address must be even and below 0x80000", 1},
        {"load 0x80000 two.raw\n", "load address must be even and below 0x80000", 1},
        {"load 0x7FFF0 two.raw\n", "two.raw: 32 bytes do not fit in sound memory from 524272", 1},
        {"load 0x1000\n", "missing file name", 1},
        {"stream tone44.wav\n", "tone44.wav: 44100 Hz; CD audio streams at 18900 or 37800 Hz", 1},
        {"frame 37800 1\n", "missing sound file name", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        script s;
        std::string error;
        EXPECT_EQ(parse(r.text, &s, &error), -1);
        EXPECT_EQ(error, "t.spu:" + std::to_string(r.line) + ": " + r.message);
    }
}

// A NUL byte ends no line; a long token comes back cut in the message.
TEST_F(Parser, NulBytesAndLongTokens)
{
    script s;
    std::string error;
    EXPECT_EQ(parse(std::string("SPUinit\nSPUopen\0 2\n", 17), &s, &error), -1);
    EXPECT_EQ(error, "t.spu:2: a NUL byte in the line");

    const std::string token(10'000'000, 'x');
    for (const std::string& text : {token + "\n", "SPUinit " + token + "\n", "wait " + token + "\n"}) {
        EXPECT_EQ(parse(text, &s, &error), -1);
        EXPECT_LT(error.size(), 300u) << error.substr(0, 300);
        EXPECT_NE(error.find("... (10000000 bytes)'"), std::string::npos) << error.substr(0, 300);
    }
}

TEST_F(Parser, FilesThatCannotBeUsed)
{
    std::filesystem::create_directories(dir + "/sub");
    FILE* big = std::fopen((dir + "/big.raw").c_str(), "wb");
    std::vector<uint8_t> bytes(0x80000 + 16);
    std::fwrite(bytes.data(), 1, bytes.size(), big);
    std::fclose(big);
    write_wav("empty.wav", 37800, 1, SF_FORMAT_PCM_16, 0);
    const char* rows[][2] = {
        {"load 0 missing.raw\n", "missing.raw: No such file or directory"},
        {"stream tone3.wav\n", "tone3.wav: 3 channels; CD audio is mono or stereo"},
        {"frame 37800 0 two.raw\n", "two.raw: "},
        {"load 0 sub\n", "sub: a directory, not a file"},
        {"stream sub\n", "sub: a directory, not a file"},
        {"load 0 big.raw\n", "big.raw: larger than sound memory (524288 bytes)"},
        {"load 0 /dev/zero\n", "/dev/zero: larger than sound memory (524288 bytes)"},
        {"frame 37800 1 empty.wav\n", "empty.wav: no samples in it"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0]);
        script s;
        std::string error;
        EXPECT_EQ(parse(r[0], &s, &error), -1);
        EXPECT_NE(error.find(r[1]), std::string::npos) << error;
        EXPECT_EQ(error.rfind("t.spu:1: ", 0), 0u) << error;
    }
}

// Scripts from other editors: CRLF line ends, a UTF-8 byte-order mark, \v
// and \f between words. Each parses as its plain form does.
TEST_F(Parser, LineEndsAndBlanksOfOtherEditors)
{
    const std::string plain = "SPUinit\nSPUsetPitch 3 0x800\nwait 5\nload 0x1000 two.raw\nstream cd.wav\n";
    script want;
    std::string error;
    ASSERT_EQ(parse(plain, &want, &error), 0) << error;
    const char* rows[] = {
        "SPUinit\r\nSPUsetPitch 3 0x800\r\nwait 5\r\nload 0x1000 two.raw\r\nstream cd.wav\r\n",
        "SPUinit\r\nSPUsetPitch 3 0x800 # pitch\r\nwait 5\r\nload 0x1000 two.raw\r\nstream cd.wav",
        "\xEF\xBB\xBFSPUinit\nSPUsetPitch 3 0x800\nwait 5\nload 0x1000 two.raw\nstream cd.wav\n",
        "SPUinit\v\nSPUsetPitch\v3\f0x800\nwait\f5\nload\v0x1000\ftwo.raw\f\nstream\t cd.wav\n",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(host_shown(text));
        script s;
        ASSERT_EQ(parse(text, &s, &error), 0) << error;
        ASSERT_EQ(s.cmds.size(), want.cmds.size());
        for (size_t i = 0; i < s.cmds.size(); i++) {
            EXPECT_EQ(s.cmds[i].kind, want.cmds[i].kind) << i;
            EXPECT_EQ(s.cmds[i].line, want.cmds[i].line) << i;
            EXPECT_EQ(s.cmds[i].args[1], want.cmds[i].args[1]) << i;
            EXPECT_EQ(s.cmds[i].ms, want.cmds[i].ms) << i;
        }
        EXPECT_EQ(s.blobs, want.blobs);
        EXPECT_EQ(s.wavs.size(), 1u);
    }
    // A mark after the start is no blank.
    EXPECT_EQ(parse("SPUinit\n\xEF\xBB\xBFSPUinit\n", &want, &error), -1);
    EXPECT_EQ(error, "t.spu:2: unknown command '\xEF\xBB\xBFSPUinit'");
}

// Loads up to the last byte of sound memory, from a file of exactly its size
// (raw, or a .vag file's data) and from an address that the data ends at.
TEST_F(Parser, LoadsThatFillSoundMemory)
{
    write_file("full.raw", std::vector<uint8_t>(0x80000, 0x22));
    write_file("over.raw", std::vector<uint8_t>(0x80001, 0x22));
    write_vag("full.vag", 0x80000);
    write_vag("over.vag", 0x80002);
    struct row {
        const char* text;
        size_t bytes;         // loaded; 0: refused
        const char* message;  // then, at the end of "t.spu:1: ..."
    };
    const row rows[] = {
        {"load 0 full.raw\n", 0x80000, ""},
        {"load 0 full.vag\n", 0x80000, ""},
        {"load 0x7FFE0 two.raw\n", 32, ""},
        {"load 2 full.raw\n", 0, "full.raw: 524288 bytes do not fit in sound memory from 2"},
        {"load 0x7FFE2 two.raw\n", 0, "two.raw: 32 bytes do not fit in sound memory from 524258"},
        {"load 0 over.raw\n", 0, "over.raw: larger than sound memory (524288 bytes)"},
        {"load 0 over.vag\n", 0, "over.vag: larger than sound memory (524288 bytes)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        script s;
        std::string error;
        if (r.bytes == 0) {
            EXPECT_EQ(parse(r.text, &s, &error), -1);
            EXPECT_TRUE(error.starts_with("t.spu:1: ") && error.ends_with(r.message)) << error;
            continue;
        }
        ASSERT_EQ(parse(r.text, &s, &error), 0) << error;
        ASSERT_EQ(s.blobs.size(), 1u);
        EXPECT_EQ(s.blobs[0].size(), r.bytes);
    }
}

// A load takes a .vag file by its header, whatever its name, and any other
// file as its bytes; sound files too go by their content.
TEST_F(Parser, FilesGoByTheirContent)
{
    write_vag("UPPER.VAG", 32);
    write_vag("vag-named.raw", 32);
    write_file("raw-named.vag", std::vector<uint8_t>(48, 0x33));
    std::filesystem::copy_file(dir + "/cd.wav", dir + "/CD.WAV");
    std::filesystem::copy_file(dir + "/cd.wav", dir + "/cd-named.bin");
    struct row {
        const char* file;
        size_t bytes;
        uint8_t first;
    };
    const row rows[] = {{"UPPER.VAG", 32, 0x11}, {"vag-named.raw", 32, 0x11}, {"raw-named.vag", 48, 0x33}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        script s;
        std::string error;
        ASSERT_EQ(parse(std::string("load 0 ") + r.file + "\n", &s, &error), 0) << error;
        ASSERT_EQ(s.blobs[0].size(), r.bytes);
        EXPECT_EQ(s.blobs[0][0], r.first);
    }
    for (const char* file : {"CD.WAV", "cd-named.bin"}) {
        script s;
        std::string error;
        ASSERT_EQ(parse(std::string("stream ") + file + "\n", &s, &error), 0) << error;
        EXPECT_EQ(s.wavs[0].rate, 37800u) << file;
    }
}

// A file is read once whatever its spellings and links, so that a script's
// memory grows with its files, not its lines; and each load records whether
// it is its data's last, which script_release then frees.
TEST_F(Parser, EachFileReadOnce)
{
    std::filesystem::create_directories(dir + "/sub");
    std::filesystem::create_hard_link(dir + "/two.raw", dir + "/hard.raw");
    std::filesystem::create_symlink(dir + "/two.raw", dir + "/soft.raw");
    std::filesystem::copy_file(dir + "/two.raw", dir + "/copy.raw");
    std::filesystem::create_symlink(dir + "/cd.wav", dir + "/cd-link.wav");
    script s;
    std::string error;
    ASSERT_EQ(parse("load 0 two.raw\n"
                    "load 0x100 ./two.raw\n"
                    "load 0x200 copy.raw\n"
                    "load 0x300 sub/../two.raw\n"
                    "load 0x400 .//hard.raw\n"
                    "stream cd.wav\n"
                    "frame 37800 1 ./cd-link.wav\n"
                    "load 0x500 " +
                        dir + "/soft.raw\n" + "load 0x600 copy.raw\n",
                    &s, &error),
              0)
        << error;
    ASSERT_EQ(s.blobs.size(), 2u);  // two.raw and its copy
    EXPECT_EQ(s.wavs.size(), 1u);
    EXPECT_EQ(s.wav_paths.size(), 1u);
    const std::vector<size_t> data = {0, 0, 1, 0, 0, 0, 1};
    const std::vector<bool> last = {false, false, false, false, false, true, true};
    std::vector<size_t> loads;
    for (const script_cmd& c : s.cmds)
        if (c.kind == script_kind::load)
            loads.push_back(size_t(&c - s.cmds.data()));
    ASSERT_EQ(loads.size(), data.size());
    for (size_t i = 0; i < loads.size(); i++) {
        const script_cmd& c = s.cmds[loads[i]];
        EXPECT_EQ(c.data, data[i]) << "load " << i;
        EXPECT_EQ(c.last_use, last[i]) << "load " << i;
        script_release(&s, c);
        EXPECT_EQ(s.blobs[c.data].empty(), bool(last[i])) << "load " << i;
    }
    // Whatever else the session passes it, only a last use frees.
    ASSERT_EQ(parse("load 0 two.raw\nload 0 two.raw\n", &s, &error), 0) << error;
    script_release(&s, s.cmds[0]);
    EXPECT_EQ(s.blobs[0].size(), 32u);
}

// Numbers at the ends of their range and in each form; and the commands
// whose bounds are inclusive.
TEST_F(Parser, NumbersAtTheirBounds)
{
    const std::pair<const char*, int64_t> good[] = {
        {"0xFFFFFFFF", 0xFFFFFFFF},
        {"4294967295", 0xFFFFFFFF},
        {"-2147483648", -2147483648LL},
        {"0X1f", 31},
        {"007", 7},
        {"-0", 0},
    };
    for (const auto& [token, value] : good) {
        int64_t v = 1;
        EXPECT_TRUE(script_number(token, &v)) << token;
        EXPECT_EQ(v, value) << token;
    }
    for (const char* token : {"", "-", "0x", "+1", "1e3", " 1", "1 ", "0x-1", "--1"}) {
        int64_t v = 0;
        EXPECT_FALSE(script_number(token, &v)) << '"' << token << '"';
    }
    script s;
    std::string error;
    ASSERT_EQ(parse("wait 0\nSPUinit\nexpect 0X1F\nload 0x7FFFE two.raw\n", &s, &error), -1);
    EXPECT_EQ(error, "t.spu:4: two.raw: 32 bytes do not fit in sound memory from 524286");
    write_file("one.raw", {0x12, 0x34});
    ASSERT_EQ(parse("wait 0\nSPUinit\nexpect 0X1F\nload 0x7FFFE one.raw\n", &s, &error), 0) << error;
    EXPECT_EQ(s.cmds[0].ms, 0u);
    EXPECT_TRUE(s.cmds[2].hex);
    EXPECT_EQ(s.cmds[2].value, 31);
    EXPECT_EQ(s.cmds[3].address, 0x7FFFEu);
}

// A .vag header's data size: the data there is when 0 or more than there
// is; the name up to its NUL, printable characters only.
TEST_F(Parser, VagHeaderSaysHowMuch)
{
    const uint32_t rows[][2] = {{16, 16}, {0, 32}, {32, 32}, {33, 32}, {0xFFFFFFFF, 32}};
    for (const auto& r : rows) {
        std::vector<uint8_t> file(48 + 32, 0x44);
        std::memcpy(file.data(), "VAGp\0\0\0\x20\0\0\0\0", 12);
        for (int i = 0; i < 4; i++) {
            file[12 + i] = uint8_t(r[0] >> (24 - 8 * i));
            file[16 + i] = uint8_t(37800 >> (24 - 8 * i));
        }
        std::memcpy(&file[32],
                    "ab\x01"
                    "c\0d",
                    6);
        write_file("h.vag", file);
        media_adpcm a;
        std::string error;
        ASSERT_EQ(media_read_adpcm(dir + "/h.vag", media_adpcm_form::vag, &a, &error), 0) << error;
        EXPECT_EQ(a.blocks.size(), r[1]) << "size " << r[0];
        EXPECT_EQ(a.rate, 37800u);
        EXPECT_EQ(a.version, 0x20u);
        EXPECT_EQ(a.name, "abc");
    }
}

// Names that spu-host still tells by their ending (--out FILE.wav).
TEST(Media, ExtensionsIgnoreCase)
{
    const std::pair<const char*, bool> rows[] = {
        {"out.wav", true}, {"OUT.WAV", true}, {"a.Wav", true},   {".wav", true},
        {"wav", false},    {"a.wave", false}, {"a.wav ", false}, {"a_wav", false},
    };
    for (const auto& [path, is_wav] : rows)
        EXPECT_EQ(media_has_ext(path, ".wav"), is_wav) << path;
}

// play keeps a sound file's rate when a pitch plays it within 0.5 %, else
// resamples it to 44100 Hz, by more than libsamplerate's factor of 256 too.
TEST_F(Parser, SampleRateKeptWithinHalfAPercent)
{
    const uint32_t rows[][2] = {{44100, 44100}, {30000, 30000}, {150, 150}, {110, 44100}, {120000, 44100}};
    for (const auto& r : rows) {
        write_wav("r.wav", int(r[0]), 1, SF_FORMAT_PCM_16, 2000);
        sample smp;
        std::string error;
        ASSERT_EQ(sample_read(dir + "/r.wav", false, false, &smp, &error), 0) << error;
        EXPECT_EQ(smp.file_rate, r[0]);
        EXPECT_EQ(smp.rate, r[1]) << r[0] << " Hz";
        const double played = 2000.0 * r[1] / r[0];
        EXPECT_NEAR(double(smp.file_blocks), std::ceil(played / 28), 2) << r[0] << " Hz";
    }
}

// What a message shows of a file's text or a path: control characters
// escaped, printable UTF-8 as it is, every byte of invalid UTF-8 as \xNN.
TEST(Shown, EscapesWhatATerminalWouldObey)
{
    const char* rows[][2] = {
        {"plain words, ~!", "plain words, ~!"},
        {"\x1B]0;title\x07\x1B[2J", "\\e]0;title\\a\\e[2J"},
        {"\t\n\r\v\f\b\x01\x1F\x7F", "\\t\\n\\r\\v\\f\\b\\x01\\x1F\\x7F"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 \xC2\xA0 \xF4\x8F\xBF\xBF",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 \xC2\xA0 \xF4\x8F\xBF\xBF"},
        {"\xC2\x9B"
         "2J \xC2\x85",
         "\\xC2\\x9B2J \\xC2\\x85"},                                                                    // C1 controls
        {"\xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF", "\\xC0\\xAF \\xE0\\x80\\xAF \\xF0\\x80\\x80\\xAF"},  // overlong
        {"\xED\xA0\x80 \xF4\x90\x80\x80 \xFF", "\\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80 \\xFF"},  // surrogate, > U+10FFFF
        {"\xE2\x82x \xC3", "\\xE2\\x82x \\xC3"},                                               // cut short
    };
    for (const auto& r : rows)
        EXPECT_EQ(host_shown(r[0]), r[1]);
    EXPECT_EQ(host_shown(std::string(300, 'x')), std::string(200, 'x') + "... (300 bytes)");
    // Cut after whole escapes and characters, never inside one.
    std::string escapes;
    for (int i = 0; i < 100; i++)
        escapes += "\\e";
    EXPECT_EQ(host_shown(std::string(150, '\x1B')), escapes + "... (150 bytes)");
    std::string euros;
    for (int i = 0; i < 67; i++)
        euros += "\xE2\x82\xAC";
    EXPECT_EQ(host_shown(euros + euros), euros + "... (402 bytes)");
}

// Every message of the parser and the readers that shows a script's words,
// its name or a path shows them escaped.
TEST_F(Parser, MessagesShowFileTextEscaped)
{
    struct row {
        const char* text;
        const char* message;  // after "t.spu:1: "
    };
    const row rows[] = {
        {"\x1B]0;owned\x07\x1B[2J\n", "unknown command '\\e]0;owned\\a\\e[2J'"},
        {"wait 5\x1B[K\n", "bad number '5\\e[K' for the milliseconds"},
        {"SPUinit \x9B\n", "too many arguments for SPUinit: '\\x9B'"},
        {"load 0 \x1B[2J.raw\n", "\x1B[2J.raw: No such file or directory"},
        {"stream \x1B[2J.wav\n", "\x1B[2J.wav: No such file or directory"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(host_shown(r.text));
        script s;
        std::string error;
        EXPECT_EQ(parse(r.text, &s, &error), -1);
        const std::string tail = r.message;
        // Paths come with the script's directory before them.
        const std::string want = tail[0] == '\x1B' ? host_shown(dir + "/" + tail) : tail;
        EXPECT_EQ(error, "t.spu:1: " + want);
    }
    script s;
    std::string error;
    EXPECT_EQ(script_parse("bogus\n", "a\x1B[2J.spu", dir, &s, &error), -1);
    EXPECT_EQ(error, "a\\e[2J.spu:1: unknown command 'bogus'");
    EXPECT_EQ(script_load(dir + "/\x1B[2J.spu", &s, &error), -1);
    EXPECT_EQ(error, host_shown(dir) + "/\\e[2J.spu: No such file or directory");
    write_vag("\x1B[2J.vag", 0);
    sample smp;
    EXPECT_EQ(sample_read(dir + "/\x1B[2J.vag", false, false, &smp, &error), -1);
    EXPECT_EQ(error, host_shown(dir) + "/\\e[2J.vag: no ADPCM block in it");
    // A plug-in's path, in the loader's words and the system loader's.
    std::ofstream(dir + "/\x1B[2J.so") << "not a library";
    std::string aarch64(
        "\x7F"
        "ELF\x02\x01\x01",
        7);
    aarch64.resize(64);
    aarch64[18] = static_cast<char>(183);
    std::ofstream(dir + "/arm\x1B[2J.so") << aarch64;
    for (const char* name : {"/\x1B[2J.so", "/gone\x1B[2J.so", "/arm\x1B[2J.so"}) {
        loader_plugin plugin;
        EXPECT_EQ(loader_open(dir + name, &plugin, &error), -1);
        EXPECT_EQ(error.find('\x1B'), std::string::npos) << error;
        EXPECT_NE(error.find("\\e[2J.so"), std::string::npos) << error;
    }
}

// Running out of memory while a script is read or parsed is an error that
// names the script, never an exception: run in a child whose address space
// ends not far past what it uses.
TEST_F(Parser, OutOfMemoryIsAnError)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit leaves";
#endif
#endif
    // 60 MB of short lines: the file fits the limit, its commands do not.
    std::string text;
    for (int i = 0; i < 8'000'000; i++)
        text += "wait 1\n";
    std::ofstream(dir + "/big.spu") << text;
    struct row {
        const char* what;
        size_t headroom;  // of address space past what the child uses
        bool from_file;
    };
    const row rows[] = {{"reading the file", 32 << 20, true}, {"parsing the text", 96 << 20, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(out[0]);
            long pages = 0;
            FILE* statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1)
                _exit(3);
            std::fclose(statm);
            const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + r.headroom;
            const rlimit as = {limit, limit};
            if (setrlimit(RLIMIT_AS, &as) != 0)
                _exit(3);
            script s;
            std::string error;
            const int32_t result =
                r.from_file ? script_load(dir + "/big.spu", &s, &error) : script_parse(text, "t.spu", dir, &s, &error);
            const std::string report = std::to_string(result) + " " + error;
            if (write(out[1], report.data(), report.size()) < 0)
                _exit(3);
            _exit(0);
        }
        close(out[1]);
        std::string report;
        char chunk[256];
        for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
            report.append(chunk, size_t(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string name = r.from_file ? dir + "/big.spu" : "t.spu";
        EXPECT_EQ(report.rfind("-2 " + name + ":", 0), 0u) << report;
        EXPECT_NE(report.find(": out of memory"), std::string::npos) << report;
    }
}

// The plug-in's module-definition file (names and ordinals) and version
// script (names) are made from spu-host's list at build time
// (cmake/exports.cmake): a row the making misreads shows here.
TEST(ExportFiles, ListTheHostsExports)
{
    const std::vector<std::pair<std::string, int>> listed = {
#define SPU_EXPORT_ENTRY(ordinal, name, ...) {#name, ordinal},
#include "exports.inc"
    };
    ASSERT_EQ(listed.size(), size_t(loader_export_count));

    // The .def: "NAME @ORDINAL" lines after EXPORTS, in ordinal order.
    const std::string def = file_text(SPU_DEF_FILE);
    ASSERT_FALSE(def.empty()) << SPU_DEF_FILE;
    const size_t exports = def.find("EXPORTS");
    ASSERT_NE(exports, std::string::npos);
    std::istringstream def_lines(def.substr(exports + 7));
    std::vector<std::pair<std::string, int>> in_def;
    std::string line;
    while (std::getline(def_lines, line)) {
        std::istringstream words(line);
        std::string name, ordinal;
        if (!(words >> name))
            continue;
        words >> ordinal;
        const bool numbered = ordinal.size() > 1 && ordinal[0] == '@';
        in_def.emplace_back(name, numbered ? std::atoi(ordinal.c_str() + 1) : -1);
    }
    EXPECT_EQ(in_def, listed);

    // The version script: the names between "global:" and "local:", each ending in ';'.
    const std::string map = file_text(SPU_MAP_FILE);
    ASSERT_FALSE(map.empty()) << SPU_MAP_FILE;
    const size_t global = map.find("global:"), local = map.find("local:");
    ASSERT_NE(global, std::string::npos);
    ASSERT_NE(local, std::string::npos);
    std::string names = map.substr(global + 7, local - global - 7);
    std::replace(names.begin(), names.end(), ';', ' ');
    std::istringstream map_words(names);
    std::vector<std::string> in_map, want;
    for (std::string name; map_words >> name;)
        in_map.push_back(name);
    for (const auto& e : listed)
        want.push_back(e.first);
    std::sort(in_map.begin(), in_map.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(in_map, want);
}

}  // namespace
