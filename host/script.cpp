/*
 * Parses a text script into a list of commands plus the sound and ADPCM data they refer to by
 * index. The text is cut into lines; each line's first word selects a parser, which fills one
 * command, and the command is appended only if the whole line is valid. A script_parser carries
 * the output, the line number, the first error and the files already read through these calls.
 * Parsing stops at the first bad line and leaves an empty script. Once all lines are read, a
 * backward pass marks the last load of each blob, which is what lets script_release free data
 * while a script runs.
 */
#include "script.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "loader.h"
#include "spu_interface.h"

namespace {

// 64 MiB, or 67108864 bytes; script_load passes it to the file reader as its limit.
constexpr size_t script_max_bytes = size_t{64} << 20;
// Between words, and around a line: \r too, for scripts written with CRLF.
constexpr const char* script_blanks = " \t\r\v\f";

using script_file_key = std::pair<uint64_t, uint64_t>;

// State of one parse. `out` is borrowed from the caller, and the two maps hold indices into its
// vectors, so entries there must not be removed or reordered while parsing.
struct script_parser {
    script* out = nullptr;
    std::string base_dir;
    // Counted from 1: script_lines raises it before it handles a line.
    int line = 0;
    std::string error;
    // Each file read once, whatever the names it goes by: its entry in
    // script::blobs or script::wavs.
    std::map<script_file_key, size_t> blob_of, wav_of;

    // Returns false so that a parser can report and stop in one return statement. out->name has
    // already been through host_shown, so it is used here as it is.
    bool fail(const std::string& message)
    {
        error = out->name + ":" + std::to_string(line) + ": " + message;
        return false;
    }
};

std::string script_trim(const std::string& s)
{
    // A string of blanks alone gives an empty one, which script_line takes as a line with nothing
    // to do.
    size_t b = s.find_first_not_of(script_blanks);
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(script_blanks);
    return s.substr(b, e - b + 1);
}

// Splits off the first word of `rest`, leaving the remainder trimmed.
std::string script_word(std::string* rest)
{
    // Expects `rest` to start with a word: a leading blank would give an empty word. With no blank
    // left, the whole string is the word and `rest` becomes empty. "load 0x10 a b.vag" gives
    // "load" and leaves "0x10 a b.vag".
    size_t end = rest->find_first_of(script_blanks);
    std::string word = rest->substr(0, end);
    *rest = end == std::string::npos ? "" : script_trim(rest->substr(end));
    return word;
}

// File names are relative to the script's directory, not to the working directory: "a.wav" in
// "tests/run.txt" becomes "tests/a.wav". Absolute names stay as written.
std::string script_path(const script_parser& p, const std::string& file)
{
    if (file.empty() || file[0] == '/' || p.base_dir.empty())
        return file;
#ifdef _WIN32
    // A drive letter, as in "C:", also makes the name stand by itself.
    if (file.size() > 1 && file[1] == ':')
        return file;
#endif
    return p.base_dir + "/" + file;
}

// Consumes one word even if it turns out bad. `what` completes the message, and *value is written
// only on success.
bool script_take_number(script_parser& p, std::string* rest, const char* what, int64_t* value)
{
    std::string word = script_word(rest);
    if (word.empty())
        return p.fail(std::string("missing ") + what);
    if (!script_number(word, value))
        return p.fail("bad number '" + host_shown(word) + "' for " + what);
    return true;
}

bool script_no_more(script_parser& p, const std::string& rest, const std::string& command)
{
    // Gives true when nothing is left; otherwise fail supplies both the message and the false.
    return rest.empty() || p.fail("too many arguments for " + command + ": '" + host_shown(rest) + "'");
}

// Whether `path` names a file already read: its entry in `known` then. A
// path that names nothing has no key, and is left to its reader to explain.
bool script_known(const std::map<script_file_key, size_t>& known, const std::string& path,
                  std::optional<script_file_key>* key, size_t* index)
{
    // False has two meanings for the caller. With *key set, the file exists but is new, and the
    // caller should store its entry under that key; with *key empty, there is nothing to store it
    // under. *index is written only on true.
    media_file_id id;
    key->reset();
    if (media_file_identity(path, &id) != 0)
        return false;
    *key = script_file_key{id.device, id.inode};
    const auto at = known.find(**key);
    if (at == known.end())
        return false;
    *index = at->second;
    return true;
}

// The index of the file's one entry in script::wavs, read on first use.
bool script_take_wav(script_parser& p, const std::string& file, size_t* index)
{
    // Checked before the path is joined, as an empty name would otherwise be passed on to the
    // reader.
    if (file.empty())
        return p.fail("missing sound file name");
    std::string path = script_path(p, file);
    std::optional<script_file_key> key;
    if (script_known(p.wav_of, path, &key, index))
        return true;
    media_sound wav;
    std::string why;
    if (media_read_sound(path, &wav, &why) != 0)
        return p.fail(why);
    // Refused before anything is stored, so a file that fails leaves neither an entry nor a key.
    if (wav.channels > 2)
        return p.fail(host_shown(path) + ": " + std::to_string(wav.channels) + " channels; CD audio is mono or stereo");
    *index = p.out->wavs.size();
    // wavs and wav_paths grow together, so one index serves both. For a file known under two
    // names, the path kept is the one used first.
    p.out->wavs.push_back(std::move(wav));
    p.out->wav_paths.push_back(path);
    if (key)
        p.wav_of[*key] = *index;
    return true;
}

// The index of the file's one entry in script::blobs, read on first use.
bool script_take_blob(script_parser& p, const std::string& file, size_t* index)
{
    // Works as script_take_wav does, but keeps only the blocks of the ADPCM data.
    // script_parse_load has already refused an empty name.
    std::string path = script_path(p, file);
    std::optional<script_file_key> key;
    if (script_known(p.blob_of, path, &key, index))
        return true;
    media_adpcm adpcm;
    std::string why;
    if (media_read_adpcm(path, media_adpcm_form::content, &adpcm, &why) != 0)
        return p.fail(why);
    *index = p.out->blobs.size();
    p.out->blobs.push_back(std::move(adpcm.blocks));
    if (key)
        p.blob_of[*key] = *index;
    return true;
}

// Each script command's parser: what follows its word in `rest`, into `cmd`.
// False when the line is malformed (the reason kept in `p`).
bool script_parse_expect(script_parser& p, const std::string& command, std::string& rest, script_cmd* cmd)
{
    cmd->kind = script_kind::expect;
    // `prev` points into the vector itself. It stays valid because script_line appends the new
    // command only after this parser returns.
    const std::vector<script_cmd>& cmds = p.out->cmds;
    const script_cmd* prev = cmds.empty() ? nullptr : &cmds.back();
    bool has_result =
        prev != nullptr && (prev->kind == script_kind::frame ||
                            (prev->kind == script_kind::call && loader_export_table[prev->export_index].result == 1));
    // An expect is itself a command, so a second one in a row fails here: its predecessor is
    // neither a frame nor a call.
    if (!has_result)
        return p.fail("expect must follow a call that returns a number");
    // -1 stands for the result of a frame, which has no export index of its own.
    cmd->export_index = prev->kind == script_kind::call ? prev->export_index : -1;
    // Copied before script_take_number consumes it. As script_no_more then demands that nothing
    // follows, the copy is exactly the one number, and its spelling decides `hex`: "0x1F" sets it,
    // "31" does not.
    const std::string word = rest;
    if (!script_take_number(p, &rest, "the expected value", &cmd->value) || !script_no_more(p, rest, command))
        return false;
    cmd->hex = word.size() > 1 && (word[0] == '0' && (word[1] == 'x' || word[1] == 'X'));
    return true;
}

bool script_parse_wait(script_parser& p, const std::string& command, std::string& rest, script_cmd* cmd)
{
    cmd->kind = script_kind::wait;
    int64_t v = 0;
    if (!script_take_number(p, &rest, "the milliseconds", &v) || !script_no_more(p, rest, command))
        return false;
    if (v < 0)
        return p.fail("wait takes a time of 0 or more milliseconds");
    // Loses nothing: script_number accepts at most 0xFFFFFFFF, and negative values were refused
    // above.
    cmd->ms = static_cast<uint32_t>(v);
    return true;
}

bool script_parse_load(script_parser& p, const std::string&, std::string& rest, script_cmd* cmd)
{
    cmd->kind = script_kind::load;
    int64_t v = 0;
    if (!script_take_number(p, &rest, "the byte address", &v))
        return false;
    // Tested on the 64-bit value, before it is narrowed, so a negative address cannot pass as a
    // large one.
    if (v < 0 || v >= iface_ram_bytes || (v & 1) != 0)
        return p.fail("load address must be even and below 0x80000");
    if (rest.empty())
        return p.fail("missing file name");
    // The whole remainder is the file name, so it may contain blanks. The same holds for stream
    // and frame.
    if (!script_take_blob(p, rest, &cmd->data))
        return false;
    const size_t bytes = p.out->blobs[cmd->data].size();
    // The size is known only once the file is read. The sum is taken in 64 bits; data that ends
    // exactly at the top of sound memory still fits.
    if (static_cast<uint64_t>(v) + bytes > iface_ram_bytes)
        return p.fail(host_shown(rest) + ": " + std::to_string(bytes) + " bytes do not fit in sound memory from " +
                      std::to_string(v));
    cmd->address = static_cast<uint32_t>(v);
    return true;
}

bool script_parse_stream(script_parser& p, const std::string&, std::string& rest, script_cmd* cmd)
{
    cmd->kind = script_kind::stream;
    if (!script_take_wav(p, rest, &cmd->wav))
        return false;
    uint32_t rate = p.out->wavs[cmd->wav].rate;
    // The rate is checked here, not in script_take_wav, because frame shares that function and
    // gives its own frequency in the script.
    if (!iface_cd_rate(rate))
        return p.fail(host_shown(rest) + ": " + std::to_string(rate) + " Hz; CD audio streams at 18900 or 37800 Hz");
    return true;
}

bool script_parse_frame(script_parser& p, const std::string&, std::string& rest, script_cmd* cmd)
{
    cmd->kind = script_kind::frame;
    int64_t rate = 0, stereo = 0;
    // The order of the operands is the order of the arguments on the line: each call consumes its
    // word, and the file name is what remains. A failure skips the later calls, so the first
    // message is kept.
    if (!script_take_number(p, &rest, "the frame's frequency", &rate) ||
        !script_take_number(p, &rest, "the frame's stereo flag", &stereo) || !script_take_wav(p, rest, &cmd->wav))
        return false;
    cmd->rate = static_cast<int32_t>(rate);
    cmd->stereo = static_cast<int32_t>(stereo);
    return true;
}

// Any other word names an export.
bool script_parse_call(script_parser& p, const std::string& command, std::string& rest, script_cmd* cmd)
{
    cmd->kind = script_kind::call;
    // Reached for every word that is not in script_words, so a misspelt command ends here as an
    // unknown one.
    cmd->export_index = loader_find_export(command.c_str());
    if (cmd->export_index < 0)
        return p.fail("unknown command '" + host_shown(command) + "'");
    const loader_export_info& e = loader_export_table[cmd->export_index];
    // A negative count in the export table marks exports that a script cannot call by name.
    if (e.args < 0)
        return p.fail(command + " is reached through stream and frame");
    for (int i = 0; i < e.args; i++) {
        int64_t v = 0;
        // Tested before script_take_number, so a short line gets the message with the expected
        // count and not just "missing".
        if (rest.empty())
            return p.fail(command + " takes " + std::to_string(e.args) + " argument" + (e.args == 1 ? "" : "s"));
        if (!script_take_number(p, &rest, "an argument", &v))
            return false;
        // Arguments are kept as 32-bit patterns: -1 becomes 0xFFFFFFFF, so signed and unsigned
        // parameters can be written naturally.
        cmd->args[i] = static_cast<uint32_t>(v);
    }
    return script_no_more(p, rest, command);
}

// One signature for all parsers, so script_line can call any of them through a pointer. Those that
// have no use for `command` leave it unnamed.
struct script_word_parser {
    const char* word;
    bool (*parse)(script_parser& p, const std::string& command, std::string& rest, script_cmd* cmd);
};

// A word listed here takes precedence over an export of the same name.
const script_word_parser script_words[] = {
    {"expect", script_parse_expect}, {"wait", script_parse_wait},   {"load", script_parse_load},
    {"stream", script_parse_stream}, {"frame", script_parse_frame},
};

bool script_line(script_parser& p, const std::string& text)
{
    // The comment is cut off before the line is split, so '#' cannot be part of a file name.
    // Without one, find returns npos and substr keeps the whole line.
    std::string rest = script_trim(text.substr(0, text.find('#')));
    if (rest.empty())
        return true;
    const std::string command = script_word(&rest);
    auto parse = script_parse_call;
    for (const script_word_parser& w : script_words)
        if (command == w.word)
            parse = w.parse;
    // Value-initialised, so fields that a parser does not set are not left indeterminate.
    script_cmd cmd{};
    cmd.line = p.line;
    if (!parse(p, command, rest, &cmd))
        return false;
    // Appending last keeps failed lines out of the list and lets expect see the preceding command
    // at its back.
    p.out->cmds.push_back(cmd);
    return true;
}

}  // namespace

// Accepts decimal with an optional minus, or hex with 0x, from -2147483648 to 4294967295: whatever
// fits 32 bits as signed or unsigned. *out is untouched on failure.
bool script_number(const std::string& token, int64_t* out)
{
    const char* s = token.c_str();
    bool negative = *s == '-';
    if (negative)
        s++;
    bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // Hex gives a bit pattern, so "-0x10" is refused.
    if (hex && negative)
        return false;
    const char* digits = hex ? s + 2 : s;
    if (*digits == '\0')
        return false;
    // Each character is checked first because strtoull by itself would skip blanks, accept a sign
    // and stop quietly at trailing text. The casts are needed because these functions are
    // undefined for negative char values.
    for (const char* c = digits; *c != '\0'; c++)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(*c)) : std::isdigit(static_cast<unsigned char>(*c))))
            return false;
    errno = 0;
    // The base is given explicitly, so a leading zero does not mean octal: "010" is ten.
    unsigned long long magnitude = std::strtoull(digits, nullptr, hex ? 16 : 10);
    // The limit depends on the sign: "-2147483648" passes, "-2147483649" does not, and
    // "4294967295" does.
    if (errno == ERANGE || magnitude > (negative ? 0x80000000ull : 0xFFFFFFFFull))
        return false;
    *out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

namespace {

// Marks each blob's last load, after which the session may drop it.
void script_mark_last_uses(script* s)
{
    // Walking backward, the first load met for a blob is its last in the script. If commands 2 and
    // 7 load the same blob, 7 is marked and 2 is not.
    std::vector<bool> seen(s->blobs.size());
    for (auto c = s->cmds.rbegin(); c != s->cmds.rend(); ++c)
        if (c->kind == script_kind::load && !seen[c->data]) {
            c->last_use = true;
            seen[c->data] = true;
        }
}

bool script_lines(script_parser& p, const char* text, size_t size)
{
    // The byte-order mark that some editors put before UTF-8 text.
    const size_t bom = size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    // `at` is the start of a line. For "ab\ncd" it goes 0, 3, 6 and the loop ends; a final newline
    // adds no extra line.
    for (size_t at = bom; at < size;) {
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
        const size_t length = end != nullptr ? static_cast<size_t>(end - text) - at : size - at;
        p.line++;
        const std::string line(text + at, length);
        // script_number reads its word as a C string and would stop at a NUL, taking the part
        // before it as the whole number.
        if (line.find('\0') != std::string::npos)
            return p.fail("a NUL byte in the line");
        if (!script_line(p, line))
            return false;
        at += length + 1;
    }
    return true;
}

// Returns 0, -1 for a bad line or -2 when memory runs out. On either failure *out is left empty,
// never half filled.
int32_t script_parse_text(const char* text, size_t size, const std::string& name, const std::string& base_dir,
                          script* out, std::string* error)
{
    *out = {};
    script_parser p;
    try {
        out->name = host_shown(name);
        p.out = out;
        p.base_dir = base_dir;
        if (script_lines(p, text, size)) {
            // Needs the complete list, as a later line may load the same blob again.
            script_mark_last_uses(out);
            return 0;
        }
        *out = {};
        *error = p.error;
    } catch (const std::bad_alloc&) {
        // What was read is freed first, so that the message can be made.
        const int line = p.line;
        *out = {};
        // Drops the maps and strings of the parser as well, which is why the line number is copied
        // out beforehand.
        p = {};
        *error = host_shown(name) + ":" + std::to_string(line) + ": out of memory";
        return -2;
    }
    return -1;
}

}  // namespace

int32_t script_parse(const std::string& text, const std::string& name, const std::string& base_dir, script* out,
                     std::string* error)
{
    return script_parse_text(text.data(), text.size(), name, base_dir, out, error);
}

int32_t script_load(const std::string& path, script* out, std::string* error)
{
    *out = {};
    std::vector<uint8_t> text;
    // The reader's non-zero result is passed on unchanged, together with its message.
    if (int32_t failed = media_read_file(path, script_max_bytes, "a script may be", &text, error))
        return failed;
    // Both separators count. A path without one gives an empty directory, and script_path then
    // leaves file names as they are.
    size_t slash = path.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    return script_parse_text(reinterpret_cast<const char*>(text.data()), text.size(), path, dir, out, error);
}

void script_release(script* s, const script_cmd& c)
{
    // Swapping with an empty vector gives the memory back, which clear() need not do. The slot
    // itself stays, so the indices in other commands remain valid. Call it only once the load has
    // used its data.
    if (c.kind == script_kind::load && c.last_use)
        std::vector<uint8_t>().swap(s->blobs[c.data]);
}
