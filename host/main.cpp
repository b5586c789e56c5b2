// spu-host: a command-line host that loads a sound plug-in by path and drives
// it through its exports as an emulator would.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adpcm_encode.h"
#include "loader.h"
#include "media.h"
#include "script.h"
#include "session.h"

namespace {

constexpr int host_exit_failed = 1;  // a failed expect, a plug-in that does not load
constexpr int host_exit_usage = 2;   // bad options, a malformed script
constexpr uint32_t host_sample_address = 0x1000;  // where play loads its sample
constexpr uint32_t host_sample_max_bytes = 0x80000 - host_sample_address;

const char* host_usage_main =
    "usage: spu-host COMMAND [OPTIONS]\n"
    "\n"
    "Loads a sound plug-in library and drives it through its exports.\n"
    "\n"
    "commands:\n"
    "  info PLUGIN                  name, type, version and export table\n"
    "  run PLUGIN SCRIPT            replay a script of export calls\n"
    "  play PLUGIN SAMPLE           play a .vag or WAV sample on voice 0\n"
    "  stream PLUGIN FILE.wav       feed a WAV file as CD audio frames\n"
    "  demo                         a short piece on the plug-in beside spu-host\n"
    "\n"
    "'spu-host COMMAND --help' describes each command.\n";

const char* host_usage_out =
    "  --out device|null|FILE.wav   where the sound goes: the audio device (real\n"
    "                               time), nowhere, or a WAV file; a file or null\n"
    "                               renders in virtual time, exactly and faster than\n"
    "                               real time. Default: SPU_OUTPUT when it is set\n"
    "                               (device, null or wav:PATH), else the device\n"
    "                               when one opens, else %s.wav\n"
    "  --trace                      print every call with its arguments and result\n"
    "\n"
    "SIGINT or SIGTERM stops the run, closes the plug-in and finishes the output;\n"
    "the exit status is then 130 or 143.\n";

struct host_command {
    const char* name;
    int operands;
    const char* usage;
    const char* options;  // after the output options
};

const host_command host_commands[] = {
    {"info", 1, "usage: spu-host info PLUGIN\n\nShows the plug-in's display name, type, version and its export table.\n",
     nullptr},
    {"run", 2,
     "usage: spu-host run PLUGIN SCRIPT [--out device|null|FILE.wav] [--trace]\n"
     "\n"
     "Replays SCRIPT, one command a line ('#' starts a comment; numbers are\n"
     "decimal, negative allowed, or 0x hex):\n"
     "  EXPORT ARGS...          call an export, e.g. SPUputOne 0x1000 0xBEEF;\n"
     "                          SPUopen2 takes no argument (spu-host passes its window)\n"
     "  expect VALUE            the previous line's result must be VALUE (32 bits;\n"
     "                          16 for SPUgetOne), else exit status 1\n"
     "  wait MS                 let MS milliseconds pass\n"
     "  load ADDR FILE          write raw ADPCM blocks, or a .vag file's data, into\n"
     "                          sound memory from byte ADDR\n"
     "  stream FILE.wav         feed the file (16-bit, 18900 or 37800 Hz) as CD audio\n"
     "                          frames, at its frame rate, during the following waits\n"
     "  frame RATE STEREO FILE  send one frame of the file's next samples, with that\n"
     "                          frequency and stereo flag in its header, now\n"
     "Files are found relative to the script. A malformed line stops the run\n"
     "before any call, with exit status 2.\n"
     "\n"
     "options:\n",
     nullptr},
    {"play", 2,
     "usage: spu-host play PLUGIN SAMPLE [--pitch N] [--volume L,R] [--seconds S]\n"
     "                     [--loop] [--out device|null|FILE.wav] [--trace]\n"
     "\n"
     "Loads SAMPLE into sound memory at 0x1000 and keys it on, on voice 0. A .vag\n"
     "file is taken as it is; a WAV file (mixed to mono) is encoded to ADPCM.\n"
     "\n"
     "options:\n",
     "  --pitch N                    raw pitch, 0x1000 = 44100 Hz (default: the\n"
     "                               sample's own rate)\n"
     "  --volume L,R                 raw volumes, 0 to 0x3FFF (default 0x3FFF,0x3FFF)\n"
     "  --seconds S                  how long to play before the key-off (default:\n"
     "                               the sample's length, 3 s when looping)\n"
     "  --loop                       loop the whole sample\n"},
    {"stream", 2,
     "usage: spu-host stream PLUGIN FILE.wav [--out device|null|FILE.wav] [--trace]\n"
     "\n"
     "Feeds FILE.wav to the plug-in as CD audio frames, one frame per frame period\n"
     "(26.7 ms mono, 53.3 ms stereo). The file must be 16-bit PCM, mono or stereo,\n"
     "at 18900 or 37800 Hz; any other rate is refused.\n"
     "\n"
     "options:\n",
     nullptr},
    {"demo", 0,
     "usage: spu-host demo [--out device|null|FILE.wav] [--trace]\n"
     "\n"
     "Plays a short piece on the plug-in that ships beside spu-host: one looping\n"
     "instrument as an emulator first plays it, then several voices with pitch,\n"
     "volume and pan changes over a CD audio stream.\n"
     "\n"
     "options:\n",
     nullptr},
};

struct host_args {
    const host_command* command = nullptr;
    std::vector<std::string> operands;
    session_options session;
    bool out_given = false;
    int64_t pitch = -1;
    uint32_t volume[2] = {0x3FFF, 0x3FFF};
    double seconds = -1;
    bool loop = false;
};

// Takes `text` as the output: "device", "null", else a WAV file: for --out a
// name ending in .wav, for SPU_OUTPUT "wav:PATH". False when it is neither.
bool host_output(const std::string& text, bool from_env, session_options* out)
{
    if (text == "device" || text == "null") {
        out->out = text == "device" ? session_out::device : session_out::null;
        return true;
    }
    std::string path;
    if (from_env && text.rfind("wav:", 0) == 0)
        path = text.substr(4);
    else if (!from_env && media_has_ext(text, ".wav"))
        path = text;
    if (path.empty())
        return false;
    out->out = session_out::file;
    out->path = path;
    return true;
}

int host_usage_error(const host_command* c, const std::string& message)
{
    std::fprintf(stderr, "spu-host: %s\n", message.c_str());
    std::fprintf(stderr, "'spu-host %s--help' for help\n", c != nullptr ? (std::string(c->name) + " ").c_str() : "");
    return host_exit_usage;
}

void host_help(const host_command* c)
{
    std::fputs(c->usage, stdout);
    if (std::strcmp(c->name, "info") != 0) {
        std::printf(host_usage_out, c->name);
        if (c->options != nullptr)
            std::fputs(c->options, stdout);
    }
}

// Parses the options of command `c`; -1 when help was printed, else 0 or an
// exit status.
int host_parse(int argc, char** argv, host_args* a)
{
    const host_command* c = a->command;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        auto take = [&](std::string* out) {
            if (has_value) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        bool play = std::strcmp(c->name, "play") == 0;
        bool info = std::strcmp(c->name, "info") == 0;
        if (arg == "--help" || arg == "-h") {
            host_help(c);
            return -1;
        } else if (arg == "--out" && !info) {
            std::string out;
            if (!take(&out) || out.empty())
                return host_usage_error(c, "--out needs device, null or FILE.wav");
            a->out_given = true;
            if (!host_output(out, false, &a->session))
                return host_usage_error(c, "--out takes device, null or a file name ending in .wav, not '" +
                                               media_shown(out) + "'");
        } else if (arg == "--trace" && !info && !has_value) {
            a->session.trace = true;
        } else if (arg == "--loop" && play && !has_value) {
            a->loop = true;
        } else if (arg == "--pitch" && play) {
            std::string v;
            int64_t n;
            if (!take(&v) || !script_number(v, &n) || n < 0 || n > 0xFFFF)
                return host_usage_error(c, "--pitch takes a number from 0 to 0xFFFF");
            a->pitch = n;
        } else if (arg == "--volume" && play) {
            std::string v;
            size_t comma;
            int64_t l, r;
            if (!take(&v) || (comma = v.find(',')) == std::string::npos || !script_number(v.substr(0, comma), &l) ||
                !script_number(v.substr(comma + 1), &r) || l < 0 || r < 0 || l > 0xFFFF || r > 0xFFFF)
                return host_usage_error(c, "--volume takes L,R, two numbers from 0 to 0xFFFF");
            a->volume[0] = static_cast<uint32_t>(l);
            a->volume[1] = static_cast<uint32_t>(r);
        } else if (arg == "--seconds" && play) {
            std::string v;
            char* end = nullptr;
            if (take(&v))
                a->seconds = std::strtod(v.c_str(), &end);
            if (end == nullptr || *end != '\0' || v.empty() || !(a->seconds >= 0) || a->seconds > 3600)
                return host_usage_error(c, "--seconds takes a time from 0 to 3600");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return host_usage_error(c, "unknown option '" + media_shown(argv[i]) + "'");
        } else {
            a->operands.push_back(arg);
        }
    }
    if (static_cast<int>(a->operands.size()) != c->operands)
        return host_usage_error(c, std::string(c->name) + " takes " + std::to_string(c->operands) + " operand" +
                                       (c->operands == 1 ? "" : "s"));
    const char* env = std::getenv("SPU_OUTPUT");
    if (a->out_given || std::strcmp(c->name, "info") == 0)
        return 0;
    if (env != nullptr && *env != '\0') {
        if (!host_output(env, true, &a->session))
            return host_usage_error(c, "SPU_OUTPUT='" + media_shown(env) + "' is not an output: use device, null or "
                                       "wav:PATH");
    } else if (!session_device_available()) {
        a->session.out = session_out::file;
        a->session.path = std::string(c->name) + ".wav";
    }
    return 0;
}

int host_load(const std::string& path, loader_plugin* plugin)
{
    std::string error;
    if (loader_open(path, plugin, &error) != 0) {
        std::fprintf(stderr, "spu-host: %s\n", error.c_str());
        return host_exit_failed;
    }
    return 0;
}

int host_info(const std::string& path)
{
    loader_plugin p;
    if (int status = host_load(path, &p))
        return status;
    int32_t version = p.fn.HOVgetLibVersion();
    std::printf("name     %s\n", p.fn.HOVgetLibName());
    std::printf("type     %" PRId32 "\n", p.fn.HOVgetLibType());
    std::printf("version  %" PRId32 ".%" PRId32 ".%" PRId32 " (0x%" PRIX32 ")\n", version >> 16 & 0xFF,
                version >> 8 & 0xFF, version & 0xFF, static_cast<uint32_t>(version));
    std::printf("platform %s\n", p.has_platform ? "control surface found (WAV output and virtual time)"
                                                : "none (plays on its own output, in real time)");
    std::printf("exports  %d\n", loader_export_count);
    for (const loader_export_info& e : loader_export_table)
        std::printf("  %-20s %s\n", e.name, e.signature);
    loader_close(&p);
    return 0;
}

// Runs a script on the plug-in at `path`: the output opened, every command,
// then the close.
int host_session(const std::string& path, const script& s, const session_options& options)
{
    loader_plugin p;
    if (int status = host_load(path, &p))
        return status;
    std::string error;
    if (session_begin(&p, options, &error) != 0) {
        std::fprintf(stderr, "spu-host: %s\n", error.c_str());
        loader_close(&p);
        return host_exit_failed;
    }
    int status = session_run(s);
    int end = session_end();
    loader_close(&p);
    return status != 0 ? status : end;
}

void host_push_call(script* s, const char* name, uint32_t a0 = 0, uint32_t a1 = 0)
{
    script_cmd c{script_kind::call, 0};
    c.export_index = loader_find_export(name);
    c.args[0] = a0;
    c.args[1] = a1;
    s->cmds.push_back(c);
}

void host_push_open(script* s)
{
    host_push_call(s, "SPUopen2");
    script_cmd c{script_kind::expect, 0};
    c.export_index = loader_find_export("SPUopen2");
    s->cmds.push_back(c);
}

void host_push_wait(script* s, uint32_t ms)
{
    script_cmd c{script_kind::wait, 0};
    c.ms = ms;
    s->cmds.push_back(c);
}

// Marks the sample's last block (the first with the end bit, else the final
// one) as the end; with `loop`, loops the whole sample.
void host_mark_sample(std::vector<uint8_t>* blocks, bool loop)
{
    size_t last = blocks->size() / enc_block_bytes - 1;
    for (size_t b = 0; b < last; b++)
        if ((*blocks)[b * enc_block_bytes + 1] & enc_flag_end)
            last = b;
    blocks->resize((last + 1) * enc_block_bytes);
    (*blocks)[last * enc_block_bytes + 1] |= enc_flag_end;
    if (loop) {
        (*blocks)[1] |= enc_flag_loop_start;
        (*blocks)[last * enc_block_bytes + 1] |= enc_flag_repeat;
    }
}

int host_play(const host_args& a)
{
    const std::string& file = a.operands[1];
    std::vector<uint8_t> blocks;
    uint32_t rate = 0;
    std::string error;
    if (media_has_ext(file, ".wav")) {
        media_wav wav;
        if (media_read_wav(file, &wav, &error, host_sample_max_bytes / enc_block_bytes * enc_block_samples) != 0)
            return host_usage_error(a.command, error);
        std::vector<int16_t> mono(wav.samples.size() / wav.channels);
        for (size_t i = 0; i < mono.size(); i++) {
            int32_t sum = 0;
            for (uint32_t ch = 0; ch < wav.channels; ch++)
                sum += wav.samples[i * wav.channels + ch];
            mono[i] = static_cast<int16_t>(sum / static_cast<int32_t>(wav.channels));
        }
        blocks = enc_encode(mono.data(), static_cast<uint32_t>(mono.size()), a.loop);
        rate = wav.rate;
    } else {
        media_adpcm adpcm;
        if (media_read_adpcm(file, &adpcm, &error) != 0)
            return host_usage_error(a.command, error);
        if (adpcm.blocks.size() < enc_block_bytes)
            return host_usage_error(a.command, file + ": no ADPCM block in it");
        blocks = std::move(adpcm.blocks);
        blocks.resize(blocks.size() / enc_block_bytes * enc_block_bytes);
        host_mark_sample(&blocks, a.loop);
        rate = adpcm.rate;
    }
    if (blocks.size() > host_sample_max_bytes)
        return host_usage_error(a.command, file + ": too long for sound memory (" + std::to_string(blocks.size()) +
                                               " bytes of ADPCM)");

    uint32_t pitch = a.pitch >= 0      ? static_cast<uint32_t>(a.pitch)
                     : rate != 0       ? std::min<uint32_t>(0xFFFF, static_cast<uint32_t>(std::lround(rate * 4096.0 / 44100.0)))
                                       : 0x1000;
    double hz = std::max(100.0, std::min(100000.0, pitch * 44100.0 / 4096.0));
    double seconds = a.seconds >= 0 ? a.seconds
                     : a.loop       ? 3.0
                                    : static_cast<double>(blocks.size() / enc_block_bytes * enc_block_samples) / hz;

    script s;
    s.name = file;
    s.blobs.push_back(std::move(blocks));
    host_push_open(&s);
    script_cmd load{script_kind::load, 0};
    load.address = host_sample_address;
    load.data = 0;
    s.cmds.push_back(load);
    host_push_call(&s, "SPUsetAddr", 0, host_sample_address / 8);
    host_push_call(&s, "SPUsetPitch", 0, pitch);
    host_push_call(&s, "SPUsetVolumeL", 0, a.volume[0]);
    host_push_call(&s, "SPUsetVolumeR", 0, a.volume[1]);
    host_push_call(&s, "SPUstartChannels1", 1);
    host_push_wait(&s, static_cast<uint32_t>(std::lround(seconds * 1000.0)));
    host_push_call(&s, "SPUstopChannels1", 1);
    host_push_wait(&s, 50);
    return host_session(a.operands[0], s, a.session);
}

int host_stream(const host_args& a)
{
    const std::string& file = a.operands[1];
    media_wav wav;
    std::string error;
    if (media_read_wav(file, &wav, &error) != 0)
        return host_usage_error(a.command, error);
    if (!wav.pcm16 || wav.channels < 1 || wav.channels > 2)
        return host_usage_error(a.command, file + ": not a 16-bit mono or stereo WAV file");
    if (wav.rate != 18900 && wav.rate != 37800)
        return host_usage_error(a.command, file + ": " + std::to_string(wav.rate) +
                                               " Hz; CD audio streams at 18900 or 37800 Hz only");
    uint64_t frame = (wav.rate == 18900 ? 504u : 1008u) * (wav.channels == 2 ? 2u : 1u);
    uint64_t frames = std::max<uint64_t>(1, (wav.samples.size() / wav.channels + frame - 1) / frame);

    script s;
    s.name = file;
    s.wavs.push_back(std::move(wav));
    s.wav_paths.push_back(file);
    host_push_open(&s);
    script_cmd st{script_kind::stream, 0};
    st.wav = 0;
    s.cmds.push_back(st);
    // The last frame's due time, then long enough for the stream to close.
    host_push_wait(&s, static_cast<uint32_t>((frames - 1) * frame * 1000 / s.wavs[0].rate + 700));
    return host_session(a.operands[0], s, a.session);
}

int host_demo(const host_args& a)
{
    std::string dir = loader_program_dir();
    script s;
    std::string error;
    if (script_load(dir + "/demo/demo.spu", &s, &error) != 0) {
        std::fprintf(stderr, "spu-host: %s\n", error.c_str());
        return host_exit_failed;
    }
    return host_session(dir + "/" + loader_default_name(), s, a.session);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(host_usage_main, stderr);
        return host_exit_usage;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(host_usage_main, stdout);
        return 0;
    }
    session_catch_signals();
    host_args a;
    for (const host_command& c : host_commands)
        if (name == c.name)
            a.command = &c;
    if (a.command == nullptr)
        return host_usage_error(nullptr, "unknown command '" + media_shown(name) + "'");
    int status = host_parse(argc, argv, &a);
    if (status != 0)
        return status < 0 ? 0 : status;

    if (name == "info")
        return host_info(a.operands[0]);
    if (name == "run") {
        script s;
        std::string error;
        if (script_load(a.operands[1], &s, &error) != 0) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return host_exit_usage;
        }
        return host_session(a.operands[0], s, a.session);
    }
    if (name == "play")
        return host_play(a);
    if (name == "stream")
        return host_stream(a);
    return host_demo(a);
}
