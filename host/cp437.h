// Code page 437 to Unicode, with the graphic glyphs of the control bytes.
#pragma once
#include <cstdint>
#include <string>

char32_t cp437_unicode(uint8_t c);
// UTF-8 encoding of the glyph of byte c (0x00 shows as a blank).
const char* cp437_utf8(uint8_t c);
// The bytes as UTF-8 text.
std::string cp437_to_utf8(const char* bytes, size_t n);
