// A strict look at a rendered WAV (or RF64) file's header: the RIFF size
// must match the file's length and the data chunk must end where the file
// does. A file whose output was never finished fails here, where a lenient
// reader would take its sizes from the file's length.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace wavcheck {

inline uint64_t le(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Empty when the header's sizes agree with the file; else what disagrees.
inline std::string size_problem(const std::string& path)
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
    uint64_t riff = le(h + 4, 4), data64 = 0;
    for (uint64_t at = 12; at + 8 <= sizeof h && at + 8 <= length;) {
        const uint64_t size = le(h + at + 4, 4);
        if (rf64 && at == 12) {
            if (std::memcmp(h + at, "ds64", 4) != 0 || size < 16)
                return "RF64 without a ds64 chunk first";
            riff = le(h + at + 8, 8);
            data64 = le(h + at + 16, 8);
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

}  // namespace wavcheck
