// spu-host: a command-line host that loads a sound plug-in by path and drives
// it through its exports as an emulator would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "adpcm_encode.h"
#include "loader.h"
#include "media.h"
#include "sample.h"
#include "script.h"
#include "session.h"
#include "spu_interface.h"
#include "text.h"

namespace {

// Also the status main starts from, so running out of memory ends with it, and the one
// host_close_stdout gives when the text on standard output was lost.
constexpr int host_exit_failed = 1;        // a failed expect, a plug-in that does not load
// Bad input files count here too: a sample or sound file that play, stream or info refuses goes
// through host_usage_error and ends with 2.
constexpr int host_exit_usage = 2;         // bad options, a malformed script
// Used when the sample repeats and --seconds was not given; host_play turns it into a wait of 3000
// ms before the key-off.
constexpr double host_loop_seconds = 3.0;  // how long play lets a looping sample sound

// The sound files this build reads, and the output options it has: the
// Windows build has neither libsndfile nor the platform's outputs, and plays
// on the system's DirectSound in real time.
#ifdef _WIN32
#define HOST_SOUND_FILES "a PCM WAV file"
// Pasted between string literals in play's usage text, so it has to end with its own newline or
// the next sentence would run on.
#define HOST_SOUND_PLAY                                                          \
    "Any other SAMPLE must be a PCM WAV file at a rate that a pitch plays (up\n" \
    "to 100 kHz): it is mixed to mono, encoded to ADPCM, and plays once.\n"
// Empty rather than undefined, because the usage strings below join it by literal concatenation in
// both builds.
#define HOST_OUT_USAGE ""
#define HOST_BOXES_USAGE ""
// host_find_option reads this: when it is false, --out and --boxes are reported as unknown options
// although the table still lists them.
constexpr bool host_has_outputs = false;
#else
#define HOST_SOUND_FILES "a sound file (WAV, AIFF, FLAC, Ogg, ...)"
#define HOST_SOUND_PLAY                                                          \
    "Any other SAMPLE must be a sound file (WAV, AIFF, FLAC, Ogg, ...): it is\n" \
    "mixed to mono, resampled when no pitch plays its rate (above 100 kHz),\n"   \
    "encoded to ADPCM, and plays once.\n"
#define HOST_OUT_USAGE " [--out device|null|FILE.wav|-]"
#define HOST_BOXES_USAGE " [--boxes]"
constexpr bool host_has_outputs = true;
#endif

// Written with fputs, so a percent sign needs no doubling here, unlike in host_usage_out. It goes
// to standard error with status 2 when no command is given, and to standard output with status 0
// when help is asked for.
const char* host_usage_main =
    "usage: spu-host COMMAND [OPTIONS]\n"
    "       spu-host --version [PLUGIN]\n"
    "\n"
    "Loads a sound plug-in library and drives it through its exports.\n"
    "\n"
    "commands:\n"
    "  info PLUGIN|SAMPLE           a plug-in's name, type, version and export\n"
    "                               table; a sample's rate, length, blocks and loop\n"
    "  run PLUGIN SCRIPT            replay a script of export calls\n"
    "  play PLUGIN SAMPLE           play a sample on voice 0: a sound file, a .vag\n"
    "                               file, or raw ADPCM blocks with --raw\n"
    "  stream PLUGIN SOUND          feed a sound file as CD audio frames\n"
    "  demo                         a short piece on the plug-in beside spu-host\n"
    "\n"
    "'spu-host help COMMAND' or 'spu-host COMMAND --help' describes each command.\n";

// A printf format: host_help passes the command's name for the %s, so play's default reads
// "play.wav", the name host_parse stores as the fallback. A literal percent sign added here must
// be doubled. The Windows text has no conversion, and printf ignores the extra argument.
const char* host_usage_out =
#ifndef _WIN32
    "  --out device|null|FILE.wav|-\n"
    "                               where the sound goes: the audio device (real\n"
    "                               time), nowhere, a WAV file, or a WAV stream on\n"
    "                               standard output (-, for a pipe into a player;\n"
    "                               the messages then go to standard error); a file,\n"
    "                               a stream or null renders in virtual time,\n"
    "                               exactly and faster than real time. Default:\n"
    "                               SPU_OUTPUT when it is set (device, null or\n"
    "                               wav:PATH), else the device when one opens, else\n"
    "                               %s.wav\n"
    "  --trace                      print every call with its arguments and result\n"
    "  --quiet                      no live line on the terminal and no summary at\n"
    "                               the end: else, on the device, one status line\n"
    "                               shows the time played, the voices sounding, the\n"
    "                               stream's ring fill and the underruns (not with\n"
    "                               --trace), and a render to a file shows its\n"
    "                               progress\n"
    "  --boxes                      show the plug-in's message boxes as windows on\n"
    "                               the display; else each goes to standard error\n"
    "                               and takes its default answer at once\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stops the run, closes the plug-in and finishes the\n"
    "output; the exit status is then 130, 143 or 129. A message box that is up\n"
    "then closes. When standard output cannot be written (closed, full, or a pipe\n"
    "whose reader went away), the run stops the same way and the status is 1.\n";
#else
    "  --trace                      print every call with its arguments and result\n"
    "  --quiet                      no summary at the end\n"
    "\n"
    "The sound plays on DirectSound in real time. Ctrl+C stops the run and closes\n"
    "the plug-in; the exit status is then 130.\n";
#endif

// The groups of options a command takes.
enum : uint32_t {
    // The values are separate bits, so a command can combine groups and one AND tells whether an
    // option applies. play takes 1 | 2 | 4 = 7; info takes just 4, which is why --raw has a group
    // apart from --pitch, --loop and the rest.
    host_takes_session = 1,  // the output, the trace, --quiet and --boxes
    host_takes_sample = 2,   // how play plays its sample
    host_takes_raw = 4,      // --raw
};

// Declared ahead because the two structs refer to each other: a command's run takes the arguments,
// and the arguments point back to their command.
struct host_args;

// One row of the command table. host_parse demands exactly `operands` operands before run is
// called, so a run function may index a.operands up to that count without checking. What run
// returns becomes the exit status, unless standard output fails at the end.
struct host_command {
    const char* name;
    int operands;
    const char* usage;
    const char* options;  // before the output options
    uint32_t takes;       // host_takes_*
    int (*run)(const host_args& a);
};

// Declared here so that the table can hold their addresses; the definitions need host_args and the
// helpers further down.
int host_info(const host_args& a);
int host_run(const host_args& a);
int host_play(const host_args& a);
int host_stream(const host_args& a);
int host_demo(const host_args& a);

// host_main looks a command up here by its exact name, and host_args keeps a pointer to the row,
// which stays valid because the table is static. The usage texts go through fputs and are not
// formats. A row without host_takes_session gets no options section in its help.
const host_command host_commands[] = {
    {"info", 1,
     "usage: spu-host info PLUGIN|SAMPLE [--raw]\n"
     "\n"
     "Shows a plug-in's display name, type, version and its export table; for a\n"
     "sample, what play makes of it: its rate and pitch, its blocks and where it\n"
     "ends, its length and its loop. A sample is told by its content:\n" HOST_SOUND_FILES ", a .vag file or, with\n"
     "--raw, raw ADPCM blocks.\n",
     nullptr, host_takes_raw, host_info},
    {"run", 2,
     "usage: spu-host run PLUGIN SCRIPT" HOST_OUT_USAGE "\n"
     "                    [--trace] [--quiet]" HOST_BOXES_USAGE "\n"
     "\n"
     "Replays SCRIPT, one command a line ('#' starts a comment; numbers are\n"
     "decimal, negative allowed, or 0x hex):\n"
     "  EXPORT ARGS...          call an export, e.g. SPUputOne 0x1000 0xBEEF;\n"
     "                          SPUopen2 takes no argument: spu-host passes its window\n"
     "  expect VALUE            the previous line's result must be VALUE (32 bits;\n"
     "                          16 for SPUgetOne), else exit status 1\n"
     "  wait MS                 let MS milliseconds pass\n"
     "  load ADDR FILE          write the file's bytes as they are (a .vag file's\n"
     "                          after its header) into sound memory from byte ADDR\n"
     "  stream SOUND            feed the sound file (18900 or 37800 Hz) as CD audio\n"
     "                          frames, at its frame rate, during the following waits\n"
     "  frame RATE STEREO SOUND send one frame of the file's next samples, with that\n"
     "                          frequency and stereo flag in its header, now\n"
     "Files are found relative to the script. A malformed line stops the run\n"
     "before any call, with exit status 2.\n",
     nullptr, host_takes_session, host_run},
    {"play", 2,
     "usage: spu-host play PLUGIN SAMPLE [--pitch N] [--volume L,R] [--seconds S]\n"
     "                     [--loop] [--raw]" HOST_OUT_USAGE "\n"
     "                     [--trace] [--quiet]" HOST_BOXES_USAGE "\n"
     "\n"
     "Loads SAMPLE into sound memory at 0x1000 and keys it on, on voice 0. A .vag\n"
     "file (or raw blocks, with --raw) plays as its blocks' marks say: to the first\n"
     "end mark, looping when a block carries the repeat mark, from the last\n"
     "loop-start mark; a silent end block that only stops the voice is left off.\n" HOST_SOUND_PLAY
     "Files of any other kind are refused.\n",
     "  --pitch N                    raw pitch, 0x1000 = 44100 Hz (default: the\n"
     "                               sample's own rate)\n"
     "  --volume L,R                 raw volumes, 0 to 0xFFFF; 0x3FFF and above play\n"
     "                               at full volume (default 0x3FFF,0x3FFF)\n"
     "  --seconds S                  how long to play before the key-off (default:\n"
     "                               the sample's length, 3 s when looping)\n"
     "  --loop                       loop a sample that does not loop by itself:\n"
     "                               from its loop-start mark, else from its first\n"
     "                               block with sound, to its end\n"
     "  --raw                        take the file as raw ADPCM blocks\n",
     host_takes_session | host_takes_sample | host_takes_raw, host_play},
    {"stream", 2,
     "usage: spu-host stream PLUGIN SOUND" HOST_OUT_USAGE "\n"
     "                       [--trace] [--quiet]" HOST_BOXES_USAGE "\n"
     "\n"
     "Feeds the sound file to the plug-in as CD audio frames, one frame per frame\n"
     "period (26.7 ms mono, 53.3 ms stereo). It must be mono or stereo, at 18900\n"
     "or 37800 Hz; any other rate is refused.\n",
     nullptr, host_takes_session, host_stream},
    {"demo", 0,
     "usage: spu-host demo" HOST_OUT_USAGE "\n"
     "                     [--trace] [--quiet]" HOST_BOXES_USAGE "\n"
     "\n"
     "Plays a short piece on the plug-in that ships with spu-host (the one beside\n"
     "it, or the one installed with it): one looping instrument as an emulator\n"
     "first plays it, then several voices with pitch, volume and pan changes over\n"
     "a CD audio stream.\n",
     nullptr, host_takes_session, host_demo},
};

// Filled by host_main (the command) and host_parse (the rest), then handed read-only to the
// command's run. The defaults stand for options that were not given.
struct host_args {
    const host_command* command = nullptr;
    std::vector<std::string> operands;
    session_options session;
    // Negative means not given, and host_play then takes the pitch from the sample's rate. The
    // signed 64-bit type keeps -1 apart from the valid values, which start at 0.
    int64_t pitch = -1;
    // Left, then right.
    uint32_t volume[2] = {0x3FFF, 0x3FFF};
    // Negative means not given; 0 is a valid time, so host_play tests for >= 0.
    double seconds = -1;
    bool loop = false;
    bool raw = false;  // the sample is raw ADPCM blocks
};

// --out's `text` in the platform's words: "device", "null", else a WAV file
// (a name ending in .wav, or "-": standard output). Empty when it is none.
std::string host_output(const std::string& text)
{
    // These two words pass through unchanged, so they are compared before the file name test.
    if (text == "device" || text == "null")
        return text;
    // A file name gets the prefix the platform expects: "out.wav" becomes "wav:out.wav", and "-"
    // becomes "wav:-".
    if (text == "-" || media_has_ext(text, ".wav"))
        return "wav:" + text;
    return "";
}

// Prints the message with a pointer to the right help and returns the status, so a caller can
// refuse and return in one statement. With a command the hint reads 'spu-host play --help'; with
// null, before a command is known, it reads 'spu-host --help'.
int host_usage_error(const host_command* c, const std::string& message)
{
    std::fprintf(stderr, "spu-host: %s\n", message.c_str());
    std::fprintf(stderr, "'spu-host %s--help' for help\n", c != nullptr ? (std::string(c->name) + " ").c_str() : "");
    return host_exit_usage;
}

void host_help(const host_command* c)
{
    std::fputs(c->usage, stdout);
    // info stops here: it opens no session, and its one option, --raw, is described in its usage
    // text.
    if ((c->takes & host_takes_session) == 0)
        return;
    std::fputs("\noptions:\n", stdout);
    if (c->options != nullptr)
        std::fputs(c->options, stdout);
    std::printf(host_usage_out, c->name);
}

// Each option takes its value (empty when none was given) into `a`: 0, or an
// exit status.
int host_take_out(const std::string& value, host_args* a)
{
    // Catches both "--out=" and an --out that is the last argument, since host_parse passes an
    // empty value for each.
    if (value.empty())
        return host_usage_error(a->command, "--out needs device, null, FILE.wav or -");
    a->session.output = host_output(value);
    if (a->session.output.empty())
        return host_usage_error(a->command, "--out takes device, null, a file name ending in .wav or -, not '" +
                                                host_shown(value) + "'");
    return 0;
}

// Parses into a wide signed number first, so that a negative or too large value is seen and
// refused instead of being cut to 32 bits. `a` changes only when the value is accepted.
int host_take_pitch(const std::string& value, host_args* a)
{
    int64_t n;
    if (!script_number(value, &n) || n < 0 || n > iface_pitch_max)
        return host_usage_error(a->command, "--pitch takes a number from 0 to 0xFFFF");
    a->pitch = n;
    return 0;
}

// Splits at the first comma and stores both sides only after both have passed, so "0x3FFF,0x1000"
// gives volume[0] = 0x3FFF and volume[1] = 0x1000.
int host_take_volume(const std::string& value, host_args* a)
{
    const size_t comma = value.find(',');
    int64_t l, r;
    // The comma test has to come first: without a comma, comma + 1 wraps to 0 and the second
    // substr would take the whole text as the right volume.
    if (comma == std::string::npos || !script_number(value.substr(0, comma), &l) ||
        !script_number(value.substr(comma + 1), &r) || l < 0 || r < 0 || l > 0xFFFF || r > 0xFFFF)
        return host_usage_error(a->command, "--volume takes L,R, two numbers from 0 to 0xFFFF");
    a->volume[0] = static_cast<uint32_t>(l);
    a->volume[1] = static_cast<uint32_t>(r);
    return 0;
}

int host_take_seconds(const std::string& value, host_args* a)
{
    char* end = nullptr;
    a->seconds = std::strtod(value.c_str(), &end);
    // An empty value needs its own test, because strtod then returns 0 with `end` already at the
    // terminator. Trailing text such as "2.5s" stops at the 's' and is refused. Writing !(x >= 0)
    // instead of x < 0 also refuses NaN. The upper limit refuses infinity and keeps host_play's
    // wait at 3,600,000 ms or less, well inside 32 bits.
    if (*end != '\0' || value.empty() || !(a->seconds >= 0) || a->seconds > 3600)
        return host_usage_error(a->command, "--seconds takes a time from 0 to 3600");
    return 0;
}

// One row of the option table. `take` stores the option in host_args and returns 0 or an exit
// status, which host_parse returns at once; a flag's `take` is called with an empty value.
struct host_option {
    const char* name;
    uint32_t takers;  // the groups of the commands that take it
    bool value;       // it takes a value, "--name=VALUE" or "--name VALUE"; else it is a flag
    bool outputs;     // only where this build has the platform's outputs
    int (*take)(const std::string& value, host_args* a);
};

// The flags' lambdas capture nothing, so they convert to plain function pointers; the comma
// operator sets the field and then yields the 0 that means success.
const host_option host_options[] = {
    {"--out", host_takes_session, true, true, host_take_out},
    {"--trace", host_takes_session, false, false,
     [](const std::string&, host_args* a) { return a->session.trace = true, 0; }},
    {"--quiet", host_takes_session, false, false,
     [](const std::string&, host_args* a) { return a->session.quiet = true, 0; }},
    {"--boxes", host_takes_session, false, true,
     [](const std::string&, host_args* a) { return a->session.boxes = true, 0; }},
    {"--loop", host_takes_sample, false, false, [](const std::string&, host_args* a) { return a->loop = true, 0; }},
    {"--raw", host_takes_raw, false, false, [](const std::string&, host_args* a) { return a->raw = true, 0; }},
    {"--pitch", host_takes_sample, true, false, host_take_pitch},
    {"--volume", host_takes_sample, true, false, host_take_volume},
    {"--seconds", host_takes_sample, true, false, host_take_seconds},
};

// The option `name` of command `c`, given a value after '=' or not; null
// when the command takes no such option.
const host_option* host_find_option(const host_command* c, const std::string& name, bool has_value)
{
    // An option has to match by name, by group and by build, and a flag must not come with a
    // value. So "--trace=1" is not found, nor is --loop for info (2 & 4 is 0), and host_parse
    // reports both as unknown.
    for (const host_option& o : host_options)
        if (name == o.name && (o.takers & c->takes) != 0 && (host_has_outputs || !o.outputs) && (o.value || !has_value))
            return &o;
    return nullptr;
}

// Parses the options of command `a->command`; -1 when help was printed, else
// 0 or an exit status.
int host_parse(int argc, char** argv, host_args* a)
{
    // The caller must have set a->command. Arguments are taken left to right and the first error
    // ends the parse, so a bad option before --help is reported and one after it is not looked at.
    const host_command* c = a->command;
    // argv[0] is the program and argv[1] the command.
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        const size_t eq = arg.find('=');
        // Only an argument that starts with "--" is split at its '=', so a file named "a=b.vag"
        // stays whole as an operand.
        const bool has_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (has_value) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (arg == "--help" || arg == "-h") {
            host_help(c);
            return -1;
        }
        const host_option* o = host_find_option(c, arg, has_value);
        // The size test lets a lone "-" through as an operand. Other arguments that start with '-'
        // and match no option are refused, so a file with such a name has to be given with a path,
        // as "./-x.vag".
        if (o == nullptr && arg.size() > 1 && arg[0] == '-')
            return host_usage_error(c, "unknown option '" + host_shown(argv[i]) + "'");
        // For an option with a value, the text after '=' wins; else the next argument is consumed,
        // even if it begins with '-', which is how "--out -" works. When nothing follows, the
        // empty value goes to `take`, which refuses it. A flag consumes nothing.
        if (o == nullptr)
            a->operands.push_back(arg);
        else if (int status = o->take(!o->value || has_value || i + 1 >= argc ? value : argv[++i], a))
            return status;
    }
    // The run functions index a->operands without checking, so too few is an error as much as too
    // many.
    if (static_cast<int>(a->operands.size()) != c->operands)
        return host_usage_error(c, std::string(c->name) + " takes " + std::to_string(c->operands) + " operand" +
                                       (c->operands == 1 ? "" : "s"));
    // The same name that the help text shows as the last default for --out.
    a->session.fallback = std::string(c->name) + ".wav";
    return 0;
}

// Reports a failed load itself and returns the exit status, so callers just pass it on. After a 0
// the caller holds the loaded plug-in and must end with loader_close.
int host_load(const std::string& path, loader_plugin* plugin)
{
    std::string error;
    if (loader_open(path, plugin, &error) != 0) {
        std::fprintf(stderr, "spu-host: %s\n", error.c_str());
        return host_exit_failed;
    }
    return 0;
}

// A plug-in's name as it gives it, which may be none: outside text.
std::string host_plugin_name(const loader_plugin& p)
{
    // Converted to a string of our own here, while the library the pointer comes from is still
    // loaded.
    const char* name = p.fn.HOVgetLibName();
    return name != nullptr ? host_shown(name) : "(no name)";
}

// A plug-in's version number as a.b.c.
std::string host_version_text(int32_t version)
{
    // The shift binds tighter than the mask, so each part is one byte: 0x010502 reads 1.5.2. The
    // top byte is left out, and host_info prints the full number in hex beside this text.
    return std::to_string(version >> 16 & 0xFF) + "." + std::to_string(version >> 8 & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

// Reads the sample through the same sample_read that play uses, with looping off, so the blocks
// and loop shown are those of a play without --loop.
int host_sample_info(const host_command* c, const std::string& path, bool raw)
{
    sample s;
    std::string error;
    if (sample_read(path, false, raw, &s, &error) != 0)
        return host_usage_error(c, error);
    const uint32_t pitch = sample_pitch(s.rate);
    const double hz = sample_pitch_hz(pitch);
    // The index of the last block, not a count: 10 blocks give 9. There must be at least one
    // block, as the subtraction is unsigned.
    const uint32_t end = static_cast<uint32_t>(s.blocks.size() / iface_block_bytes) - 1;
    // Serves for an index and for a count: at(n) is the first sample of block n and also the
    // length of n blocks. Hence at(end + 1) for the whole sample.
    auto at = [&](uint32_t block) { return block * iface_block_samples; };
    // Measured at the rate the pitch really plays, which need not be the exact rate of the file.
    auto seconds = [&](uint32_t blocks) { return at(blocks) / hz; };
    std::printf("sample   %s\n", host_shown(path).c_str());
    std::printf("file     %s\n", s.kind.c_str());
    // Three cases: the rates differ when the sound was resampled; equal and nonzero, the file's
    // rate plays directly; both 0, the file names no rate and the unit pitch is shown.
    if (s.rate != s.file_rate)
        std::printf("rate     %" PRIu32 " Hz, which no pitch plays: resampled to %" PRIu32 " Hz, pitch 0x%04" PRIX32
                    "\n",
                    s.file_rate, s.rate, pitch);
    else if (s.rate != 0)
        std::printf("rate     %" PRIu32 " Hz: pitch 0x%04" PRIX32 "\n", s.rate, pitch);
    else
        std::printf("rate     not in the file: pitch 0x%04" PRIX32 ", %" PRIu32 " Hz\n", iface_pitch_unit, iface_rate);
    // A dropped stop block is no longer in s.blocks, so its number is the one just past the last
    // block kept, end + 1.
    std::printf("blocks   %" PRIu32 " %s; the sample ends with block %" PRIu32 "%s%s\n", s.file_blocks,
                s.encoded ? "when encoded" : "in the file", end, s.silent_start ? "; block 0 is silent" : "",
                s.stop_dropped ? ("; block " + std::to_string(end + 1) + " only stops the voice").c_str() : "");
    std::printf("length   %" PRIu32 " samples, %.3f s\n", at(end + 1), seconds(end + 1));
    // The loop runs through block `end`, so its last sample is bounded by at(end + 1).
    if (s.repeats)
        std::printf("loop     blocks %" PRIu32 " to %" PRIu32 ", samples %" PRIu32 " to %" PRIu32 ", %.3f s a pass\n",
                    s.loop_block, end, at(s.loop_block), at(end + 1), seconds(sample_played_blocks(s)));
    else if (s.loop_block != 0)
        std::printf("loop     none: plays once, from its loop-start mark at block %" PRIu32 " (sample %" PRIu32 ")\n",
                    s.loop_block, at(s.loop_block));
    else
        std::printf("loop     none: plays once\n");
    return 0;
}

// A program or library by its content is taken as a plug-in, anything else as a sample.
int host_info(const host_args& a)
{
    const host_command* c = a.command;
    const std::string& path = a.operands[0];
    const bool raw = a.raw;
    std::vector<uint8_t> head;
    std::string error;
    // With --raw the content is not looked at, so raw blocks cannot be mistaken for a library. A
    // file whose head cannot be read also takes the sample path, where sample_read reports the
    // error.
    if (raw || media_read_head(path, 4, &head, &error) != 0 || !media_is_library(head))
        return host_sample_info(c, path, raw);
    loader_plugin p;
    if (int status = host_load(path, &p))
        return status;
    // These queries are made without session_begin, so info does not open the output.
    int32_t version = p.fn.HOVgetLibVersion();
    std::printf("name     %s\n", host_plugin_name(p).c_str());
    std::printf("type     %" PRId32 "\n", p.fn.HOVgetLibType());
    std::printf("version  %s (0x%" PRIX32 ")\n", host_version_text(version).c_str(), static_cast<uint32_t>(version));
    std::printf("platform %s\n", p.has_platform ? "control surface found (WAV output and virtual time)"
                                                : "none (plays on its own output, in real time)");
    std::printf("exports  %d\n", loader_export_count);
    // The names and signatures come from the host's own table. They hold for this plug-in because
    // loader_open fails when an export is missing.
    for (const loader_export_info& e : loader_export_table)
        std::printf("  %-20s %s\n", e.name, e.signature);
    loader_close(&p);
    return 0;
}

// Runs a script on the plug-in at `path`: the output opened, every command,
// then the close.
int host_session(const host_args& a, const std::string& path, script& s)
{
    // run, play, stream and demo all end here, with a script that was parsed or built in memory.
    // The order is load, begin, run, end, close; the session holds a pointer to this local
    // plug-in, so it has to be over before the function returns.
    loader_plugin p;
    if (int status = host_load(path, &p))
        return status;
    std::string error;
    // A session that did not begin is not ended, but the plug-in is loaded by now and has to be
    // closed. -2 is answered as a usage error, status 2; other refusals give status 1.
    if (int32_t refused = session_begin(&p, a.session, &error)) {
        loader_close(&p);
        if (refused == -2)
            return host_usage_error(a.command, error);
        std::fprintf(stderr, "spu-host: %s\n", error.c_str());
        return host_exit_failed;
    }
    int status = session_run(s);
    // Called even when the script failed, and before loader_close, while the plug-in's functions
    // can still be called.
    int end = session_end();
    loader_close(&p);
    // The script's failure comes first; an error from the end shows only when the run itself
    // returned 0.
    return status != 0 ? status : end;
}

// Replays the script of `run`.
int host_run(const host_args& a)
{
    script s;
    std::string error;
    // The script is loaded before the plug-in, so a malformed one ends the command with nothing
    // called. Here -2 maps to status 1 and other failures to 2, the reverse of session_begin's -2
    // in host_session.
    if (int32_t failed = script_load(a.operands[1], &s, &error)) {
        std::fprintf(stderr, "spu-host: %s\n", error.c_str());
        return failed == -2 ? host_exit_failed : host_exit_usage;
    }
    return host_session(a, a.operands[0], s);
}

// The helpers from here to host_push_wait append commands of the kind a script file holds, so play
// and stream run through the same session code as run does. Arguments an export does not take stay
// 0.
void host_push_call(script* s, loader_export_id id, uint32_t a0 = 0, uint32_t a1 = 0)
{
    script_cmd c{script_kind::call, 0};
    c.export_index = id;
    c.args[0] = a0;
    c.args[1] = a1;
    s->cmds.push_back(c);
}

// Pairs the open with an expect on its result, so a plug-in that fails to open ends the run as a
// failed expect instead of going on to the calls after it.
void host_push_open(script* s)
{
    host_push_call(s, loader_id_SPUopen2);
    script_cmd c{script_kind::expect, 0};
    c.export_index = loader_id_SPUopen2;
    s->cmds.push_back(c);
}

void host_push_wait(script* s, uint32_t ms)
{
    script_cmd c{script_kind::wait, 0};
    c.ms = ms;
    s->cmds.push_back(c);
}

// Turns the options and the sample into a short script: open, load, set up voice 0, key on, wait,
// key off, wait.
int host_play(const host_args& a)
{
    const std::string& file = a.operands[1];
    sample smp;
    std::string error;
    if (sample_read(file, a.loop, a.raw, &smp, &error) != 0)
        return host_usage_error(a.command, error);
    uint32_t pitch = a.pitch >= 0 ? static_cast<uint32_t>(a.pitch) : sample_pitch(smp.rate);
    // An explicit --seconds wins, then the fixed time for a sample that repeats. Otherwise it is
    // the length at the chosen pitch, not at the file's own rate, so --pitch changes the wait
    // along with the sound.
    double seconds = a.seconds >= 0 ? a.seconds
                     : smp.repeats  ? host_loop_seconds
                                    : sample_played_blocks(smp) * iface_block_samples / sample_pitch_hz(pitch);

    script s;
    s.name = host_shown(file);
    // Gives the blocks away, so the length above has to be computed before this. They become blob
    // 0, the index that load.data names below.
    s.blobs.push_back(std::move(smp.blocks));
    host_push_open(&s);
    script_cmd load{script_kind::load, 0};
    load.address = sample_address;
    load.data = 0;
    s.cmds.push_back(load);
    // The export counts addresses in units of iface_addr_unit bytes, while the load command takes
    // the byte address, hence the division.
    host_push_call(&s, loader_id_SPUsetAddr, 0, sample_address / iface_addr_unit);
    host_push_call(&s, loader_id_SPUsetPitch, 0, pitch);
    host_push_call(&s, loader_id_SPUsetVolumeL, 0, a.volume[0]);
    host_push_call(&s, loader_id_SPUsetVolumeR, 0, a.volume[1]);
    // The argument is a mask of voices, with bit 0 for voice 0, where the setters above take the
    // voice's number, 0. The key-on comes after them so that the voice starts with its address,
    // pitch and volumes in place.
    host_push_call(&s, loader_id_SPUstartChannels1, 1);
    host_push_wait(&s, static_cast<uint32_t>(std::lround(seconds * 1000.0)));
    host_push_call(&s, loader_id_SPUstopChannels1, 1);
    // Keeps the output going for 50 ms after the key-off, so the voice's release is heard before
    // the close.
    host_push_wait(&s, 50);
    return host_session(a, a.operands[0], s);
}

// Checks the sound before the plug-in is loaded, then builds a script of three steps: open, start
// the stream, and wait for as long as the frames take.
int host_stream(const host_args& a)
{
    const std::string& file = a.operands[1];
    media_sound wav;
    std::string error;
    if (media_read_sound(file, &wav, &error) != 0)
        return host_usage_error(a.command, error);
    if (wav.channels > 2)
        return host_usage_error(a.command, host_shown(file) + ": " + std::to_string(wav.channels) +
                                               " channels; CD audio is mono or stereo");
    if (!iface_cd_rate(wav.rate))
        return host_usage_error(a.command, host_shown(file) + ": " + std::to_string(wav.rate) +
                                               " Hz; CD audio streams at 18900 or 37800 Hz only");
    uint64_t frame = iface_frame_frames(wav.rate, wav.channels == 2);
    // Rounds up, so a partly filled last frame counts: with 1000 samples a frame, 2001 samples
    // make 3 frames. An empty sound counts as 1, which also keeps the frames - 1 in the wait below
    // from wrapping around.
    uint64_t frames = std::max<uint64_t>(1, (wav.samples.size() / wav.channels + frame - 1) / frame);

    script s;
    s.name = host_shown(file);
    // After this move the sound is reached through s.wavs[0]. Its path goes to the same index of
    // wav_paths, and st.wav = 0 refers to that index.
    s.wavs.push_back(std::move(wav));
    s.wav_paths.push_back(file);
    host_push_open(&s);
    script_cmd st{script_kind::stream, 0};
    st.wav = 0;
    s.cmds.push_back(st);
    // The last frame's due time, then long enough for the stream to close.
    host_push_wait(&s, static_cast<uint32_t>((frames - 1) * frame * 1000 / s.wavs[0].rate + 700));
    return host_session(a, a.operands[0], s);
}

// The demo's plug-in and files: beside spu-host in the build tree (bin/ and
// bin/demo/), else where the install rules put them relative to its bin/.
int host_demo(const host_args& a)
{
    const std::string dir = loader_program_dir();
    std::string plugin_dir = dir, demo = dir + "/demo/demo.spu";
#ifdef HOST_INSTALLED_PLUGIN_DIR
    // The plug-in's directory and the script change together, so both come from the same layout,
    // never one from each.
    if (!std::filesystem::exists(demo)) {
        plugin_dir = dir + "/" HOST_INSTALLED_PLUGIN_DIR;
        demo = dir + "/" HOST_INSTALLED_DEMO_DIR "/demo.spu";
    }
#endif
    script s;
    std::string error;
    // Either kind of load failure gives status 1 here, unlike in host_run, because the script is
    // not something the user named.
    if (script_load(demo, &s, &error) != 0) {
        std::fprintf(stderr, "spu-host: %s\n", error.c_str());
        return host_exit_failed;
    }
    return host_session(a, plugin_dir + "/" + loader_default_name(), s);
}

// spu-host's version, and with a plug-in its name and version.
int host_version(int argc, char** argv)
{
    if (argc > 3)
        return host_usage_error(nullptr, "--version takes at most a plug-in");
    // Printed before the plug-in is loaded, so the host's own version appears even when the load
    // fails.
    std::printf("spu-host %s\n", HOST_VERSION);
    if (argc < 3)
        return 0;
    loader_plugin p;
    if (int status = host_load(argv[2], &p))
        return status;
    std::printf("%s %s\n", host_plugin_name(p).c_str(), host_version_text(p.fn.HOVgetLibVersion()).c_str());
    loader_close(&p);
    return 0;
}

// A standard descriptor that is closed is held by /dev/null, read-only, so
// that no file spu-host opens takes its number and the text meant for it;
// a write to it fails as it would on the closed one.
void host_hold_standard_fds(void)
{
#ifndef _WIN32
    // Goes upward because open returns the lowest free number: with those below already held, it
    // normally lands on `fd` itself and nothing more is needed.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int held = open("/dev/null", O_RDONLY);
            // When another number came back, the descriptor is copied onto `fd` and the spare one
            // closed, so none is left over.
            if (held >= 0 && held != fd) {
                dup2(held, fd);
                close(held);
            }
        }
#endif
}

// Standard output written in full, or else said on standard error, as the
// standard tools do: a text lost to a closed or full output is an error.
int host_close_stdout(int status)
{
    // Has to be read before fclose, after which the stream may not be touched.
    const bool failed_before = std::ferror(stdout) != 0;
    // Cleared so that a value left by some earlier call is not reported as the reason.
    errno = 0;
    // The close flushes what is still buffered, so a full disk may show up only here; that is why
    // its result counts as a write error.
    const bool failed_now = std::fclose(stdout) != 0;
    if (!failed_before && !failed_now)
        return status;
    // An earlier write's reason is gone unless the last one met it again.
    const int why = failed_now ? errno : 0;
    std::fprintf(stderr, "spu-host: cannot write standard output%s%s\n", why != 0 ? ": " : "",
                 why != 0 ? std::strerror(why) : "");
    // A failure that is already known keeps its code: a run stopped by SIGINT still ends with 130,
    // while 0 becomes 1.
    return status != 0 ? status : host_exit_failed;
}

// Picks the command, parses its options and runs it. Help and version are dealt with first, since
// they need no parsed options.
int host_main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(host_usage_main, stderr);
        return host_exit_usage;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
        std::fputs(host_usage_main, stdout);
        return 0;
    }
    if (name == "--version")
        return host_version(argc, argv);
    const bool help = name == "help";
    if (help && argc > 3)
        return host_usage_error(nullptr, "help takes one command");
    // argc is 3 at this point: a bare "help" was answered above and more than one command refused.
    if (help)
        name = argv[2];
    host_args a;
    for (const host_command& c : host_commands)
        if (name == c.name)
            a.command = &c;
    if (a.command == nullptr)
        return host_usage_error(nullptr, "unknown command '" + host_shown(name) + "'");
    if (help) {
        host_help(a.command);
        return 0;
    }
    int status = host_parse(argc, argv, &a);
    // -1 means help was printed, which is a success for the caller; a positive value is the exit
    // status of a usage error.
    if (status != 0)
        return status < 0 ? 0 : status;

    return a.command->run(a);
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before anything that opens a file, or that file could be given number 0, 1 or 2.
    host_hold_standard_fds();
    // Set up before the command runs, so a signal that arrives while a plug-in is in use can stop
    // the run in order.
    session_catch_signals();
    int status = host_exit_failed;
    try {
        status = host_main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("spu-host: out of memory\n", stderr);
    }
    // Closes standard output, so nothing may print to it after this; it is the last step on the
    // normal path and after running out of memory.
    return host_close_stdout(status);
}
