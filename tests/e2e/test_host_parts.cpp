// The host's own parts: the ADPCM encoder, the marks of a sample, the
// script parser, and its list of exports against the plug-in's export files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "adpcm_encode.h"
#include "adpcm_reference.h"
#include "loader.h"
#include "media.h"
#include "sample.h"
#include "script.h"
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
        EXPECT_NE(error.find("... (10000000 characters)'"), std::string::npos) << error.substr(0, 300);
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

std::string file_text(const char* path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// spu.def (names and ordinals) and exports.map (names) are kept by hand
// beside spu-host's list; any drift between the three shows here.
TEST(ExportFiles, ListTheHostsExports)
{
    const std::vector<std::pair<std::string, int>> listed = {
#define SPU_EXPORT_ENTRY(ordinal, name, ...) {#name, ordinal},
#include "exports.inc"
    };
    ASSERT_EQ(listed.size(), size_t(loader_export_count));

    // spu.def: "NAME @ORDINAL" lines after EXPORTS, in ordinal order.
    const std::string def = file_text(SPU_DEF_FILE);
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

    // exports.map: the names between "global:" and "local:", each ending in ';'.
    const std::string map = file_text(SPU_MAP_FILE);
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
