// The list view and the status line.
#include <cstdio>
#include <cstring>

#include "app/state.h"

namespace {

// tempstr := the entry's name, cut to its first 50 characters.
void name_copy(const FINFO& e) {
    std::strncpy(tempstr, reinterpret_cast<const char*>(e.name), 50);
    tempstr[50] = '\0';
}

char* two_digits(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// tempstr := "%8lu %02d/%02d/%02d %02d:%02d %c" of the entry. Drawn for
// every row on every key and after every extracted member, so the usual
// case is formatted by hand; a field outside two digits goes through
// snprintf, which gives the same text.
void entry_line(const FINFO& e) {
    const int mon = e.d.da_mon, day = e.d.da_day, year = e.d.da_year % 100;
    const int hour = e.t.ti_hour, min = e.t.ti_min;
    auto two = [](int v) { return v >= 0 && v <= 99; };
    if (!(two(mon) && two(day) && two(year) && two(hour) && two(min))) {
        std::snprintf(tempstr, sizeof tempstr, "%8lu %02d/%02d/%02d %02d:%02d %c",
                      static_cast<unsigned long>(e.size), mon, day, year, hour, min, e.type);
        return;
    }
    char digits[10];
    int n = 0;
    uint32_t size = e.size;
    do {
        digits[n++] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    char* p = tempstr;
    for (int pad = 8 - n; pad > 0; --pad) *p++ = ' ';
    while (n > 0) *p++ = digits[--n];
    *p++ = ' ';
    p = two_digits(p, mon);
    *p++ = '/';
    p = two_digits(p, day);
    *p++ = '/';
    p = two_digits(p, year);
    *p++ = ' ';
    p = two_digits(p, hour);
    *p++ = ':';
    p = two_digits(p, min);
    *p++ = ' ';
    *p++ = static_cast<char>(e.type);  // a NUL type ends the line here
    *p = '\0';
}

}  // namespace

void Draw() {
    const auto status = static_cast<uint8_t>(maxlines - 4);
    if (selectedfiles == 0) {
        const FINFO& cur = finfo[p1 + p2 - 1];
        name_copy(cur);
        WriteChar(2, status, 76, ' ', 0x07);
        WriteStr(28, status, tempstr, 0x07);
        entry_line(cur);
        WriteStr(2, status, tempstr, 0x07);
    } else {
        std::snprintf(tempstr, sizeof tempstr, "%lu bytes in %lu selected files.",
                      static_cast<unsigned long>(selectedsize), static_cast<unsigned long>(selectedfiles));
        const auto n = static_cast<int>(std::strlen(tempstr));
        WriteChar(1, status, 78, ' ', 0x07);
        WriteStr(static_cast<uint8_t>((78 - n) / 2), status, tempstr, 0x0E);
    }

    for (x = 0; x <= maxlines - 8; ++x) {
        if (x + p1 >= files) continue;
        const FINFO& e = finfo[x + p1];
        const bool bar = x + 1 == p2;
        if (e.selected != 0) attr = bar ? 0x09 : 0x0F;
        else attr = bar ? 0x70 : 0x07;
        const auto row = static_cast<uint8_t>(x + 2);
        name_copy(e);
        WriteChar(2, row, 76, ' ', attr);
        WriteStr(28, row, tempstr, attr);
        entry_line(e);
        WriteStr(2, row, tempstr, attr);
    }
}
