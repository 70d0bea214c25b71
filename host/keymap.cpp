// Terminal keys to BIOS key words.
//
// The standard keyboard service (INT 16h AH=00h/01h) gives a key the word
// of a US PC keyboard: the scan code in the high byte and the character in
// the low byte, 0x00 as character for keys without one. Keys that only the
// extended service reports (F11, F12, Alt or Ctrl with most cursor keys,
// Alt with most punctuation) have no word here and are not delivered.
#define NCURSES_WIDECHAR 1
#include "keymap.h"

#include <curses.h>

#include <cstdlib>
#include <vector>

#include "cp437.h"

namespace keymap {

namespace {

enum class K {
    Char, F, Up, Down, Left, Right, Home, End, PgUp, PgDn, Ins, Del,
    Enter, Esc, Backspace, Tab, BackTab, Pad, Center,
};

// One key as the terminal named it. For Char, ch is the character; for F,
// n is the number (13-20 are the VT function keys F13-F20); for Pad, ch is
// the keypad key's character.
struct Key {
    K k = K::Char;
    int n = 0;
    char32_t ch = 0;
    unsigned mods = 0;
};

constexpr uint16_t word(uint8_t scan, uint8_t ch) { return static_cast<uint16_t>(scan << 8 | ch); }

// US scan codes of the printable ASCII characters 0x20-0x7E.
constexpr uint8_t kScan[95] = {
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

bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<uint16_t> char_word(char32_t c, unsigned mods) {
    if (mods & kMeta) mods = (mods & ~kMeta) | kAlt;
    if (c >= 0x80) {
        // A character of the code page that the keyboard cannot type: the
        // word of Alt + keypad digits, scan code 0.
        if (mods & (kAlt | kCtrl)) return std::nullopt;
        for (int b = 0x80; b < 0x100; ++b)
            if (cp437_unicode(static_cast<uint8_t>(b)) == c) return word(0, static_cast<uint8_t>(b));
        return std::nullopt;
    }
    if (c < 0x20 || c == 0x7F) {
        // Control bytes as the terminal sends them.
        if (mods & kAlt) return std::nullopt;
        switch (c) {
            case 0x00: return word(0x03, 0x00);  // Ctrl-@ / Ctrl-2
            case 0x08: return word(0x0E, 0x08);  // Backspace
            case 0x09: return (mods & kShift) ? word(0x0F, 0x00) : word(0x0F, 0x09);
            case 0x0A: return word(0x24, 0x0A);  // Ctrl-J
            case 0x0D: return (mods & kCtrl) ? word(0x1C, 0x0A) : word(0x1C, 0x0D);
            case 0x1B: return word(0x01, 0x1B);
            case 0x1C: return word(0x2B, 0x1C);
            case 0x1D: return word(0x1B, 0x1D);
            case 0x1E: return word(0x07, 0x1E);
            case 0x1F: return word(0x0C, 0x1F);
            case 0x7F: return (mods & kCtrl) ? word(0x0E, 0x7F) : word(0x0E, 0x08);
            default: return word(kScan['a' + c - 1 - 0x20], static_cast<uint8_t>(c));  // Ctrl-A..Z
        }
    }
    const uint8_t scan = kScan[c - 0x20];
    if (mods & kAlt) {
        if (mods & kCtrl) return std::nullopt;
        // Grey + has no key of its own on terminals that send a plain '+'
        // for it; Alt-+ stands in for it.
        if (c == '+') return word(0x4E, '+');
        if (c == ' ') return word(0x39, ' ');
        if (is_letter(c)) return word(scan, 0);
        if (scan >= 0x02 && scan <= 0x0D) return word(static_cast<uint8_t>(scan + 0x76), 0);  // 1..0 - =
        return std::nullopt;
    }
    if (mods & kCtrl) {
        if (is_letter(c)) return word(scan, static_cast<uint8_t>(c & 0x1F));
        switch (c) {
            case ' ': return word(0x39, ' ');
            case '@': case '2': return word(0x03, 0x00);
            case '^': case '6': return word(0x07, 0x1E);
            case '_': case '-': return word(0x0C, 0x1F);
            case '[': case '{': return word(0x1A, 0x1B);
            case ']': case '}': return word(0x1B, 0x1D);
            case '\\': case '|': return word(0x2B, 0x1C);
            default: return std::nullopt;
        }
    }
    if ((mods & kShift) && c >= 'a' && c <= 'z') c -= 0x20;
    return word(scan, static_cast<uint8_t>(c));
}

std::optional<uint16_t> key_word(const Key& key) {
    unsigned m = key.mods;
    if (m & kMeta) m = (m & ~kMeta) | kAlt;
    const bool alt = m & kAlt, ctrl = m & kCtrl, shift = m & kShift;
    switch (key.k) {
        case K::Char: return char_word(key.ch, m);
        case K::F: {
            int n = key.n;
            bool sh = shift;
            if (n >= 13 && n <= 20) {  // F13-F20: Shift-F3..F10 on the console and rxvt
                n -= 10;
                sh = true;
            }
            if (n < 1 || n > 10) return std::nullopt;
            const auto i = static_cast<uint8_t>(n - 1);
            if (alt) return word(static_cast<uint8_t>(0x68 + i), 0);
            if (ctrl) return word(static_cast<uint8_t>(0x5E + i), 0);
            if (sh) return word(static_cast<uint8_t>(0x54 + i), 0);
            return word(static_cast<uint8_t>(0x3B + i), 0);
        }
        case K::Up: case K::Down: case K::Left: case K::Right: case K::Home: case K::End:
        case K::PgUp: case K::PgDn: case K::Ins: case K::Del: {
            if (alt) return std::nullopt;
            if (ctrl) {
                switch (key.k) {
                    case K::Left: return word(0x73, 0);
                    case K::Right: return word(0x74, 0);
                    case K::Home: return word(0x77, 0);
                    case K::End: return word(0x75, 0);
                    case K::PgUp: return word(0x84, 0);
                    case K::PgDn: return word(0x76, 0);
                    default: return std::nullopt;
                }
            }
            switch (key.k) {
                case K::Up: return word(0x48, 0);
                case K::Down: return word(0x50, 0);
                case K::Left: return word(0x4B, 0);
                case K::Right: return word(0x4D, 0);
                case K::Home: return word(0x47, 0);
                case K::End: return word(0x4F, 0);
                case K::PgUp: return word(0x49, 0);
                case K::PgDn: return word(0x51, 0);
                case K::Ins: return word(0x52, 0);
                default: return word(0x53, 0);
            }
        }
        case K::Enter:
            if (alt) return std::nullopt;
            return ctrl ? word(0x1C, 0x0A) : word(0x1C, 0x0D);
        case K::Esc:
            if (alt) return std::nullopt;
            return word(0x01, 0x1B);
        case K::Backspace:
            if (alt) return std::nullopt;
            return ctrl ? word(0x0E, 0x7F) : word(0x0E, 0x08);
        case K::Tab:
            if (alt || ctrl) return std::nullopt;
            return shift ? word(0x0F, 0) : word(0x0F, 0x09);
        case K::BackTab:
            if (alt || ctrl) return std::nullopt;
            return word(0x0F, 0);
        case K::Pad: {
            if (alt || ctrl) return std::nullopt;
            switch (key.ch) {
                case '+': return word(0x4E, '+');
                case '-': return word(0x4A, '-');
                case '*': return word(0x37, '*');
                case '/': return word(0x35, '/');
                case '.': return word(0x53, '.');
                case ',': return word(0x53, ',');
                case '7': return word(0x47, '7');
                case '8': return word(0x48, '8');
                case '9': return word(0x49, '9');
                case '4': return word(0x4B, '4');
                case '5': return word(0x4C, '5');
                case '6': return word(0x4D, '6');
                case '1': return word(0x4F, '1');
                case '2': return word(0x50, '2');
                case '3': return word(0x51, '3');
                case '0': return word(0x52, '0');
                default: return std::nullopt;
            }
        }
        case K::Center: return std::nullopt;
    }
    return std::nullopt;
}

// One UTF-8 character making up all of s.
bool utf8_char(std::string_view s, char32_t* out) {
    if (s.empty()) return false;
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t len;
    char32_t c;
    if (b0 < 0x80) { len = 1; c = b0; }
    else if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; }
    else return false;
    if (s.size() != len) return false;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return false;
        c = (c << 6) | (b & 0x3F);
    }
    *out = c;
    return true;
}

// Keys of the VT220 "number ~" form.
bool vt_key(int n, Key* key) {
    switch (n) {
        case 1: case 7: key->k = K::Home; return true;
        case 2: key->k = K::Ins; return true;
        case 3: key->k = K::Del; return true;
        case 4: case 8: key->k = K::End; return true;
        case 5: key->k = K::PgUp; return true;
        case 6: key->k = K::PgDn; return true;
        default: break;
    }
    static const struct { int code, f; } kF[] = {
        {11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}, {17, 6}, {18, 7}, {19, 8}, {20, 9},
        {21, 10}, {23, 11}, {24, 12}, {25, 13}, {26, 14}, {28, 15}, {29, 16}, {31, 17},
        {32, 18}, {33, 19}, {34, 20},
    };
    for (const auto& e : kF) {
        if (e.code == n) {
            key->k = K::F;
            key->n = e.f;
            return true;
        }
    }
    return false;
}

// Numeric parameters of a control sequence: digits and ';' only.
bool params(std::string_view p, std::vector<int>* out) {
    out->clear();
    int v = -1;  // -1: empty parameter
    for (char c : p) {
        if (c >= '0' && c <= '9') {
            v = (v < 0 ? 0 : v) * 10 + (c - '0');
            if (v > 0x10FFFF) return false;
        } else if (c == ';') {
            out->push_back(v);
            v = -1;
        } else {
            return false;
        }
    }
    out->push_back(v);
    return true;
}

unsigned mods_of(int param) { return param >= 2 ? static_cast<unsigned>(param - 1) & 0x0F : 0; }

// Special keys that arrive as code points (CSI u, modifyOtherKeys).
Key codepoint_key(int cp, unsigned mods) {
    Key key;
    key.mods = mods;
    switch (cp) {
        case 13: key.k = K::Enter; break;
        case 9: key.k = K::Tab; break;
        case 27: key.k = K::Esc; break;
        case 8: case 127: key.k = K::Backspace; break;
        default: key.k = K::Char; key.ch = static_cast<char32_t>(cp); break;
    }
    return key;
}

// The finals that CSI and SS3 sequences share: cursor keys, the keypad's
// centre, F1 to F4.
bool cursor_final(char fin, Key* key) {
    switch (fin) {
        case 'A': key->k = K::Up; return true;
        case 'B': key->k = K::Down; return true;
        case 'C': key->k = K::Right; return true;
        case 'D': key->k = K::Left; return true;
        case 'H': key->k = K::Home; return true;
        case 'F': key->k = K::End; return true;
        case 'E': key->k = K::Center; return true;
        case 'P': case 'Q': case 'R': case 'S':
            key->k = K::F;
            key->n = fin - 'P' + 1;
            return true;
        default: return false;
    }
}

bool parse_csi(std::string_view body, Key* key) {
    // body: what follows ESC [ ; its last byte is the final byte.
    if (body.empty()) return false;
    if (body.size() == 2 && body[0] == '[' && body[1] >= 'A' && body[1] <= 'E') {  // Linux console F1-F5
        key->k = K::F;
        key->n = body[1] - 'A' + 1;
        return true;
    }
    const char fin = body.back();
    std::vector<int> p;
    if (!params(body.substr(0, body.size() - 1), &p)) return false;
    const int p0 = p[0];
    const unsigned mods = p.size() > 1 ? mods_of(p[1]) : 0;
    key->mods |= mods;
    if (cursor_final(fin, key)) return true;
    switch (fin) {
        case '~':
            if (p0 == 27 && p.size() == 3 && p[2] >= 0) {  // xterm modifyOtherKeys
                const unsigned extra = key->mods;
                *key = codepoint_key(p[2], extra);
                return true;
            }
            return vt_key(p0, key);
        case '^': case '$': case '@':  // rxvt: Ctrl, Shift, Ctrl-Shift
            if (p.size() != 1) return false;
            key->mods |= fin == '^' ? kCtrl : fin == '$' ? kShift : (kCtrl | kShift);
            return vt_key(p0, key);
        case 'u':
            if (p0 < 0) return false;
            *key = codepoint_key(p0, key->mods);
            return true;
        case 'G': key->k = K::Center; return true;
        case 'Z': key->k = K::BackTab; return true;
        case 'a': key->k = K::Up; key->mods |= kShift; return true;    // rxvt
        case 'b': key->k = K::Down; key->mods |= kShift; return true;
        case 'c': key->k = K::Right; key->mods |= kShift; return true;
        case 'd': key->k = K::Left; key->mods |= kShift; return true;
        default: return false;
    }
}

bool parse_ss3(std::string_view body, Key* key) {
    // body: what follows ESC O; an optional modifier number, then the final.
    if (body.empty()) return false;
    const char fin = body.back();
    std::vector<int> p;
    if (!params(body.substr(0, body.size() - 1), &p)) return false;
    const int m = p.size() > 1 ? p[1] : p[0];
    key->mods |= mods_of(m);
    if (cursor_final(fin, key)) return true;
    switch (fin) {
        case 'M': key->k = K::Enter; return true;
        case 'a': key->k = K::Up; key->mods |= kCtrl; return true;  // rxvt
        case 'b': key->k = K::Down; key->mods |= kCtrl; return true;
        case 'c': key->k = K::Right; key->mods |= kCtrl; return true;
        case 'd': key->k = K::Left; key->mods |= kCtrl; return true;
        default: break;
    }
    // Application keypad.
    static const char kPad[] = "j*k+l,m-n.o/p0q1r2s3t4u5v6w7x8y9";
    for (const char* q = kPad; *q; q += 2) {
        if (*q == fin) {
            key->k = K::Pad;
            key->ch = static_cast<unsigned char>(q[1]);
            return true;
        }
    }
    return false;
}

bool parse(std::string_view s, Key* key) {
    if (s.empty()) return false;
    if (s[0] != '\x1b') {
        char32_t c;
        if (!utf8_char(s, &c)) return false;
        key->k = K::Char;
        key->ch = c;
        return true;
    }
    s.remove_prefix(1);
    if (s.empty()) {
        key->k = K::Esc;
        return true;
    }
    if (s[0] == '\x1b') {  // Esc before a key: Alt
        if (s.size() < 2) return false;  // Esc Esc is two keys, not one
        key->mods |= kAlt;
        return parse(s, key);
    }
    if (s[0] == '[' && s.size() > 1) return parse_csi(s.substr(1), key);
    if (s[0] == 'O' && s.size() > 1) return parse_ss3(s.substr(1), key);
    char32_t c;
    if (!utf8_char(s, &c)) return false;
    key->k = K::Char;
    key->ch = c;
    key->mods |= kAlt;
    return true;
}

}  // namespace

std::optional<uint16_t> from_sequence(std::string_view bytes) {
    Key key;
    if (!parse(bytes, &key)) return std::nullopt;
    return key_word(key);
}

std::optional<uint16_t> from_char(char32_t c, unsigned mods) { return char_word(c, mods); }

std::optional<uint16_t> from_curses(int code, const char* bound, unsigned mods) {
    Key key;
    key.mods = mods;
    if (code >= 0 && code < KEY_MIN) {
        key.ch = static_cast<char32_t>(code);
        return key_word(key);
    }
    if (code >= KEY_F(1) && code <= KEY_F(10)) {
        key.k = K::F;
        key.n = code - KEY_F0;
        return key_word(key);
    }
    switch (code) {
        case KEY_UP: key.k = K::Up; break;
        case KEY_DOWN: key.k = K::Down; break;
        case KEY_LEFT: key.k = K::Left; break;
        case KEY_RIGHT: key.k = K::Right; break;
        case KEY_HOME: key.k = K::Home; break;
        case KEY_END: key.k = K::End; break;
        case KEY_PPAGE: key.k = K::PgUp; break;
        case KEY_NPAGE: key.k = K::PgDn; break;
        case KEY_IC: key.k = K::Ins; break;
        case KEY_DC: key.k = K::Del; break;
        case KEY_ENTER: key.k = K::Enter; break;
        case KEY_BACKSPACE: key.k = K::Backspace; break;
        case KEY_BTAB: key.k = K::BackTab; break;
        case KEY_SR: key.k = K::Up; key.mods |= kShift; break;
        case KEY_SF: key.k = K::Down; key.mods |= kShift; break;
        case KEY_SLEFT: key.k = K::Left; key.mods |= kShift; break;
        case KEY_SRIGHT: key.k = K::Right; key.mods |= kShift; break;
        case KEY_SHOME: key.k = K::Home; key.mods |= kShift; break;
        case KEY_SEND: key.k = K::End; key.mods |= kShift; break;
        case KEY_SPREVIOUS: key.k = K::PgUp; key.mods |= kShift; break;
        case KEY_SNEXT: key.k = K::PgDn; key.mods |= kShift; break;
        case KEY_SIC: key.k = K::Ins; key.mods |= kShift; break;
        case KEY_SDC: key.k = K::Del; key.mods |= kShift; break;
        case KEY_RESIZE: case KEY_MOUSE: return std::nullopt;
        default:
            // F11 and up, keypad keys, modified keys of the extended
            // terminal descriptions: decoded from the bound string.
            if (!bound || !*bound) return std::nullopt;
            if (!parse(bound, &key)) return std::nullopt;
            break;
    }
    return key_word(key);
}

void KeyDecoder::emit(std::optional<uint16_t> k) {
    if (k) out_.push_back(*k);
}

void KeyDecoder::finish_sequence() {
    if (!seq_.empty()) emit(from_sequence(seq_));
    seq_.clear();
    overlong_ = false;
}

void KeyDecoder::flush() {
    // What a held-back prefix means when nothing follows it. A longer
    // unfinished sequence is dropped rather than read as Esc, which would
    // end a wait the user did not mean to end.
    if (seq_ == "\x1b") {
        emit(word(0x01, 0x1B));
    } else if (seq_ == "\x1b\x1b") {
        emit(word(0x01, 0x1B));
        emit(word(0x01, 0x1B));
    } else if (seq_ == "\x1bO") {
        emit(from_char('O', kAlt));
    }
    seq_.clear();
    overlong_ = false;
    utf8_need_ = 0;  // a character cut short is dropped
}

void KeyDecoder::settle(int64_t now) {
    if (pending() && now - last_ >= delay_) flush();
}

void KeyDecoder::clear() {
    seq_.clear();
    overlong_ = false;
    utf8_need_ = 0;
    out_.clear();
}

void KeyDecoder::feed(uint8_t b, int64_t when) {
    // A byte that came the escape delay or more after the one before: what
    // was held back was finished before this byte came.
    settle(when);
    last_ = when;
    if (utf8_need_ > 0) {
        if ((b & 0xC0) == 0x80) {
            utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
            if (--utf8_need_ == 0) feed_char(utf8_cp_);
            return;
        }
        utf8_need_ = 0;  // cut short: dropped; this byte counts afresh
    }
    if (b < 0x80 || !utf8_) {
        feed_char(b);
    } else if (b >= 0xC2 && b <= 0xDF) {
        utf8_cp_ = b & 0x1F;
        utf8_need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_cp_ = b & 0x0F;
        utf8_need_ = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_cp_ = b & 0x07;
        utf8_need_ = 3;
    }
    // Anything else cannot begin a character and is dropped.
}

void KeyDecoder::feed_char(char32_t c) {
    if (seq_.empty()) {
        if (c == 0x1B) seq_ = "\x1b";
        else emit(from_char(c));
        return;
    }
    if (seq_ == "\x1b" || seq_ == "\x1b\x1b") {
        if (c == '[' || c == 'O') {
            seq_ += static_cast<char>(c);
            return;
        }
        if (seq_ == "\x1b\x1b") {  // the first Esc stands alone
            emit(word(0x01, 0x1B));
            seq_ = "\x1b";
            feed_char(c);
            return;
        }
        if (c == 0x1B) {
            seq_ = "\x1b\x1b";
            return;
        }
        seq_.clear();
        emit(from_char(c, kAlt));
        return;
    }
    // Inside a CSI or SS3 sequence.
    const bool just_csi = seq_.size() >= 2 && seq_.compare(seq_.size() - 2, 2, "\x1b[") == 0;
    if (c == '[' && just_csi) {  // Linux console: ESC [ [ A .. E
        seq_ += '[';
        return;
    }
    if (c >= 0x30 && c <= 0x3F) {
        // No key has a sequence this long; the rest of it is swallowed.
        if (seq_.size() < kMaxSequence) seq_ += static_cast<char>(c);
        else overlong_ = true;
        return;
    }
    if ((c >= 0x40 && c <= 0x7E) || c == '$') {
        seq_ += static_cast<char>(c);
        if (overlong_) seq_.clear();
        finish_sequence();
        return;
    }
    // Anything else breaks the sequence off; the character counts afresh.
    flush();
    feed_char(c);
}

bool KeyDecoder::take(uint16_t* key) {
    if (out_.empty()) return false;
    *key = out_.front();
    out_.pop_front();
    return true;
}

}  // namespace keymap
