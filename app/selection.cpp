// Key handlers for the list position and the selection. They change
// state only; the main loop's next Draw shows it.
#include <cstring>

#include "app/state.h"

namespace {

// List rows on the screen, 18 with 25 lines; must equal the number of passes in Draw's loop.
int16_t rows() { return static_cast<int16_t>(maxlines - 7); }

}  // namespace

void move_up() {
    if (p1 + p2 <= 1) return;
    if (p2 > 1) --p2;
    else --p1;
}

// p1 + p2 is the entry's number counted from 1, so the bar stops at files. It moves down first;
// the list scrolls once it is on the last row.
void move_down() {
    if (p1 + p2 >= files) return;
    if (p2 < rows()) ++p2;
    else ++p1;
}

void first_entry() {
    p1 = 0;
    p2 = 1;
}

void last_entry() {
    const int16_t R = rows();
    if (R < files) {
        p2 = R;
        p1 = static_cast<int16_t>(files - R);
    } else {
        p1 = 0;
        p2 = files;
    }
}

void page_up() {
    const int16_t R = rows();
    if (p2 > 1) p2 = 1;
    else if (p1 > R) p1 = static_cast<int16_t>(p1 - R);
    else p1 = 0;
}

// With 40 entries and 18 rows, presses from the top give p1/p2 of 0/18, 18/18 and 22/18, the last
// being entry 40.
void page_down() {
    const int16_t R = rows();
    if (R >= files) {
        p1 = 0;
        p2 = files;
    } else if (p1 + p2 + R < files) {
        if (p2 < R) p2 = R;
        else p1 = static_cast<int16_t>(p1 + R);
    } else {
        p2 = R;
        p1 = static_cast<int16_t>(files - R);
    }
}

void toggle() {
    FINFO& e = finfo[p1 + p2 - 1];
    e.selected = e.selected == 0 ? 1 : 0;
    // Only after the flag is set, as this changes which entry p1 + p2 names.
    move_down();
    recount();
}

void select_all() {
    for (int16_t i = 0; i < files; ++i) {
        std::strncpy(tempstr, reinterpret_cast<const char*>(finfo[i].name), 99);
        tempstr[99] = '\0';
        // A name without a dot, such as README, does not match; flags already set stay.
        if (SameName(tempstr, "*.*")) finfo[i].selected = 1;
    }
    recount();
}

void recount() {
    selectedfiles = 0;
    selectedsize = 0;
    for (int16_t i = 0; i < files; ++i) {
        if (finfo[i].selected != 0) {
            selectedfiles += 1;
            selectedsize += finfo[i].size;
        }
    }
}
