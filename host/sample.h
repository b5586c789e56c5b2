// A sample as `play` keys it on and `info` describes it: ADPCM blocks for
// sound memory, from a .vag file, raw blocks or a WAV file (encoded), with
// the end, repeat and loop-start marks that its blocks carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spu_interface.h"

// Where play loads a sample, and so the most of it that sound memory holds.
inline constexpr uint32_t sample_address = 0x1000;
inline constexpr uint32_t sample_max_bytes = iface_ram_bytes - sample_address;

struct sample {
    std::vector<uint8_t> blocks;  // up to the end block, which carries the end mark
    uint32_t rate = 0;            // Hz; 0 when the file does not say
    std::string kind;             // what the file is, as info names it
    uint32_t file_blocks = 0;     // blocks in the file, past the end block too (or encoded)
    bool encoded = false;         // from a WAV file
    bool silent_start = false;    // block 0 decodes to silence (no data bits)
    bool stop_dropped = false;    // a silent end block that only stopped the voice was left off
    bool repeats = false;         // some block up to the end carries the repeat mark
    uint32_t loop_block = 0;      // where the sound begins: the last loop-start mark, else 0
};

// Reads `path`: a .vag file as its header and blocks say, a WAV file
// encoded from its mono mix (looping whole with `loop`), anything else raw
// blocks; then takes its marks with sample_mark. 0, or -1 with a message.
int32_t sample_read(const std::string& path, bool loop, sample* out, std::string* error);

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
