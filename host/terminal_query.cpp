/*
 * Sends both queries, then gathers input until the DA1 answer arrives or the wait ends. The whole
 * buffer is parsed afresh after each read, so an answer split between reads is still recognised
 * once its rest is in. Bytes that form no complete answer are handed back as typed keys, in order.
 */
#include "host/terminal_query.h"

#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "base/clock.h"
#include "base/io.h"

namespace terminal_query {

namespace {

int64_t now_ms() { return base::monotonic_ns() / 1000000; }

// Length of a DA1 answer at s[i] (ESC [ ? digits and ';' then 'c'), or 0.
size_t da1_at(const std::string& s, size_t i) {
    if (s.compare(i, 3, "\x1b[?") != 0) return 0;
    size_t j = i + 3;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
    // For ESC [ ? 1 ; 2 c at i = 0, j stops at 6 and the length is 7; without the final c the
    // result is 0.
    return j < s.size() && s[j] == 'c' ? j + 1 - i : 0;
}

// Length of an XTVERSION answer at s[i] (ESC P > | text, then ESC \ or
// the 8-bit ST), or 0; *text gets the text.
size_t version_at(const std::string& s, size_t i, std::string* text) {
    if (s.compare(i, 4, "\x1bP>|") != 0) return 0;
    for (size_t j = i + 4; j < s.size(); ++j) {
        if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') {
            *text = s.substr(i + 4, j - i - 4);
            return j + 2 - i;
        }
        if (static_cast<unsigned char>(s[j]) == 0x9C) {
            *text = s.substr(i + 4, j - i - 4);
            return j + 1 - i;
        }
    }
    // No terminator yet: *text stays untouched, and parse_replies counts these bytes as typed
    // until a later parse finds the answer whole.
    return 0;
}

}  // namespace

Replies parse_replies(const std::string& bytes) {
    Replies r;
    for (size_t i = 0; i < bytes.size();) {
        if (const size_t n = da1_at(bytes, i)) {
            r.fenced = true;
            i += n;
        } else if (const size_t m = version_at(bytes, i, &r.version)) {
            i += m;
        } else {
            r.typed += bytes[i++];
        }
    }
    return r;
}

bool names_xterm(const std::string& version) { return strncasecmp(version.c_str(), "xterm(", 6) == 0; }

bool ask_is_xterm(int in, int out, int timeout_ms, std::string* typed) {
    base::write_all(out, kAsk, sizeof kAsk - 1);
    std::string bytes;
    Replies r;
    const int64_t end = now_ms() + timeout_ms;
    for (int64_t t = now_ms(); !r.fenced && t < end; t = now_ms()) {
        struct pollfd fd = {in, POLLIN, 0};
        // The loop condition keeps end - t above zero, so poll never gets a negative timeout,
        // which would wait without limit.
        const int got = poll(&fd, 1, static_cast<int>(end - t));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !(fd.revents & POLLIN)) break;
        char buf[256];
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        r = parse_replies(bytes);
    }
    r = parse_replies(bytes);
    *typed = r.typed;
    return names_xterm(r.version);
}

}  // namespace terminal_query
