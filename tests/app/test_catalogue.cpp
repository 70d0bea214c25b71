// Reading the archive's headers into the catalogue: the accepted marks,
// the walk over members and their data, the numbers, the reading box and
// its count, Esc, and every way the reading ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "app/state.h"
#include "dos/dos.h"
#include "support/golden.h"
#include "pc/bios_keys.h"
#include "support/support.h"
#include "zio/parallel.h"

namespace {

const char kPosix[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
const char kNoMark[8] = {};

struct Entry {
    std::string name;
    uint32_t size;
    uint32_t offset;
    int type;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.name << ", size " << e.size << ", offset " << e.offset << ", type " << e.type << "}";
}

// The catalogue as the last run left it.
std::vector<Entry> catalogue() {
    std::vector<Entry> v;
    for (int i = 0; i < files; ++i)
        v.push_back({reinterpret_cast<const char*>(finfo[i].name), finfo[i].size, finfo[i].offset, finfo[i].type});
    return v;
}

std::vector<std::string> names() {
    std::vector<std::string> v;
    for (const Entry& e : catalogue()) v.push_back(e.name);
    return v;
}

std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The message box (screen columns 30 to 50, rows 11 to 14) is on the screen.
bool message_box_shown() {
    return screen_char(29, 10) == 0xDA && screen_attr(29, 10) == 0x7F && screen_char(49, 13) == 0xD9 &&
           screen_attr(30, 11) == 0x70;
}

// The count field of the reading box: window (3, 2) of its inside, seven cells.
std::string count_field() { return qt::cells(32, 10, 7); }

// A header with raw number fields (at most 12 bytes each; NULs after).
template <size_t N, size_t M>
std::string raw_header(const std::string& name, const char (&size)[N], const char (&mtime)[M]) {
    static_assert(N <= 13 && M <= 13);
    std::string h = qt::tar_header(name, 0);
    std::memset(&h[124], 0, 24);
    std::memcpy(&h[124], size, N - 1);
    std::memcpy(&h[136], mtime, M - 1);
    return h;
}

class Catalogue : public ::testing::Test {
protected:
    qt::TempDir dir;
    HeadlessHost host;
    std::optional<std::string> old_tz;
    std::vector<std::string> boxes;   // message box texts, in order
    std::vector<std::string> counts;  // the count field at each key poll of the reading
    int main_waits = 0;
    int p2_at_first_main_wait = 0;
    std::function<uint16_t(int)> key_at_poll;  // the key typed before poll n (1-based), or 0

    void SetUp() override {
        if (const char* tz = getenv("TZ")) old_tz = tz;
        setenv("TZ", "GMT0", 1);
        host.on_wait = [this] {
            if (message_box_shown()) {
                std::string text = rtrim(qt::cells(30, 11, 19));
                const std::string second = rtrim(qt::cells(30, 12, 19));
                if (!second.empty()) text += " " + second;
                boxes.push_back(text);
            } else if (main_waits++ == 0) {
                p2_at_first_main_wait = p2;
            }
        };
        host.on_poll = [this](uint16_t* k) {
            counts.push_back(count_field());
            const uint16_t w = key_at_poll ? key_at_poll(static_cast<int>(counts.size())) : 0;
            if (w == 0) return false;
            *k = w;
            return true;
        };
    }
    void TearDown() override {
        if (old_tz) setenv("TZ", old_tz->c_str(), 1);
        else unsetenv("TZ");
    }

    int run_path(const std::string& path) {
        boxes.clear();
        counts.clear();
        main_waits = 0;
        p2_at_first_main_wait = 0;
        return headless_run(host, {path});
    }
    int run(const std::string& archive) {
        qt::write_file("t.tar", archive);
        return run_path("t.tar");
    }
};

using Boxes = std::vector<std::string>;
using Names = std::vector<std::string>;

TEST_F(Catalogue, AcceptsTheOldGnuMarkTheOtherMarkAndNoMark) {
    const char kNulFirst[8] = {'\0', 'x', 'y', 'z', ' ', ' ', '7', '7'};  // only the first byte counts
    const std::string tar = qt::tar_member("gnu", "1") + qt::tar_member("other", "22", 0, '0', "GNUtar ") +
                            qt::tar_member("none", "333", 0, '0', kNoMark) +
                            qt::tar_member("nulfirst", "4444", 0, '0', kNulFirst) + qt::tar_end();
    EXPECT_EQ(run(tar), 0);
    EXPECT_EQ(boxes, Boxes{});
    EXPECT_EQ(catalogue(), (std::vector<Entry>{{"gnu", 1, 512, '0'},
                                               {"other", 2, 1536, '0'},
                                               {"none", 3, 2560, '0'},
                                               {"nulfirst", 4, 3584, '0'}}));
}

TEST_F(Catalogue, OtherMarksAreBrokenAtTheStartAndPartWay) {
    const char* kBad[] = {
        kPosix,
        "ustar  X",   // old mark without its NUL
        "GNUtar X",
        "USTAR  ",    // case counts
        "ustar \0\0", // one blank
        " ustar  ",
        "\x01" "\0\0\0\0\0\0",
    };
    for (const char* mark : kBad) {
        SCOPED_TRACE(::testing::PrintToString(std::string(mark, 8)));
        EXPECT_EQ(run(qt::tar_member("first", "x", 0, '0', mark) + qt::tar_end()), 1);
        EXPECT_EQ(boxes, (Boxes{"Broken archive.", "No files in TAR."}));
        EXPECT_EQ(files, 0);

        EXPECT_EQ(run(qt::tar_member("a", "x") + qt::tar_member("b", "y", 0, '5', mark) +
                      qt::tar_member("c", "z") + qt::tar_end()),
                  0);
        EXPECT_EQ(boxes, Boxes{"Broken archive."});
        EXPECT_EQ(names(), Names{"a"});
    }
}

TEST_F(Catalogue, WalksSizesAroundTheBlockEdgeWhateverEndsTheArchive) {
    std::string body;
    for (int n : {0, 1, 511, 512, 513, 1024}) body += qt::tar_member("m" + std::to_string(n), std::string(n, 'd'));
    body += qt::tar_member("last", "z");
    const std::vector<Entry> want = {{"m0", 0, 512, '0'},      {"m1", 1, 1024, '0'},    {"m511", 511, 2048, '0'},
                                     {"m512", 512, 3072, '0'}, {"m513", 513, 4096, '0'}, {"m1024", 1024, 5632, '0'},
                                     {"last", 1, 7168, '0'}};
    std::string nul_block_with_junk = qt::tar_header("junk", 0);
    nul_block_with_junk[0] = '\0';
    const struct {
        const char* what;
        std::string tail;
    } endings[] = {
        {"end blocks, then a member that is never read", qt::tar_end() + qt::tar_member("after", "a")},
        {"a block starting with NUL, the rest a header", nul_block_with_junk + qt::tar_member("after", "a")},
        {"the end of the file", ""},
        {"a partial block", std::string(300, 'q')},
        {"a partial header", qt::tar_header("cut", 0).substr(0, 511)},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.what);
        EXPECT_EQ(run(body + e.tail), 0);
        EXPECT_EQ(boxes, Boxes{});
        EXPECT_EQ(catalogue(), want);
    }
}

TEST_F(Catalogue, DirectoriesMakeNoEntryAndTheirDataIsSkipped) {
    const std::string tar = qt::tar_member("d/", "", 0, '5') + qt::tar_member("d/x", "abc") +
                            qt::tar_member("d/y/", std::string(1000, 'D'), 0, '5') + qt::tar_member("d/z", "") +
                            qt::tar_member("e/", "", 0, '0') +   // a directory stored as a regular member
                            qt::tar_member("f/", "", 0, '\0') + qt::tar_end();
    EXPECT_EQ(run(tar), 0);
    EXPECT_EQ(catalogue(), (std::vector<Entry>{
                               {"d/x", 3, 1024, '0'}, {"d/z", 0, 3584, '0'}, {"e/", 0, 4096, '0'}, {"f/", 0, 4608, 0}}));

    // The count before each header is read: nothing before the first, the
    // same number after a directory.
    ASSERT_EQ(counts.size(), 7u);
    const char* want[] = {"       ", "      0", "      1", "      1", "      2", "      3", "      4"};
    for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], want[i]) << "poll " << i + 1;
}

TEST_F(Catalogue, ReadingBoxLayoutAndCount) {
    std::string tar;
    for (int i = 0; i < 12; ++i) tar += qt::tar_member("f" + std::to_string(i), "x");
    std::vector<qt::Shot> seen;  // the screen at each poll
    host.on_poll = [&](uint16_t*) {
        counts.push_back(count_field());
        seen.push_back(qt::Shot::take());
        return false;
    };
    EXPECT_EQ(run(tar + qt::tar_end()), 0);
    ASSERT_EQ(seen.size(), 13u);
    // The box on columns 30-50, rows 9-12, lit from the upper left: before
    // the first header, and with the count right-aligned in columns 33-39.
    EXPECT_TRUE(qt::matches_golden(seen[0], "reading_box_before_the_first_header"));
    EXPECT_TRUE(qt::matches_golden(seen[12], "reading_box_after_twelve"));
    EXPECT_EQ(counts[1], "      1");
    EXPECT_EQ(counts[10], "     10");
    EXPECT_EQ(counts[12], "     12");
}

TEST_F(Catalogue, NothingCataloguedEndsWithStatusOne) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an empty file", ""},
        {"a file shorter than a block", std::string(100, 'x')},
        {"a header cut short", qt::tar_header("cut", 0).substr(0, 300)},
        {"only the end blocks", qt::tar_end()},
        {"only directories", qt::tar_member("a/", "", 0, '5') + qt::tar_member("a/b/", "", 0, '5') + qt::tar_end()},
        {"a member whose data runs past the end", qt::tar_header("a/", 5000, 0, '5') + "xx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.bytes), 1);
        EXPECT_EQ(boxes, Boxes{"No files in TAR."});
        EXPECT_EQ(files, 0);
        EXPECT_EQ(main_waits, 0);
    }
}

TEST_F(Catalogue, CannotOpen) {
    std::filesystem::create_directory("adir");
    for (const char* path : {"missing.tar", "adir"}) {
        EXPECT_EQ(run_path(path), 1) << path;
        EXPECT_EQ(boxes, Boxes{"Can't open archive."}) << path;
    }
}

TEST_F(Catalogue, ReadErrorIsABrokenArchive) {
    // Reading this file at offset 0 (an address never mapped) fails with an
    // I/O error.
    {
        const int fd = ::open("/proc/self/mem", O_RDONLY);
        char b[512];
        const bool eio = fd >= 0 && ::pread(fd, b, sizeof b, 0) < 0 && errno == EIO;
        if (fd >= 0) ::close(fd);
        if (!eio) GTEST_SKIP() << "/proc/self/mem does not give an I/O error here";
    }
    EXPECT_EQ(run_path("/proc/self/mem"), 1);
    EXPECT_EQ(boxes, (Boxes{"Broken archive.", "No files in TAR."}));
}

TEST_F(Catalogue, NamesAreCopiedUpToTheirNulOrAllHundredBytes) {
    const std::string hundred = std::string(98, 'n') + "\xE9" "z";  // no NUL in the field
    const std::string high = "d\xE1r\\\x01\x7F\xFF";                 // bytes pass unchanged
    EXPECT_EQ(run(qt::tar_member(hundred, "a") + qt::tar_member(std::string(99, 'k'), "b") +
                  qt::tar_member(high, "c") + qt::tar_end()),
              0);
    EXPECT_EQ(names(), (Names{hundred, std::string(99, 'k'), high}));
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(finfo[0].name)), 100u);
}

TEST_F(Catalogue, EntryFieldsFromTheHeader) {
    setenv("TZ", "CET-1CEST", 1);
    EXPECT_EQ(run(qt::tar_member("a", "1", 836222400, '\0') + qt::tar_member("l", "", 315532800, '1') +
                  qt::tar_member("s", "", 0, '2') + qt::tar_member("x", "", 4102444800u, 'x') +
                  qt::tar_member("h", "", 0, '\xFF') + qt::tar_end()),
              0);
    ASSERT_EQ(files, 5);
    const int types[] = {0, '1', '2', 'x', -1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(finfo[i].type, types[i]) << i;
        EXPECT_EQ(finfo[i].selected, 0) << i;
    }
    // 1996-07-01 12:00:00 UTC is 14:00 in that zone in summer.
    EXPECT_EQ(finfo[0].d.da_year, 1996);
    EXPECT_EQ(finfo[0].d.da_mon, 7);
    EXPECT_EQ(finfo[0].d.da_day, 1);
    EXPECT_EQ(finfo[0].t.ti_hour, 14);
    EXPECT_EQ(finfo[0].t.ti_min, 0);
    EXPECT_EQ(finfo[0].t.ti_sec, 0);
    // 1980-01-01 01:00:00 local.
    EXPECT_EQ(finfo[1].d.da_year, 1980);
    EXPECT_EQ(finfo[1].t.ti_hour, 1);
    // Before 1980: the first instant of 1980.
    EXPECT_EQ(finfo[2].d.da_year, 1980);
    EXPECT_EQ(finfo[2].d.da_mon, 1);
    EXPECT_EQ(finfo[2].d.da_day, 1);
    EXPECT_EQ(finfo[2].t.ti_hour, 0);
    // 2100-01-01 00:00:00 UTC.
    EXPECT_EQ(finfo[3].d.da_year, 2100);
    EXPECT_EQ(finfo[3].t.ti_hour, 1);
}

TEST(TarNumber, Fields) {
    const struct {
        const char field[13];
        uint32_t value;
    } cases[] = {
        {"00000001750", 01750},
        {"00000001750 ", 01750},        // blank at the end
        {"     1750\0\0\0", 01750},     // leading blanks, NULs at the end
        {"0000000175\0" "0", 01750},   // a digit behind a NUL counts
        {"12 34       ", 01234},        // digits behind a blank count
        {"\0\0\0\0\0\0\0\0\0\0\0" "7", 7},
        {"19          ", 17},           // '9' counts as 9
        {"8           ", 8},
        {"88          ", 8 * 8 + 8},
        {"x1y2\x80" "3\xff" "4-+.", 01234},  // letters and high bytes passed over
        {"            ", 0},
        {"\0\0\0\0\0\0\0\0\0\0\0", 0},
        {"37777777777 ", 0xFFFFFFFFu},  // the largest 32-bit value
        {"40000000000 ", 0},            // 2^32: bits above 32 are lost
        {"40000000005 ", 5},
        {"777777777777", 0xFFFFFFFFu},
        {"999999999999", static_cast<uint32_t>(9ull * ((1ull << 36) - 1) / 7)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tar_number(c.field, 12), c.value) << ::testing::PrintToString(std::string(c.field, 12));
}

TEST_F(Catalogue, OddNumberFieldsInAHeader) {
    // size: digits apart, behind blanks and a NUL (octal 1001 = 513, two
    // blocks of data); mtime likewise (octal 7033241600 = 946684800).
    EXPECT_EQ(run(raw_header("a", " 1 0\0" "01     ", "0703\0" "3241600") + std::string(1024, 'd') +
                  qt::tar_member("b", "") + qt::tar_end()),
              0);
    ASSERT_EQ(files, 2);
    EXPECT_EQ(finfo[0].size, 01001u);
    EXPECT_EQ(finfo[1].offset, 512u + 1024u + 512u);
    EXPECT_EQ(finfo[0].d.da_year, 2000);
    EXPECT_EQ(finfo[0].d.da_mon, 1);
    EXPECT_EQ(finfo[0].d.da_day, 1);
    EXPECT_EQ(finfo[0].t.ti_hour, 0);
}

TEST_F(Catalogue, EscStopsTheReadingOtherKeysAreDropped) {
    std::string tar;
    for (int i = 0; i < 5; ++i) tar += qt::tar_member("f" + std::to_string(i), "x");
    tar += qt::tar_end();

    key_at_poll = [](int n) { return n == 1 ? pckey::Esc : 0; };
    EXPECT_EQ(run(tar), 1);
    EXPECT_EQ(boxes, Boxes{"No files in TAR."});

    key_at_poll = [](int n) { return n == 4 ? pckey::Esc : 0; };
    EXPECT_EQ(run(tar), 0);
    EXPECT_EQ(names(), (Names{"f0", "f1", "f2"}));
    EXPECT_EQ(counts.size(), 4u);  // no header read after Esc

    // A letter and Down typed while reading are lost: the main loop waits
    // at once, with the bar still on the first entry.
    key_at_poll = [](int n) { return n == 2 ? pckey::LetterA : n == 3 ? pckey::Down : 0; };
    EXPECT_EQ(run(tar), 0);
    EXPECT_EQ(files, 5);
    EXPECT_EQ(main_waits, 1);
    EXPECT_EQ(p2_at_first_main_wait, 1);
    EXPECT_EQ(boxes, Boxes{});
}

TEST_F(Catalogue, NotEnoughMemoryForTheArrayOrANameCopy) {
    // Heap calls of a run: 1 the screen buffer, 2 the first entry, 3 its
    // name, 4 the array grown for the second entry, 5 its name.
    const std::string tar = qt::tar_member("a", "1") + qt::tar_member("b", "22") + qt::tar_member("c", "3") +
                            qt::tar_end();
    const struct {
        long fail;
        int status;
        Boxes boxes;
        Names names;
    } cases[] = {
        {2, 1, {"Not enough memory.", "No files in TAR."}, {}},
        {3, 1, {"Not enough memory.", "No files in TAR."}, {}},
        {4, 0, {"Not enough memory."}, {"a"}},
        {5, 0, {"Not enough memory."}, {"a"}},
        {7, 0, {"Not enough memory."}, {"a", "b"}},
    };
    qt::write_file("t.tar", tar);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        host.on_start = [&] { dos_heap_fail_after(c.fail); };
        EXPECT_EQ(run_path("t.tar"), c.status);
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(names(), c.names);
        if (c.status == 0) {
            EXPECT_EQ(catalogue()[0], (Entry{"a", 1, 512, '0'}));  // the kept entries are intact
        }
    }
}

// Members of only a header each, named f0, f1, ...
void write_tiny_members(const std::string& path, int n) {
    std::string h = qt::tar_header("f", 0);
    std::string all;
    all.reserve(static_cast<size_t>(n) * 512);
    for (int i = 0; i < n; ++i) {
        std::string name = "f" + std::to_string(i);
        std::memset(&h[0], 0, 100);
        std::memcpy(&h[0], name.data(), name.size());
        all += h;
    }
    qt::write_file(path, all);
}

TEST_F(Catalogue, TooManyFiles) {
    write_tiny_members("many.tar", 32768);
    EXPECT_EQ(run_path("many.tar"), 0);
    EXPECT_EQ(boxes, Boxes{"Too many files."});
    ASSERT_EQ(files, 32767);
    EXPECT_STREQ(reinterpret_cast<const char*>(finfo[32766].name), "f32766");
    EXPECT_EQ(finfo[32766].offset, 32767u * 512);
    EXPECT_EQ(counts.back(), "  32767");

    // Exactly the limit: no message.
    std::filesystem::resize_file("many.tar", 32767 * 512);
    EXPECT_EQ(run_path("many.tar"), 0);
    EXPECT_EQ(boxes, Boxes{});
    EXPECT_EQ(files, 32767);
}

TEST_F(Catalogue, MemberEndingPastFourGigabytes) {
    // The data of the first member would end one byte past 2^32 - 1.
    EXPECT_EQ(run(qt::tar_header("a", 0xFFFFFFFFull - 511)), 1);
    EXPECT_EQ(boxes, (Boxes{"Archive too large.", "No files in TAR."}));

    // It ends at 2^32 - 1 exactly: catalogued. The next header lies at 2^32
    // in a sparse file; that member is not catalogued.
    const std::string first = qt::tar_header("a", 0xFFFFFFFFull - 512);
    const std::string second = qt::tar_header("b", 0) + qt::tar_end();
    {
        const int fd = ::open("big.tar", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), 512);
        ASSERT_EQ(::pwrite(fd, second.data(), second.size(), off_t{1} << 32),
                  static_cast<ssize_t>(second.size()));
        ::close(fd);
    }
    EXPECT_EQ(run_path("big.tar"), 0);
    EXPECT_EQ(boxes, Boxes{"Archive too large."});
    EXPECT_EQ(catalogue(), (std::vector<Entry>{{"a", 0xFFFFFFFFu - 512, 512, '0'}}));
}

TEST_F(Catalogue, SizesOfFourGigabytesAndMoreAreNotCutShort) {
    // 2^32 + 5 bytes: the size's low 32 bits alone would say 5.
    EXPECT_EQ(run(qt::tar_member("small", "s") + raw_header("huge", "40000000005", "0") + qt::tar_end()), 0);
    EXPECT_EQ(boxes, Boxes{"Archive too large."});
    EXPECT_EQ(names(), Names{"small"});

    // A directory with 2^32 bytes of data is skipped whole: the member
    // after it lies past 2^32 (the block after the directory's header is
    // an end block that the walk must not stop at).
    const std::string dir = raw_header("d/", "40000000000", "0");
    std::string d = dir;
    d[156] = '5';
    const std::string after = qt::tar_header("after", 0) + qt::tar_end();
    const int fd = ::open("dir.tar", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, d.data(), 512, 0), 512);
    ASSERT_EQ(::pwrite(fd, after.data(), after.size(), (off_t{1} << 32) + 512),
              static_cast<ssize_t>(after.size()));
    ::close(fd);
    EXPECT_EQ(run_path("dir.tar"), 1);
    EXPECT_EQ(boxes, (Boxes{"Archive too large.", "No files in TAR."}));
}

// GNU tar as the oracle: `tar -tvR` gives each member's header block, size
// and time.
struct Listed {
    long block;
    char kind;
    uint32_t size;
    std::string when, name;
};

std::vector<Listed> gnu_listing(const std::string& archive) {
    std::vector<Listed> v;
    FILE* p = popen(("tar --full-time -tvRf " + archive).c_str(), "r");
    if (!p) return v;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string block, num, perms, owner, size, day, clock, name;
        if (!(in >> block >> num >> perms >> owner >> size >> day >> clock >> name)) continue;
        v.push_back({std::stol(num), perms[0], static_cast<uint32_t>(std::stoul(size)), day + " " + clock, name});
    }
    pclose(p);
    return v;
}

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST_F(Catalogue, AgreesWithGnuTarOnAGnuArchive) {
    ASSERT_EQ(run_shell("mkdir -p t/sub/deeper && printf hello > t/a.txt && : > t/sub/empty && "
                        "head -c 512 /dev/zero > t/sub/b.bin && head -c 513 /dev/zero > t/sub/deeper/c && "
                        "head -c 70000 /dev/urandom > t/big && ln -s a.txt t/link && ln t/a.txt t/hard && "
                        "touch -d @1000000000 t/a.txt && touch -d @2000000000 t/sub/b.bin && "
                        "tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner -cf g.tar t"),
              0);
    const std::vector<Listed> listed = gnu_listing("g.tar");
    ASSERT_GE(listed.size(), 10u);
    EXPECT_EQ(run_path("g.tar"), 0);
    EXPECT_EQ(boxes, Boxes{});
    std::vector<Entry> want;
    std::vector<std::string> want_when;
    for (const Listed& l : listed) {
        if (l.kind == 'd') continue;
        const int type = l.kind == '-' ? '0' : l.kind == 'l' ? '2' : l.kind == 'h' ? '1' : '?';
        want.push_back({l.name, l.size, static_cast<uint32_t>((l.block + 1) * 512), type});
        want_when.push_back(l.when);
    }
    EXPECT_EQ(catalogue(), want);
    ASSERT_EQ(files, static_cast<int>(want_when.size()));
    for (int i = 0; i < files; ++i) {
        char when[32];
        std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", finfo[i].d.da_year, finfo[i].d.da_mon,
                      finfo[i].d.da_day, finfo[i].t.ti_hour, finfo[i].t.ti_min, finfo[i].t.ti_sec);
        EXPECT_EQ(when, want_when[static_cast<size_t>(i)]) << finfo[i].name;
    }
}

TEST_F(Catalogue, GnuLongNameAndOtherFormats) {
    const std::string long_name = "t/" + std::string(120, 'L');
    ASSERT_EQ(run_shell("mkdir -p t && printf abc > t/" + std::string(120, 'L')), 0);
    // A long name is written as an extension member and the header of the
    // member itself: both become entries.
    ASSERT_EQ(run_shell("tar --format=gnu -cf long.tar " + long_name), 0);
    EXPECT_EQ(run_path("long.tar"), 0);
    ASSERT_EQ(files, 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(finfo[0].name), "././@LongLink");
    EXPECT_EQ(finfo[0].type, 'L');
    EXPECT_EQ(finfo[0].size, long_name.size() + 1);
    EXPECT_EQ(reinterpret_cast<const char*>(finfo[1].name), long_name.substr(0, 100));
    EXPECT_EQ(finfo[1].size, 3u);
    EXPECT_EQ(finfo[1].offset, 1536u);

    ASSERT_EQ(run_shell("printf 12 > t/s && tar --format=v7 -cf v7.tar t/s && tar --format=oldgnu -cf old.tar t/s && "
                        "tar --format=ustar -cf ustar.tar t/s && tar --format=posix -cf posix.tar t/s"),
              0);
    const struct {
        const char* file;
        int type;
    } accepted[] = {{"v7.tar", 0}, {"old.tar", '0'}};
    for (const auto& a : accepted) {
        EXPECT_EQ(run_path(a.file), 0) << a.file;
        EXPECT_EQ(catalogue(), (std::vector<Entry>{{"t/s", 2, 512, a.type}})) << a.file;
    }
    for (const char* broken : {"ustar.tar", "posix.tar"}) {
        EXPECT_EQ(run_path(broken), 1) << broken;
        EXPECT_EQ(boxes, (Boxes{"Broken archive.", "No files in TAR."})) << broken;
    }
}

// Workers that read the header records ahead (small segments, so that
// they run on a small archive) leave the catalogue, the messages and the
// counts shown as they are without them, also where the archive is cut
// or a header is refused.
TEST_F(Catalogue, WorkersReadingAheadChangeNothing) {
    std::string whole, refused;
    for (int i = 0; i < 60; ++i) {
        if (i == 30) refused = whole + qt::tar_header("bad", 0, 946684800, '0', "other  ");
        whole += qt::tar_member("f" + std::to_string(i), std::string(i * 97 % 3000, 'a'));
    }
    refused += whole.substr(refused.size());
    const std::string archives[] = {whole + qt::tar_end(), whole.substr(0, whole.size() * 2 / 3), refused};
    for (const std::string& a : archives) {
        SCOPED_TRACE(&a - archives);
        zio::set_parallel_settings({0, 1 << 20, 0});
        const int status = run(a);
        const std::vector<Entry> alone = catalogue();
        const Boxes alone_boxes = boxes;
        const std::vector<std::string> alone_counts = counts;
        ASSERT_GT(alone.size(), 10u);
        if (&a == &archives[2]) {
            ASSERT_EQ(alone_boxes, Boxes{"Broken archive."});
        }
        for (const size_t chunk : {512, 4096, 20000}) {
            SCOPED_TRACE("segments of " + std::to_string(chunk));
            zio::set_parallel_settings({4, 1 << 20, chunk});
            EXPECT_EQ(run(a), status);
            EXPECT_EQ(catalogue(), alone);
            EXPECT_EQ(boxes, alone_boxes);
            EXPECT_EQ(counts, alone_counts);
        }
    }
    zio::reset_parallel_settings();
}

}  // namespace
