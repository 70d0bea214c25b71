// What terminal keys are, as data: the BIOS key word of each key with and
// without Shift, Ctrl and Alt, the US scan codes of the characters, and the
// escape sequences terminals send for keys (their introducer, parameter
// and final byte). The decoder (key_decoder.h) reads these tables.
//
// The standard keyboard service (INT 16h AH=00h/01h) gives a key the word
// of a US PC keyboard: the scan code in the high byte and the character in
// the low byte, 0x00 as character for keys without one. Keys that only the
// extended service reports (F11, F12, Alt or Ctrl with most cursor keys,
// Alt with most punctuation) have no word here.
#pragma once
#include <cstdint>

namespace keys {

// Modifier bits, as the xterm family numbers them (parameter - 1).
inline constexpr unsigned kShift = 1;
inline constexpr unsigned kAlt = 2;
inline constexpr unsigned kCtrl = 4;
inline constexpr unsigned kMeta = 8;  // taken as Alt

// The keys that have no character of their own (and the keypad's keys,
// which send sequences of their own in keypad transmit mode).
enum class Key : uint8_t {
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Up, Down, Left, Right, Home, End, PgUp, PgDn, Ins, Del,
    Enter, Esc, Backspace, Tab, BackTab, Center,
    PadPlus, PadMinus, PadStar, PadSlash, PadDot, PadComma,
    Pad0, Pad1, Pad2, Pad3, Pad4, Pad5, Pad6, Pad7, Pad8, Pad9,
};

inline constexpr uint16_t kNoWord = 0xFFFF;  // the key has no word in the standard service

// A key's words, plain and with each modifier. With several modifiers Alt
// wins over Ctrl and Ctrl over Shift, as on the PC.
struct KeyWords {
    Key key;
    uint16_t plain, shift, ctrl, alt;
};
extern const KeyWords kKeyWords[];
extern const int kKeyWordCount;

// The word of key with modifiers (kShift, kCtrl, kAlt, kMeta), or kNoWord.
uint16_t key_word(Key key, unsigned mods);

// US scan codes of the printable ASCII characters 0x20-0x7E.
extern const uint8_t kScan[95];

// Control bytes as a terminal sends them, plain, with Shift and with Ctrl
// (with Alt none has a word; Ctrl counts only where its word differs from
// the plain one). Ctrl-A to Ctrl-Z not listed here are the letter's scan
// code with the byte.
struct ControlWords {
    uint8_t byte;
    uint16_t plain, shift, ctrl;
};
extern const ControlWords kControlWords[];
extern const int kControlWordCount;

// Punctuation typed with Ctrl that has a word (both characters of the key).
struct CtrlPunctuation {
    char ch;
    uint16_t word;
};
extern const CtrlPunctuation kCtrlPunctuation[];
extern const int kCtrlPunctuationCount;

// Escape sequences: ESC [ (CSI) or ESC O (SS3), optional numeric
// parameters, and a final byte. A row gives the key for a final (number
// -1: any parameters, the second one the modifiers) or for the VT220 form
// "ESC [ number ~" (number >= 0; rxvt ends it with ^, $ or @ for Ctrl,
// Shift and both); mods are added to those the sequence carries.
inline constexpr uint8_t kCsi = 1;
inline constexpr uint8_t kSs3 = 2;
inline constexpr uint8_t kLinux = 4;  // ESC [ [ final: the Linux console's F1-F5
struct Sequence {
    uint8_t intro;  // the introducers the row holds for
    char final;
    int8_t number;
    Key key;
    uint8_t mods;
};
extern const Sequence kSequences[];
extern const int kSequenceCount;

// The row for a final byte after the introducer, or for a VT number
// (final '~'); nullptr when no key has it.
const Sequence* find_sequence(uint8_t intro, char final, int number);

// Code points that stand for keys when a terminal reports keys as code
// points (CSI u, xterm's modifyOtherKeys).
struct CodepointKey {
    int codepoint;
    Key key;
};
extern const CodepointKey kCodepointKeys[];
extern const int kCodepointKeyCount;

}  // namespace keys
