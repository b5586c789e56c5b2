// WAV files for the tests: read one back whole, write one, and a strict look
// at a rendered file's header. Reading and writing go through libsndfile;
// the header check reads the bytes itself, since libsndfile takes a file
// whose header was never finished at the length the file has.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct wav_data {
    int rate = 0;
    int channels = 0;
    int format = 0;                // libsndfile's type and subtype, e.g. SF_FORMAT_WAV | SF_FORMAT_PCM_16
    int64_t length = 0;            // frames, as the header says
    std::vector<int16_t> samples;  // interleaved; none when only the header was read
    std::string error;             // empty when the file was read

    size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
    int16_t at(size_t frame, int channel) const
    {
        return samples[frame * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    }
};

// The whole file as 16-bit samples (libsndfile converts other sample
// formats); or, for a file too long to hold, only its header.
inline wav_data wav_read(const std::string& path, bool with_samples = true)
{
    wav_data w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        w.error = path + ": " + sf_strerror(nullptr);
        return w;
    }
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.format = info.format;
    w.length = info.frames;
    if (with_samples) {
        w.samples.resize(static_cast<size_t>(info.frames * info.channels));
        if (sf_readf_short(f, w.samples.data(), info.frames) != info.frames)
            w.error = path + ": shorter than its header says";
    }
    sf_close(f);
    return w;
}

// Writes interleaved samples; `subtype` is the format on disk. Empty when
// written, else why not.
inline std::string wav_write(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples,
                             int subtype = SF_FORMAT_PCM_16)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return path + ": " + sf_strerror(nullptr);
    const auto count = static_cast<sf_count_t>(samples.size());
    const bool whole = sf_write_short(f, samples.data(), count) == count;
    sf_close(f);
    return whole ? "" : path + ": not all samples written";
}

inline uint64_t wav_le(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Empty when the header's sizes agree with the file: the RIFF (or RF64
// ds64) size matches the file's length and the data chunk ends where the
// file does. Else what disagrees. A file whose output was never finished
// fails here.
inline std::string wav_size_problem(const std::string& path)
{
    std::error_code failed;
    const uint64_t length = std::filesystem::file_size(path, failed);
    if (failed)
        return path + ": " + failed.message();
    unsigned char h[4096] = {};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(h), sizeof h);
    const bool rf64 = std::memcmp(h, "RF64", 4) == 0;
    if ((!rf64 && std::memcmp(h, "RIFF", 4) != 0) || std::memcmp(h + 8, "WAVE", 4) != 0)
        return "no RIFF or RF64 header";
    uint64_t riff = wav_le(h + 4, 4), data64 = 0;
    for (uint64_t at = 12; at + 8 <= sizeof h && at + 8 <= length;) {
        const uint64_t size = wav_le(h + at + 4, 4);
        if (rf64 && at == 12) {
            if (std::memcmp(h + at, "ds64", 4) != 0 || size < 16)
                return "RF64 without a ds64 chunk first";
            riff = wav_le(h + at + 8, 8);
            data64 = wav_le(h + at + 16, 8);
        }
        if (std::memcmp(h + at, "data", 4) == 0) {
            const uint64_t data = rf64 && size == 0xFFFFFFFFu ? data64 : size;
            if (riff + 8 != length)
                return "the RIFF size says " + std::to_string(riff + 8) + " bytes, the file has " +
                       std::to_string(length);
            if (at + 8 + data != length)
                return "the data chunk says " + std::to_string(data) + " bytes, the file has " +
                       std::to_string(length - at - 8) + " after its header";
            return "";
        }
        at += 8 + size + (size & 1);
    }
    return "no data chunk in the header";
}
