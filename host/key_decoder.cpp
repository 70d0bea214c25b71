#include "host/key_decoder.h"

#include <vector>

#include "pc/bios_keys.h"
#include "host/cp437.h"

namespace keys {

namespace {

// One key as the terminal named it: a character (with mods) or a key
// without one.
struct Named {
    bool is_char = true;
    char32_t ch = 0;
    Key key = Key::Esc;
    unsigned mods = 0;
};

std::optional<uint16_t> word_of(uint16_t w) {
    if (w == kNoWord) return std::nullopt;
    return w;
}

bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<uint16_t> char_word(char32_t c, unsigned mods) {
    if (mods & kMeta) mods = (mods & ~kMeta) | kAlt;
    if (c >= 0x80) {
        // A character of the code page that the keyboard cannot type: the
        // word of Alt + keypad digits, scan code 0.
        if (mods & (kAlt | kCtrl)) return std::nullopt;
        for (int b = 0x80; b < 0x100; ++b)
            if (cp437_unicode(static_cast<uint8_t>(b)) == c) return pckey::word(0, static_cast<uint8_t>(b));
        return std::nullopt;
    }
    if (c < 0x20 || c == 0x7F) {
        if (mods & kAlt) return std::nullopt;
        for (int i = 0; i < kControlWordCount; ++i) {
            const ControlWords& r = kControlWords[i];
            if (r.byte != c) continue;
            // Ctrl counts where it changes the word (Enter, DEL); Shift then.
            if ((mods & kCtrl) && r.ctrl != r.plain) return r.ctrl;
            return (mods & kShift) ? r.shift : r.plain;
        }
        // Ctrl-A to Ctrl-Z: the letter's scan code with the byte.
        return pckey::word(kScan['a' + c - 1 - 0x20], static_cast<uint8_t>(c));
    }
    const uint8_t scan = kScan[c - 0x20];
    if (mods & kAlt) {
        if (mods & kCtrl) return std::nullopt;
        // Grey + has no key of its own on terminals that send a plain '+'
        // for it; Alt-+ stands in for it.
        if (c == '+') return pckey::GreyPlus;
        if (c == ' ') return pckey::SpaceBar;
        if (is_letter(c)) return pckey::word(scan, 0);
        // The top row 1 to 0, - and =: scan codes 0x78 to 0x83.
        if (scan >= 0x02 && scan <= 0x0D) return pckey::word(static_cast<uint8_t>(scan + 0x76), 0);
        return std::nullopt;
    }
    if (mods & kCtrl) {
        if (is_letter(c)) return pckey::word(scan, static_cast<uint8_t>(c & 0x1F));
        for (int i = 0; i < kCtrlPunctuationCount; ++i)
            if (static_cast<char32_t>(kCtrlPunctuation[i].ch) == c) return kCtrlPunctuation[i].word;
        return std::nullopt;
    }
    if ((mods & kShift) && c >= 'a' && c <= 'z') c -= 0x20;
    return pckey::word(scan, static_cast<uint8_t>(c));
}

std::optional<uint16_t> named_word(const Named& n) {
    if (n.is_char) return char_word(n.ch, n.mods);
    return word_of(key_word(n.key, n.mods));
}

void set_key(Named* n, Key key) {
    n->is_char = false;
    n->key = key;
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

// A key reported as a code point (CSI u, modifyOtherKeys).
void codepoint_key(int cp, Named* n) {
    for (int i = 0; i < kCodepointKeyCount; ++i) {
        if (kCodepointKeys[i].codepoint == cp) {
            set_key(n, kCodepointKeys[i].key);
            return;
        }
    }
    n->is_char = true;
    n->ch = static_cast<char32_t>(cp);
}

// The row of the table for a final (or a VT number), its key and mods
// into n.
bool table_key(uint8_t intro, char final, int number, Named* n) {
    const Sequence* s = find_sequence(intro, final, number);
    if (!s) return false;
    set_key(n, s->key);
    n->mods |= s->mods;
    return true;
}

bool parse_csi(std::string_view body, Named* n) {
    // body: what follows ESC [ ; its last byte is the final byte.
    if (body.empty()) return false;
    if (body.size() == 2 && body[0] == '[') return table_key(kLinux, body[1], -1, n);
    const char fin = body.back();
    std::vector<int> p;
    if (!params(body.substr(0, body.size() - 1), &p)) return false;
    const int p0 = p[0];
    n->mods |= p.size() > 1 ? mods_of(p[1]) : 0;
    switch (fin) {
        case '~':
            if (p0 == 27 && p.size() == 3 && p[2] >= 0) {  // xterm modifyOtherKeys
                codepoint_key(p[2], n);
                return true;
            }
            return table_key(kCsi, '~', p0, n);
        case '^': case '$': case '@':  // rxvt: Ctrl, Shift, Ctrl-Shift
            if (p.size() != 1) return false;
            n->mods |= fin == '^' ? kCtrl : fin == '$' ? kShift : (kCtrl | kShift);
            return table_key(kCsi, '~', p0, n);
        case 'u':
            if (p0 < 0) return false;
            codepoint_key(p0, n);
            return true;
        default:
            return table_key(kCsi, fin, -1, n);
    }
}

bool parse_ss3(std::string_view body, Named* n) {
    // body: what follows ESC O; an optional modifier number, then the final.
    if (body.empty()) return false;
    const char fin = body.back();
    std::vector<int> p;
    if (!params(body.substr(0, body.size() - 1), &p)) return false;
    const int m = p.size() > 1 ? p[1] : p[0];
    n->mods |= mods_of(m);
    return table_key(kSs3, fin, -1, n);
}

bool parse(std::string_view s, Named* n) {
    if (s.empty()) return false;
    if (s[0] != '\x1b') {
        char32_t c;
        if (!utf8_char(s, &c)) return false;
        n->ch = c;
        return true;
    }
    s.remove_prefix(1);
    if (s.empty()) {
        set_key(n, Key::Esc);
        return true;
    }
    if (s[0] == '\x1b') {  // Esc before a key: Alt
        if (s.size() < 2) return false;  // Esc Esc is two keys, not one
        n->mods |= kAlt;
        return parse(s, n);
    }
    if (s[0] == '[' && s.size() > 1) return parse_csi(s.substr(1), n);
    if (s[0] == 'O' && s.size() > 1) return parse_ss3(s.substr(1), n);
    char32_t c;
    if (!utf8_char(s, &c)) return false;
    n->ch = c;
    n->mods |= kAlt;
    return true;
}

}  // namespace

std::optional<uint16_t> from_sequence(std::string_view bytes) {
    Named n;
    if (!parse(bytes, &n)) return std::nullopt;
    return named_word(n);
}

std::optional<uint16_t> from_char(char32_t c, unsigned mods) { return char_word(c, mods); }

void KeyDecoder::emit(std::optional<uint16_t> k) {
    if (k) out_.push_back(*k);
}

void KeyDecoder::learn(const std::string& bytes, Key key, unsigned mods) {
    if (bytes.size() < 2 || bytes[0] != '\x1b') return;  // single bytes are the tables' alone
    for (const Learned& l : learned_)
        if (l.bytes == bytes) return;  // the first key bound to a string keeps it
    learned_.push_back({bytes, key, mods});
}

std::optional<std::optional<uint16_t>> KeyDecoder::learned(std::string_view s, unsigned mods) const {
    for (const Learned& l : learned_)
        if (l.bytes == s) return word_of(key_word(l.key, l.mods | mods));
    return std::nullopt;
}

void KeyDecoder::finish_sequence() {
    if (auto w = learned(seq_, 0)) emit(*w);
    else if (seq_.size() > 2 && seq_[1] == '\x1b' && (w = learned(std::string_view(seq_).substr(1), kAlt))) emit(*w);
    else if (!seq_.empty()) emit(from_sequence(seq_));
    seq_.clear();
    overlong_ = false;
}

void KeyDecoder::flush() {
    // What a held-back prefix means when nothing follows it. A longer
    // unfinished sequence is dropped rather than read as Esc, which would
    // end a wait the user did not mean to end.
    if (seq_ == "\x1b") {
        emit(pckey::Esc);
    } else if (seq_ == "\x1b\x1b") {
        emit(pckey::Esc);
        emit(pckey::Esc);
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
            emit(pckey::Esc);
            seq_ = "\x1b";
            feed_char(c);
            return;
        }
        if (c == 0x1B) {
            seq_ = "\x1b\x1b";
            return;
        }
        seq_.clear();
        // A terminal whose keys send Esc and one character (VT52 cursor
        // keys) says so in its description.
        if (c < 0x80) {
            const char pair[2] = {'\x1b', static_cast<char>(c)};
            if (auto w = learned(std::string_view(pair, 2), 0)) {
                emit(*w);
                return;
            }
        }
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

}  // namespace keys
