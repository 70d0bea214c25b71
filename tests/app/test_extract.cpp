// Extraction through whole program runs: the bytes and directories written,
// the progress box and its bar, message boxes, the screen afterwards, and
// names that must not leave the extraction directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "app/state.h"
#include "dos/dos.h"
#include "pc/bios_keys.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

using qt::Shot;

// The screen as the copy left it at each directory creation, write and
// close; set by a test, called through the platform's write watch.
std::function<void()> g_watch;

class Extract : public ::testing::Test {
protected:
    qt::TempDir dir;          // holds the archive and work/
    std::string work;         // the current directory while the program runs
    std::string archive;      // absolute path of the archive
    HeadlessHost host;
    std::vector<Shot> waits;  // the screen at each key wait

    void SetUp() override {
        qt::enter_work(dir, &work, &archive);
        host.on_wait = [this] { waits.push_back(Shot::take()); };
        host.on_start = [] {
            dos_set_write_watch([] {
                if (g_watch) g_watch();
            });
        };
    }
    void TearDown() override {
        g_watch = nullptr;
        fs::current_path(dir.path);
        unsetenv("TZ");
    }

    int run(const std::string& tar, std::vector<uint16_t> keys) {
        qt::write_file(archive, tar);
        return run_keys(std::move(keys));
    }
    int run_keys(std::vector<uint16_t> keys) {
        waits.clear();
        host.keys.assign(keys.begin(), keys.end());
        return headless_run(host, {archive});
    }
    // An empty work/ again, as the current directory.
    void fresh_work() { qt::fresh_work(dir, work); }
    std::string file(const std::string& name) { return qt::read_file(work + "/" + name); }
    bool exists(const std::string& name) { return fs::exists(fs::symlink_status(work + "/" + name)); }
};

// Screen rows (0-based) of the progress box: frame 4 and 10, inside 5 to 9.
constexpr int kBoxTop = 4, kStoredRow = 6, kDosRow = 8, kBarRow = 9, kBoxBottom = 10;
// The message box's text rows and first column (0-based).
constexpr int kMsgRow = 11, kMsgCol = 30;

std::string message(const Shot& s) {
    std::string a = s.text(kMsgCol, kMsgRow, 19), b = s.text(kMsgCol, kMsgRow + 1, 19);
    auto trim = [](std::string t) { return t.substr(0, t.find_last_not_of(' ') + 1); };
    a = trim(a);
    b = trim(b);
    return b.empty() ? a : a + "|" + b;
}

TEST_F(Extract, WritesEveryMemberByteForByteWithItsDirectories) {
    // Built by GNU tar: directories as their own members (not in the
    // catalogue), files below them.
    const std::string src = dir.path + "/src";
    struct Member {
        std::string stored, dos;
        size_t size;
    };
    const Member members[] = {
        {"d/sub/s0.bin", "D/SUB/S0.BIN", 0},
        {"d/s511.bin", "D/S511.BIN", 511},
        {"s512.bin", "S512.BIN", 512},
        {"d/sub/deep/s513.bin", "D/SUB/DEEP/S513.BIN", 513},
        {"s5120.bin", "S5120.BIN", 5120},
        {"Big/Mixed.Case.bin", "BIG/MIXED.CASEBIN", 3 * 1024 * 1024 + 123},
    };
    unsigned seed = 1;
    for (const Member& m : members) {
        fs::create_directories(fs::path(src + "/" + m.stored).parent_path());
        qt::write_file(src + "/" + m.stored, qt::random_bytes(m.size, seed++));
    }
    const std::string cmd = "tar --format=gnu -cf " + archive + " -C " + src + " d s512.bin s5120.bin Big";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    ASSERT_EQ(run_keys({pckey::GreyPlus, pckey::F4}), 0);
    EXPECT_EQ(files, 6);
    EXPECT_EQ(host.waits, 3) << "no message box expected";
    for (const Member& m : members) {
        ASSERT_TRUE(exists(m.dos)) << m.dos;
        const std::string got = file(m.dos);
        EXPECT_EQ(got.size(), m.size) << m.dos;
        EXPECT_TRUE(got == qt::read_file(src + "/" + m.stored)) << m.dos;
    }
    const std::set<std::string> expected = {"D",       "D/SUB",          "D/SUB/DEEP", "D/SUB/S0.BIN",
                                            "D/S511.BIN", "S512.BIN",   "D/SUB/DEEP/S513.BIN",
                                            "S5120.BIN", "BIG",         "BIG/MIXED.CASEBIN"};
    EXPECT_EQ(qt::tree(work), expected);
}

TEST_F(Extract, ReplacesAnExistingLongerFile) {
    qt::write_file(work + "/A.TXT", std::string(10000, 'z'));
    ASSERT_EQ(run(qt::tar_member("a.txt", "short") + qt::tar_end(), {pckey::F4}), 0);
    EXPECT_EQ(file("A.TXT"), "short");
}

TEST_F(Extract, NamesThatCannotBeOpened) {
    struct Case {
        std::string stored;
        std::vector<std::string> dirs;  // created on the way
        std::string dos_row;            // the DOS name as the box's fourth row shows it
    };
    const Case cases[] = {
        {"dir/sub/", {"DIR", "DIR/SUB"}, "DIR\\SUB\\"},  // a directory stored as a regular file
        {"*?:<>|", {}, ""},                                  // converts to the empty name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(run(qt::tar_member(c.stored, "") + qt::tar_end(), {pckey::F4}), 0);
        ASSERT_EQ(waits.size(), 3u);  // F4, the message box, the final Esc
        const Shot& box = waits[1];
        EXPECT_EQ(message(box), "Can't open|destination file.");
        for (int col = kMsgCol; col < kMsgCol + 10; ++col) EXPECT_EQ(box.a(col, kMsgRow), 0x70);
        // The box is 20 columns wide (screen columns 31 to 50); the DOS name
        // row holds only the name, centred, or nothing at all.
        const std::string row = box.text(31, kDosRow, 18);
        const size_t start = (20 - c.dos_row.size()) / 2 - 1;
        EXPECT_EQ(row, std::string(start, ' ') + c.dos_row + std::string(18 - start - c.dos_row.size(), ' '));
        for (const std::string& d : c.dirs) EXPECT_TRUE(fs::is_directory(work + "/" + d)) << d;
        EXPECT_EQ(qt::tree(work).size(), c.dirs.size());
        // Both boxes are gone: the screen is the one the F4 was typed on.
        EXPECT_TRUE(waits[2].ch == waits[0].ch && waits[2].at == waits[0].at);
        fresh_work();
    }
}

TEST_F(Extract, NotEnoughMemoryForTheCopyBuffer) {
    host.on_wait = [this] {
        // The first allocation after the F4 is the copy buffer.
        if (waits.empty()) dos_heap_fail_after(1);
        waits.push_back(Shot::take());
    };
    ASSERT_EQ(run(qt::tar_member("d/x.dat", "data") + qt::tar_end(), {pckey::F4}), 0);
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(message(waits[1]), "Not enough memory.");
    EXPECT_TRUE(qt::tree(work).empty());
}

TEST_F(Extract, SelectedMembersInCatalogueOrderEachDeselected) {
    // x.txt and X.TXT share their DOS name: the later member wins. The
    // unselected keep.txt stays in the archive only.
    const std::string tar = qt::tar_member("x.txt", "first") + qt::tar_member("bad/", "") +
                            qt::tar_member("keep.txt", "keep") + qt::tar_member("X.TXT", "second") +
                            qt::tar_end();
    std::string at_failure;
    host.on_wait = [&] {
        waits.push_back(Shot::take());
        if (waits.size() == 6) at_failure = file("X.TXT");
    };
    // Ins on x.txt and bad/, Down over keep.txt, Ins on X.TXT (the last
    // entry: the bar stays), F4.
    ASSERT_EQ(run(tar, {pckey::Insert, pckey::Insert, pckey::Down, pckey::Insert, pckey::F4}), 0);
    ASSERT_EQ(waits.size(), 7u);
    const Shot& box = waits[5];
    EXPECT_EQ(message(box), "Can't open|destination file.");
    EXPECT_EQ(at_failure, "first");  // x.txt was done, X.TXT not yet
    // The status line (screen row 23) shows what is still selected: X.TXT.
    EXPECT_NE(box.text(1, 22, 78).find("6 bytes in 2 selected files."), std::string::npos)
        << box.text(1, 22, 78);
    EXPECT_EQ(file("X.TXT"), "second");
    EXPECT_FALSE(exists("KEEP.TXT"));

    for (int i = 0; i < files; ++i) EXPECT_EQ(finfo[i].selected, 0) << i;
    EXPECT_EQ(selectedfiles, 0u);
    EXPECT_EQ(selectedsize, 0u);
    // Afterwards: the status line shows the current entry again and no row
    // is drawn as selected.
    const Shot& after = waits[6];
    EXPECT_EQ(after.text(28, 22, 5), "X.TXT");
    for (int r = 3; r < 7; ++r) EXPECT_EQ(after.a(5, r), r == 6 ? 0x70 : 0x07) << r;
}

// Name of `len` characters ending in ".dat"; the DOS name is the same in
// upper case.
std::string name_of(size_t len, char fill = 'n') {
    return len <= 4 ? std::string(len, fill) : std::string(len - 4, fill) + ".dat";
}

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST_F(Extract, ProgressBoxPlacement) {
    struct Case {
        std::string stored;
        int left, right;       // box, 1-based screen columns
        int extracting_col;    // 1-based screen column of "Extracting"; "to" 3 further
        int stored_col;        // 1-based screen column where the stored name starts
        std::string stored_shown;
        int dos_col;
        std::string dos_shown;
    };
    const std::string n99 = name_of(99), n100 = name_of(100);
    const std::string bracketed = std::string(20, '[') + name_of(70);
    const Case cases[] = {
        {"n", 31, 50, 36, 40, "n", 40, "N"},
        {name_of(16), 31, 50, 36, 33, name_of(16), 33, upper(name_of(16))},
        {name_of(17), 30, 50, 35, 32, name_of(17), 32, upper(name_of(17))},
        {name_of(36), 21, 60, 36, 23, name_of(36), 23, upper(name_of(36))},
        {name_of(71), 3, 77, 35, 5, name_of(71), 5, upper(name_of(71))},
        {name_of(72), 3, 78, 36, 5, name_of(72), 5, upper(name_of(72))},
        {name_of(75), 1, 79, 35, 3, name_of(75), 3, upper(name_of(75))},
        {name_of(76), 1, 80, 36, 3, name_of(76), 3, upper(name_of(76))},
        // Longer names: the box spans the screen, a name that does not fit
        // keeps its end.
        {name_of(77), 1, 80, 36, 3, "..." + name_of(77).substr(4), 3, "..." + upper(name_of(77)).substr(4)},
        {n99, 1, 80, 36, 3, "..." + n99.substr(26), 3, "..." + upper(n99).substr(26)},
        // 100 characters: the last one is lost before anything else.
        {n100, 1, 80, 36, 3, "..." + n100.substr(26, 73), 3, "..." + upper(n100).substr(26, 73)},
        {bracketed, 1, 80, 36, 3, "..." + bracketed.substr(17), 6, upper(name_of(70))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.size());
        Shot box;
        g_watch = [&] { box = Shot::take(); };  // size 0: only the close
        ASSERT_EQ(run(qt::tar_member(c.stored, "") + qt::tar_end(), {pckey::F4}), 0);
        ASSERT_EQ(waits.size(), 2u);
        const int l = c.left - 1, r = c.right - 1;  // 0-based
        EXPECT_EQ(box.c(l, kBoxTop), 0xDA);
        EXPECT_EQ(box.c(r, kBoxTop), 0xBF);
        EXPECT_EQ(box.c(l, kBoxBottom), 0xC0);
        EXPECT_EQ(box.c(r, kBoxBottom), 0xD9);
        for (int row = kBoxTop + 1; row < kBoxBottom; ++row) {
            EXPECT_EQ(box.c(l, row), 0xB3);
            EXPECT_EQ(box.c(r, row), 0xB3);
        }
        if (l > 0) {
            EXPECT_NE(box.c(l - 1, kBoxTop + 1), 0xB3);
        }
        // An odd width puts the spare column on the right: the texts
        // centred by winsize / 2 stand one column further left.
        const int ex = c.extracting_col - 1;
        EXPECT_EQ(box.text(ex, kBoxTop + 1, 10), "Extracting");
        EXPECT_EQ(box.a(ex, kBoxTop + 1), 0x07);
        EXPECT_EQ(box.text(ex + 3, kBoxTop + 3, 2), "to");

        const int sc = c.stored_col - 1, dc = c.dos_col - 1;
        EXPECT_EQ(box.text(sc, kStoredRow, c.stored_shown.size()), c.stored_shown);
        EXPECT_EQ(box.a(sc, kStoredRow), 0x0E);
        EXPECT_EQ(box.c(sc - 1, kStoredRow), ' ');
        EXPECT_EQ(box.c(sc + c.stored_shown.size(), kStoredRow), ' ');
        EXPECT_EQ(box.text(dc, kDosRow, c.dos_shown.size()), c.dos_shown);
        EXPECT_EQ(box.a(dc, kDosRow), 0x0E);
        EXPECT_EQ(box.c(dc - 1, kDosRow), ' ');
        EXPECT_EQ(box.c(dc + c.dos_shown.size(), kDosRow), ' ');

        // The file has the whole DOS name of the (at most 99) characters.
        const std::string cut = c.stored.substr(0, 99);
        std::string dosname = upper(cut);
        dosname.erase(std::remove(dosname.begin(), dosname.end(), '['), dosname.end());
        EXPECT_TRUE(exists(dosname)) << dosname;
        fs::remove(work + "/" + dosname);

        // Afterwards the screen is as before the F4, but for the list
        // window's frame where the box lay over it: blank there.
        const Shot &before = waits[0], &after = waits[1];
        for (int row = 0; row < 25; ++row)
            for (int col = 0; col < 80; ++col) {
                const bool frame_under_box =
                    row >= kBoxTop && row <= kBoxBottom && (col == 0 || col == 79) && col >= l && col <= r;
                if (frame_under_box) {
                    EXPECT_EQ(after.c(col, row), ' ') << col << "," << row;
                    EXPECT_EQ(after.a(col, row), 0x07) << col << "," << row;
                } else if (after.c(col, row) != before.c(col, row) || after.a(col, row) != before.a(col, row)) {
                    ADD_FAILURE() << "cell " << col << "," << row << " changed";
                }
            }
    }
}

// Bar row cells of the inside of a box winsize wide, as seen by the watch.
struct BarCheck {
    int winsize;
    int reach = 0;      // the longest bar drawn so far: the track does not come back
    std::string fault;  // first difference from the expected cells

    // Bar of `fill` cells from the inside's column 2 over the track of
    // winsize - 4 cells in columns 2 to winsize - 3.
    void expect(const Shot& s, int fill) {
        reach = std::max(reach, fill);
        const int left = (80 - winsize) / 2 + 1;  // 0-based screen column of inside column 1
        for (int k = 1; k <= winsize - 2; ++k) {
            uint8_t ch = ' ', at = 0x07;
            if (k >= 2 && k <= reach + 1) at = 0x70;
            else if (k >= 2 && k <= winsize - 3) ch = 0xB0;
            const int col = left + k - 1;
            if (fault.empty() && (s.c(col, kBarRow) != ch || s.a(col, kBarRow) != at))
                fault = "fill " + std::to_string(fill) + ": inside column " + std::to_string(k);
        }
    }
};

TEST_F(Extract, BarBeforeEveryBlockAndFullAtTheEnd) {
    struct Case {
        size_t name_len;
        int winsize;
        size_t size;
        std::vector<int> fills;  // before each block write and the tail write; then full
    };
    const Case cases[] = {
        {5, 20, 5120, {0, 1, 3, 5, 7, 9, 11, 13, 15, 17}},
        {36, 40, 5120, {0, 3, 7, 11, 15, 19, 23, 27, 31, 35}},
        {76, 80, 5120, {0, 7, 15, 23, 31, 39, 47, 55, 63, 71}},
        {17, 21, 5120, {0, 1, 3, 5, 8, 10, 12, 14, 16, 18}},  // odd widths: the last tenth
        {19, 23, 5120, {0, 1, 4, 6, 8, 11, 13, 15, 18, 20}},  // reaches past the track
        {5, 20, 0, {}},
        {5, 20, 511, {0}},
        {5, 20, 512, {0}},
        {5, 20, 513, {0, 0}},
        {36, 40, 5121, {0, 3, 7, 11, 15, 19, 23, 27, 31, 35, 35}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.winsize) + " / " + std::to_string(c.size));
        BarCheck check{c.winsize, 0, {}};
        std::vector<Shot> shots;
        g_watch = [&] { shots.push_back(Shot::take()); };
        const std::string data = qt::random_bytes(c.size, 7);
        ASSERT_EQ(run(qt::tar_member(name_of(c.name_len), data) + qt::tar_end(), {pckey::F4}), 0);
        ASSERT_EQ(shots.size(), c.fills.size() + 1);  // every write, then the close
        for (size_t i = 0; i < c.fills.size(); ++i) check.expect(shots[i], c.fills[i]);
        check.expect(shots.back(), c.winsize - 4);
        EXPECT_EQ(check.fault, "");
        EXPECT_TRUE(file(upper(name_of(c.name_len))) == data);
    }
}

TEST_F(Extract, BarOfALargeMemberGrowsInTenths) {
    // 16 MiB and one byte: 32768 blocks and a tail of 1.
    const size_t size = 16u * 1024 * 1024 + 1;
    const std::string data = qt::random_bytes(size, 3);
    std::vector<int> fills;
    const int inside = (80 - 40) / 2 + 1;  // winsize 40
    g_watch = [&] {
        int n = 0;
        while (n < 38 && screen_attr(inside + 1 + n, kBarRow) == 0x70) ++n;
        fills.push_back(n);
    };
    ASSERT_EQ(run(qt::tar_member(name_of(36), data) + qt::tar_end(), {pckey::F4}), 0);
    ASSERT_EQ(fills.size(), 32768u + 2);
    // Runs of equal lengths: each tenth starts at the first block done
    // with done * 10 / 32768 equal to it.
    std::vector<std::pair<int, size_t>> runs;
    for (size_t i = 0; i + 1 < fills.size(); ++i) {
        if (runs.empty() || runs.back().first != fills[i]) runs.push_back({fills[i], 0});
        ++runs.back().second;
    }
    const std::vector<std::pair<int, size_t>> expected = {
        {0, 3277}, {3, 3277}, {7, 3277}, {11, 3277}, {15, 3276},
        {19, 3277}, {23, 3277}, {27, 3277}, {31, 3277}, {35, 3276 + 1},  // the tail write too
    };
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(fills.back(), 36);
    EXPECT_TRUE(file(upper(name_of(36))) == data);
}

TEST_F(Extract, CreatingDirectoriesShownFromWinsize26) {
    struct Case {
        size_t len;   // name length, winsize len + 4
        bool shown;
    };
    for (const Case c : {Case{21, false}, Case{22, true}, Case{36, true}}) {
        SCOPED_TRACE(c.len);
        fresh_work();  // D must be made
        const std::string name = "d/" + name_of(c.len - 2);
        const int winsize = static_cast<int>(c.len) + 4;
        const int inside = (80 - winsize) / 2 + 1;  // 0-based screen column of inside column 1
        std::string row;
        g_watch = [&] {
            if (row.empty()) row = Shot::take().text(inside, kBarRow, winsize - 2);  // at the mkdir
        };
        ASSERT_EQ(run(qt::tar_member(name, "x") + qt::tar_end(), {pckey::F4}), 0);
        const std::string text = "Creating directories...";
        const size_t col = static_cast<size_t>(winsize / 2 - 12);  // inside column, 1-based
        if (c.shown)
            EXPECT_EQ(row, std::string(col - 1, ' ') + text + std::string(winsize - 2 - (col - 1) - text.size(), ' '));
        else
            EXPECT_EQ(row, std::string(winsize - 2, ' '));
        EXPECT_EQ(file("D/" + upper(name_of(c.len - 2))), "x");
    }
}

TEST_F(Extract, HostileNamesStayInTheCurrentDirectory) {
    const std::string escape = "/tmp/quendle-escape-" + std::to_string(getpid()) + ".x";
    const std::vector<std::string> names = {
        "/abs.x",         escape,        "../../up.x",    "a/../../b.x",   "..\\..\\w.x",
        "c:/x.x",         "c:\\y.x",     "\\\\srv\\s\\y.x", "./../z.x",    "...",
        "..",             ".",           "../",           "*?:",           "a/./b/../../../c.x",
        "\x01\x1b[2J.x",  "\xff\x80/x.y", "~/h.x",        "-rf .x",        "//",
        "a/b/c/../../../../../../../../../../etc/x.x",
    };
    std::string tar;
    for (const auto& n : names) tar += qt::tar_member(n, "payload");
    tar += qt::tar_end();
    qt::write_file(archive, tar);
    const std::set<std::string> before = qt::tree(dir.path);
    std::vector<uint16_t> keys(names.size(), pckey::Insert);
    keys.push_back(pckey::F4);
    ASSERT_EQ(run_keys(keys), 0);
    EXPECT_EQ(files, static_cast<int16_t>(names.size()));

    const std::set<std::string> after = qt::tree(dir.path);
    std::set<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(added, added.begin()));
    EXPECT_FALSE(added.empty());
    for (const std::string& p : added) EXPECT_EQ(p.rfind("work/", 0), 0u) << p;
    EXPECT_FALSE(fs::exists(escape));
    EXPECT_EQ(file("ABS.X"), "payload");
    EXPECT_EQ(file("_./_./UP.X"), "payload");
    EXPECT_EQ(file("TMP/QUENDLE-ESCAPE-" + std::to_string(getpid()) + ".X"), "payload");
}

TEST_F(Extract, DiskWriteErrorReportedAndTheNextMemberExtracted) {
    struct Case {
        const char* how;
        size_t size;  // of the member that fails
    };
    for (const Case c : {Case{"at the close", 1000}, Case{"mid-copy", 3u * 1024 * 1024}}) {
        SCOPED_TRACE(c.how);
        fresh_work();
        const std::string next = qt::random_bytes(700, 5);
        qt::write_file(archive, qt::tar_member("full.dat", qt::random_bytes(c.size, 4)) +
                                    qt::tar_member("next.dat", next) + qt::tar_end());
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*old_handler)(int) = SIG_DFL;
        // The small member fails when the stream is flushed at its close,
        // the large one in the middle of the copy.
        old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old;
        lim.rlim_cur = c.size < 2000 ? 800 : 1024 * 1024;  // NEXT.DAT has 700 bytes
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        long writes = 0;
        // The screen at FULL.DAT's last watch (its close), before NEXT.DAT
        // is opened.
        std::vector<Shot> closes(1);
        g_watch = [&] {
            ++writes;
            if (!exists("NEXT.DAT")) closes[0] = Shot::take();
        };
        const int status = run_keys({pckey::GreyPlus, pckey::F4});
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(waits.size(), 4u);  // grey +, F4, the message box, Esc
        EXPECT_EQ(message(waits[2]), "Disk write error.");
        EXPECT_EQ(waits[2].text(36, kStoredRow, 8), "full.dat");
        EXPECT_EQ(file("NEXT.DAT"), next);
        EXPECT_FALSE(exists("FULL.DAT")) << "a copy that failed left a file where nothing stood";
        if (c.size > 2000) {
            EXPECT_LT(writes, 6144) << "the copy went on after the failed write";
            // At the close the bar still shows how far the copy got: the
            // track's last cell (inside column 17 of 20) is not filled.
            EXPECT_EQ(closes[0].c(47, kBarRow), 0xB0);
            EXPECT_EQ(closes[0].a(47, kBarRow), 0x07);
        }
        EXPECT_TRUE(waits[3].ch == waits[0].ch);  // both boxes gone
    }
}

TEST_F(Extract, TruncatedArchiveKeepsTheBytesThereAndGivesAMessage) {
    struct Case {
        size_t size, present;  // data bytes declared, data bytes in the archive
    };
    for (const Case c : {Case{5000, 1000}, Case{5120, 1024}, Case{700, 0}}) {
        SCOPED_TRACE(c.present);
        const std::string data = qt::random_bytes(c.size, 9);
        // A member of size bytes whose data the archive ends within.
        ASSERT_EQ(run(qt::tar_header("cut.dat", c.size) + data.substr(0, c.present), {pckey::F4}), 0);
        ASSERT_EQ(waits.size(), 3u);
        EXPECT_EQ(message(waits[1]), "Broken archive.");
        EXPECT_TRUE(file("CUT.DAT") == data.substr(0, c.present));
        EXPECT_TRUE(exists("CUT.DAT"));
    }
}

}  // namespace
