// Terminal keys to the key words of the PC's standard BIOS keyboard
// service (scan code in the high byte, character code in the low byte).
// Needs no terminal: the terminal host feeds it what ncurses reads.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace keymap {

// Modifier bits, as the xterm family numbers them (parameter - 1).
inline constexpr unsigned kShift = 1;
inline constexpr unsigned kAlt = 2;
inline constexpr unsigned kCtrl = 4;
inline constexpr unsigned kMeta = 8;  // treated as Alt

// The bytes of one key as a terminal sends them: one character (UTF-8),
// Esc followed by a character (Alt), or an escape sequence (CSI / SS3,
// optionally behind an extra Esc for Alt). Nothing when the sequence is
// unknown or the key has no word in the standard service (F11, F12,
// Alt-arrows ...).
std::optional<uint16_t> from_sequence(std::string_view bytes);

// A typed character with modifiers.
std::optional<uint16_t> from_char(char32_t c, unsigned mods = 0);

// A key code that ncurses' keypad mode returned, with the string that the
// terminal description binds to it (keybound(); may be null). Well-known
// codes are taken as they are; the others are decoded from their string.
std::optional<uint16_t> from_curses(int code, const char* bound, unsigned mods = 0);

// Turns what ncurses hands out one piece at a time into key words: joins
// Esc with a following character or key (Alt) and collects escape
// sequences that the terminal description does not know.
class KeyDecoder {
public:
    void feed_char(char32_t c);
    void feed_key(int code, const char* bound);
    // No more input came within the escape delay: a lone Esc is the Esc
    // key; an unfinished sequence is dropped.
    void flush();
    // Part of a key is held back; more input or flush() completes it.
    bool pending() const { return !seq_.empty(); }
    // Only an Esc is held back.
    bool lone_escape() const { return seq_ == "\x1b"; }
    bool take(uint16_t* key);
    bool empty() const { return out_.empty(); }

private:
    void emit(std::optional<uint16_t> k);
    void finish_sequence();
    static constexpr size_t kMaxSequence = 24;
    std::string seq_;
    bool overlong_ = false;
    std::deque<uint16_t> out_;
};

}  // namespace keymap
