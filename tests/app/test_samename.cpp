// Wildcard name matching: the examples, the properties that follow from
// the comparison's steps, and equal results to the plain recursion on
// random and hostile names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/state.h"

namespace {

// The comparison as a plain recursion, without the record of failed tries:
// the reference for the results.
char ref_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

int16_t plain_same_name(const char* N1, const char* N2) {
    const auto L1 = static_cast<int16_t>(std::strlen(N1));
    const auto L2 = static_cast<int16_t>(std::strlen(N2));
    int16_t P1 = 1, P2 = 1, Match = 1;
    if (L1 == 0 && L2 == 0) Match = 1;
    else if (L1 == 0) Match = N2[0] == '*';
    else if (L2 == 0) Match = N1[0] == '*';
    while (Match == 1 && P1 <= L1 && P2 <= L2) {
        const char a = N1[P1 - 1], b = N2[P2 - 1];
        if (a == '?' || b == '?') {
            ++P1;
            ++P2;
        } else if (a == '*') {
            ++P1;
            if (P1 > L1) {
                P2 = static_cast<int16_t>(L2 + 1);
            } else {
                bool found = false;
                for (; P2 <= L2; ++P2)
                    if (plain_same_name(N1 + P1 - 1, N2 + P2 - 1)) { found = true; break; }
                if (found) { P1 = static_cast<int16_t>(L1 + 1); P2 = static_cast<int16_t>(L2 + 1); }
                else Match = 0;
            }
        } else if (b == '*') {
            ++P2;
            if (P2 > L2) {
                P1 = static_cast<int16_t>(L1 + 1);
            } else {
                bool found = false;
                for (; P1 <= L1; ++P1)
                    if (plain_same_name(N1 + P1 - 1, N2 + P2 - 1)) { found = true; break; }
                if (found) { P1 = static_cast<int16_t>(L1 + 1); P2 = static_cast<int16_t>(L2 + 1); }
                else Match = 0;
            }
        } else if (ref_upper(a) == ref_upper(b)) {
            ++P1;
            ++P2;
        } else {
            Match = 0;
        }
    }
    if (P1 > L1) {
        while (P2 <= L2 && N2[P2 - 1] == '*') ++P2;
        if (P2 <= L2) Match = 0;
    }
    if (P2 > L2) {
        while (P1 <= L1 && N1[P1 - 1] == '*') ++P1;
        if (P1 <= L1) Match = 0;
    }
    return Match;
}

// Ordinary wildcard matching of a plain name against a pattern, by a
// table over prefixes: an oracle independent of the comparison's steps.
bool glob(const std::string& pat, const std::string& name) {
    const size_t n = name.size();
    std::vector<bool> row(n + 1, false), next(n + 1);
    row[0] = true;
    for (char p : pat) {
        std::fill(next.begin(), next.end(), false);
        if (p == '*') {
            bool any = false;
            for (size_t j = 0; j <= n; ++j) next[j] = any = any || row[j];
        } else {
            for (size_t j = 1; j <= n; ++j)
                next[j] = row[j - 1] && (p == '?' || ref_upper(p) == ref_upper(name[j - 1]));
        }
        row.swap(next);
    }
    return row[n];
}

std::string random_string(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST(SameName, ExamplesAndCases) {
    struct Case {
        const char* n1;
        const char* n2;
        int16_t result;
    };
    const Case cases[] = {
        // The worked examples.
        {"", "", 1},
        {"", "*", 1},
        {"", "a", 0},
        {"*", "", 1},
        {"README.TXT", "readme.txt", 1},
        {"xyz", "x?z", 1},
        {"xz", "x?z", 0},
        {"x?z", "xyz", 1},
        {"xyz", "*z", 1},
        {"xyz", "*y", 0},
        {"xyz", "x*z*", 1},
        {"x*y", "xy", 1},
        {"?a", "*", 0},
        {"readme.txt", "*.*", 1},
        {"dir.d/README", "*.*", 1},
        {".profile", "*.*", 1},
        {"README", "*.*", 0},
        {"dir/README", "*.*", 0},
        // An empty name matches '*' characters alone.
        {"", "***", 1},
        {"***", "", 1},
        {"", "*a", 0},
        {"", "?", 0},
        {"?", "", 0},
        // Both names with wildcards: the order of the arguments matters.
        {"*", "*?a", 1},
        {"*?a", "*", 0},
        // "*.*" with '?' in the name, and with a dot only in a directory.
        {"?.", "*.*", 1},
        {"?abc", "*.*", 0},
        {"a.b/c/d", "*.*", 1},
        {"x/y.z/w", "*.*", 1},
        {"a/b/c", "*.*", 0},
        {"name*", "*.*", 1},
        {"trailing.", "*.*", 1},
        // Case folding is for a to z only.
        {"\xE1", "\xC1", 0},
        {"\x81", "\x9A", 0},
        {"[", "{", 0},
        {"@", "`", 0},
        {"\xE1.TXT", "\xE1.txt", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameName(c.n1, c.n2), c.result) << '"' << c.n1 << "\" / \"" << c.n2 << '"';
        EXPECT_EQ(plain_same_name(c.n1, c.n2), c.result) << '"' << c.n1 << "\" / \"" << c.n2 << '"';
    }
}

TEST(SameName, EverySingleByteAgainstEveryOther) {
    // One character each: a wildcard on either side matches, letters a to z
    // match their capitals, every other byte (0x80 to 0xFF included) only
    // itself.
    for (int i = 1; i < 256; ++i) {
        for (int j = 1; j < 256; ++j) {
            const char a[2] = {static_cast<char>(i), 0};
            const char b[2] = {static_cast<char>(j), 0};
            const bool wild = i == '*' || i == '?' || j == '*' || j == '?';
            const bool fold = ref_upper(a[0]) == ref_upper(b[0]);
            ASSERT_EQ(SameName(a, b), (wild || i == j || fold) ? 1 : 0) << std::hex << i << " " << j;
        }
    }
}

TEST(SameName, PlainNameAgainstPatternInEitherOrderIsWildcardMatching) {
    std::mt19937 rng(12345);
    const std::string name_chars = "aAbB.x/\xE1\xC1";
    const std::string pat_chars = "aAbB.x/\xE1\xC1**??";
    int matches = 0;
    for (int i = 0; i < 100000; ++i) {
        std::string name = random_string(rng, name_chars, 8);
        std::string pat = random_string(rng, pat_chars, 7);
        const int16_t want = glob(pat, name) ? 1 : 0;
        matches += want;
        ASSERT_EQ(SameName(name.c_str(), pat.c_str()), want) << name << " / " << pat;
        ASSERT_EQ(SameName(pat.c_str(), name.c_str()), want) << pat << " / " << name;
    }
    EXPECT_GT(matches, 1000);  // the corpus holds both outcomes
    EXPECT_LT(matches, 99000);
}

TEST(SameName, StarDotStarWithoutQuestionMarkWantsDotOrStar) {
    std::mt19937 rng(777);
    const std::string chars = "ab/.*\x80\xFF";
    for (int i = 0; i < 50000; ++i) {
        std::string name = random_string(rng, chars, 99);
        const int16_t want = name.find_first_of(".*") != std::string::npos ? 1 : 0;
        ASSERT_EQ(SameName(name.c_str(), "*.*"), want) << name;
    }
}

TEST(SameName, SameResultsAsThePlainRecursion) {
    std::mt19937 rng(2024);
    // Short names with every kind of character on both sides.
    const std::string chars = "*?.aAb/\xE1";
    long ones = 0, total = 0;
    for (int i = 0; i < 300000; ++i) {
        std::string a = random_string(rng, chars, 9);
        std::string b = random_string(rng, chars, 9);
        const int16_t want = plain_same_name(a.c_str(), b.c_str());
        ASSERT_EQ(SameName(a.c_str(), b.c_str()), want) << a << " / " << b;
        ones += want;
        ++total;
    }
    // Long names with a few wildcards against each other and against "*.*".
    auto sparse = [&](size_t len, int stars) {
        std::string s = random_string(rng, ".aAb/?", len);
        for (int k = 0; k < stars && !s.empty(); ++k) s[rng() % s.size()] = '*';
        return s;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string a = sparse(99, static_cast<int>(rng() % 4));
        std::string b = sparse(30, static_cast<int>(rng() % 3));
        ASSERT_EQ(SameName(a.c_str(), b.c_str()), plain_same_name(a.c_str(), b.c_str())) << a << " / " << b;
        ASSERT_EQ(SameName(b.c_str(), a.c_str()), plain_same_name(b.c_str(), a.c_str())) << b << " / " << a;
        std::string c = sparse(99, static_cast<int>(rng() % 30));
        ASSERT_EQ(SameName(c.c_str(), "*.*"), plain_same_name(c.c_str(), "*.*")) << c;
        ones += 3;
        total += 3;
    }
    EXPECT_GT(ones, total / 20);  // both outcomes are well represented
    EXPECT_LT(ones, total - total / 20);
}

TEST(SameName, HostileNamesFinishWithTheSameResults) {
    // A hang here is the fault: the alarm ends the test process long before
    // any limit of the test runner, with a margin of orders of magnitude.
    alarm(120);

    // Against "*.*" the plain recursion is still feasible: compare.
    const std::vector<std::string> vs_pattern = {
        "." + std::string(95, '*') + "???",
        repeat("*?", 49) + "x",
        repeat("*a", 49) + "b",
        repeat("?*", 49) + "?",
        std::string(99, '*'),
        std::string(99, '?'),
        "." + repeat("*?", 49),
    };
    for (const std::string& s : vs_pattern) {
        ASSERT_LE(s.size(), 99u);
        EXPECT_EQ(SameName(s.c_str(), "*.*"), plain_same_name(s.c_str(), "*.*")) << s;
        EXPECT_EQ(SameName("*.*", s.c_str()), plain_same_name("*.*", s.c_str())) << s;
    }

    // Two such names against each other take the plain recursion
    // exponentially long (about seven times as long for each "*a" more):
    // it is the reference for the small members of each family, and the
    // long members must come out as the small ones do.
    struct Family {
        std::string unit, end1, end2;
    };
    const Family families[] = {
        {"*a", "b", "c"},
        {"*?", "x", "y"},
        {"a*", "b", "?c"},
    };
    for (const Family& fam : families) {
        int16_t small12 = -1, small21 = -1;
        for (int k = 1; k <= 6; ++k) {
            const std::string a = repeat(fam.unit, k) + fam.end1, b = repeat(fam.unit, k) + fam.end2;
            const int16_t r12 = plain_same_name(a.c_str(), b.c_str());
            const int16_t r21 = plain_same_name(b.c_str(), a.c_str());
            ASSERT_EQ(SameName(a.c_str(), b.c_str()), r12) << a << " / " << b;
            ASSERT_EQ(SameName(b.c_str(), a.c_str()), r21) << b << " / " << a;
            if (k > 1) {
                ASSERT_EQ(r12, small12) << "the family's results differ: " << a;
                ASSERT_EQ(r21, small21) << "the family's results differ: " << b;
            }
            small12 = r12;
            small21 = r21;
        }
        // 99 characters, the longest name select all compares, and 128, the
        // longest argument the record of failed tries covers.
        for (const size_t len : {size_t{99}, size_t{128}}) {
            const int k = static_cast<int>((len - fam.end2.size()) / fam.unit.size());
            const std::string a = repeat(fam.unit, k) + fam.end1, b = repeat(fam.unit, k) + fam.end2;
            ASSERT_LE(b.size(), len);
            EXPECT_EQ(SameName(a.c_str(), b.c_str()), small12) << a.size();
            EXPECT_EQ(SameName(b.c_str(), a.c_str()), small21) << b.size();
        }
    }

    // Beyond the record's reach the comparison goes on without it.
    const std::string beyond = repeat("x", 200) + ".y";
    EXPECT_EQ(SameName(beyond.c_str(), "*.*"), 1);
    EXPECT_EQ(SameName(beyond.c_str(), "*.z"), 0);
    EXPECT_EQ(SameName(beyond.c_str(), ("*" + beyond).c_str()), 1);
    alarm(0);
}
