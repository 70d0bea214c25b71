/*
 * Holds the constant tables, and the two searches over them, that the key decoder uses to turn
 * terminal input into BIOS key words. An escape sequence goes through find_sequence to a Key with
 * modifiers, and key_word then picks that key's word. Typed characters take another path: the
 * decoder reads kScan, kControlWords and kCtrlPunctuation directly. Keys reported as code points
 * are first looked up in kCodepointKeys and count as characters if they are not there. The
 * searches go from the top and stop at the first match, so a second row for the same key or
 * sequence would have no effect.
 */
#include "host/key_tables.h"

#include "pc/bios_keys.h"

namespace keys {

namespace {

constexpr uint16_t w(uint8_t scan, uint8_t ch) { return pckey::word(scan, ch); }
// The decoder turns this value into no key at all, so a combination marked with it is dropped and
// does not fall back to the plain word: Ctrl-Up does nothing, it does not act as Up.
constexpr uint16_t kNo = kNoWord;

}  // namespace

// Rows are found by their key field, not by position, so their order is free. A character byte of
// 0 means the key types no character and is told by its scan code alone; that is how Pad1 (0x4F31)
// differs from End (0x4F00).
const KeyWords kKeyWords[] = {
    //  key          plain         Shift         Ctrl          Alt
    {Key::F1,        w(0x3B, 0),   w(0x54, 0),   w(0x5E, 0),   w(0x68, 0)},
    {Key::F2,        w(0x3C, 0),   w(0x55, 0),   w(0x5F, 0),   w(0x69, 0)},
    {Key::F3,        w(0x3D, 0),   w(0x56, 0),   w(0x60, 0),   w(0x6A, 0)},
    {Key::F4,        w(0x3E, 0),   w(0x57, 0),   w(0x61, 0),   w(0x6B, 0)},
    {Key::F5,        w(0x3F, 0),   w(0x58, 0),   w(0x62, 0),   w(0x6C, 0)},
    {Key::F6,        w(0x40, 0),   w(0x59, 0),   w(0x63, 0),   w(0x6D, 0)},
    {Key::F7,        w(0x41, 0),   w(0x5A, 0),   w(0x64, 0),   w(0x6E, 0)},
    {Key::F8,        w(0x42, 0),   w(0x5B, 0),   w(0x65, 0),   w(0x6F, 0)},
    {Key::F9,        w(0x43, 0),   w(0x5C, 0),   w(0x66, 0),   w(0x70, 0)},
    {Key::F10,       w(0x44, 0),   w(0x5D, 0),   w(0x67, 0),   w(0x71, 0)},
    {Key::F11,       kNo,          kNo,          kNo,          kNo},          // extended service only
    {Key::F12,       kNo,          kNo,          kNo,          kNo},
    // The cursor keys: Shift gives the plain word; Ctrl has six words.
    {Key::Up,        w(0x48, 0),   w(0x48, 0),   kNo,          kNo},
    {Key::Down,      w(0x50, 0),   w(0x50, 0),   kNo,          kNo},
    {Key::Left,      w(0x4B, 0),   w(0x4B, 0),   w(0x73, 0),   kNo},
    {Key::Right,     w(0x4D, 0),   w(0x4D, 0),   w(0x74, 0),   kNo},
    {Key::Home,      w(0x47, 0),   w(0x47, 0),   w(0x77, 0),   kNo},
    {Key::End,       w(0x4F, 0),   w(0x4F, 0),   w(0x75, 0),   kNo},
    {Key::PgUp,      w(0x49, 0),   w(0x49, 0),   w(0x84, 0),   kNo},
    {Key::PgDn,      w(0x51, 0),   w(0x51, 0),   w(0x76, 0),   kNo},
    {Key::Ins,       w(0x52, 0),   w(0x52, 0),   kNo,          kNo},
    {Key::Del,       w(0x53, 0),   w(0x53, 0),   kNo,          kNo},
    {Key::Enter,     w(0x1C, 0x0D), w(0x1C, 0x0D), w(0x1C, 0x0A), kNo},       // Ctrl-Enter is line feed
    {Key::Esc,       w(0x01, 0x1B), w(0x01, 0x1B), w(0x01, 0x1B), kNo},
    {Key::Backspace, w(0x0E, 0x08), w(0x0E, 0x08), w(0x0E, 0x7F), kNo},
    {Key::Tab,       w(0x0F, 0x09), w(0x0F, 0),   kNo,          kNo},          // Shift-Tab: back tab
    {Key::BackTab,   w(0x0F, 0),   w(0x0F, 0),   kNo,          kNo},
    {Key::Center,    kNo,          kNo,          kNo,          kNo},          // keypad 5 without Num Lock
    // The numeric keypad with Num Lock: grey + differs from the main '+'.
    // Shift reverses Num Lock, so a digit with Shift is its cursor key, and
    // Ctrl gives the cursor key's Ctrl word.
    {Key::PadPlus,   w(0x4E, '+'), w(0x4E, '+'), kNo,          kNo},
    {Key::PadMinus,  w(0x4A, '-'), w(0x4A, '-'), kNo,          kNo},
    {Key::PadStar,   w(0x37, '*'), w(0x37, '*'), kNo,          kNo},
    {Key::PadSlash,  w(0x35, '/'), w(0x35, '/'), kNo,          kNo},
    {Key::PadDot,    w(0x53, '.'), w(0x53, 0),   kNo,          kNo},
    {Key::PadComma,  w(0x53, ','), w(0x53, 0),   kNo,          kNo},
    {Key::Pad0,      w(0x52, '0'), w(0x52, 0),   kNo,          kNo},
    {Key::Pad1,      w(0x4F, '1'), w(0x4F, 0),   w(0x75, 0),   kNo},
    {Key::Pad2,      w(0x50, '2'), w(0x50, 0),   kNo,          kNo},
    {Key::Pad3,      w(0x51, '3'), w(0x51, 0),   w(0x76, 0),   kNo},
    {Key::Pad4,      w(0x4B, '4'), w(0x4B, 0),   w(0x73, 0),   kNo},
    {Key::Pad5,      w(0x4C, '5'), kNo,          kNo,          kNo},
    {Key::Pad6,      w(0x4D, '6'), w(0x4D, 0),   w(0x74, 0),   kNo},
    {Key::Pad7,      w(0x47, '7'), w(0x47, 0),   w(0x77, 0),   kNo},
    {Key::Pad8,      w(0x48, '8'), w(0x48, 0),   kNo,          kNo},
    {Key::Pad9,      w(0x49, '9'), w(0x49, 0),   w(0x84, 0),   kNo},
};
const int kKeyWordCount = sizeof kKeyWords / sizeof kKeyWords[0];

// Picks a single column, with Alt (or Meta, folded into it) before Ctrl and Ctrl before Shift;
// modifiers are not combined. Ctrl-Shift-Left therefore gives the Ctrl word 0x7300, and Alt with
// Ctrl on F1 gives the Alt word 0x6800.
uint16_t key_word(Key key, unsigned mods) {
    if (mods & kMeta) mods = (mods & ~kMeta) | kAlt;
    for (const KeyWords& k : kKeyWords) {
        if (k.key != key) continue;
        if (mods & kAlt) return k.alt;
        if (mods & kCtrl) return k.ctrl;
        if (mods & kShift) return k.shift;
        return k.plain;
    }
    // A key without a row looks to the caller just like a key without a word.
    return kNoWord;
}

// Indexed by character minus 0x20, for 0x20 to 0x7E; the caller must keep to that range. Both
// characters of a key carry the same scan code: '1' (index 17) and '!' (index 1) are both 0x02.
// The decoder also derives Ctrl-letters from here: byte 0x01 maps to 'a', index 0x41, scan code
// 0x1E, so the word is 0x1E01.
const uint8_t kScan[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  //  !"#$%&'
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ()*+,-./
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 01234567
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 89:;<=>?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ABCDEFG
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // HIJKLMNO
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // PQRSTUVW
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // XYZ[\]^_
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // `abcdefg
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // hijklmno
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // pqrstuvw
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // xyz{|}~
};

// A control byte without a row here is taken for Ctrl-A to Ctrl-Z and its scan code computed from
// the letter, so the bytes outside that range need their rows: 0x7F would otherwise give index
// 191, past the 95 entries of kScan. The decoder uses the Ctrl column only where it differs from
// the plain one, here Enter and DEL, and otherwise lets Shift decide, so Ctrl-Shift-Tab is still
// back tab.
const ControlWords kControlWords[] = {
    //  byte  plain          Shift          Ctrl
    {0x00, w(0x03, 0x00), w(0x03, 0x00), w(0x03, 0x00)},  // Ctrl-@ / Ctrl-2
    {0x08, w(0x0E, 0x08), w(0x0E, 0x08), w(0x0E, 0x08)},  // Backspace
    {0x09, w(0x0F, 0x09), w(0x0F, 0x00), w(0x0F, 0x09)},  // Tab; Shift-Tab is back tab
    {0x0A, w(0x24, 0x0A), w(0x24, 0x0A), w(0x24, 0x0A)},  // Ctrl-J
    {0x0D, w(0x1C, 0x0D), w(0x1C, 0x0D), w(0x1C, 0x0A)},  // Enter
    {0x1B, w(0x01, 0x1B), w(0x01, 0x1B), w(0x01, 0x1B)},  // Esc
    {0x1C, w(0x2B, 0x1C), w(0x2B, 0x1C), w(0x2B, 0x1C)},  // Ctrl-backslash
    {0x1D, w(0x1B, 0x1D), w(0x1B, 0x1D), w(0x1B, 0x1D)},  // Ctrl-]
    {0x1E, w(0x07, 0x1E), w(0x07, 0x1E), w(0x07, 0x1E)},  // Ctrl-^ / Ctrl-6
    {0x1F, w(0x0C, 0x1F), w(0x0C, 0x1F), w(0x0C, 0x1F)},  // Ctrl-_ / Ctrl--
    {0x7F, w(0x0E, 0x08), w(0x0E, 0x08), w(0x0E, 0x7F)},  // Backspace as DEL; Ctrl-Backspace
};
// Taken from the table itself, so the decoder's loop follows when a row is added.
const int kControlWordCount = sizeof kControlWords / sizeof kControlWords[0];

// For a printable character reported together with Ctrl, as in ESC [ 50 ; 5 u, which is Ctrl-2 and
// gives 0x0300. Letters are worked out in the decoder before this search, and punctuation not
// listed has no word. Where a key has two characters here, both give the same word, so it does not
// matter which one the terminal names.
const CtrlPunctuation kCtrlPunctuation[] = {
    {' ', w(0x39, ' ')},                        // Ctrl-space: the space bar
    {'@', w(0x03, 0x00)}, {'2', w(0x03, 0x00)},  // NUL
    {'^', w(0x07, 0x1E)}, {'6', w(0x07, 0x1E)},
    {'_', w(0x0C, 0x1F)}, {'-', w(0x0C, 0x1F)},
    {'[', w(0x1A, 0x1B)}, {'{', w(0x1A, 0x1B)},
    {']', w(0x1B, 0x1D)}, {'}', w(0x1B, 0x1D)},
    {'\\', w(0x2B, 0x1C)}, {'|', w(0x2B, 0x1C)},
};
const int kCtrlPunctuationCount = sizeof kCtrlPunctuation / sizeof kCtrlPunctuation[0];

// The introducers are bits, so one row can serve several of them.
constexpr uint8_t kBoth = kCsi | kSs3;

// The modifiers of a row are added to those the sequence itself carries: ESC [ 25 ~ is F3 with
// Shift, word 0x5600. The introducer matters as much as the final: 'a' is Shift-Up after CSI but
// Ctrl-Up after SS3, and 'A' is Up after either of these but F1 after the Linux prefix. The number
// is compared for '~' alone; -1 fills the column elsewhere.
const Sequence kSequences[] = {
    // Finals of CSI and SS3 alike (normal and application cursor mode):
    // cursor keys, the keypad's centre, F1 to F4 (xterm).
    {kBoth, 'A', -1, Key::Up, 0},
    {kBoth, 'B', -1, Key::Down, 0},
    {kBoth, 'C', -1, Key::Right, 0},
    {kBoth, 'D', -1, Key::Left, 0},
    {kBoth, 'H', -1, Key::Home, 0},
    {kBoth, 'F', -1, Key::End, 0},
    {kBoth, 'E', -1, Key::Center, 0},
    {kBoth, 'P', -1, Key::F1, 0},
    {kBoth, 'Q', -1, Key::F2, 0},
    {kBoth, 'R', -1, Key::F3, 0},
    {kBoth, 'S', -1, Key::F4, 0},
    // CSI only.
    {kCsi, 'G', -1, Key::Center, 0},         // keypad 5 (Linux console)
    {kCsi, 'Z', -1, Key::BackTab, 0},        // Shift-Tab
    {kCsi, 'a', -1, Key::Up, kShift},        // rxvt Shift-arrows
    {kCsi, 'b', -1, Key::Down, kShift},
    {kCsi, 'c', -1, Key::Right, kShift},
    {kCsi, 'd', -1, Key::Left, kShift},
    // SS3 only.
    {kSs3, 'M', -1, Key::Enter, 0},          // keypad Enter
    {kSs3, 'a', -1, Key::Up, kCtrl},         // rxvt Ctrl-arrows
    {kSs3, 'b', -1, Key::Down, kCtrl},
    {kSs3, 'c', -1, Key::Right, kCtrl},
    {kSs3, 'd', -1, Key::Left, kCtrl},
    {kSs3, 'j', -1, Key::PadStar, 0},        // application keypad
    {kSs3, 'k', -1, Key::PadPlus, 0},
    {kSs3, 'l', -1, Key::PadComma, 0},
    {kSs3, 'm', -1, Key::PadMinus, 0},
    {kSs3, 'n', -1, Key::PadDot, 0},
    {kSs3, 'o', -1, Key::PadSlash, 0},
    {kSs3, 'p', -1, Key::Pad0, 0},
    {kSs3, 'q', -1, Key::Pad1, 0},
    {kSs3, 'r', -1, Key::Pad2, 0},
    {kSs3, 's', -1, Key::Pad3, 0},
    {kSs3, 't', -1, Key::Pad4, 0},
    {kSs3, 'u', -1, Key::Pad5, 0},
    {kSs3, 'v', -1, Key::Pad6, 0},
    {kSs3, 'w', -1, Key::Pad7, 0},
    {kSs3, 'x', -1, Key::Pad8, 0},
    {kSs3, 'y', -1, Key::Pad9, 0},
    // The Linux console's F1 to F5: ESC [ [ A to E.
    {kLinux, 'A', -1, Key::F1, 0},
    {kLinux, 'B', -1, Key::F2, 0},
    {kLinux, 'C', -1, Key::F3, 0},
    {kLinux, 'D', -1, Key::F4, 0},
    {kLinux, 'E', -1, Key::F5, 0},
    // VT220 keys, ESC [ number ~.
    {kCsi, '~', 1, Key::Home, 0},            // Find
    {kCsi, '~', 2, Key::Ins, 0},
    {kCsi, '~', 3, Key::Del, 0},
    {kCsi, '~', 4, Key::End, 0},             // Select
    {kCsi, '~', 5, Key::PgUp, 0},
    {kCsi, '~', 6, Key::PgDn, 0},
    {kCsi, '~', 7, Key::Home, 0},            // rxvt
    {kCsi, '~', 8, Key::End, 0},             // rxvt
    {kCsi, '~', 11, Key::F1, 0},
    {kCsi, '~', 12, Key::F2, 0},
    {kCsi, '~', 13, Key::F3, 0},
    {kCsi, '~', 14, Key::F4, 0},
    {kCsi, '~', 15, Key::F5, 0},
    {kCsi, '~', 17, Key::F6, 0},
    {kCsi, '~', 18, Key::F7, 0},
    {kCsi, '~', 19, Key::F8, 0},
    {kCsi, '~', 20, Key::F9, 0},
    {kCsi, '~', 21, Key::F10, 0},
    {kCsi, '~', 23, Key::F11, 0},
    {kCsi, '~', 24, Key::F12, 0},
    // F13 to F20: Shift-F3 to Shift-F10 on the Linux console and in rxvt.
    {kCsi, '~', 25, Key::F3, kShift},
    {kCsi, '~', 26, Key::F4, kShift},
    {kCsi, '~', 28, Key::F5, kShift},
    {kCsi, '~', 29, Key::F6, kShift},
    {kCsi, '~', 31, Key::F7, kShift},
    {kCsi, '~', 32, Key::F8, kShift},
    {kCsi, '~', 33, Key::F9, kShift},
    {kCsi, '~', 34, Key::F10, kShift},
};
const int kSequenceCount = sizeof kSequences / sizeof kSequences[0];

// Gives a pointer into the constant table, or null for an unknown sequence. The caller passes the
// rxvt finals '^', '$' and '@' as '~' with the modifier already set, so ESC [ 5 ^ finds PgUp and
// becomes 0x8400. A '~' without a number arrives as -1 and matches no row.
const Sequence* find_sequence(uint8_t intro, char final, int number) {
    for (const Sequence& s : kSequences)
        if ((s.intro & intro) && s.final == final && (final != '~' || s.number == number)) return &s;
    return nullptr;
}

// Sends these code points through kKeyWords instead of the control byte table, which changes some
// results: code point 8 with Ctrl gives 0x0E7F, just as 127 does, while byte 0x08 has 0x0E08 in
// all its columns.
const CodepointKey kCodepointKeys[] = {
    {13, Key::Enter},
    {9, Key::Tab},
    {27, Key::Esc},
    {8, Key::Backspace},
    {127, Key::Backspace},  // DEL
};
const int kCodepointKeyCount = sizeof kCodepointKeys / sizeof kCodepointKeys[0];

}  // namespace keys
