// Terminal keys to BIOS key words, without a terminal: byte sequences to
// key words, and the decoder's handling of Esc and of arrival times.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/key_decoder.h"

namespace {

constexpr int kNone = -1;

std::string hex(int w) {
    if (w == kNone) return "none";
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", w);
    return buf;
}

int word_or_none(std::optional<uint16_t> w) { return w ? *w : kNone; }

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == 0x1B) out += "ESC";
        else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

struct SeqCase {
    std::string bytes;
    int word;
};

}  // namespace

TEST(Keymap, SequencesOfTheCommonTerminals) {
    const SeqCase cases[] = {
        // Function keys: xterm, VT220, Linux console, rxvt.
        {"\x1bOP", 0x3B00}, {"\x1bOS", 0x3E00}, {"\x1b[15~", 0x3F00}, {"\x1b[21~", 0x4400},
        {"\x1b[[A", 0x3B00}, {"\x1b[[E", 0x3F00}, {"\x1b[11~", 0x3B00}, {"\x1b[14~", 0x3E00},
        // Shift, Ctrl and Alt with F1 and F10; the three F10 forms do not quit.
        {"\x1b[1;2P", 0x5400}, {"\x1bO2P", 0x5400}, {"\x1b[21;2~", 0x5D00},
        {"\x1b[1;5P", 0x5E00}, {"\x1b[21;5~", 0x6700}, {"\x1b[21^", 0x6700},
        {"\x1b[1;3P", 0x6800}, {"\x1b[21;3~", 0x7100}, {"\x1b[21;9~", 0x7100},
        {"\x1b\x1b[21~", 0x7100}, {"\x1b\x1bOP", 0x6800},
        {"\x1b[21;6~", 0x6700},  // Ctrl-Shift: Ctrl wins, as on the PC
        {"\x1b[21;7~", 0x7100},  // Ctrl-Alt: Alt wins
        // F13-F20 are Shift-F3..F10 on the Linux console and rxvt.
        {"\x1b[25~", 0x5600}, {"\x1b[34~", 0x5D00},
        // F11 and F12 only exist for the extended service.
        {"\x1b[23~", kNone}, {"\x1b[24~", kNone}, {"\x1b[23;2~", kNone}, {"\x1b[24;5~", kNone},
        // Cursor block, normal and application mode.
        {"\x1b[A", 0x4800}, {"\x1bOA", 0x4800}, {"\x1b[B", 0x5000}, {"\x1b[D", 0x4B00},
        {"\x1b[C", 0x4D00}, {"\x1b[H", 0x4700}, {"\x1bOH", 0x4700}, {"\x1b[1~", 0x4700},
        {"\x1b[7~", 0x4700}, {"\x1b[F", 0x4F00}, {"\x1bOF", 0x4F00}, {"\x1b[4~", 0x4F00},
        {"\x1b[8~", 0x4F00}, {"\x1b[5~", 0x4900}, {"\x1b[6~", 0x5100}, {"\x1b[2~", 0x5200},
        {"\x1b[3~", 0x5300},
        // Modified cursor keys: Shift is the plain key, Ctrl has six words,
        // the rest are extended-only.
        {"\x1b[1;2A", 0x4800}, {"\x1b[a", 0x4800}, {"\x1b[2;2~", 0x5200}, {"\x1b[2$", 0x5200},
        {"\x1b[1;5D", 0x7300}, {"\x1b[1;5C", 0x7400}, {"\x1bOd", 0x7300}, {"\x1b[1;5H", 0x7700},
        {"\x1b[1;5F", 0x7500}, {"\x1b[5;5~", 0x8400}, {"\x1b[6;5~", 0x7600}, {"\x1b[5^", 0x8400},
        {"\x1b[1;5A", kNone}, {"\x1b[1;3A", kNone}, {"\x1b[2;5~", kNone}, {"\x1b[3;3~", kNone},
        // Application keypad: grey + differs from the main '+'.
        {"\x1bOk", 0x4E2B}, {"+", 0x0D2B}, {"\x1bOm", 0x4A2D}, {"-", 0x0C2D},
        {"\x1bOj", 0x372A}, {"*", 0x092A}, {"\x1bOo", 0x352F}, {"\x1bOM", 0x1C0D},
        {"\x1bOn", 0x532E}, {"\x1bOp", 0x5230}, {"\x1bOx", 0x4838}, {"\x1bOE", kNone},
        // Keys with a character: US scan codes; space is 0x3920, not 0x0020.
        {" ", 0x3920}, {"a", 0x1E61}, {"A", 0x1E41}, {"z", 0x2C7A}, {"1", 0x0231},
        {"!", 0x0221}, {"0", 0x0B30}, {")", 0x0B29}, {"=", 0x0D3D}, {"[", 0x1A5B},
        {"}", 0x1B7D}, {";", 0x273B}, {"\"", 0x2822}, {"`", 0x2960}, {"~", 0x297E},
        {"\\", 0x2B5C}, {"|", 0x2B7C}, {",", 0x332C}, {">", 0x343E}, {"/", 0x352F},
        {"?", 0x353F}, {"@", 0x0340}, {"^", 0x075E}, {"_", 0x0C5F},
        // Control characters.
        {"\r", 0x1C0D}, {"\t", 0x0F09}, {"\x1b[Z", 0x0F00}, {"\x7f", 0x0E08}, {"\x08", 0x0E08},
        {"\x1b", 0x011B}, {"\x01", 0x1E01}, {"\x1a", 0x2C1A}, {"\x03", 0x2E03}, {"\x13", 0x1F13},
        {std::string(1, '\0'), 0x0300}, {"\x1c", 0x2B1C}, {"\x1f", 0x0C1F},
        // Alt with a character (Esc prefix); Alt-+ stands in for grey +.
        {"\x1bx", 0x2D00}, {"\x1bX", 0x2D00}, {"\x1b" "1", 0x7800}, {"\x1b" "0", 0x8100},
        {"\x1b!", 0x7800}, {"\x1b-", 0x8200}, {"\x1b=", 0x8300}, {"\x1b+", 0x4E2B},
        {"\x1b;", kNone}, {"\x1b\r", kNone}, {"\x1b\x7f", kNone},
        // Characters that only the code page has: Alt + keypad digits.
        {"\xc3\xa9", 0x0082}, {"\xc3\x9f", 0x00E1}, {"\xe2\x82\xac", kNone}, {"\xc3", kNone},
        {"\xc2\xa0", 0x00FF},  // the code page's last character
        // Keys reported as code points (CSI u, modifyOtherKeys).
        {"\x1b[97;5u", 0x1E01}, {"\x1b[43;3u", 0x4E2B}, {"\x1b[27;5;97~", 0x1E01},
        {"\x1b[13;5u", 0x1C0A}, {"\x1b[9;2u", 0x0F00},
        {"\x1b[122;2u", 0x2C5A}, {"\x1b[97;2u", 0x1E41},   // Shift with the last and first letter
        {"\x1b[127u", 0x0E08}, {"\x1b[127;5u", 0x0E7F},    // DEL is Backspace, not Delete
        // SS3 with a modifier behind a parameter of 1.
        {"\x1bO1;2P", 0x5400}, {"\x1bO1;5S", 0x6100},
        // Unknown or malformed.
        {"\x1b[99~", kNone}, {"\x1b[M", kNone}, {"\x1b[1;5X", kNone}, {"\x1b[1a~", kNone},
        {"\x1bOz", kNone}, {"ab", kNone}, {"", kNone},
        // Numbers past any code point, which would wrap to 'a' and to Shift.
        {"\x1b[4294967393u", kNone}, {"\x1b[21;4294967298~", kNone}, {"\x1b[99999999999999999999u", kNone},
    };
    for (const SeqCase& c : cases)
        EXPECT_EQ(hex(word_or_none(keys::from_sequence(c.bytes))), hex(c.word)) << printable(c.bytes);
}

// The keys the terminal descriptions name (kf1, kcuu1, kf13 ...), as the
// bytes they bind to them or the xterm family sends.
TEST(Keymap, KeysOfTheTerminalDescriptions) {
    const SeqCase cases[] = {
        {"\x1bOP", 0x3B00},       // kf1
        {"\x1bOS", 0x3E00},       // kf4
        {"\x1b[21~", 0x4400},     // kf10
        // kf13.. in the xterm family: Shift, Ctrl, Alt forms.
        {"\x1b[1;2P", 0x5400},    // kf13
        {"\x1b[21;2~", 0x5D00},   // kf22
        {"\x1b[21;5~", 0x6700},   // kf34
        {"\x1b[21;3~", 0x7100},   // kf58
        // The same number means Shift-F3 on the Linux console.
        {"\x1b[25~", 0x5600},     // kf13 there
        {"\x1b[23~", kNone},      // kf11
        {"\x1b[24~", kNone},      // kf12
        {"\x1bOA", 0x4800},       // kcuu1
        {"\x1bOB", 0x5000},       // kcud1
        {"\x1bOD", 0x4B00},       // kcub1
        {"\x1bOC", 0x4D00},       // kcuf1
        {"\x1b[1~", 0x4700},      // khome (VT220), kfnd
        {"\x1bOF", 0x4F00},       // kend
        {"\x1b[5~", 0x4900},      // kpp
        {"\x1b[6~", 0x5100},      // knp
        {"\x1b[2~", 0x5200},      // kich1
        {"\x1b[3~", 0x5300},      // kdch1
        {"\x1bOM", 0x1C0D},       // kent
        {"\x7f", 0x0E08},         // kbs
        {"\x1b[Z", 0x0F00},       // kcbt
        {"\x1b[1;2A", 0x4800},    // kri: Shift-Up
        {"\x1b[1;2D", 0x4B00},    // kLFT
        {"\x1b[3;2~", 0x5300},    // kDC
        {"\x1b[4~", 0x4F00},      // kslt
        {"\x1bOw", 0x4737},       // ka1
        {"\x1bOk", 0x4E2B},       // extended: the keypad's +
        {"\x1b[1;5D", 0x7300},    // extended: Ctrl-Left
        {"\x1b[1;5A", kNone},     // extended: Ctrl-Up has no word
        // Characters, and Alt as an Esc before the key.
        {" ", 0x3920}, {"+", 0x0D2B}, {"\x1b", 0x011B}, {"\r", 0x1C0D},
        {"\x1b+", 0x4E2B}, {"\x1bq", 0x1000},
        {"\x1b\x1bOP", 0x6800}, {"\x1b\x1b[21~", 0x7100}, {"\x1b\x1b[1;2P", 0x6800},
        {"\x1b\x1bOA", kNone},
    };
    for (const SeqCase& c : cases)
        EXPECT_EQ(hex(word_or_none(keys::from_sequence(c.bytes))), hex(c.word)) << printable(c.bytes);
}

TEST(Keymap, CharactersWithModifiers) {
    struct Case {
        char32_t ch;
        unsigned mods;
        int word;
    };
    const Case cases[] = {
        {' ', 0, 0x3920},   {'+', 0, 0x0D2B},   {27, 0, 0x011B},     {13, 0, 0x1C0D},
        {'+', keys::kAlt, 0x4E2B},           {'q', keys::kAlt, 0x1000},
        {'q', keys::kMeta, 0x1000},          {'q', keys::kCtrl, 0x1011},
        {'q', keys::kShift, 0x1051},         {'q', keys::kCtrl | keys::kAlt, kNone},
        {'[', keys::kCtrl, 0x1A1B},          {';', keys::kCtrl, kNone},
        {'2', keys::kAlt, 0x7900},           {'=', keys::kAlt, 0x8300},
        {13, keys::kCtrl, 0x1C0A},           {0x7F, keys::kCtrl, 0x0E7F},
        {9, keys::kShift, 0x0F00},           {9, keys::kAlt, kNone},
        {0xE9, 0, 0x0082},                     {0xE9, keys::kAlt, kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(word_or_none(keys::from_char(c.ch, c.mods))), hex(c.word))
            << "character " << static_cast<unsigned>(c.ch) << " mods " << c.mods;
}

namespace {

// The words of the standard BIOS keyboard service for a US PC keyboard, as
// its documentation lists them: per key plain, with Shift, with Ctrl and
// with Alt (none where only the extended service reports the key). The
// numeric keypad has Num Lock on; Shift reverses it, so Shift with a
// keypad digit gives the cursor key.
struct PcChars {
    const char* chars;  // the key's character and its shifted character
    int plain, shift, ctrl, alt;
};
const PcChars kPcChars[] = {
    {"1!", 0x0231, 0x0221, kNone, 0x7800},  {"2@", 0x0332, 0x0340, 0x0300, 0x7900},
    {"3#", 0x0433, 0x0423, kNone, 0x7A00},  {"4$", 0x0534, 0x0524, kNone, 0x7B00},
    {"5%", 0x0635, 0x0625, kNone, 0x7C00},  {"6^", 0x0736, 0x075E, 0x071E, 0x7D00},
    {"7&", 0x0837, 0x0826, kNone, 0x7E00},  {"8*", 0x0938, 0x092A, kNone, 0x7F00},
    {"9(", 0x0A39, 0x0A28, kNone, 0x8000},  {"0)", 0x0B30, 0x0B29, kNone, 0x8100},
    {"-_", 0x0C2D, 0x0C5F, 0x0C1F, 0x8200}, {"=+", 0x0D3D, 0x0D2B, kNone, 0x8300},
    {"qQ", 0x1071, 0x1051, 0x1011, 0x1000}, {"wW", 0x1177, 0x1157, 0x1117, 0x1100},
    {"eE", 0x1265, 0x1245, 0x1205, 0x1200}, {"rR", 0x1372, 0x1352, 0x1312, 0x1300},
    {"tT", 0x1474, 0x1454, 0x1414, 0x1400}, {"yY", 0x1579, 0x1559, 0x1519, 0x1500},
    {"uU", 0x1675, 0x1655, 0x1615, 0x1600}, {"iI", 0x1769, 0x1749, 0x1709, 0x1700},
    {"oO", 0x186F, 0x184F, 0x180F, 0x1800}, {"pP", 0x1970, 0x1950, 0x1910, 0x1900},
    {"[{", 0x1A5B, 0x1A7B, 0x1A1B, kNone},  {"]}", 0x1B5D, 0x1B7D, 0x1B1D, kNone},
    {"aA", 0x1E61, 0x1E41, 0x1E01, 0x1E00}, {"sS", 0x1F73, 0x1F53, 0x1F13, 0x1F00},
    {"dD", 0x2064, 0x2044, 0x2004, 0x2000}, {"fF", 0x2166, 0x2146, 0x2106, 0x2100},
    {"gG", 0x2267, 0x2247, 0x2207, 0x2200}, {"hH", 0x2368, 0x2348, 0x2308, 0x2300},
    {"jJ", 0x246A, 0x244A, 0x240A, 0x2400}, {"kK", 0x256B, 0x254B, 0x250B, 0x2500},
    {"lL", 0x266C, 0x264C, 0x260C, 0x2600}, {";:", 0x273B, 0x273A, kNone, kNone},
    {"'\"", 0x2827, 0x2822, kNone, kNone},  {"`~", 0x2960, 0x297E, kNone, kNone},
    {"\\|", 0x2B5C, 0x2B7C, 0x2B1C, kNone}, {"zZ", 0x2C7A, 0x2C5A, 0x2C1A, 0x2C00},
    {"xX", 0x2D78, 0x2D58, 0x2D18, 0x2D00}, {"cC", 0x2E63, 0x2E43, 0x2E03, 0x2E00},
    {"vV", 0x2F76, 0x2F56, 0x2F16, 0x2F00}, {"bB", 0x3062, 0x3042, 0x3002, 0x3000},
    {"nN", 0x316E, 0x314E, 0x310E, 0x3100}, {"mM", 0x326D, 0x324D, 0x320D, 0x3200},
    {",<", 0x332C, 0x333C, kNone, kNone},   {".>", 0x342E, 0x343E, kNone, kNone},
    {"/?", 0x352F, 0x353F, kNone, kNone},   {"  ", 0x3920, 0x3920, 0x3920, 0x3920},
};

struct PcKey {
    keys::Key key;
    int plain, shift, ctrl, alt;
};
using K = keys::Key;
const PcKey kPcKeys[] = {
    {K::F1, 0x3B00, 0x5400, 0x5E00, 0x6800},  {K::F2, 0x3C00, 0x5500, 0x5F00, 0x6900},
    {K::F3, 0x3D00, 0x5600, 0x6000, 0x6A00},  {K::F4, 0x3E00, 0x5700, 0x6100, 0x6B00},
    {K::F5, 0x3F00, 0x5800, 0x6200, 0x6C00},  {K::F6, 0x4000, 0x5900, 0x6300, 0x6D00},
    {K::F7, 0x4100, 0x5A00, 0x6400, 0x6E00},  {K::F8, 0x4200, 0x5B00, 0x6500, 0x6F00},
    {K::F9, 0x4300, 0x5C00, 0x6600, 0x7000},  {K::F10, 0x4400, 0x5D00, 0x6700, 0x7100},
    {K::F11, kNone, kNone, kNone, kNone},     {K::F12, kNone, kNone, kNone, kNone},
    // The separate cursor block: Shift leaves the key as it is.
    {K::Up, 0x4800, 0x4800, kNone, kNone},    {K::Down, 0x5000, 0x5000, kNone, kNone},
    {K::Left, 0x4B00, 0x4B00, 0x7300, kNone}, {K::Right, 0x4D00, 0x4D00, 0x7400, kNone},
    {K::Home, 0x4700, 0x4700, 0x7700, kNone}, {K::End, 0x4F00, 0x4F00, 0x7500, kNone},
    {K::PgUp, 0x4900, 0x4900, 0x8400, kNone}, {K::PgDn, 0x5100, 0x5100, 0x7600, kNone},
    {K::Ins, 0x5200, 0x5200, kNone, kNone},   {K::Del, 0x5300, 0x5300, kNone, kNone},
    {K::Enter, 0x1C0D, 0x1C0D, 0x1C0A, kNone}, {K::Esc, 0x011B, 0x011B, 0x011B, kNone},
    {K::Backspace, 0x0E08, 0x0E08, 0x0E7F, kNone},
    {K::Tab, 0x0F09, 0x0F00, kNone, kNone},
    {K::BackTab, 0x0F00, 0x0F00, kNone, kNone},  // Shift-Tab, as the terminal names it
    // Keypad 5 without Num Lock; a terminal sends Shift with it as the digit.
    {K::Center, kNone, kNone, kNone, kNone},
    // The keypad: Alt with a digit composes a character and gives no word.
    {K::PadPlus, 0x4E2B, 0x4E2B, kNone, kNone},  {K::PadMinus, 0x4A2D, 0x4A2D, kNone, kNone},
    {K::PadStar, 0x372A, 0x372A, kNone, kNone},  {K::PadSlash, 0x352F, 0x352F, kNone, kNone},
    {K::PadDot, 0x532E, 0x5300, kNone, kNone},
    {K::PadComma, 0x532C, 0x5300, kNone, kNone},  // the same key where it is labelled ','
    {K::Pad0, 0x5230, 0x5200, kNone, kNone},    {K::Pad1, 0x4F31, 0x4F00, 0x7500, kNone},
    {K::Pad2, 0x5032, 0x5000, kNone, kNone},    {K::Pad3, 0x5133, 0x5100, 0x7600, kNone},
    {K::Pad4, 0x4B34, 0x4B00, 0x7300, kNone},   {K::Pad5, 0x4C35, kNone, kNone, kNone},
    {K::Pad6, 0x4D36, 0x4D00, 0x7400, kNone},   {K::Pad7, 0x4737, 0x4700, 0x7700, kNone},
    {K::Pad8, 0x4838, 0x4800, kNone, kNone},    {K::Pad9, 0x4939, 0x4900, 0x8400, kNone},
};

int key_word_or_none(keys::Key k, unsigned mods) {
    const uint16_t w = keys::key_word(k, mods);
    return w == keys::kNoWord ? kNone : w;
}

int char_word(char32_t c, unsigned mods = 0) { return word_or_none(keys::from_char(c, mods)); }

}  // namespace

// Every key the tables know gives the PC's words, plain and with each
// modifier; a terminal's Ctrl with a letter or punctuation comes as the
// control byte, which gives the same word unless it is a key of its own.
TEST(KeyTables, TheWordsOfThePcKeyboard) {
    using keys::kAlt, keys::kCtrl, keys::kShift;
    for (const PcKey& k : kPcKeys) {
        const int n = static_cast<int>(k.key);
        EXPECT_EQ(hex(key_word_or_none(k.key, 0)), hex(k.plain)) << "key " << n;
        EXPECT_EQ(hex(key_word_or_none(k.key, kShift)), hex(k.shift)) << "Shift, key " << n;
        EXPECT_EQ(hex(key_word_or_none(k.key, kCtrl)), hex(k.ctrl)) << "Ctrl, key " << n;
        EXPECT_EQ(hex(key_word_or_none(k.key, kAlt)), hex(k.alt)) << "Alt, key " << n;
    }
    for (int n = 0; n <= static_cast<int>(K::Pad9); ++n) {
        bool listed = false;
        for (const PcKey& k : kPcKeys) listed |= static_cast<int>(k.key) == n;
        EXPECT_TRUE(listed) << "key " << n << " has no row in the PC's list";
    }

    const std::string own_keys = "\x08\x09\x0d\x1b";  // Ctrl-H, -I, -M and -[
    for (const PcChars& k : kPcChars) {
        const std::string key = std::string("key ") + k.chars;
        EXPECT_EQ(hex(char_word(k.chars[0])), hex(k.plain)) << key;
        EXPECT_EQ(hex(char_word(k.chars[1])), hex(k.shift)) << key;
        // A letter may come as the small letter with Shift (CSI u); other
        // keys come as their shifted character.
        if (std::isalpha(static_cast<unsigned char>(k.chars[0]))) {
            EXPECT_EQ(hex(char_word(k.chars[0], kShift)), hex(k.shift)) << "Shift, " << key;
        }
        for (char c : {k.chars[0], k.chars[1]}) {
            EXPECT_EQ(hex(char_word(c, kCtrl)), hex(k.ctrl)) << "Ctrl-" << c;
            // Alt-+ stands in for the keypad's +, which the terminal may not tell apart.
            if (c != '+') {
                EXPECT_EQ(hex(char_word(c, kAlt)), hex(k.alt)) << "Alt-" << c;
            }
        }
        const char byte = static_cast<char>(k.ctrl & 0xFF);
        if (k.ctrl != kNone && byte != ' ' && own_keys.find(byte) == std::string::npos) {
            EXPECT_EQ(hex(char_word(static_cast<unsigned char>(byte))), hex(k.ctrl)) << "the control byte of Ctrl-" << k.chars[0];
        }
    }
    for (char32_t c = 0x20; c < 0x7F; ++c) {
        bool listed = false;
        for (const PcChars& k : kPcChars) listed |= c == static_cast<char32_t>(k.chars[0]) || c == static_cast<char32_t>(k.chars[1]);
        EXPECT_TRUE(listed) << "character " << static_cast<int>(c) << " has no key in the PC's list";
    }
    // The bytes that are keys of their own, and DEL, which terminals send for Backspace.
    const std::pair<char32_t, int> bytes[] = {
        {0x08, 0x0E08}, {0x09, 0x0F09}, {0x0D, 0x1C0D}, {0x1B, 0x011B}, {0x7F, 0x0E08}};
    for (const auto& [b, word] : bytes) EXPECT_EQ(hex(char_word(b)), hex(word)) << "byte " << static_cast<int>(b);
    EXPECT_EQ(hex(char_word(0x7F, kCtrl)), hex(0x0E7F));
}

// Every key has its row of words, and every sequence row names a key
// that has one.
TEST(KeyTables, EveryKeyHasItsWords) {
    for (int k = 0; k <= static_cast<int>(keys::Key::Pad9); ++k) {
        int rows = 0;
        for (int i = 0; i < keys::kKeyWordCount; ++i)
            if (static_cast<int>(keys::kKeyWords[i].key) == k) ++rows;
        EXPECT_EQ(rows, 1) << "key " << k;
    }
    for (int i = 0; i < keys::kSequenceCount; ++i) {
        const keys::Sequence& s = keys::kSequences[i];
        // The first row for its introducer, final and number is this one.
        for (uint8_t intro : {keys::kCsi, keys::kSs3, keys::kLinux}) {
            if (!(s.intro & intro)) continue;
            EXPECT_EQ(keys::find_sequence(intro, s.final, s.number), &s) << "row " << i;
        }
    }
}

namespace {

// What the terminal sends, and when: bytes that came in one read at a
// time in milliseconds, or the clock read at a time.
struct Ev {
    enum Kind { Bytes, Settle } kind;
    std::string bytes;
    int64_t ms = 0;
};
Ev at(int64_t ms, std::string s) { return {Ev::Bytes, std::move(s), ms}; }
Ev chars(std::string s) { return at(0, std::move(s)); }
Ev settle(int64_t ms) { return {Ev::Settle, {}, ms}; }

constexpr int64_t kDelayMs = 25;

std::vector<int> decode(const std::vector<Ev>& evs, bool utf8 = true) {
    keys::KeyDecoder d(kDelayMs * 1000000, utf8);
    std::vector<int> out;
    for (const Ev& e : evs) {
        switch (e.kind) {
            case Ev::Bytes:
                for (unsigned char c : e.bytes) d.feed(c, e.ms * 1000000);
                break;
            case Ev::Settle: d.settle(e.ms * 1000000); break;
        }
        uint16_t k;
        while (d.take(&k)) out.push_back(k);
    }
    return out;
}

std::string words(const std::vector<int>& ws) {
    std::string s;
    for (int w : ws) s += hex(w) + " ";
    return s;
}

// Events fed to a decoder and the key words it must give.
struct DecodeCase {
    const char* name;
    std::vector<Ev> events;
    std::vector<int> want;
};

}  // namespace

TEST(KeyDecoder, JoinsEscapesAndCollectsUnknownSequences) {
    const DecodeCase cases[] = {
        {"lone Esc after the delay", {chars("\x1b"), settle(kDelayMs)}, {0x011B}},
        {"Esc is held until the delay is over", {chars("\x1b"), settle(kDelayMs - 1)}, {}},
        {"Esc then a letter is Alt", {chars("\x1bx")}, {0x2D00}},
        {"Alt-+ is grey +", {chars("\x1b+")}, {0x4E2B}},
        {"Esc before a key's sequence is Alt", {chars("\x1b"), at(1, "\x1bOP")}, {0x6800}},
        {"Esc before Up is extended-only", {chars("\x1b"), at(1, "\x1bOA")}, {}},
        {"sequence the description lacks", {chars("\x1b[15;5~")}, {0x6200}},
        {"Linux console F1", {chars("\x1b[[A")}, {0x3B00}},
        {"Alt sequence behind two Escs", {chars("\x1b\x1b[21~")}, {0x7100}},
        {"two Escs", {chars("\x1b\x1b"), settle(kDelayMs)}, {0x011B, 0x011B}},
        {"Esc then Alt-x", {chars("\x1b\x1bx")}, {0x011B, 0x2D00}},
        {"Esc O alone is Alt-O", {chars("\x1bO"), settle(kDelayMs)}, {0x1800}},
        {"unfinished sequence is dropped, not Esc", {chars("\x1b[1;5"), settle(kDelayMs)}, {}},
        {"unknown sequence, then a key", {chars("\x1b[99~a")}, {0x1E61}},
        {"sequence broken by Enter", {chars("\x1b[1\r")}, {0x1C0D}},
        // Only right after ESC [ does '[' begin the Linux console's form.
        {"'[' after a parameter is a final", {chars("\x1b[1[A")}, {0x1E41}},
        {"sequence cut off by another key's", {chars("\x1b[1"), at(1, "\x1b[B")}, {0x5000}},
        {"keys in a row", {chars("a "), at(1, "\x1b[21~"), at(2, "+")}, {0x1E61, 0x3920, 0x4400, 0x0D2B}},
        {"unknown key delivers nothing", {chars("\x1b[24~"), at(1, "\x1b[1;5A")}, {}},
        {"long garbage is bounded", {chars("\x1b[" + std::string(100, '1') + "~q")}, {0x1071}},
        // Its first bytes would read as F10.
        {"an over-long sequence is dropped", {chars("\x1b[21" + std::string(40, ';') + "~q")}, {0x1071}},
        {"rxvt Shift-Insert ends with $", {chars("\x1b[2$"), at(1, "\x1b[3$")}, {0x5200, 0x5300}},
    };
    for (const DecodeCase& c : cases) EXPECT_EQ(words(decode(c.events)), words(c.want)) << c.name;
}

// What a byte means depends on when it came, not on when it is fed: the
// bytes of keys typed apart are told apart even when fed together late.
TEST(KeyDecoder, ArrivalTimesDecideWhatAnEscMeans) {
    const DecodeCase cases[] = {
        {"Esc, then F10 a second later", {at(0, "\x1b"), at(1000, "\x1b[21~")}, {0x011B, 0x4400}},
        {"Esc and F10 in one go are Alt-F10", {at(0, "\x1b\x1b[21~")}, {0x7100}},
        {"Esc, then x after the delay", {at(0, "\x1b"), at(kDelayMs, "x")}, {0x011B, 0x2D78}},
        {"Esc, then x within the delay", {at(0, "\x1b"), at(kDelayMs - 1, "x")}, {0x2D00}},
        {"two Escs a second apart", {at(0, "\x1b"), at(1000, "\x1b"), settle(1000 + kDelayMs)}, {0x011B, 0x011B}},
        {"a sequence split over two reads", {at(0, "\x1b[2"), at(3, "1~")}, {0x4400}},
        {"an unfinished sequence waited out", {at(0, "\x1b[2"), at(500, "1~")}, {0x0231, 0x297E}},
        {"the delay counts from the last byte", {at(0, "\x1b"), at(20, "["), at(40, "A")}, {0x4800}},
        {"a UTF-8 character split over two reads", {at(0, "\xc3"), at(1, "\xa9")}, {0x0082}},
        {"a UTF-8 character cut short", {at(0, "\xc3"), at(500, "a")}, {0x1E61}},
        {"a byte that begins no character", {at(0, "\xff" "a")}, {0x1E61}},
        {"a continuation after the delay completes nothing", {at(0, "\xc3"), at(500, "\xa9" "a")}, {0x1E61}},
        // Over-long forms of ')' and 'i': C0 and C1 begin no character.
        {"C0 and C1 lead bytes", {at(0, "\xc0\xa9" "\xc1\xa9" "a")}, {0x1E61}},
    };
    for (const DecodeCase& c : cases) EXPECT_EQ(words(decode(c.events)), words(c.want)) << c.name;
}

// Key strings of the terminal's description win over the tables: Esc and
// one character (a VT52 cursor key), and a sequence the tables read
// otherwise; an Esc before one adds Alt.
TEST(KeyDecoder, KeyStringsOfTheTerminalDescription) {
    keys::KeyDecoder d(kDelayMs * 1000000);
    d.learn("\x1b" "A", keys::Key::Up, 0);
    d.learn("\x1b[E", keys::Key::Home, 0);
    d.learn("\x1bOq", keys::Key::F1, 0);
    d.learn("\x1bOq", keys::Key::F2, 0);  // the first binding stays
    d.learn("\x7f", keys::Key::Del, 0);   // a single byte is the tables' alone
    struct Case {
        std::string bytes;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"\x1b" "A", {0x4800}},      // not Alt-A
        {"\x1b" "B", {0x3000}},      // Alt-B as before
        {"\x1b[E", {0x4700}},        // not the keypad's centre
        {"\x1bOq", {0x3B00}},        // not the keypad's 1
        {"\x1b\x1bOq", {0x6800}},   // Alt-F1
        {"\x1b\x1b[E", {}},         // Alt-Home has no word
        {"\x7f", {0x0E08}},
        {"\x1b[A", {0x4800}},        // the tables for the rest
    };
    for (const Case& c : cases) {
        for (unsigned char b : c.bytes) d.feed(b, 0);
        d.settle(kDelayMs);
        std::vector<int> got;
        uint16_t k;
        while (d.take(&k)) got.push_back(k);
        EXPECT_EQ(words(got), words(c.want)) << printable(c.bytes);
    }
}

TEST(KeyDecoder, WideCharacters) {
    // é; € has no code page 437 glyph; Alt-é has no word.
    EXPECT_EQ(words(decode({chars("\xc3\xa9" "\xe2\x82\xac" "\x1b" "\xc3\xa9")})), words({0x0082}));
    // Without UTF-8 each byte is the character of its value.
    EXPECT_EQ(words(decode({chars("\xe9")}, false)), words({0x0082}));
    keys::KeyDecoder d;
    for (unsigned char c : std::string("\xc3\xa9")) d.feed(c, 0);
    EXPECT_FALSE(d.pending());
    d.feed(0xc3, 0);
    EXPECT_TRUE(d.pending());
    d.clear();
    EXPECT_FALSE(d.pending());
    uint16_t k;
    EXPECT_FALSE(d.take(&k));
}
