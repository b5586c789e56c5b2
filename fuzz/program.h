// The program form the fuzz targets share: one opcode byte, then its
// arguments, little-endian, from the bytes that follow. A program that runs
// out of bytes reads zeros. The seed generator writes programs with
// op_writer; the targets read them with op_reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct op_reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint32_t u8() { return at < size ? data[at++] : 0; }
    uint32_t u16() { return u8() | u8() << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
};

struct op_writer {
    std::string bytes;
    template <typename Op>
    op_writer& op(Op o)
    {
        return u8(static_cast<uint32_t>(o));
    }
    op_writer& u8(uint32_t v)
    {
        bytes += static_cast<char>(v & 0xFF);
        return *this;
    }
    op_writer& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    op_writer& u32(uint32_t v) { return u16(v).u16(v >> 16); }
};
