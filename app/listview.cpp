// The list view and the status line.
#include <cstdio>
#include <cstring>

#include "app/state.h"

namespace {

// Cells of a list row or of the status line: from column 2 to 77.
constexpr size_t kRowCells = 76;
// Where the name begins in a row (column 28) and how much of it is shown.
constexpr size_t kNameAt = 26, kNameShown = 50;

char* two_digits(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// Decimal digits of v at p; returns the end.
char* decimal(char* p, uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// The entry's "%8lu %02d/%02d/%02d %02d:%02d %c" at out; returns its
// length. Drawn for every row on every key and after every extracted
// member, so the usual case is formatted by hand; a field outside two
// digits goes through snprintf (into tempstr), which gives the same text.
size_t entry_line(const FINFO& e, char* out) {
    const int mon = e.d.da_mon, day = e.d.da_day, year = e.d.da_year % 100;
    const int hour = e.t.ti_hour, min = e.t.ti_min;
    auto two = [](int v) { return v >= 0 && v <= 99; };
    if (!(two(mon) && two(day) && two(year) && two(hour) && two(min))) {
        std::snprintf(tempstr, sizeof tempstr, "%8lu %02d/%02d/%02d %02d:%02d %c",
                      static_cast<unsigned long>(e.size), mon, day, year, hour, min, e.type);
        const size_t n = std::strlen(tempstr);
        std::memcpy(out, tempstr, n);
        return n;
    }
    char digits[10];
    const auto len = static_cast<size_t>(decimal(digits, e.size) - digits);
    char* p = out;
    for (size_t pad = len; pad < 8; ++pad) *p++ = ' ';
    for (size_t i = 0; i < len; ++i) *p++ = digits[i];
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
    if (e.type != 0) *p++ = static_cast<char>(e.type);  // a NUL type ends the line here
    return static_cast<size_t>(p - out);
}

// The entry line last formatted for each screen row, with the fields it
// was formatted from: after an extracted member the list is drawn again
// with the same entries on the same rows, and a row whose fields are the
// same takes its line from here.
struct ShownLine {
    bool valid = false;
    int8_t type, day, mon;
    int16_t year;
    uint8_t hour, min;
    uint32_t size;
    uint8_t len;
    char text[32];

    bool same(const FINFO& e) const {
        return valid && size == e.size && type == e.type && year == e.d.da_year && mon == e.d.da_mon &&
               day == e.d.da_day && hour == e.t.ti_hour && min == e.t.ti_min;
    }
};
ShownLine g_shown[256];

size_t shown_line(uint8_t row, const FINFO& e, char* out) {
    ShownLine& l = g_shown[row];
    if (!l.same(e)) {
        const size_t n = entry_line(e, out);
        if (n > sizeof l.text) return n;  // a longer line (fields far past two digits): not kept
        l = ShownLine{true, e.type, e.d.da_day, e.d.da_mon, e.d.da_year, e.t.ti_hour, e.t.ti_min, e.size,
                      static_cast<uint8_t>(n), {}};
        std::memcpy(l.text, out, n);
        return n;
    }
    std::memcpy(out, l.text, l.len);
    return l.len;
}

// One row as it shows from column 2: blanks, the name's first 50
// characters at column 28, the entry line over the start. Written in one
// run, it gives the cells that the blanks, the name and the line written
// one after the other give.
void draw_entry(uint8_t row, const FINFO& e, uint8_t a) {
    char cells[sizeof tempstr + kRowCells];
    std::memset(cells, ' ', kRowCells);
    const auto* name = reinterpret_cast<const char*>(e.name);
    std::memcpy(cells + kNameAt, name, strnlen(name, kNameShown));
    const size_t n = shown_line(row, e, cells);
    WriteText(2, row, cells, n > kRowCells ? n : kRowCells, a);
}

}  // namespace

void Draw() {
    const auto status = static_cast<uint8_t>(maxlines - 4);
    if (selectedfiles == 0) {
        draw_entry(status, finfo[p1 + p2 - 1], 0x07);
    } else {
        // "%lu bytes in %lu selected files."
        char* p = decimal(tempstr, selectedsize);
        static constexpr char kIn[] = " bytes in ", kFiles[] = " selected files.";
        std::memcpy(p, kIn, sizeof kIn - 1);
        p = decimal(p + sizeof kIn - 1, selectedfiles);
        std::memcpy(p, kFiles, sizeof kFiles);
        const auto n = static_cast<int>(p + sizeof kFiles - 1 - tempstr);
        WriteChar(1, status, 78, ' ', 0x07);
        WriteStr(static_cast<uint8_t>((78 - n) / 2), status, tempstr, 0x0E);
    }

    for (x = 0; x <= maxlines - 8; ++x) {
        if (x + p1 >= files) continue;
        const FINFO& e = finfo[x + p1];
        const bool bar = x + 1 == p2;
        if (e.selected != 0) attr = bar ? 0x09 : 0x0F;
        else attr = bar ? 0x70 : 0x07;
        draw_entry(static_cast<uint8_t>(x + 2), e, attr);
    }
}
