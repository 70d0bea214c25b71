/*
 * Walks the text a character at a time: ASCII is judged by its byte alone, and anything higher is
 * decoded as UTF-8 first, the result deciding between a plain copy and hex escapes.
 */
#include "host/printable.h"

#include <cstdint>

namespace {

void add_escaped(std::string* out, uint8_t b) {
    static const char kHex[] = "0123456789abcdef";
    *out += "\\x";
    *out += kHex[b >> 4];
    *out += kHex[b & 0x0F];
}

// Length of the valid UTF-8 character at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t utf8_length(std::string_view s, size_t i, uint32_t* cp) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t c, min;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; c = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; c = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; c = b0 & 0x07; min = 0x10000; }
    else return 0;
    // Tested before the loop, so a character cut off at the end of s is never read past it.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms: E0 80 80 decodes to 0, below its min
    // of 0x800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return len;
}

}  // namespace

std::string printable(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) add_escaped(&out, b);
            else out += static_cast<char>(b);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = utf8_length(s, i, &cp);
        if (len == 0 || cp < 0xA0) {  // not UTF-8, or a C1 control
            // A bad byte is escaped alone and decoding resumes right after it, so E2 41 gives \xe2
            // and then A; C2 9B, a C1 control, has both bytes escaped.
            const size_t n = len == 0 ? 1 : len;
            for (size_t k = 0; k < n; ++k) add_escaped(&out, static_cast<uint8_t>(s[i + k]));
            i += n;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}
