#include "script.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "loader.h"
#include "spu_interface.h"

namespace {

constexpr size_t script_max_bytes = size_t{64} << 20;

struct script_parser {
    script* out = nullptr;
    std::string base_dir;
    int line = 0;
    std::string error;

    bool fail(const std::string& message)
    {
        error = out->name + ":" + std::to_string(line) + ": " + message;
        return false;
    }
};

std::string script_trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Splits off the first word of `rest`, leaving the remainder trimmed.
std::string script_word(std::string* rest)
{
    size_t end = rest->find_first_of(" \t");
    std::string word = rest->substr(0, end);
    *rest = end == std::string::npos ? "" : script_trim(rest->substr(end));
    return word;
}

std::string script_path(const script_parser& p, const std::string& file)
{
    if (file.empty() || file[0] == '/' || p.base_dir.empty())
        return file;
#ifdef _WIN32
    if (file.size() > 1 && file[1] == ':')
        return file;
#endif
    return p.base_dir + "/" + file;
}

bool script_take_number(script_parser& p, std::string* rest, const char* what, int64_t* value)
{
    std::string word = script_word(rest);
    if (word.empty())
        return p.fail(std::string("missing ") + what);
    if (!script_number(word, value))
        return p.fail("bad number '" + media_shown(word) + "' for " + what);
    return true;
}

bool script_no_more(script_parser& p, const std::string& rest, const std::string& command)
{
    return rest.empty() || p.fail("too many arguments for " + command + ": '" + media_shown(rest) + "'");
}

// The index of the file's one entry in script::wavs, read on first use.
bool script_take_wav(script_parser& p, const std::string& file, size_t* index)
{
    if (file.empty())
        return p.fail("missing sound file name");
    std::string path = script_path(p, file);
    for (size_t i = 0; i < p.out->wav_paths.size(); i++)
        if (p.out->wav_paths[i] == path) {
            *index = i;
            return true;
        }
    media_sound wav;
    std::string why;
    if (media_read_sound(path, &wav, &why) != 0)
        return p.fail(why);
    if (wav.channels > 2)
        return p.fail(media_shown(path) + ": " + std::to_string(wav.channels) +
                      " channels; CD audio is mono or stereo");
    *index = p.out->wavs.size();
    p.out->wavs.push_back(std::move(wav));
    p.out->wav_paths.push_back(path);
    return true;
}

bool script_line(script_parser& p, const std::string& text)
{
    std::string rest = script_trim(text.substr(0, text.find('#')));
    if (rest.empty())
        return true;
    std::string command = script_word(&rest);
    script_cmd cmd{};
    cmd.line = p.line;
    int64_t v = 0;

    if (command == "expect") {
        cmd.kind = script_kind::expect;
        const std::vector<script_cmd>& cmds = p.out->cmds;
        const script_cmd* prev = cmds.empty() ? nullptr : &cmds.back();
        bool has_result = prev != nullptr &&
                          (prev->kind == script_kind::frame ||
                           (prev->kind == script_kind::call && loader_export_table[prev->export_index].result == 1));
        if (!has_result)
            return p.fail("expect must follow a call that returns a number");
        cmd.export_index = prev->kind == script_kind::call ? prev->export_index : -1;
        std::string word = rest;
        if (!script_take_number(p, &rest, "the expected value", &v) || !script_no_more(p, rest, command))
            return false;
        cmd.value = v;
        cmd.hex = word.size() > 1 && (word[0] == '0' && (word[1] == 'x' || word[1] == 'X'));
    } else if (command == "wait") {
        cmd.kind = script_kind::wait;
        if (!script_take_number(p, &rest, "the milliseconds", &v) || !script_no_more(p, rest, command))
            return false;
        if (v < 0)
            return p.fail("wait takes a time of 0 or more milliseconds");
        cmd.ms = static_cast<uint32_t>(v);
    } else if (command == "load") {
        cmd.kind = script_kind::load;
        if (!script_take_number(p, &rest, "the byte address", &v))
            return false;
        if (v < 0 || v >= iface_ram_bytes || (v & 1) != 0)
            return p.fail("load address must be even and below 0x80000");
        if (rest.empty())
            return p.fail("missing file name");
        media_adpcm adpcm;
        std::string why;
        if (media_read_adpcm(script_path(p, rest), media_has_ext(rest, ".vag"), &adpcm, &why) != 0)
            return p.fail(why);
        if (static_cast<uint64_t>(v) + adpcm.blocks.size() > iface_ram_bytes)
            return p.fail(media_shown(rest) + ": " + std::to_string(adpcm.blocks.size()) +
                          " bytes do not fit in sound memory from " + std::to_string(v));
        cmd.address = static_cast<uint32_t>(v);
        cmd.data = p.out->blobs.size();
        p.out->blobs.push_back(std::move(adpcm.blocks));
    } else if (command == "stream") {
        cmd.kind = script_kind::stream;
        if (!script_take_wav(p, rest, &cmd.wav))
            return false;
        uint32_t rate = p.out->wavs[cmd.wav].rate;
        if (!iface_cd_rate(rate))
            return p.fail(media_shown(rest) + ": " + std::to_string(rate) +
                          " Hz; CD audio streams at 18900 or 37800 Hz");
    } else if (command == "frame") {
        cmd.kind = script_kind::frame;
        int64_t stereo = 0;
        if (!script_take_number(p, &rest, "the frame's frequency", &v) ||
            !script_take_number(p, &rest, "the frame's stereo flag", &stereo) || !script_take_wav(p, rest, &cmd.wav))
            return false;
        cmd.rate = static_cast<int32_t>(v);
        cmd.stereo = static_cast<int32_t>(stereo);
    } else {
        cmd.kind = script_kind::call;
        cmd.export_index = loader_find_export(command.c_str());
        if (cmd.export_index < 0)
            return p.fail("unknown command '" + media_shown(command) + "'");
        const loader_export_info& e = loader_export_table[cmd.export_index];
        if (e.args < 0)
            return p.fail(command + " is reached through stream and frame");
        for (int i = 0; i < e.args; i++) {
            if (rest.empty())
                return p.fail(command + " takes " + std::to_string(e.args) + " argument" + (e.args == 1 ? "" : "s"));
            if (!script_take_number(p, &rest, "an argument", &v))
                return false;
            cmd.args[i] = static_cast<uint32_t>(v);
        }
        if (!script_no_more(p, rest, command))
            return false;
    }
    p.out->cmds.push_back(cmd);
    return true;
}

}  // namespace

bool script_number(const std::string& token, int64_t* out)
{
    const char* s = token.c_str();
    bool negative = *s == '-';
    if (negative)
        s++;
    bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex && negative)
        return false;
    const char* digits = hex ? s + 2 : s;
    if (*digits == '\0')
        return false;
    for (const char* c = digits; *c != '\0'; c++)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(*c)) : std::isdigit(static_cast<unsigned char>(*c))))
            return false;
    errno = 0;
    unsigned long long magnitude = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE || magnitude > (negative ? 0x80000000ull : 0xFFFFFFFFull))
        return false;
    *out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

int32_t script_parse(const std::string& text, const std::string& name, const std::string& base_dir, script* out,
                     std::string* error)
{
    *out = {};
    out->name = name;
    script_parser p;
    p.out = out;
    p.base_dir = base_dir;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        p.line++;
        if (line.find('\0') != std::string::npos) {
            p.fail("a NUL byte in the line");
            *error = p.error;
            return -1;
        }
        if (!script_line(p, line)) {
            *error = p.error;
            return -1;
        }
    }
    return 0;
}

int32_t script_load(const std::string& path, script* out, std::string* error)
{
    std::vector<uint8_t> text;
    if (media_read_file(path, script_max_bytes, "a script may be", &text, error) != 0)
        return -1;
    size_t slash = path.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    return script_parse(std::string(text.begin(), text.end()), path, dir, out, error);
}
