/*
 * Copies printable ASCII and whole valid UTF-8 sequences, and escapes other bytes one at a time.
 * When host_utf8_length returns 0, host_shown escapes a single byte and tries again at the next,
 * so a broken sequence cannot swallow good text after it.
 */
#include "text.h"

namespace {

constexpr size_t host_shown_max = 200;

// An index past the end fails, so a sequence cut short gets length 0.
bool host_continuation(const std::string& s, size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF)
{
    if (i >= s.size())
        return false;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    return c >= lo && c <= hi;
}

// The length of the UTF-8 sequence of a printable character at `i`: 0 for
// a byte that starts none (overlong forms, surrogates, past U+10FFFF, cut
// short) and for the C1 controls, U+0080 to U+009F, which terminals obey.
size_t host_utf8_length(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0xC2 || c > 0xF4)
        return 0;
    if (c < 0xE0)
        return host_continuation(s, i + 1, c == 0xC2 ? 0xA0 : 0x80) ? 2 : 0;
    if (c < 0xF0) {
        // E0 80 80 would be overlong, and ED A0 80 would be the surrogate U+D800.
        const bool second = host_continuation(s, i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF);
        return second && host_continuation(s, i + 2) ? 3 : 0;
    }
    const bool second = host_continuation(s, i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF);
    return second && host_continuation(s, i + 2) && host_continuation(s, i + 3) ? 4 : 0;
}

void host_escape(unsigned char c, std::string* out)
{
    // Pairs of byte and letter; the literal is split because \x1Be would read as one hex escape.
    static const char names[] =
        "\aa\bb\tt\nn\vv\ff\rr\x1B"
        "e";
    for (size_t i = 0; i + 1 < sizeof names; i += 2)
        if (static_cast<unsigned char>(names[i]) == c) {
            *out += '\\';
            *out += names[i + 1];
            return;
        }
    static const char hex[] = "0123456789ABCDEF";
    *out += "\\x";
    *out += hex[c >> 4];
    *out += hex[c & 15];
}

}  // namespace

std::string host_shown(const std::string& text)
{
    std::string out;
    size_t i = 0;
    // Checked before each whole piece: at 199 bytes a \xNN still goes in, making 203.
    while (i < text.size() && out.size() < host_shown_max) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            i++;
        } else if (const size_t n = host_utf8_length(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            host_escape(c, &out);
            i++;
        }
    }
    if (i < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}
