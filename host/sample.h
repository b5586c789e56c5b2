// A sample as `play` keys it on and `info` describes it: ADPCM blocks for
// sound memory, from a .vag file, raw blocks or a sound file (encoded, at a
// rate the plug-in plays), with the end, repeat and loop-start marks that its
// blocks carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spu_interface.h"

// Where play loads a sample, and so the most of it that sound memory holds.
inline constexpr uint32_t sample_address = 0x1000;
inline constexpr uint32_t sample_max_bytes = iface_ram_bytes - sample_address;
inline constexpr uint32_t sample_max_samples = sample_max_bytes / iface_block_bytes * iface_block_samples;
// The rate a sound file is resampled to when no pitch plays its own.
inline constexpr uint32_t sample_resample_rate = iface_rate;

struct sample {
    std::vector<uint8_t> blocks;  // up to the end block, which carries the end mark
    uint32_t rate = 0;            // Hz as played; 0 when the file does not say
    uint32_t file_rate = 0;       // Hz as in the file: another than `rate` when resampled
    std::string kind;             // what the file is, as info names it
    uint32_t file_blocks = 0;     // blocks in the file, past the end block too (or encoded)
    bool encoded = false;         // from a sound file
    bool silent_start = false;    // block 0 decodes to silence (no data bits)
    bool stop_dropped = false;    // a silent end block that only stopped the voice was left off
    bool repeats = false;         // some block up to the end carries the repeat mark
    uint32_t loop_block = 0;      // where the sound begins: the last loop-start mark, else 0
};

// Reads `path` by its content: a .vag file as its header and blocks say, a
// sound file encoded from its mono mix (looping whole with `loop`), raw
// blocks only with `raw`; then takes its marks with sample_mark. 0, or -1
// with a message, also for a file that is none of these.
int32_t sample_read(const std::string& path, bool loop, bool raw, sample* out, std::string* error);

// Takes the marks of `s->blocks` as a key-on reads them: the sample ends with
// the first block that has the end mark (or the last block), which then gets
// it; a silent end block after the sound whose loop-start mark would make a
// loop of nothing, as encoders write to stop the voice, is left off, and the
// block before it ends the sample. With `loop`, a sample without its own
// repeat mark loops from its loop-start mark, else from its first block that
// is not silent, to the end.
void sample_mark(sample* s, bool loop);

// Blocks from the loop start to the end: what a key-on plays, once or looping.
uint32_t sample_played_blocks(const sample& s);

// The pitch that plays a sample of `rate` Hz as recorded (iface_pitch_unit
// for 0, a rate not known), and the rate the plug-in plays a pitch at,
// within the range it plays.
uint32_t sample_pitch(uint32_t rate);
double sample_pitch_hz(uint32_t pitch);
