#include "sample.h"

#include <cstdio>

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
    const uint8_t* b = &s.blocks[block * iface_block_bytes];
    if (b[0] >> 4 != 0)
        return false;
    for (uint32_t i = 2; i < iface_block_bytes; i++)
        if (b[i] != 0)
            return false;
    return true;
}

int32_t sample_fail(std::string* error, const std::string& path, const std::string& why)
{
    *error = media_shown(path) + ": " + why;
    return -1;
}

}  // namespace

void sample_mark(sample* s, bool loop)
{
    uint32_t end = static_cast<uint32_t>(s->blocks.size() / iface_block_bytes) - 1;
    for (uint32_t b = 0; b < end; b++)
        if (sample_flags(s, b) & iface_flag_end)
            end = b;
    // The hardware keeps a voice that reached such a block looping over its
    // silence; a key-on here would play that silence as the whole sample.
    s->stop_dropped = false;
    if ((sample_flags(s, end) & iface_flag_loop_start) && sample_silent(*s, end)) {
        if (end > 0) {
            end--;
            s->stop_dropped = true;
        } else {
            sample_flags(s, end) &= static_cast<uint8_t>(~(iface_flag_loop_start | iface_flag_repeat));
        }
    }
    s->blocks.resize((end + 1) * iface_block_bytes);
    sample_flags(s, end) |= iface_flag_end;

    s->repeats = false;
    s->loop_block = 0;
    bool marked = false;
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
        while (!marked && sound <= end && sample_silent(*s, sound))
            sound++;
        if (!marked && sound <= end)
            s->loop_block = sound;
        sample_flags(s, s->loop_block) |= iface_flag_loop_start;
        sample_flags(s, end) |= iface_flag_repeat;
        s->repeats = true;
    }
}

uint32_t sample_played_blocks(const sample& s)
{
    return static_cast<uint32_t>(s.blocks.size() / iface_block_bytes) - s.loop_block;
}

int32_t sample_read(const std::string& path, bool loop, sample* out, std::string* error)
{
    *out = {};
    if (media_has_ext(path, ".wav")) {
        media_wav wav;
        if (media_read_wav(path, &wav, error, sample_max_bytes / iface_block_bytes * iface_block_samples) != 0)
            return -1;
        std::vector<int16_t> mono(wav.samples.size() / wav.channels);
        for (size_t i = 0; i < mono.size(); i++) {
            int32_t sum = 0;
            for (uint32_t ch = 0; ch < wav.channels; ch++)
                sum += wav.samples[i * wav.channels + ch];
            mono[i] = static_cast<int16_t>(sum / static_cast<int32_t>(wav.channels));
        }
        out->blocks = enc_encode(mono.data(), static_cast<uint32_t>(mono.size()), false);
        out->rate = wav.rate;
        out->encoded = true;
        out->kind = "WAV file, " + std::to_string(wav.channels) + (wav.channels == 1 ? " channel, " : " channels, ") +
                    std::to_string(mono.size()) + " frames" + (wav.pcm16 ? " of 16-bit PCM" : "") +
                    "; play encodes its mono mix";
    } else {
        media_adpcm adpcm;
        if (media_read_adpcm(path, &adpcm, error) != 0)
            return -1;
        if (adpcm.blocks.size() < iface_block_bytes)
            return sample_fail(error, path, "no ADPCM block in it");
        out->blocks = std::move(adpcm.blocks);
        out->blocks.resize(out->blocks.size() / iface_block_bytes * iface_block_bytes);
        out->rate = adpcm.rate;
        char version[16];
        std::snprintf(version, sizeof version, "0x%X", adpcm.version);
        out->kind = !media_has_ext(path, ".vag") ? "raw ADPCM blocks"
                    : adpcm.name.empty()
                        ? std::string(".vag file, version ") + version
                        : std::string(".vag file, version ") + version + ", name \"" + adpcm.name + "\"";
    }
    out->file_blocks = static_cast<uint32_t>(out->blocks.size() / iface_block_bytes);
    sample_mark(out, loop);
    if (out->blocks.size() > sample_max_bytes)
        return sample_fail(error, path,
                           "too long for sound memory (" + std::to_string(out->blocks.size()) + " bytes of ADPCM)");
    return 0;
}
