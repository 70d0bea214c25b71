// Large archives through whole program runs: the member limit on the
// screen, members far into an archive of more than 2 GiB, a member of
// 2 GiB copied in full, and names of 100 characters with directories.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "app/state.h"
#include "dos/dos.h"
#include "pc/bios_keys.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

// Screen rows (0-based): the list, the status line; the progress box.
constexpr int kFirstRow = 3, kLastRow = 20, kStatusRow = 22, kBoxTop = 4, kBarRow = 9, kBoxBottom = 10;

std::string rtrim(std::string s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

bool message_box_shown() {
    return screen_char(29, 10) == 0xDA && screen_attr(29, 10) == 0x7F && screen_char(49, 13) == 0xD9 &&
           screen_attr(30, 11) == 0x70;
}

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Headers (and data) at given offsets of a sparse file; what lies between
// them is a hole.
struct Piece {
    uint64_t at;
    std::string bytes;
};
void write_sparse(const std::string& path, const std::vector<Piece>& pieces, uint64_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const Piece& p : pieces)
        ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)),
                  static_cast<ssize_t>(p.bytes.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    ::close(fd);
}

// Called at each directory creation, write and close of the copy.
std::function<void()> g_watch;

class Huge : public ::testing::Test {
protected:
    qt::TempDir dir;
    std::string work, archive;
    HeadlessHost host;
    std::vector<std::string> screens;  // the screen text at each key wait
    std::vector<std::string> boxes;    // message box texts, in order

    void SetUp() override {
        qt::enter_work(dir, &work, &archive);
        host.on_start = [] {
            dos_set_write_watch([] {
                if (g_watch) g_watch();
            });
        };
        host.on_wait = [this] {
            std::string s;
            for (int r = 0; r < 25; ++r) s += qt::cells(0, r, 80) + "\n";
            screens.push_back(s);
            if (message_box_shown()) {
                const std::string a = rtrim(qt::cells(30, 11, 19)), b = rtrim(qt::cells(30, 12, 19));
                boxes.push_back(b.empty() ? a : a + " " + b);
            }
        };
    }
    void TearDown() override {
        g_watch = nullptr;
        if (!shm.empty()) fs::remove_all(shm);
        fs::current_path(dir.path);
        unsetenv("TZ");
    }
    int run(std::vector<uint16_t> keys) {
        screens.clear();
        boxes.clear();
        host.keys.assign(keys.begin(), keys.end());
        return headless_run(host, {archive});
    }
    std::string file(const std::string& name) { return qt::read_file(work + "/" + name); }
    // The archive as a sparse file, on a tmpfs where there is one.
    void sparse_archive(const std::vector<Piece>& pieces, uint64_t length) {
        shm = qt::sparse_dir("quendle-huge");
        if (!shm.empty()) archive = shm + "/a.tar";
        write_sparse(archive, pieces, length);
    }
    std::string shm;
};

// One screen row (0-based) of a screen text.
std::string row_of(const std::string& screen, int row) {
    size_t at = 0;
    for (int r = 0; r < row; ++r) at = screen.find('\n', at) + 1;
    return screen.substr(at, screen.find('\n', at) - at);
}

// A list row as Draw writes it between the frame's sides: the name from
// window column 28, then the entry's line from column 2 over it.
std::string list_row(const std::string& line, const std::string& name) {
    std::string inside(78, ' ');
    inside.replace(27, name.size(), name);
    inside.replace(1, line.size(), line);
    return "│" + inside + "│";
}

// The status line with the totals centred.
std::string totals_row(const std::string& text) {
    std::string inside(78, ' ');
    inside.replace((78 - text.size()) / 2 - 1, text.size(), text);
    return "│" + inside + "│";
}

TEST_F(Huge, MemberLimitOnTheScreen) {
    struct Case {
        int members;
        std::vector<std::string> boxes;
    };
    for (const Case& c : {Case{32767, {}}, Case{40000, {"Too many files."}}}) {
        SCOPED_TRACE(c.members);
        std::string tar;
        tar.reserve(static_cast<size_t>(c.members) * 1024 + 1024);
        char name[16];
        for (int i = 0; i < c.members; ++i) {
            std::snprintf(name, sizeof name, "f%05d.t", i);
            tar += qt::tar_member(name, std::string(1, static_cast<char>('a' + i % 26)));
        }
        tar += qt::tar_end();
        qt::write_file(archive, tar);
        fs::remove(work + "/F32766.T");

        std::vector<uint16_t> keys = {pckey::End, pckey::F4, pckey::GreyPlus, pckey::PgDn, pckey::Insert, pckey::Home};
        if (!c.boxes.empty()) keys.insert(keys.begin(), pckey::Enter);
        ASSERT_EQ(run(keys), 0);
        EXPECT_EQ(boxes, c.boxes);
        ASSERT_EQ(files, 32767);
        const size_t first = c.boxes.size();  // the main screen's first wait
        ASSERT_EQ(screens.size(), first + 7);
        const std::string line = "       1 01/01/00 00:00 0";
        // End: the last 18 members, the bar on the last row.
        const std::string& end = screens[first + 1];
        EXPECT_EQ(row_of(end, kFirstRow), list_row(line, "f32749.t"));
        EXPECT_EQ(row_of(end, kLastRow), list_row(line, "f32766.t"));
        EXPECT_EQ(row_of(end, kStatusRow), list_row(line, "f32766.t"));
        // F4 wrote the last member; grey + selected them all.
        EXPECT_EQ(file("F32766.T"), std::string(1, static_cast<char>('a' + 32766 % 26)));
        EXPECT_EQ(row_of(screens[first + 3], kStatusRow), totals_row("32767 bytes in 32767 selected files."));
        EXPECT_EQ(row_of(screens[first + 4], kLastRow), row_of(screens[first + 3], kLastRow));  // PgDn at the end
        // Insert on the last member deselects it and stays there.
        EXPECT_EQ(row_of(screens[first + 5], kStatusRow), totals_row("32766 bytes in 32766 selected files."));
        EXPECT_EQ(finfo[32766].selected, 0);
        EXPECT_EQ(row_of(screens[first + 6], kFirstRow), list_row(line, "f00000.t"));  // Home
    }
}

TEST_F(Huge, MembersPastTwoGigabytesAndTheFourGigabyteRule) {
    // An archive of more than 4 GiB: low.txt, a 3 GiB hole, high.txt
    // beyond 3 GiB, then a member whose data ends at 2^32, one byte past
    // the last position the catalogue holds, and one more at 2^32.
    const uint64_t gap = 3ull << 30;
    const uint64_t gap_header = 1024, high_header = gap_header + 512 + gap, past_header = high_header + 1024;
    const std::string high = "far into the archive\n";
    const uint64_t past_size = (1ull << 32) - (past_header + 512);
    ASSERT_NO_FATAL_FAILURE(sparse_archive({{0, qt::tar_member("low.txt", "low\n")},
                                            {gap_header, qt::tar_header("gap.bin", gap)},
                                            {high_header, qt::tar_member("high.txt", high)},
                                            {past_header, qt::tar_header("past.bin", past_size)},
                                            {1ull << 32, qt::tar_header("never.txt", 0) + qt::tar_end()}},
                                           (1ull << 32) + 1536));
    ASSERT_EQ(run({pckey::Enter, pckey::End, pckey::F4, pckey::Home, pckey::F4}), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"Archive too large."});
    ASSERT_EQ(files, 3);
    EXPECT_EQ(finfo[2].offset, high_header + 512);
    const std::string& list = screens[1];
    // Ten digits: the line covers the name's first character.
    EXPECT_EQ(row_of(list, kFirstRow + 1), list_row("3221225472 01/01/00 00:00 0", "gap.bin"));
    EXPECT_EQ(row_of(list, kFirstRow + 2), list_row("      21 01/01/00 00:00 0", "high.txt"));
    EXPECT_EQ(row_of(list, kFirstRow + 3), list_row("", ""));
    EXPECT_EQ(file("HIGH.TXT"), high);
    EXPECT_EQ(file("LOW.TXT"), "low\n");
    EXPECT_FALSE(fs::exists(work + "/PAST.BIN"));
}

TEST_F(Huge, EmptyAndTwoGigabyteMembersCopiedWhole) {
    // A name of 36 characters gives a box of 40 columns, whose bar reaches
    // the last cell of its track only when the copy is done.
    const std::string big_name = "two_gibibytes_of_hole_kept_sparse.bi";
    ASSERT_EQ(big_name.size(), 36u);
    const uint64_t big = 1ull << 31;
    const uint64_t big_header = 512, tail_header = big_header + 512 + big;
    const std::string tail = "after two gibibytes\n";
    ASSERT_NO_FATAL_FAILURE(sparse_archive({{0, qt::tar_header("empty.dat", 0)},
                                            {big_header, qt::tar_header(big_name, big)},
                                            {tail_header, qt::tar_member("tail.txt", tail) + qt::tar_end()}},
                                           tail_header + 1024 + 1024));
    // Nothing stands at the name, so the file is made in place; the test
    // empties it every 32 MiB, so that the rest is written past a hole and
    // the disk holds little of it.
    const std::string big_path = work + "/" + upper(big_name);

    // Write watch: once for the empty file's close, once per block of the
    // big one and its close, then the tail's write and close.
    constexpr uint32_t kBlocks = 1u << 22;
    const int inside = (80 - 40) / 2 + 1;  // 0-based screen column of the inside's first column
    auto fill = [&] {
        int n = 0;
        while (n < 38 && screen_attr(inside + 1 + n, kBarRow) == 0x70) ++n;
        return n;
    };
    long calls = 0, full_at = 0;
    std::vector<std::pair<long, int>> fills;  // call, bar length before that block
    std::string stored_row;
    g_watch = [&] {
        ++calls;
        if (calls % 65536 == 0) ::truncate(big_path.c_str(), 0);
        const long done = calls - 2;  // the block this write belongs to
        if (done == 0 || done == kBlocks / 2 || done == kBlocks - 1) fills.push_back({done, fill()});
        if (full_at == 0 && screen_attr(inside + 36, kBarRow) == 0x70) {
            full_at = calls;
            stored_row = qt::cells(inside, 6, 38);
        }
    };
    ASSERT_EQ(run({pckey::GreyPlus, pckey::F4}), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{});
    EXPECT_EQ(calls, 1 + kBlocks + 1 + 2);
    EXPECT_EQ(fills, (std::vector<std::pair<long, int>>{{0, 0}, {kBlocks / 2, 19}, {kBlocks - 1, 35}}));
    EXPECT_EQ(full_at, 1 + kBlocks + 1) << "the bar is full at the close of the big member, not before";
    EXPECT_EQ(rtrim(stored_row), " " + big_name);
    EXPECT_TRUE(fs::exists(work + "/EMPTY.DAT"));
    EXPECT_EQ(fs::file_size(work + "/EMPTY.DAT"), 0u);
    EXPECT_EQ(file("TAIL.TXT"), tail);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(big_path)));
    EXPECT_EQ(fs::file_size(big_path), big);
    EXPECT_EQ(selectedfiles, 0u);
}

TEST_F(Huge, HundredCharacterNamesWithDirectories) {
    // Each name fills the whole header field; the last character is lost
    // before the box is sized and the name converted.
    auto fill_to = [](std::string head, const std::string& end) {
        head.resize(100 - end.size(), 'x');
        return head + end;
    };
    const std::vector<std::string> names = {
        fill_to("top/sub/", ".data"),
        fill_to("./.hidden/deeper/still/", "/final.txt"),
    };
    struct Seen {
        std::string stored, dos, creating;
        std::vector<int> fills;
    };
    std::vector<Seen> seen(names.size());
    std::vector<std::string> data;
    std::string tar;
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(names[i].size(), 100u);
        data.push_back(qt::random_bytes(5120 + 100, static_cast<unsigned>(i)));
        tar += qt::tar_member(names[i], data.back());
    }
    qt::write_file(archive, tar + qt::tar_end());
    size_t member = 0;
    g_watch = [&] {
        if (member >= seen.size()) return;
        Seen& s = seen[member];
        if (s.stored.empty()) {  // the first directory of the member
            s.stored = qt::cells(2, 6, 76);
            s.dos = qt::cells(2, 8, 76);
            s.creating = rtrim(qt::cells(1, kBarRow, 78));
        }
        if (screen_attr(77, kBarRow) == 0x07 && screen_char(77, kBarRow) == ' ') return;  // no track yet: a directory
        int n = 0;
        while (n < 78 && screen_attr(2 + n, kBarRow) == 0x70) ++n;
        s.fills.push_back(n);
        if (n == 76) ++member;  // the close
    };
    ASSERT_EQ(run({pckey::GreyPlus, pckey::F4}), 0);
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(member, names.size());

    const std::vector<std::string> dos = {upper(names[0].substr(0, 99)),
                                          "_/_HIDDEN/DEEPER/STILL/" + upper(names[1].substr(23, 76))};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string cut = names[i].substr(0, 99);
        // The box spans the screen; each name keeps its end behind "...".
        EXPECT_EQ(seen[i].stored, "..." + cut.substr(cut.size() - 73));
        std::string converted = dos[i];
        std::replace(converted.begin(), converted.end(), '/', '\\');
        EXPECT_EQ(seen[i].dos, converted.size() > 76 ? "..." + converted.substr(converted.size() - 73)
                                                     : converted + std::string(76 - converted.size(), ' '));
        EXPECT_EQ(seen[i].creating, std::string(27, ' ') + "Creating directories...");
        EXPECT_EQ(seen[i].fills, (std::vector<int>{0, 7, 15, 23, 31, 39, 47, 55, 63, 71, 71, 76}));
        EXPECT_TRUE(file(dos[i]) == data[i]) << dos[i];
    }
    // The box's frame stood at the screen's edges.
    EXPECT_EQ(screen_char(0, kBoxTop), ' ');
    EXPECT_EQ(screen_char(79, kBoxBottom), ' ');
}

}  // namespace
