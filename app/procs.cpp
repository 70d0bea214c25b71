// The function-key bar and wildcard name matching.
#include <cstring>

#include "state.h"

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

}  // namespace

// Compares two names, either of which may hold '*' and '?'. Each '*'
// tries the rests of the other name behind it by a recursive comparison
// on suffixes of the two strings.
int16_t SameName(const char* N1, const char* N2) {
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
                    if (SameName(N1 + P1 - 1, N2 + P2 - 1)) { found = true; break; }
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
                    if (SameName(N1 + P1 - 1, N2 + P2 - 1)) { found = true; break; }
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
