// Golden screens: a screen as a file one can read, compared with the file
// of that name under tests/golden/. The file holds the 25 text rows (code
// page 437 glyphs as UTF-8, byte 0x00 as U+2400 so that it differs from a
// blank), a line "attributes", the 25 attribute rows with one key character
// per cell, and a last line naming the attribute of each key. On a mismatch
// the failure shows the rows that differ, a caret under each column that
// differs. QUENDLE_UPDATE_GOLDEN=1 in the environment writes the files
// instead (to be looked at and committed).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/cp437.h"
#include "support/support.h"

#ifndef QUENDLE_GOLDEN_DIR
#error "QUENDLE_GOLDEN_DIR names the folder of the golden screens"
#endif

namespace qt {

// Keys of the attribute rows, given to the attributes in the order they
// first appear (row by row).
inline constexpr char kAttributeKeys[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$%&*+-/:;<=>?@^_~";

// The picture of a screen, as a golden file holds it.
inline std::string picture(const Shot& s) {
    std::string out;
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) out += s.c(c, r) == 0x00 ? "\u2400" : cp437_utf8(s.c(c, r));
        out += '\n';
    }
    out += "attributes\n";
    std::vector<int> key_of(256, -1);
    std::vector<uint8_t> order;
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            const uint8_t a = s.a(c, r);
            if (key_of[a] < 0) {
                key_of[a] = static_cast<int>(order.size());
                order.push_back(a);
            }
            // More attributes on one screen than keys: the rest share '#'.
            out += static_cast<size_t>(key_of[a]) < sizeof kAttributeKeys - 1 ? kAttributeKeys[key_of[a]] : '#';
        }
        out += '\n';
    }
    for (size_t i = 0; i < order.size(); ++i) {
        char item[16];
        std::snprintf(item, sizeof item, "%s%c=%02X", i ? " " : "", i < sizeof kAttributeKeys - 1 ? kAttributeKeys[i] : '#',
                      order[i]);
        out += item;
    }
    out += '\n';
    return out;
}

inline std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The characters of a UTF-8 line, one string each.
inline std::vector<std::string> glyphs(const std::string& line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size();) {
        size_t n = 1;
        while (i + n < line.size() && (static_cast<uint8_t>(line[i + n]) & 0xC0) == 0x80) ++n;
        out.push_back(line.substr(i, n));
        i += n;
    }
    return out;
}

// Line-by-line difference: each line that differs as "-" the golden one,
// "+" the one shown, and a line of carets under the differing characters.
inline std::string picture_diff(const std::string& want, const std::string& got) {
    const std::vector<std::string> w = lines_of(want), g = lines_of(got);
    std::string out;
    const size_t n = w.size() > g.size() ? w.size() : g.size();
    for (size_t i = 0; i < n; ++i) {
        const std::string a = i < w.size() ? w[i] : "", b = i < g.size() ? g[i] : "";
        if (a == b) continue;
        const std::vector<std::string> ca = glyphs(a), cb = glyphs(b);
        std::string marks;
        for (size_t k = 0; k < ca.size() || k < cb.size(); ++k)
            marks += (k < ca.size() && k < cb.size() && ca[k] == cb[k]) ? ' ' : '^';
        char head[32];
        std::snprintf(head, sizeof head, "line %zu:\n", i + 1);
        out += head;
        out += "- " + a + "\n+ " + b + "\n  " + marks + "\n";
    }
    return out;
}

// Compares the screen with tests/golden/<name>.txt.
inline ::testing::AssertionResult matches_golden(const Shot& s, const std::string& name) {
    const std::string path = std::string(QUENDLE_GOLDEN_DIR) + "/" + name + ".txt";
    const std::string got = picture(s);
    if (const char* update = std::getenv("QUENDLE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << got;
        return ::testing::AssertionSuccess() << "wrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ::testing::AssertionFailure() << "no golden screen " << path
                                             << " (QUENDLE_UPDATE_GOLDEN=1 writes it); the screen:\n" << got;
    std::ostringstream want;
    want << in.rdbuf();
    if (want.str() == got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the screen differs from " << path << ":\n"
                                         << picture_diff(want.str(), got);
}

}  // namespace qt
