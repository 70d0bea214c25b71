// The function-key bar and wildcard name matching.
#include <cstring>

#include "app/state.h"

void FKeys(const char* F1, const char* F2, const char* F3, const char* F4, const char* F5,
           const char* F6, const char* F7, const char* F8, const char* F9, const char* F10) {
    const char* labels[10] = {F1, F2, F3, F4, F5, F6, F7, F8, F9, F10};
    const auto row = static_cast<uint8_t>(maxlines);
    for (int k = 1; k <= 10; ++k) {
        const int i = k - 1;
        const auto col = static_cast<uint8_t>(k == 10 ? 75 : 8 * i + 2);
        WriteChar(col, row, 6, ' ', 0x70);
        WriteStr(col, row, labels[i], 0x70);
        if (k == 1) WriteStr(1, row, "1", 0x07);
        else if (k == 10) WriteStr(72, row, " 10", 0x07);
        else WriteNum(static_cast<uint8_t>(8 * i), row, k, 2, 0x07);
    }
}

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The recursive tries of a comparison only ever compare a suffix of the
// first argument with a suffix of the second, and the result of such a pair
// depends on nothing else. Names that hold many '*' and '?' would try the
// same pairs over and over (exponentially often for two such names), so the
// outermost call records every pair that failed and never tries it again.
// Pairs that match end the comparison, so only failures need recording.
struct Tries {
    // Longest argument the record covers; longer ones are compared without
    // it (the program's names are at most 99 characters).
    static constexpr size_t kMaxLen = 128;
    const char* N1;
    const char* N2;
    int16_t L1, L2;
    bool record;  // both arguments fit the record
    uint64_t failed[((kMaxLen + 1) * (kMaxLen + 1) + 63) / 64];

    int index(int16_t o1, int16_t o2) const { return o1 * (L2 + 1) + o2; }
};

int16_t compare(Tries& t, int16_t o1, int16_t o2);

// Whether two rests that begin with p (behind a '*') and with c can match
// at all: when neither is a wildcard, their first letters must be equal.
// Trying only those spares a call per character that the '*' passes over.
bool may_start(char p, char c) {
    return p == '*' || p == '?' || c == '*' || c == '?' || upper(p) == upper(c);
}

// Compares the rest of N1 from offset o1 with the rest of N2 from offset o2.
bool rests_match(Tries& t, int16_t o1, int16_t o2) {
    if (!t.record) return compare(t, o1, o2) != 0;
    const int i = t.index(o1, o2);
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (t.failed[i / 64] & bit) return false;
    if (compare(t, o1, o2) != 0) return true;
    t.failed[i / 64] |= bit;
    return false;
}

// One comparison of two rests, N1 + o1 and N2 + o2, with 1-based positions
// P1 and P2 into them.
int16_t compare(Tries& t, int16_t o1, int16_t o2) {
    const char* N1 = t.N1 + o1;
    const char* N2 = t.N2 + o2;
    const auto L1 = static_cast<int16_t>(t.L1 - o1);
    const auto L2 = static_cast<int16_t>(t.L2 - o2);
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
                    if (may_start(N1[P1 - 1], N2[P2 - 1]) &&
                        rests_match(t, static_cast<int16_t>(o1 + P1 - 1), static_cast<int16_t>(o2 + P2 - 1))) {
                        found = true;
                        break;
                    }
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
                    if (may_start(N2[P2 - 1], N1[P1 - 1]) &&
                        rests_match(t, static_cast<int16_t>(o1 + P1 - 1), static_cast<int16_t>(o2 + P2 - 1))) {
                        found = true;
                        break;
                    }
                if (found) { P1 = static_cast<int16_t>(L1 + 1); P2 = static_cast<int16_t>(L2 + 1); }
                else Match = 0;
            }
        } else if (upper(a) == upper(b)) {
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

}  // namespace

// Compares two names, either of which may hold '*' and '?'. Each '*'
// tries the rests of the other name behind it by a recursive comparison
// on suffixes of the two strings. Nothing is allocated: the record of
// failed tries lives on the stack of this outermost call.
int16_t SameName(const char* N1, const char* N2) {
    Tries t;
    t.N1 = N1;
    t.N2 = N2;
    const size_t n1 = std::strlen(N1), n2 = std::strlen(N2);
    t.L1 = static_cast<int16_t>(n1);
    t.L2 = static_cast<int16_t>(n2);
    t.record = n1 <= Tries::kMaxLen && n2 <= Tries::kMaxLen;
    if (t.record) std::memset(t.failed, 0, ((t.L1 + 1) * (t.L2 + 1) + 63) / 64 * sizeof t.failed[0]);
    return compare(t, 0, 0);
}
