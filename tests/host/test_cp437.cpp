// The code page 437 glyphs against the C library's own converter: the
// printable bytes as it maps them, the control bytes as graphic glyphs, and
// the UTF-8 form of every glyph as it encodes it.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <set>
#include <string>

#include "host/cp437.h"

namespace {

// `in` converted by iconv; empty when the conversion fails.
std::string convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    std::string out(16 * in.size() + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || src_left != 0) return "";
    out.resize(out.size() - dst_left);
    return out;
}

std::string utf32(char32_t u) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(u >> (24 - 8 * i) & 0xFF);
    return s;
}

bool is_control(char32_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

TEST(Cp437, PrintableBytesAsTheLibraryMapsThem) {
    ASSERT_NE(convert("UTF-32BE", "CP437", "A"), "") << "iconv has no CP437";
    for (int c = 0x20; c < 0x100; ++c) {
        if (c == 0x7F) continue;
        const std::string byte(1, static_cast<char>(c));
        EXPECT_EQ(utf32(cp437_unicode(static_cast<uint8_t>(c))), convert("UTF-32BE", "CP437", byte)) << std::hex << c;
    }
}

TEST(Cp437, ControlBytesShowAsGlyphs) {
    // The library maps these to the controls themselves; the screen shows
    // the PC's glyphs, each of its own, and 0x00 as a blank.
    EXPECT_EQ(cp437_unicode(0x00), U' ');
    EXPECT_EQ(cp437_unicode(0x01), U'\u263A');  // white smiling face
    EXPECT_EQ(cp437_unicode(0x1B), U'\u2190');  // leftwards arrow
    EXPECT_EQ(cp437_unicode(0x7F), U'\u2302');  // house
    std::set<char32_t> seen;
    for (int c = 0; c < 0x100; ++c) {
        const char32_t u = cp437_unicode(static_cast<uint8_t>(c));
        EXPECT_FALSE(is_control(u)) << std::hex << c;
        if (c >= 0x01 && (c < 0x20 || c == 0x7F)) seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 32u);
    for (int c = 0x20; c < 0x100; ++c) {
        if (c == 0x7F) continue;
        EXPECT_EQ(seen.count(cp437_unicode(static_cast<uint8_t>(c))), 0u) << std::hex << c;
    }
}

TEST(Cp437, Utf8OfEveryGlyphAsTheLibraryEncodesIt) {
    for (int c = 0; c < 0x100; ++c) {
        const auto b = static_cast<uint8_t>(c);
        EXPECT_EQ(cp437_utf8(b), convert("UTF-8", "UTF-32BE", utf32(cp437_unicode(b)))) << std::hex << c;
    }
}

TEST(Cp437, PrintedTextKeepsLineEndsAndTabs) {
    const std::string text("a\tb\r\n\x01\xFE\x00", 8);
    EXPECT_EQ(cp437_to_utf8(text.data(), text.size()), "a\tb\r\n\u263A\u25A0 ");
}

}  // namespace
