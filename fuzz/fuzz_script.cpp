// spu-host's script parser on any text, with files to name in a directory of
// its own (a .vag sample, raw blocks, WAV files at both CD rates and at
// others, a file that is none of these, a directory). Checked: numbers
// against a reference of their form; a parsed script holds only commands
// that can run (known exports with their arguments, expect after a call
// with a result, loads that fit sound memory, streams at a CD rate, files
// of 16-bit PCM), in line order, each load marked as its data's last or
// not; a refused one names its line in a message without control
// characters, and the lines before it parse as they are.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loader.h"
#include "media.h"
#include "scratch.h"
#include "script.h"

namespace {

void make_fixtures()
{
    make_scratch_dir();
    std::string error;
    std::vector<uint8_t> blocks(48, 0x22);
    blocks[16 + 1] = 0x04;
    blocks[32 + 1] = 0x03;
    const auto wav = [&](const char* name, uint32_t rate, uint32_t channels) {
        media_sound w;
        w.rate = rate;
        w.channels = channels;
        for (uint32_t i = 0; i < 3000 * channels; ++i)
            w.samples.push_back(static_cast<int16_t>(i * 97));
        if (media_write_wav(scratch_dir + "/" + name, w, &error) != 0)
            fail("cannot write a fixture", error);
    };
    wav("s18.wav", 18900, 1);
    wav("s37.wav", 37800, 2);
    wav("s44.wav", 44100, 2);
    if (media_write_vag(scratch_dir + "/a.vag", blocks, 22050, "fixture", &error) != 0)
        fail("cannot write a fixture", error);
    FILE* raw = std::fopen((scratch_dir + "/r.bin").c_str(), "wb");
    FILE* none = std::fopen((scratch_dir + "/x.wav").c_str(), "wb");
    if (!raw || !none || std::fwrite(blocks.data(), 1, blocks.size(), raw) != blocks.size() ||
        std::fputs("not a sound file", none) < 0 || std::fclose(raw) != 0 || std::fclose(none) != 0)
        fail("cannot write a fixture");
    std::filesystem::create_directory(scratch_dir + "/d");
}

// The number form scripts take: '-' and decimal digits, or 0x and hex
// digits, from -2^31 to 2^32 - 1.
bool reference_number(const std::string& t, int64_t* out)
{
    const bool negative = !t.empty() && t[0] == '-';
    size_t i = negative ? 1 : 0;
    const bool hex = t.size() >= i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X');
    if (hex && negative)
        return false;
    i += hex ? 2 : 0;
    if (i == t.size())
        return false;
    int64_t magnitude = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : -1;
        if (hex && digit < 0)
            digit = c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            return false;
        magnitude = std::min<int64_t>(magnitude * (hex ? 16 : 10) + digit, int64_t{1} << 33);
    }
    if (magnitude > (negative ? int64_t{1} << 31 : (int64_t{1} << 32) - 1))
        return false;
    *out = negative ? -magnitude : magnitude;
    return true;
}

void check_numbers(const std::string& text)
{
    // Every word of the text, as the parser splits words.
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\v\f\n", at)) != std::string::npos) {
        const size_t end = text.find_first_of(" \t\r\v\f\n", at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
        if (word.find('\0') != std::string::npos)
            continue;
        int64_t got = 0, want = 0;
        const bool ok = script_number(word, &got), ref = reference_number(word, &want);
        expect(ok == ref && (!ok || got == want), "script_number disagrees with the number form", word);
    }
}

bool has_result(const script_cmd& c)
{
    return c.kind == script_kind::frame ||
           (c.kind == script_kind::call && loader_export_table[c.export_index].result == 1);
}

void check_script(const script& s, int lines)
{
    expect(s.wavs.size() == s.wav_paths.size(), "the script's WAV files and their paths disagree");
    for (const media_sound& w : s.wavs)
        expect(w.channels >= 1 && w.channels <= 2 && !w.samples.empty() && w.samples.size() % w.channels == 0,
               "a script took a WAV file it cannot send");
    int last_line = 0;
    for (size_t i = 0; i < s.cmds.size(); ++i) {
        const script_cmd& c = s.cmds[i];
        expect(c.line > last_line && c.line <= lines, "the commands are not in line order");
        last_line = c.line;
        switch (c.kind) {
        case script_kind::call: {
            expect(c.export_index >= 0 && c.export_index < loader_export_count, "a call of no export");
            const loader_export_info& e = loader_export_table[c.export_index];
            expect(e.args >= 0 && (e.args >= 1 || c.args[0] == 0) && (e.args >= 2 || c.args[1] == 0),
                   "a call with arguments its export does not take");
            break;
        }
        case script_kind::expect:
            expect(i > 0 && has_result(s.cmds[i - 1]), "expect after a command without a result");
            expect(c.export_index == (s.cmds[i - 1].kind == script_kind::call ? s.cmds[i - 1].export_index : -1),
                   "expect checks another command than the one before it");
            expect(c.value >= -(int64_t{1} << 31) && c.value < int64_t{1} << 32, "an expected value out of range");
            break;
        case script_kind::wait:
            break;
        case script_kind::load: {
            expect(c.data >= 0 && static_cast<size_t>(c.data) < s.blobs.size(), "a load of no data");
            expect(c.address % 2 == 0 && c.address + s.blobs[c.data].size() <= 0x80000,
                   "a load that does not fit sound memory");
            const bool later = std::any_of(s.cmds.begin() + long(i) + 1, s.cmds.end(), [&](const script_cmd& l) {
                return l.kind == script_kind::load && l.data == c.data;
            });
            expect(c.last_use == !later, "a load's last use of its data is marked otherwise");
            break;
        }
        case script_kind::stream:
            expect(c.wav >= 0 && static_cast<size_t>(c.wav) < s.wavs.size(), "a stream of no file");
            expect(s.wavs[c.wav].rate == 18900 || s.wavs[c.wav].rate == 37800,
                   "a stream at another rate than CD audio");
            break;
        case script_kind::frame:
            expect(c.wav >= 0 && static_cast<size_t>(c.wav) < s.wavs.size(), "a frame of no file");
            break;
        default:
            fail("a command of no kind");
        }
    }
}

// Lines as the parser reads them: a last line needs no newline.
int line_count(const std::string& text)
{
    const auto newlines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    return newlines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    make_fixtures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Only the fixtures' directory: no path of the machine, so that a name
    // cannot open a device or a pipe.
    if (text.find_first_of("/\\") != std::string::npos)
        return 0;
    check_numbers(text);

    script s;
    std::string error;
    const int32_t result = script_parse(text, "fuzz", scratch_dir, &s, &error);
    const int lines = line_count(text);
    if (result == 0) {
        expect(error.empty(), "a parsed script came with an error");
        check_script(s, lines);
        return 0;
    }
    expect(result == -1, "script_parse returned neither 0 nor -1");
    // "fuzz:LINE: message", the line one of the text's, the message of a
    // bounded length.
    int line = 0;
    size_t after = 0;
    expect(error.compare(0, 5, "fuzz:") == 0 && sscanf(error.c_str() + 5, "%d%zn", &line, &after) == 1 &&
               error.compare(5 + after, 2, ": ") == 0 && line >= 1 && line <= lines,
           "an error that does not name a line of the script", error);
    expect(error.size() < 2 * scratch_dir.size() + 1024, "an error message of unbounded length", error);
    expect(std::none_of(error.begin(), error.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }),
           "an error message shows a control character", error);
    // The lines before the refused one parse.
    size_t cut = 0;
    for (int i = 1; i < line; ++i)
        cut = text.find('\n', cut) + 1;
    script before;
    std::string before_error;
    expect(script_parse(text.substr(0, cut), "fuzz", scratch_dir, &before, &before_error) == 0,
           "the lines before a refused one do not parse", before_error);
    check_script(before, lines);
    return 0;
}
