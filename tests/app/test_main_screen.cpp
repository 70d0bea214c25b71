// The main screen, the main key table, the message boxes, the help box,
// the usage text and the exit statuses, on the emulated screen.
#include <gtest/gtest.h>

#include "pc/bios_keys.h"
#include "pc/conio.h"
#include "support/golden.h"
#include "pc/pc.h"
#include "app/state.h"
#include "support/support.h"

namespace {

using qt::Shot;

class MainScreen : public ::testing::Test {
protected:
    qt::TempDir dir;
    HeadlessHost host;
    std::vector<Shot> shots;  // the screen at each key wait

    void SetUp() override {
        setenv("TZ", "GMT0", 1);
        std::string tar;
        for (int i = 0; i < 5; ++i) tar += qt::tar_member("file" + std::to_string(i) + ".txt", "data");
        qt::write_file("five.tar", tar + qt::tar_end());
        host.on_wait = [this] { shots.push_back(Shot::take()); };
    }
    void TearDown() override { unsetenv("TZ"); }

    int run(std::vector<uint16_t> keys, std::vector<std::string> args = {"five.tar"}) {
        host.keys.assign(keys.begin(), keys.end());
        shots.clear();
        return headless_run(host, args);
    }
};

// Title bar, the framed list window with its column header and separator,
// the list and status line, the function-key bar.
TEST_F(MainScreen, Layout) {
    ASSERT_EQ(run({pckey::Esc}), 0);
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_TRUE(qt::matches_golden(shots[0], "main_screen"));
}

TEST_F(MainScreen, TitleShowsTheSecondArgumentIfAnyCutAtTheEdge) {
    const std::string longtitle(90, 'T');
    const struct Case {
        std::vector<std::string> args;
        std::string shown;  // from column 10 to the end of the row
    } cases[] = {
        {{"five.tar"}, "five.tar" + std::string(63, ' ')},
        {{"five.tar", "SHOWN"}, "SHOWN" + std::string(66, ' ')},
        {{"five.tar", longtitle, "ignored"}, std::string(71, 'T')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        ASSERT_EQ(run({pckey::Esc}, c.args), 0);
        const Shot& s = shots.at(0);
        EXPECT_EQ(s.text(0, 0, 9), " QUENDLE:");
        EXPECT_EQ(s.text(9, 0, 71), c.shown);
        EXPECT_EQ(s.c(0, 1), 0xDA);  // nothing wrapped onto the next row
        // The archive read is still the first argument.
        EXPECT_EQ(files, 5);
    }
}

TEST_F(MainScreen, KeyTableActsOnExactWordsOnly) {
    // Keys that do nothing but redraw: near misses of table words, labelled
    // keys that are not in the table, F10 with Shift, Ctrl and Alt.
    const std::vector<uint16_t> inert = {
        pckey::SpaceBar, pckey::Plus,     pckey::F3,      pckey::F5,      pckey::F8,
        pckey::F2,       pckey::F6,       pckey::F7,      pckey::F9,      pckey::Enter,
        pckey::LetterA,  pckey::ShiftF10, pckey::CtrlF10, pckey::AltF10,  pckey::None,
        pckey::word(0x4E, '-'),  // grey + scan code with a minus
        pckey::Delete};
    std::vector<uint16_t> keys = inert;
    keys.push_back(pckey::Esc);
    ASSERT_EQ(run(keys), 0);
    ASSERT_EQ(shots.size(), inert.size() + 1);  // the loop went on after every one
    for (size_t i = 1; i < shots.size(); ++i) EXPECT_TRUE(shots[i] == shots[0]) << "key " << i;
    EXPECT_EQ(p1 + p2, 1);
    for (int i = 0; i < files; ++i) EXPECT_EQ(finfo[i].selected, 0);
}

TEST_F(MainScreen, EveryTableWordReachesItsHandler) {
    struct Case {
        uint16_t key;
        int16_t p2_after;     // after Down Down then the key
        int selected_count;
    };
    const Case cases[] = {
        {pckey::Code32, 4, 1},    // toggle, then down
        {pckey::Insert, 4, 1},    // the same
        {pckey::Home, 1, 0},
        {pckey::Up, 2, 0},
        {pckey::PgUp, 1, 0},
        {pckey::GreyPlus, 3, 5},  // every name holds a dot
        {pckey::End, 5, 0},
        {pckey::Down, 4, 0},
        {pckey::PgDn, 5, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run({pckey::Down, pckey::Down, c.key, pckey::Esc}), 0);
        EXPECT_EQ(p1, 0) << std::hex << c.key;
        EXPECT_EQ(p2, c.p2_after) << std::hex << c.key;
        int n = 0;
        for (int i = 0; i < files; ++i) n += finfo[i].selected != 0;
        EXPECT_EQ(n, c.selected_count) << std::hex << c.key;
    }
}

TEST_F(MainScreen, EscAndF10EndWithTheUsersScreenBack) {
    for (uint16_t quit : {pckey::Esc, pckey::F10}) {
        Shot before;
        host.on_start = [&] {
            // A "user's" screen: a pattern, a window, a cursor and an attribute.
            for (int r = 0; r < 25; ++r)
                for (int c = 0; c < 80; ++c) {
                    pokeb(SEG_COLOR, static_cast<uint16_t>((r * 80 + c) * 2), static_cast<uint8_t>('A' + (r + c) % 26));
                    pokeb(SEG_COLOR, static_cast<uint16_t>((r * 80 + c) * 2 + 1), static_cast<uint8_t>(r + c));
                }
            gotoxy(17, 9);
            textattr(0x1E);
            before = Shot::take();
        };
        ASSERT_EQ(run({pckey::Down, quit, pckey::Down}), 0);
        EXPECT_EQ(shots.size(), 2u);  // the key after the quit key is never read
        EXPECT_TRUE(Shot::take() == before);
        EXPECT_EQ(pc_cursor_shape(), CURSOR_DEFAULT);
        EXPECT_EQ(wherex(), 17);
        EXPECT_EQ(wherey(), 9);
        text_info ti;
        gettextinfo(&ti);
        EXPECT_EQ(ti.attribute, 0x1E);
        EXPECT_EQ(ti.winleft, 1);
        EXPECT_EQ(ti.winbottom, 25);
    }
}

TEST_F(MainScreen, CursorHiddenWhileRunning) {
    uint16_t shape = 0;
    host.on_wait = [&] { shape = pc_cursor_shape(); };
    ASSERT_EQ(run({pckey::Esc}), 0);
    EXPECT_EQ(shape & CURSOR_HIDDEN, CURSOR_HIDDEN);
}

TEST_F(MainScreen, UsageNeedsNoScreen) {
    host.on_start = [] { pokeb(SEG_COLOR, 0, 'Z'); };
    EXPECT_EQ(run({}, {}), 0);
    EXPECT_EQ(host.waits, 0);
    EXPECT_EQ(screen_char(0, 0), 'Z');
    EXPECT_EQ(host.out,
              "Quendle \xFE v1.00 \xFE tar archive browser and extractor\n\n"
              "Syntax: QUENDLE.EXE <filename>.TAR\n\n");
}

TEST_F(MainScreen, NoMemoryForTheScreenBuffer) {
    host.on_start = [] { dos_heap_fail_after(1); };
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(host.out, "Not enough memory!\n");
    EXPECT_EQ(host.waits, 0);
    EXPECT_EQ(pc_cursor_shape(), CURSOR_DEFAULT);  // still shown
}

TEST_F(MainScreen, FatalMessageBoxFillsItsRowAndEndsWithStatusOne) {
    Shot box;
    host.on_wait = [&] { box = Shot::take(); };
    host.keys = {};
    EXPECT_EQ(headless_run(host, {"missing.tar"}), 1);
    EXPECT_TRUE(qt::matches_golden(box, "fatal_message_box"));
    // The user's screen came back.
    EXPECT_EQ(screen_char(29, 10), ' ');
    EXPECT_EQ(screen_attr(29, 10), 0x07);
}

TEST_F(MainScreen, LongMessageWrapsAtABlank) {
    Shot box;
    host.on_wait = [&] {
        if (host.waits == 1) {
            infobox("Can't open destination file.");
            box = Shot::take();
        }
    };
    // The infobox inside the first key wait takes the next scripted key.
    ASSERT_EQ(run({pckey::LetterA, pckey::Esc}), 0);
    EXPECT_EQ(box.text(30, 11, 19), "Can't open         ");
    EXPECT_EQ(box.text(30, 12, 19), "destination file.  ");
    EXPECT_EQ(box.a(30, 12), 0x70);
}

TEST_F(MainScreen, TwoByteKeyLeavesItsSecondByteForTheNextBox) {
    // A POSIX archive: "Broken archive." (dismissed by F1's 0x00), then
    // "No files in TAR." takes the pending scan code without waiting.
    qt::write_file("posix.tar", qt::tar_member("a.txt", "x", 0, '0', "ustar\0" "00") + qt::tar_end());
    std::vector<std::string> boxes;
    host.on_wait = [&] { boxes.push_back(qt::cells(30, 11, 19)); };
    EXPECT_EQ(run({pckey::F1}, {"posix.tar"}), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Broken archive.    ");
    EXPECT_TRUE(host.keys.empty());
}

TEST_F(MainScreen, HelpBoxConsumesTheKeyThatClosesIt) {
    ASSERT_EQ(run({pckey::F1, pckey::Esc, pckey::F1, pckey::F1, pckey::F10, pckey::Esc}), 0);
    // Waits: main, help (Esc closes), main, help (F1 closes), main (F10 quits).
    ASSERT_EQ(shots.size(), 5u);
    const Shot& main = shots[0];
    const Shot& help = shots[1];
    EXPECT_TRUE(shots[2] == main);
    EXPECT_TRUE(shots[3] == help);
    EXPECT_TRUE(shots[4] == main);  // F1 closed the box and did not open it again
    EXPECT_TRUE(host.keys.size() == 1 && host.keys.front() == pckey::Esc);
}

TEST_F(MainScreen, HelpBoxLayout) {
    ASSERT_EQ(run({pckey::Down, pckey::Insert, pckey::F1, pckey::Esc, pckey::Esc}), 0);
    ASSERT_EQ(shots.size(), 5u);  // Down, Ins, F1, the help box, Esc
    const Shot& h = shots[3];
    EXPECT_TRUE(qt::matches_golden(h, "help_box"));
    // The inside's first and last columns (screen columns 6 and 74) stay
    // blank on every row: no text touches the frame or is cut by it.
    for (int r = 4; r <= 19; ++r)
        for (int c : {5, 73}) {
            EXPECT_EQ(h.c(c, r), ' ') << "column " << c + 1 << ", row " << r + 1;
            EXPECT_EQ(h.a(c, r), 0x07) << "column " << c + 1 << ", row " << r + 1;
        }
    // Everything outside the box is untouched.
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            if (r >= 3 && r <= 20 && c >= 4 && c <= 74) continue;
            ASSERT_EQ(h.c(c, r), shots[2].c(c, r)) << c << "," << r;
            ASSERT_EQ(h.a(c, r), shots[2].a(c, r)) << c << "," << r;
        }
    // After it closes the main screen is as before, selection and bar kept.
    EXPECT_TRUE(shots[4] == shots[2]);
    EXPECT_EQ(p2, 3);
    EXPECT_EQ(finfo[1].selected, 1);
}

}  // namespace
