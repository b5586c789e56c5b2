// Scripts of export calls: one command a line, '#' starts a comment, numbers
// decimal (negative allowed) or 0x hex.
//
//   EXPORT ARGS...          call an export (SPUopen2 takes no argument)
//   expect VALUE            the previous line's call returned VALUE
//   wait MS                 let MS milliseconds pass
//   load ADDR FILE          write a .vag file's data (told by its header), else the file's bytes, from byte ADDR
//   stream SOUND            feed the sound file as CD audio frames during the following waits
//   frame RATE STEREO SOUND send one frame of the file's next samples with that header
//
// The whole script is parsed, and its files read, before anything is called;
// each file once, whatever names it goes by. A UTF-8 byte-order mark before
// the first line is skipped; words are separated by spaces, tabs, \v and
// \f, and a line may end in \r.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media.h"

enum class script_kind { call, expect, wait, load, stream, frame };

struct script_cmd {
    script_kind kind;
    int line;
    int export_index = -1;  // call: the export; expect: the export whose result is checked, -1 for a frame
    uint32_t args[2] = {0, 0};
    int64_t value = 0;      // expect: the value as written
    bool hex = false;       // expect: written in hex, so reported in hex
    uint32_t ms = 0;        // wait
    uint32_t address = 0;   // load
    size_t data = 0;        // load: index into script::blobs
    bool last_use = false;  // load: no later load writes this blob
    size_t wav = 0;         // stream, frame: index into script::wavs
    int32_t rate = 0;       // frame: the record's frequency
    int32_t stereo = 0;     // frame: the record's stereo flag
};

struct script {
    std::string name;  // as errors name it (host_shown)
    std::vector<script_cmd> cmds;
    std::vector<std::vector<uint8_t>> blobs;  // one per distinct file
    std::vector<media_sound> wavs;            // one per distinct file: stream and frame share its position
    std::vector<std::string> wav_paths;       // the path each of them was first read by
};

// Parses `text`; file names are taken relative to `base_dir`. 0, or -1 with
// "NAME:LINE: message" in `error`, or -2 when memory ran out (`out` is then
// left empty).
int32_t script_parse(const std::string& text, const std::string& name, const std::string& base_dir, script* out,
                     std::string* error);
// Reads and parses the script file at `path`: as script_parse.
int32_t script_load(const std::string& path, script* out, std::string* error);

// Frees the blob that load `c` wrote when no later load writes it: the
// session calls it after each load, so that it keeps only the data still
// to be written.
void script_release(script* s, const script_cmd& c);

// Parses a whole token as a 32-bit number (-2^31 .. 2^32-1), decimal or 0x hex.
bool script_number(const std::string& token, int64_t* out);
