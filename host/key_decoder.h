// Terminal keys to the key words of the PC's standard BIOS keyboard
// service: a pure state machine, bytes and their arrival times in, key
// words out. Needs no terminal; the key knowledge is in key_tables.h.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/key_tables.h"

namespace keys {

// The bytes of one key as a terminal sends them: one character (UTF-8),
// Esc followed by a character (Alt), or an escape sequence (CSI / SS3,
// optionally behind an extra Esc for Alt). Nothing when the sequence is
// unknown or the key has no word in the standard service (F11, F12,
// Alt-arrows ...).
std::optional<uint16_t> from_sequence(std::string_view bytes);

// A typed character with modifiers.
std::optional<uint16_t> from_char(char32_t c, unsigned mods = 0);

// Turns the bytes a terminal sends into key words: joins Esc with a
// following character or sequence (Alt), decodes escape sequences and
// UTF-8. Each byte comes with the time it arrived (nanoseconds on any
// steady clock), so that what a byte means does not depend on when the
// decoder is given it: an Esc whose next byte came an escape delay or more
// after it is the Esc key, whenever the two are fed.
class KeyDecoder {
public:
    explicit KeyDecoder(int64_t delay_ns = 25000000, bool utf8 = true) : delay_(delay_ns), utf8_(utf8) {}
    void set_delay(int64_t delay_ns) { delay_ = delay_ns; }
    // Bytes from 0x80 are UTF-8 (else each is the code point of its value).
    void set_utf8(bool utf8) { utf8_ = utf8; }

    // One byte from the terminal and when it arrived (not before the last).
    void feed(uint8_t byte, int64_t when);
    // The clock reads now: what is held back and waited out the escape
    // delay since its last byte is finished as it stands (a lone Esc is the
    // Esc key; an unfinished sequence is dropped).
    void settle(int64_t now);
    // Part of a key is held back; more input or settle() completes it.
    bool pending() const { return !seq_.empty() || utf8_need_ > 0; }
    // When settle() will finish what is held back.
    int64_t deadline() const { return last_ + delay_; }
    bool take(uint16_t* key);
    bool empty() const { return out_.empty(); }
    // Drops the keys decoded and what is held back.
    void clear();
    // A key string of the terminal's own description (an Esc and what
    // follows), taken for `key` in place of what the tables make of the
    // same bytes; an Esc before it adds Alt as before any key.
    void learn(const std::string& bytes, Key key, unsigned mods);

private:
    void feed_char(char32_t c);
    void flush();
    void emit(std::optional<uint16_t> k);
    void finish_sequence();
    // The word of a learned key string, with extra modifiers; nothing
    // when s is none.
    std::optional<std::optional<uint16_t>> learned(std::string_view s, unsigned mods) const;
    struct Learned {
        std::string bytes;
        Key key;
        unsigned mods;
    };
    std::vector<Learned> learned_;
    static constexpr size_t kMaxSequence = 24;
    int64_t delay_;
    bool utf8_;
    int64_t last_ = 0;     // arrival of the last byte fed
    std::string seq_;      // Esc and what followed it, held back
    bool overlong_ = false;
    char32_t utf8_cp_ = 0;  // a UTF-8 character being assembled
    int utf8_need_ = 0;     // its continuation bytes still to come
    std::deque<uint16_t> out_;
};

}  // namespace keys
