/*
 * Turns a file into the ADPCM blocks that a key-on plays, together with the facts derived from
 * them. sample_read picks one of two paths: ADPCM data is taken over block by block, while a sound
 * file is mixed to mono, resampled if its rate cannot be played closely enough, and encoded. Both
 * paths end in sample_mark, which trims the blocks at the end mark and fills in the loop fields.
 * sample_played_blocks relies on those fields, so it is meaningful only after sample_mark has run.
 */
#include "sample.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <new>

#include "adpcm_encode.h"
#include "media.h"

namespace {

uint8_t& sample_flags(sample* s, uint32_t block)
{
    return s->blocks[block * iface_block_bytes + iface_flag_byte];
}

// No data bits and no prediction: the block decodes to zeros whatever came
// before it.
bool sample_silent(const sample& s, uint32_t block)
{
    // The loop starts at 2 because byte 1 holds flags, not sound. The low four bits of byte 0 are
    // ignored too: they only scale data that is zero here.
    const uint8_t* b = &s.blocks[block * iface_block_bytes];
    if (b[0] >> 4 != 0)
        return false;
    for (uint32_t i = 2; i < iface_block_bytes; i++)
        if (b[i] != 0)
            return false;
    return true;
}

// `why` may be *error itself, as in the resampling failure: the whole message is built before it
// is assigned. Returns -1 so that a caller can return the call directly.
int32_t sample_fail(std::string* error, const std::string& path, const std::string& why)
{
    *error = host_shown(path) + ": " + why;
    return -1;
}

// A rate the plug-in plays within 0.5 % (a twelfth of a semitone) keeps it;
// any other is resampled. Above 100 kHz the pitch is clamped, and far below
// 1 kHz its steps are too coarse.
uint32_t sample_play_rate(uint32_t rate)
{
    // Goes to a pitch and back, so rounding and clamping both count as deviation. At 22050 Hz the
    // played rate may be off by up to 110.25 Hz.
    return std::fabs(sample_pitch_hz(sample_pitch(rate)) - rate) <= rate * 0.005 ? rate : sample_resample_rate;
}

// A sound file whose samples would not fit sound memory at the rate played
// is refused before they are read.
std::string sample_fits(const media_sound& header)
{
    // media_read_sound calls this with the header; an empty string accepts the file, other text is
    // the reason for refusal. The length is compared after scaling to the played rate, in double
    // so that frames times rate cannot overflow.
    const uint32_t rate = sample_play_rate(header.rate);
    if (static_cast<double>(header.frames) * rate / header.rate <= sample_max_samples)
        return "";
    char why[160];
    std::snprintf(why, sizeof why, "%.2f s long; sound memory holds %.2f s at %" PRIu32 " Hz",
                  static_cast<double>(header.frames) / header.rate, static_cast<double>(sample_max_samples) / rate,
                  rate);
    return why;
}

}  // namespace

void sample_mark(sample* s, bool loop)
{
    // Needs at least one block: the count is unsigned, so with none the subtraction would wrap.
    // Setting `end` inside the loop also stops it, so the first end mark wins.
    uint32_t end = static_cast<uint32_t>(s->blocks.size() / iface_block_bytes) - 1;
    for (uint32_t b = 0; b < end; b++)
        if (sample_flags(s, b) & iface_flag_end)
            end = b;
    // The hardware keeps a voice that reached such a block looping over its
    // silence; a key-on here would play that silence as the whole sample.
    s->stop_dropped = false;
    if ((sample_flags(s, end) & iface_flag_loop_start) && sample_silent(*s, end)) {
        // With an end mark on a silent loop-start block 3, `end` becomes 2 and three blocks stay.
        // A lone block has no predecessor to end on, so it stays and loses its loop flags instead.
        if (end > 0) {
            end--;
            s->stop_dropped = true;
        } else {
            sample_flags(s, end) &= static_cast<uint8_t>(~(iface_flag_loop_start | iface_flag_repeat));
        }
    }
    s->blocks.resize((end + 1) * iface_block_bytes);
    // Set after the trim, since neither a last block without a mark nor the predecessor of a
    // dropped block carries it yet.
    sample_flags(s, end) |= iface_flag_end;

    s->repeats = false;
    s->loop_block = 0;
    bool marked = false;
    // Scans only the blocks that were kept, so marks past the end have no effect. The last
    // loop-start mark wins.
    for (uint32_t b = 0; b <= end; b++) {
        s->repeats |= (sample_flags(s, b) & iface_flag_repeat) != 0;
        if (sample_flags(s, b) & iface_flag_loop_start) {
            s->loop_block = b;
            marked = true;
        }
    }
    s->silent_start = sample_silent(*s, 0);
    if (loop && !s->repeats) {
        uint32_t sound = 0;
        // `sound <= end` is tested first, which keeps sample_silent within the blocks. If all are
        // silent, the loop start stays at block 0.
        while (!marked && sound <= end && sample_silent(*s, sound))
            sound++;
        if (!marked && sound <= end)
            s->loop_block = sound;
        // Of four blocks with only block 0 silent and no marks, block 1 gets the loop start and
        // block 3 the repeat; sample_played_blocks then gives 3.
        sample_flags(s, s->loop_block) |= iface_flag_loop_start;
        sample_flags(s, end) |= iface_flag_repeat;
        s->repeats = true;
    }
}

uint32_t sample_played_blocks(const sample& s)
{
    // loop_block is at most the last block, so the result is at least 1.
    return static_cast<uint32_t>(s.blocks.size() / iface_block_bytes) - s.loop_block;
}

uint32_t sample_pitch(uint32_t rate)
{
    if (rate == 0)
        return iface_pitch_unit;
    // Computed in double because the product could exceed 32 bits; the result is rounded to the
    // nearest step and then capped at iface_pitch_max.
    const double pitch = rate * static_cast<double>(iface_pitch_unit) / iface_rate;
    return std::min<uint32_t>(iface_pitch_max, static_cast<uint32_t>(std::lround(pitch)));
}

double sample_pitch_hz(uint32_t pitch)
{
    const double hz = pitch * static_cast<double>(iface_rate) / iface_pitch_unit;
    return std::max(iface_pitch_hz_min, std::min(iface_pitch_hz_max, hz));
}

// The try covers the whole body, so running out of memory anywhere ends in the handler, which
// empties *out before building its message.
int32_t sample_read(const std::string& path, bool loop, bool raw, sample* out, std::string* error)
try {
    *out = {};
    std::vector<uint8_t> head;
    // Raw blocks have no header to recognise, so the look at the head is skipped for them.
    if (!raw && media_read_head(path, media_vag_header, &head, error) != 0)
        return -1;
    if (raw || media_is_vag(head)) {
        media_adpcm adpcm;
        if (media_read_adpcm(path, raw ? media_adpcm_form::raw : media_adpcm_form::vag, &adpcm, error) != 0)
            return -1;
        // Guarantees the one block that sample_mark needs.
        if (adpcm.blocks.size() < iface_block_bytes)
            return sample_fail(error, path, "no ADPCM block in it");
        out->blocks = std::move(adpcm.blocks);
        // Cuts a partial block at the tail: three and a half blocks become three.
        out->blocks.resize(out->blocks.size() / iface_block_bytes * iface_block_bytes);
        out->rate = out->file_rate = adpcm.rate;
        char version[16];
        std::snprintf(version, sizeof version, "0x%X", adpcm.version);
        out->kind = raw ? "raw ADPCM blocks"
                    : adpcm.name.empty()
                        ? std::string(".vag file, version ") + version
                        : std::string(".vag file, version ") + version + ", name \"" + adpcm.name + "\"";
    } else {
        media_sound sound;
        int32_t result = media_read_sound(path, &sound, error, sample_fits);
        // The hint is added for -2 alone; each failure still returns -1.
        if (result == -2)
            *error += "; play and info take sound files, .vag files and, with --raw, raw ADPCM blocks";
        if (result != 0)
            return -1;
        std::vector<int16_t> mono(static_cast<size_t>(sound.frames));
        for (size_t i = 0; i < mono.size(); i++) {
            int32_t sum = 0;
            for (uint32_t ch = 0; ch < sound.channels; ch++)
                sum += sound.samples[i * sound.channels + ch];
            // The divisor is cast to signed, or a negative sum would be converted to unsigned.
            // Division truncates toward zero: 100 and -103 sum to -3 and give -1.
            mono[i] = static_cast<int16_t>(sum / static_cast<int32_t>(sound.channels));
        }
        out->file_rate = sound.rate;
        out->rate = sample_play_rate(sound.rate);
        if (out->rate != sound.rate && media_resample(&mono, sound.rate, out->rate, error) != 0)
            return sample_fail(error, path, *error);
        out->blocks = enc_encode(mono.data(), static_cast<uint32_t>(mono.size()), false);
        out->encoded = true;
        out->kind = sound.type + " file, " + std::to_string(sound.channels) +
                    (sound.channels == 1 ? " channel, " : " channels, ") + std::to_string(sound.frames) +
                    " frames of " + sound.encoding + "; play encodes its mono mix" +
                    (out->rate != sound.rate ? " at " + std::to_string(out->rate) + " Hz" : "");
    }
    // Counted before sample_mark, which may shorten the blocks.
    out->file_blocks = static_cast<uint32_t>(out->blocks.size() / iface_block_bytes);
    sample_mark(out, loop);
    // Checked after the trim, so data past the end block does not count against the limit.
    if (out->blocks.size() > sample_max_bytes)
        return sample_fail(error, path,
                           "too long for sound memory (" + std::to_string(out->blocks.size()) + " bytes of ADPCM)");
    return 0;
} catch (const std::bad_alloc&) {
    *out = {};
    return sample_fail(error, path, "out of memory");
}
