// Scripts of export calls: one command a line, '#' starts a comment, numbers
// decimal (negative allowed) or 0x hex.
//
//   EXPORT ARGS...          call an export (SPUopen2 takes no argument)
//   expect VALUE            the previous line's call returned VALUE
//   wait MS                 let MS milliseconds pass
//   load ADDR FILE          write raw ADPCM blocks or a .vag file's data from byte ADDR
//   stream SOUND            feed the sound file as CD audio frames during the following waits
//   frame RATE STEREO SOUND send one frame of the file's next samples with that header
//
// The whole script is parsed, and its files read, before anything is called.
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
    int64_t value = 0;     // expect: the value as written
    bool hex = false;      // expect: written in hex, so reported in hex
    uint32_t ms = 0;       // wait
    uint32_t address = 0;  // load
    size_t data = 0;       // load: index into script::blobs
    size_t wav = 0;        // stream, frame: index into script::wavs
    int32_t rate = 0;      // frame: the record's frequency
    int32_t stereo = 0;    // frame: the record's stereo flag
};

struct script {
    std::string name;  // as errors name it
    std::vector<script_cmd> cmds;
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<media_sound> wavs;  // one per distinct file: stream and frame share its position
    std::vector<std::string> wav_paths;
};

// Parses `text`; file names are taken relative to `base_dir`. 0, or -1 with
// "NAME:LINE: message" in `error`.
int32_t script_parse(const std::string& text, const std::string& name, const std::string& base_dir, script* out,
                     std::string* error);
// Reads and parses the script file at `path`.
int32_t script_load(const std::string& path, script* out, std::string* error);

// Parses a whole token as a 32-bit number (-2^31 .. 2^32-1), decimal or 0x hex.
bool script_number(const std::string& token, int64_t* out);
