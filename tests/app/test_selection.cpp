// The list position keys and the selection, driven on a catalogue that the
// test fills itself, and once through the whole program on an archive.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pc/bios_keys.h"
#include "app/state.h"
#include "support/support.h"

namespace {

// A catalogue of n entries named "fNNNNN.txt" unless given otherwise. The
// run state points into it while it lives.
class Catalogue {
public:
    explicit Catalogue(int n, std::vector<std::string> names = {}) : names_(std::move(names)) {
        for (int i = static_cast<int>(names_.size()); i < n; ++i) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "f%05d.txt", i);
            names_.emplace_back(buf);
        }
        entries_.resize(n);
        for (int i = 0; i < n; ++i) {
            entries_[i] = FINFO{};
            entries_[i].name = reinterpret_cast<unsigned char*>(names_[i].data());
            entries_[i].size = static_cast<uint32_t>(i + 1);
        }
        finfo = entries_.data();
        files = static_cast<int16_t>(n);
        maxlines = 25;
        p1 = 0;
        p2 = 1;
        selectedfiles = selectedsize = 0;
    }
    ~Catalogue() {
        finfo = nullptr;
        files = 0;
        p1 = 0;
        p2 = 1;
        selectedfiles = selectedsize = 0;
    }
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

private:
    std::vector<std::string> names_;
    std::vector<FINFO> entries_;
};

// The handler of each key word of the main key table that moves or selects.
void press(uint16_t key) {
    switch (key) {
        case pckey::Up: move_up(); break;
        case pckey::Down: move_down(); break;
        case pckey::Home: first_entry(); break;
        case pckey::End: last_entry(); break;
        case pckey::PgUp: page_up(); break;
        case pckey::PgDn: page_down(); break;
        case pckey::Insert:
        case pckey::Code32: toggle(); break;
        case pckey::GreyPlus: select_all(); break;
        default: FAIL() << "no handler for " << std::hex << key;
    }
}

const char* key_name(uint16_t key) {
    switch (key) {
        case pckey::Up: return "Up";
        case pckey::Down: return "Down";
        case pckey::Home: return "Home";
        case pckey::End: return "End";
        case pckey::PgUp: return "PgUp";
        case pckey::PgDn: return "PgDn";
        default: return "?";
    }
}

int current() { return p1 + p2 - 1; }

// After a toggle: the flag of one entry, the current entry and the totals.
struct Toggled {
    int flag, current;
    uint32_t files, size;
    bool operator==(const Toggled&) const = default;
};
Toggled toggled(int entry) { return {finfo[entry].selected, current(), selectedfiles, selectedsize}; }
std::ostream& operator<<(std::ostream& os, const Toggled& t) {
    return os << "{flag " << t.flag << ", current " << t.current << ", " << t.files << " files, " << t.size
              << " bytes}";
}

::testing::AssertionResult invariants() {
    const int R = 18;
    if (p1 < 0) return ::testing::AssertionFailure() << "p1 " << p1;
    if (p2 < 1 || p2 > R || p2 > files) return ::testing::AssertionFailure() << "p2 " << p2;
    if (p1 + p2 > files) return ::testing::AssertionFailure() << "p1 + p2 " << p1 + p2;
    if (files > R && p1 > files - R) return ::testing::AssertionFailure() << "short page at p1 " << p1;
    if (files <= R && p1 != 0) return ::testing::AssertionFailure() << "p1 " << p1 << " on one page";
    return ::testing::AssertionSuccess();
}

uint32_t count_selected() {
    uint32_t n = 0;
    for (int i = 0; i < files; ++i) n += finfo[i].selected != 0;
    return n;
}

}  // namespace

TEST(Position, EveryKeyFromChosenPositions) {
    struct Case {
        int files;
        int16_t p1, p2;  // before
        uint16_t key;
        int16_t q1, q2;  // after
    };
    const Case cases[] = {
        // One entry: every key leaves the only position.
        {1, 0, 1, pckey::Up, 0, 1}, {1, 0, 1, pckey::Down, 0, 1}, {1, 0, 1, pckey::Home, 0, 1},
        {1, 0, 1, pckey::End, 0, 1}, {1, 0, 1, pckey::PgUp, 0, 1}, {1, 0, 1, pckey::PgDn, 0, 1},
        // 17 entries, one short page.
        {17, 0, 1, pckey::Up, 0, 1}, {17, 0, 1, pckey::Down, 0, 2}, {17, 0, 1, pckey::End, 0, 17},
        {17, 0, 1, pckey::PgDn, 0, 17}, {17, 0, 17, pckey::Down, 0, 17}, {17, 0, 17, pckey::Up, 0, 16},
        {17, 0, 17, pckey::PgUp, 0, 1}, {17, 0, 17, pckey::PgDn, 0, 17}, {17, 0, 17, pckey::Home, 0, 1},
        {17, 0, 9, pckey::PgUp, 0, 1}, {17, 0, 9, pckey::PgDn, 0, 17}, {17, 0, 9, pckey::End, 0, 17},
        // 18 entries, exactly one page.
        {18, 0, 1, pckey::End, 0, 18}, {18, 0, 1, pckey::PgDn, 0, 18}, {18, 0, 18, pckey::Down, 0, 18},
        {18, 0, 18, pckey::Up, 0, 17}, {18, 0, 18, pckey::PgUp, 0, 1}, {18, 0, 7, pckey::PgDn, 0, 18},
        // 19 entries: one more than a page.
        {19, 0, 1, pckey::End, 1, 18}, {19, 0, 1, pckey::PgDn, 1, 18}, {19, 0, 18, pckey::Down, 1, 18},
        {19, 0, 18, pckey::PgDn, 1, 18}, {19, 1, 18, pckey::Down, 1, 18}, {19, 1, 18, pckey::Up, 1, 17},
        {19, 1, 18, pckey::PgUp, 1, 1}, {19, 1, 1, pckey::Up, 0, 1}, {19, 1, 1, pckey::PgUp, 0, 1},
        {19, 1, 1, pckey::Home, 0, 1}, {19, 1, 1, pckey::PgDn, 1, 18}, {19, 1, 1, pckey::Down, 1, 2},
        // 40 entries.
        {40, 0, 5, pckey::PgDn, 0, 18},    // more than a page below: the bar goes down only
        {40, 3, 18, pckey::PgDn, 21, 18},  // 3 + 18 + 18 < 40: a page further
        {40, 4, 18, pckey::PgDn, 22, 18},  // 4 + 18 + 18 = 40: the last page
        {40, 10, 18, pckey::PgDn, 22, 18}, {40, 10, 3, pckey::PgDn, 10, 18},
        {40, 20, 3, pckey::PgDn, 22, 18},  // few below: the last page, also from above the last row
        {40, 22, 18, pckey::Down, 22, 18}, {40, 22, 18, pckey::PgDn, 22, 18}, {40, 22, 1, pckey::Up, 21, 1},
        {40, 19, 1, pckey::PgUp, 1, 1},    // 19 > 18
        {40, 18, 1, pckey::PgUp, 0, 1},    // 18 is not more than 18
        {40, 10, 9, pckey::PgUp, 10, 1},   // the bar to the first row, no scroll
        {40, 0, 18, pckey::Down, 1, 18},   // scrolls by one row
        {40, 5, 1, pckey::Up, 4, 1},
        // 1000 entries.
        {1000, 0, 1, pckey::End, 982, 18}, {1000, 0, 1, pckey::PgDn, 0, 18}, {1000, 0, 18, pckey::PgDn, 18, 18},
        {1000, 982, 18, pckey::PgDn, 982, 18}, {1000, 982, 18, pckey::Down, 982, 18},
        {1000, 982, 18, pckey::Up, 982, 17}, {1000, 982, 1, pckey::PgUp, 964, 1}, {1000, 500, 7, pckey::PgUp, 500, 1},
        {1000, 500, 7, pckey::PgDn, 500, 18}, {1000, 500, 7, pckey::Home, 0, 1}, {1000, 500, 7, pckey::End, 982, 18},
        {1000, 500, 7, pckey::Down, 500, 8}, {1000, 500, 7, pckey::Up, 500, 6}, {1000, 500, 18, pckey::Down, 501, 18},
        {1000, 500, 1, pckey::Up, 499, 1}, {1000, 970, 10, pckey::PgDn, 970, 18}, {1000, 970, 18, pckey::PgDn, 982, 18},
    };
    for (const Case& c : cases) {
        Catalogue cat(c.files);
        p1 = c.p1;
        p2 = c.p2;
        ASSERT_TRUE(invariants()) << "bad start in the table";
        press(c.key);
        EXPECT_EQ(p1, c.q1) << c.files << " entries, (" << c.p1 << "," << c.p2 << ") " << key_name(c.key);
        EXPECT_EQ(p2, c.q2) << c.files << " entries, (" << c.p1 << "," << c.p2 << ") " << key_name(c.key);
        EXPECT_EQ(selectedfiles, 0u);
        EXPECT_EQ(count_selected(), 0u);
    }
}

TEST(Position, WorkedExampleOfFortyEntries) {
    Catalogue cat(40);
    struct Step {
        uint16_t key;
        int16_t p1, p2;
        int entry;
    };
    const Step steps[] = {
        {pckey::PgDn, 0, 18, 17}, {pckey::PgDn, 18, 18, 35}, {pckey::PgDn, 22, 18, 39},
        {pckey::PgUp, 22, 1, 22}, {pckey::PgUp, 4, 1, 4},    {pckey::PgUp, 0, 1, 0},
    };
    for (const Step& s : steps) {
        press(s.key);
        EXPECT_EQ(p1, s.p1) << key_name(s.key);
        EXPECT_EQ(p2, s.p2) << key_name(s.key);
        EXPECT_EQ(current(), s.entry);
    }
    // End from anywhere.
    for (int start = 0; start < 40; ++start) {
        first_entry();
        for (int i = 0; i < start; ++i) move_down();
        ASSERT_EQ(current(), start);
        last_entry();
        EXPECT_EQ(p1, 22);
        EXPECT_EQ(p2, 18);
    }
}

TEST(Position, InvariantsAndCurrentEntryOverARandomKeySequence) {
    const uint16_t keys[] = {pckey::Up, pckey::Down, pckey::Home, pckey::End, pckey::PgUp, pckey::PgDn, pckey::Insert, pckey::Code32, pckey::Up, pckey::Down, pckey::Down, pckey::Up};
    for (int n : {1, 2, 17, 18, 19, 20, 36, 37, 40, 1000, 32767}) {
        Catalogue cat(n);
        std::mt19937 rng(static_cast<unsigned>(n));
        for (int step = 0; step < 20000; ++step) {
            const uint16_t k = keys[rng() % std::size(keys)];
            const int before = current();
            const int16_t bar = p2, top = p1;
            press(k);
            ASSERT_TRUE(invariants()) << n << " entries, step " << step << " key " << std::hex << k;
            // What each key does to the current entry, whatever the page.
            int want = -1;
            switch (k) {
                case pckey::Up: want = before > 0 ? before - 1 : 0; break;
                case pckey::Down:
                case pckey::Insert:
                case pckey::Code32: want = before < n - 1 ? before + 1 : before; break;
                case pckey::Home: want = 0; break;
                case pckey::End: want = n - 1; break;
                case pckey::PgUp: want = bar > 1 ? top : (top > 18 ? top - 18 : 0); break;
                case pckey::PgDn: want = -1; break;
            }
            if (want >= 0) {
                ASSERT_EQ(current(), want) << n << " entries, step " << step;
            }
            if (k == pckey::PgDn) {
                // Down by 17 if the bar only went to the last row, else by 18,
                // or to the last entry when less than that lies below.
                const int moved = current() - before;
                const bool to_last = current() == n - 1;
                ASSERT_TRUE(to_last || moved == 18 - bar || moved == 18) << n << " entries, step " << step;
                ASSERT_LE(moved, 18);
                ASSERT_GE(moved, 0);
            }
        }
        // The flags the toggles left are what the totals count.
        recount();
        EXPECT_EQ(selectedfiles, count_selected());
    }
}

TEST(Position, PageDownNearTheLargestCatalogue) {
    // 32767 entries: the sum of the position and a page must not wrap.
    Catalogue cat(32767);
    struct Case {
        int16_t p1, p2, q1, q2;
    };
    const Case cases[] = {
        {32740, 18, 32749, 18},  // 32740 + 18 + 18 lies beyond the last entry
        {32731, 18, 32749, 18},  // 32767 is not less than 32767
        {32730, 18, 32748, 18},  // 32766 < 32767: a page further
        {32749, 1, 32749, 18},
        {32749, 18, 32749, 18},
    };
    for (const Case& c : cases) {
        p1 = c.p1;
        p2 = c.p2;
        page_down();
        EXPECT_EQ(p1, c.q1) << c.p1 << "," << c.p2;
        EXPECT_EQ(p2, c.q2) << c.p1 << "," << c.p2;
    }
    last_entry();
    EXPECT_EQ(current(), 32766);
    move_down();
    EXPECT_EQ(current(), 32766);
}

TEST(Selection, ToggleFlipsMovesDownAndRecounts) {
    Catalogue cat(40);
    finfo[3].size = 1000;
    p2 = 4;
    toggle();
    EXPECT_EQ(toggled(3), (Toggled{1, 4, 1, 1000}));

    // Toggle, Up, toggle again: as before, on the same entry.
    toggle();
    move_up();
    toggle();
    EXPECT_EQ(finfo[4].selected, 0);
    EXPECT_EQ(current(), 5);
    toggle();  // entry 5
    move_up();
    toggle();  // entry 5 again
    EXPECT_EQ(toggled(5), (Toggled{0, 6, 1, 1000}));

    // On the last entry the bar stays where it is.
    last_entry();
    toggle();
    EXPECT_EQ(finfo[39].selected, 1);
    EXPECT_EQ(p1, 22);
    EXPECT_EQ(p2, 18);
    EXPECT_EQ(selectedfiles, 2u);
    EXPECT_EQ(selectedsize, 1040u);
    toggle();
    EXPECT_EQ(finfo[39].selected, 0);
    EXPECT_EQ(selectedfiles, 1u);

    // A flag of another non-zero value counts as selected and toggles to 0.
    finfo[20].selected = -3;
    recount();
    EXPECT_EQ(selectedfiles, 2u);
    EXPECT_EQ(selectedsize, 1021u);
    first_entry();
    for (int i = 0; i < 20; ++i) move_down();
    toggle();
    EXPECT_EQ(finfo[20].selected, 0);
    EXPECT_EQ(selectedfiles, 1u);
}

TEST(Selection, TotalsCountEntriesOffThePageAndWrap) {
    Catalogue cat(1000);
    finfo[0].selected = 1;
    finfo[500].selected = 1;
    finfo[999].selected = 1;
    finfo[0].size = 0xFFFFFFFFu;
    finfo[500].size = 0xFFFFFFFFu;
    finfo[999].size = 3;
    p1 = 300;
    p2 = 5;
    recount();
    EXPECT_EQ(selectedfiles, 3u);
    EXPECT_EQ(selectedsize, 1u);  // 2 * (2^32 - 1) + 3 modulo 2^32

    // The recount starts afresh.
    finfo[500].selected = 0;
    recount();
    EXPECT_EQ(selectedfiles, 2u);
    EXPECT_EQ(selectedsize, 2u);
    EXPECT_EQ(p1, 300);
    EXPECT_EQ(p2, 5);
}

TEST(Selection, SelectAllAddsMatchesAndKeepsManualSelections) {
    const std::string dot_at_100 = std::string(99, 'a') + ".";       // loses its dot in the copy
    const std::string dot_at_99 = std::string(98, 'a') + ".b";       // keeps it
    Catalogue cat(8, {"README", "readme.txt", "dir.d/README", "dir/README", "?abc", "?.", dot_at_100,
                      dot_at_99});
    finfo[0].selected = 1;  // by hand, does not match
    finfo[1].selected = 1;  // by hand, matches
    finfo[3].selected = 5;  // any other value, does not match: kept as it is
    for (int i = 0; i < 8; ++i) finfo[i].size = 10u << i;
    p1 = 0;
    p2 = 4;
    select_all();
    const int8_t want[8] = {1, 1, 1, 5, 0, 1, 0, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(finfo[i].selected, want[i]) << i;
    EXPECT_EQ(selectedfiles, 6u);
    EXPECT_EQ(selectedsize, 10u + 20 + 40 + 80 + 320 + 1280);
    EXPECT_EQ(p1, 0);
    EXPECT_EQ(p2, 4);
    // Nothing is cleared by a second run either.
    select_all();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(finfo[i].selected, want[i]) << i;
    EXPECT_EQ(selectedfiles, 6u);
}

TEST(Selection, ThroughTheKeysOfTheProgram) {
    // 20 members, every name with a dot but "plain": grey +, then Ins on
    // "plain" twice over (select, then, away from the end, deselect).
    setenv("TZ", "GMT0", 1);
    qt::TempDir dir;
    std::string tar;
    for (int i = 0; i < 20; ++i) {
        const std::string name = i == 7 ? "plain" : "m" + std::to_string(i) + ".dat";
        tar += qt::tar_member(name, std::string(static_cast<size_t>(i), 'x'));
    }
    qt::write_file("sel.tar", tar + qt::tar_end());
    HeadlessHost host;
    std::vector<std::string> status;  // the status line at each key wait
    std::vector<int> bar_rows;        // the screen row of the bar
    host.on_wait = [&] {
        status.push_back(qt::cells(1, 22, 78));
        int bar = -1;
        for (int r = 3; r < 21; ++r)
            if (screen_attr(40, r) == 0x70 || screen_attr(40, r) == 0x09) bar = r;
        bar_rows.push_back(bar);
    };
    host.keys = {pckey::GreyPlus, pckey::Down, pckey::Down, pckey::Down, pckey::Down, pckey::Down, pckey::Down, pckey::Down, pckey::Insert, pckey::Up, pckey::Insert,
                 pckey::End, pckey::Down, 0x3920, 0x0D2B};
    const size_t nkeys = host.keys.size();
    ASSERT_EQ(headless_run(host, {"sel.tar"}), 0);
    // Sizes 0 to 19 without 7: 190 - 7 = 183 bytes in 19 entries.
    const std::string all = "183 bytes in 19 selected files.";
    const std::string with_plain = "190 bytes in 20 selected files.";
    ASSERT_EQ(status.size(), nkeys + 1);
    EXPECT_NE(status[0].find("m0.dat"), std::string::npos) << "no selection yet: the first entry's line";
    EXPECT_EQ(status[1].find(all), static_cast<size_t>((78 - static_cast<int>(all.size())) / 2 - 1));
    EXPECT_NE(status[9].find(with_plain), std::string::npos);  // after Ins on "plain"
    EXPECT_NE(status[11].find(all), std::string::npos);         // Up, Ins: back as it was
    EXPECT_EQ(bar_rows[11], 3 + 8);                              // the bar on the entry after "plain"
    EXPECT_EQ(bar_rows[12], 3 + 17);                             // End
    for (size_t i = 13; i < status.size(); ++i) {
        EXPECT_EQ(status[i], status[12]) << i;  // Down on the last entry, space bar, main '+'
        EXPECT_EQ(bar_rows[i], bar_rows[12]) << i;
    }
    EXPECT_EQ(p1, 2);
    EXPECT_EQ(p2, 18);
    EXPECT_EQ(selectedfiles, 19u);
    unsetenv("TZ");
}
