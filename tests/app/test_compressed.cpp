// Compressed archives through whole program runs: the same screens,
// catalogue and extracted files as the plain tar they decode to, damage
// reported once with the members before it listed, compressed files that
// hold no tar.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "app/state.h"
#include "dos/dos.h"
#include "support/support.h"
#include "support/zlib_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kF4 = 0x3E00, kDown = 0x5000, kHome = 0x4700, kEsc = 0x011B;

struct Entry {
    std::string name;
    uint32_t size, offset;
    int type, year, mon, day, hour, min, sec;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.name << " " << e.size << " @" << e.offset << " t" << e.type << " " << e.year << "-"
              << e.mon << "-" << e.day << " " << e.hour << ":" << e.min << ":" << e.sec << "}";
}

std::vector<Entry> catalogue() {
    std::vector<Entry> v;
    for (int i = 0; i < files; ++i) {
        const FINFO& f = finfo[i];
        v.push_back({reinterpret_cast<const char*>(f.name), f.size, f.offset, f.type, f.d.da_year, f.d.da_mon,
                     f.d.da_day, f.t.ti_hour, f.t.ti_min, f.t.ti_sec});
    }
    return v;
}

// Every file below root with its bytes.
std::map<std::string, std::string> files_below(const std::string& root) {
    std::map<std::string, std::string> m;
    for (auto& e : fs::recursive_directory_iterator(root))
        m[fs::relative(e.path(), root).string()] = e.is_regular_file() ? qt::read_file(e.path()) : "<dir>";
    return m;
}



std::string rtrim(std::string s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

// A tree of files of mixed sizes in src/, archived by GNU tar as plain.tar
// (dates fixed, so that the catalogue is the same on every run).
class Compressed : public ::testing::Test {
protected:
    qt::TempDir dir;
    HeadlessHost host;
    std::vector<qt::Shot> shots;
    std::vector<std::string> boxes;

    void SetUp() override {
        setenv("TZ", "GMT0", 1);
        fs::create_directories("src/docs/deep");
        fs::create_directories("src/empty");
        const size_t sizes[] = {0, 1, 511, 512, 513, 10000, 700000, 2500000, 40000, 1023, 1024, 1025, 300000, 77};
        for (size_t i = 0; i < std::size(sizes); ++i) {
            const std::string where = i % 3 == 0 ? "src/" : i % 3 == 1 ? "src/docs/" : "src/docs/deep/";
            qt::write_file(where + "file" + std::to_string(i) + ".txt", qt::text_content(sizes[i], static_cast<unsigned>(i)));
        }
        qt::write_file("src/random.bin", qt::random_bytes(600000, 9));
        qt::shell("cd src && tar --format=gnu --mtime=@946684800 --owner=0 --group=0 --sort=name -cf ../plain.tar *");
        fs::create_directory("work");
        host.on_wait = [this] {
            shots.push_back(qt::Shot::take());
            if (qt::message_box_shown()) {
                std::string text = rtrim(qt::cells(30, 11, 19));
                const std::string second = rtrim(qt::cells(30, 12, 19));
                if (!second.empty()) text += " " + second;
                boxes.push_back(text);
            }
        };
    }
    void TearDown() override { unsetenv("TZ"); }

    // Runs the program on archive (its title given, so that the screens of
    // two archives can be compared) with the keys, in a fresh work/.
    int run(const std::string& archive, const std::vector<uint16_t>& keys) {
        fs::remove_all(dir.path + "/work");
        fs::create_directory(dir.path + "/work");
        fs::current_path(dir.path + "/work");
        shots.clear();
        boxes.clear();
        host.keys.assign(keys.begin(), keys.end());
        const int status = headless_run(host, {"../" + archive, "ARCHIVE"});
        fs::current_path(dir.path);
        return status;
    }
};

struct Format {
    const char* name;
    const char* command;  // makes c.out from plain.tar
};

const Format kFormats[] = {
    {"gzip", "gzip -c plain.tar > c.out"},
    {"gzip_members", "head -c 2000000 plain.tar | gzip -c > c.out && tail -c +2000001 plain.tar | gzip -1 -c >> c.out"},
    {"bzip2", "bzip2 -c plain.tar > c.out"},
    {"xz", "xz -c plain.tar > c.out"},
    {"xz_blocks", "xz -T2 --block-size=1MiB -c plain.tar > c.out"},
    // Single-threaded: no sizes in the block headers.
    {"xz_blocks_one_thread", "xz -T1 --block-size=256KiB -c plain.tar > c.out"},
    // Blocks off the record grid: headers across block edges.
    {"xz_small_blocks", "xz -T3 --block-size=65000 -c plain.tar > c.out"},
    {"xz_streams", "head -c 2000007 plain.tar | xz -T2 --block-size=70001 > c.out && "
                   "tail -c +2000008 plain.tar | xz -T2 --block-size=65000 >> c.out"},
    {"zstd", "zstd -q -c plain.tar > c.out"},
    {"zstd_frames", "head -c 3000000 plain.tar | zstd -q -c > c.out && tail -c +3000001 plain.tar | zstd -q -c >> c.out"},
};

class EachFormat : public Compressed, public ::testing::WithParamInterface<Format> {};

void PrintTo(const Format& f, std::ostream* os) { *os << f.command; }

TEST_P(EachFormat, SameScreensCatalogueAndFilesAsThePlainTar) {
    qt::shell(GetParam().command);
    // The members in a shuffled order, each reached from the top.
    std::vector<uint16_t> keys;
    ASSERT_EQ(run("plain.tar", {kEsc}), 0);
    const std::vector<Entry> plain = catalogue();
    ASSERT_GE(plain.size(), 15u);
    std::vector<int> order(plain.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (int i : order) {
        keys.push_back(kHome);
        keys.insert(keys.end(), static_cast<size_t>(i), kDown);
        keys.push_back(kF4);
    }
    keys.push_back(kEsc);

    ASSERT_EQ(run("plain.tar", keys), 0);
    const std::vector<qt::Shot> plain_shots = shots;
    const auto plain_files = files_below(dir.path + "/work");
    ASSERT_EQ(run("c.out", keys), 0);
    EXPECT_EQ(catalogue(), plain);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    ASSERT_EQ(shots.size(), plain_shots.size());
    for (size_t i = 0; i < shots.size(); ++i) ASSERT_TRUE(shots[i] == plain_shots[i]) << "key wait " << i;
    const auto got = files_below(dir.path + "/work");
    EXPECT_EQ(got.size(), plain_files.size());
    for (const auto& [name, bytes] : plain_files) {
        ASSERT_TRUE(got.count(name)) << name;
        EXPECT_TRUE(got.at(name) == bytes) << name;
    }
    EXPECT_GE(got.size(), plain.size());
}

INSTANTIATE_TEST_SUITE_P(Compressed, EachFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Damage ----

struct Damage {
    const char* name;
    const char* command;  // makes c.out from cut.tar
    bool cut;             // the stream cut in the middle, else a byte flipped there
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.command << (d.cut ? ", cut" : ", a byte flipped"); }

const Damage kDamage[] = {
    {"gzip_cut", "gzip -c cut.tar > c.out", true},   {"gzip_flip", "gzip -c cut.tar > c.out", false},
    {"bzip2_cut", "bzip2 -1 -c cut.tar > c.out", true}, {"bzip2_flip", "bzip2 -1 -c cut.tar > c.out", false},
    {"xz_cut", "xz -c cut.tar > c.out", true},       {"xz_flip", "xz -c cut.tar > c.out", false},
    {"xz_blocks_cut", "xz -T2 --block-size=1MiB -c cut.tar > c.out", true},
    {"xz_blocks_flip", "xz -T2 --block-size=1MiB -c cut.tar > c.out", false},
    {"xz_small_blocks_cut", "xz -T3 --block-size=65000 -c cut.tar > c.out", true},
    {"xz_small_blocks_flip", "xz -T3 --block-size=65000 -c cut.tar > c.out", false},
    {"zstd_cut", "zstd -q -c cut.tar > c.out", true}, {"zstd_flip", "zstd -q -c cut.tar > c.out", false},
};

class Damaged : public Compressed, public ::testing::WithParamInterface<Damage> {};

TEST_P(Damaged, BrokenArchiveOnceAndTheMembersBeforeItListed) {
    ASSERT_EQ(run("plain.tar", {kEsc}), 0);
    const std::vector<Entry> plain = catalogue();
    // Without the end-of-archive blocks the reading goes on to the end of
    // the stream, where every format's check is met.
    const std::string tar = qt::read_file("plain.tar");
    const Entry& last = plain.back();
    qt::write_file("cut.tar", tar.substr(0, last.offset + (last.size + 511) / 512 * 512));
    qt::shell(GetParam().command);
    std::string c = qt::read_file("c.out");
    if (GetParam().cut) c.resize(c.size() / 2);
    else c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x21);
    qt::write_file("c.out", c);

    // The first member extracted after the list is shown.
    ASSERT_EQ(run("c.out", {kHome, kF4, kEsc}), 0);
    const std::vector<Entry> got = catalogue();
    ASSERT_GE(got.size(), 1u);
    if (GetParam().cut || !boxes.empty()) {
        EXPECT_EQ(boxes, std::vector<std::string>{"Broken archive."});
    } else {
        // A flipped byte that still decodes (a changed literal) is only
        // caught by the check at the end of its member, block or frame; the
        // bytes decoded before it may end the reading first, as garbage in
        // a plain tar would.
        EXPECT_TRUE(got.size() < plain.size() || !(got.back() == plain[got.size() - 1]))
            << "no message, yet the whole catalogue";
    }
    // The entries up to the damage are those of the plain tar; a header
    // decoded from damaged data before the check caught it may follow.
    const size_t sure = GetParam().cut ? got.size() : got.size() - 1;
    ASSERT_LE(sure, plain.size());
    for (size_t i = 0; i < sure; ++i) EXPECT_EQ(got[i], plain[i]) << i;
    if (GetParam().cut) {
        EXPECT_LT(got.size(), plain.size());
    }
    std::string extracted;
    for (const auto& [name, bytes] : files_below(dir.path + "/work"))
        if (bytes != "<dir>") extracted = bytes;
    qt::shell("mkdir -p ref && cd ref && tar -xf ../plain.tar " + plain[0].name);
    EXPECT_TRUE(qt::read_file("ref/" + plain[0].name) == extracted) << plain[0].name;
}

INSTANTIATE_TEST_SUITE_P(Compressed, Damaged, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// Compressed files whose content is no accepted tar get the messages the
// same content gets uncompressed.
TEST_F(Compressed, ContentThatIsNoTarGetsTheSameMessagesAsUncompressed) {
    std::string posix = qt::tar_member("posix.txt", "data", 946684800, '0', "ustar\00000");
    struct Row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"text", qt::text_content(5000, 1)},
        {"empty", ""},
        {"posix tar", posix + qt::tar_end()},
        {"one zero block", std::string(512, '\0')},
        {"half a header", qt::tar_member("a.txt", "x").substr(0, 300)},
    };
    for (const Row& r : rows) {
        qt::write_file("p.bin", r.bytes);
        const int plain_status = run("p.bin", {kEsc});
        const std::vector<std::string> plain_boxes = boxes;
        const std::vector<qt::Shot> plain_shots = shots;
        for (const char* cmd : {"gzip", "bzip2", "xz", "zstd -q"}) {
            qt::shell(std::string(cmd) + " -c p.bin > p.z");
            EXPECT_EQ(run("p.z", {kEsc}), plain_status) << r.what << ", " << cmd;
            EXPECT_EQ(boxes, plain_boxes) << r.what << ", " << cmd;
            ASSERT_EQ(shots.size(), plain_shots.size()) << r.what << ", " << cmd;
            for (size_t i = 0; i < shots.size(); ++i) EXPECT_TRUE(shots[i] == plain_shots[i]) << r.what << ", " << cmd;
        }
    }
    // One of them for certain: text is no tar.
    qt::write_file("p.bin", qt::text_content(5000, 1));
    qt::shell("gzip -c p.bin > p.z");
    EXPECT_EQ(run("p.z", {kEsc}), 1);
    EXPECT_EQ(boxes, (std::vector<std::string>{"Broken archive.", "No files in TAR."}));
}

// One member of 1.5 GiB, skipped by one seek and decoded by the next
// header's read: the host is given the screen to draw all the while, and an
// Esc typed then stops that decoding and the reading, the member listed.
TEST_F(Compressed, HugeMemberKeepsTheScreenDrawnAndEscStopsItsSkip) {
    constexpr size_t kRun = 16 << 20;
    constexpr uint64_t kRuns = 96;
    qt::write_file("huge.tgz", qt::gzip_member(qt::tar_header("huge.dat", kRuns * kRun)) +
                                   qt::gzip_of_zeros(kRuns, kRun) +
                                   qt::gzip_member(qt::tar_member("after1.txt", "x") +
                                                   qt::tar_member("after2.txt", "y") +
                                                   qt::tar_member("after3.txt", "z") + qt::tar_end()));
    struct DrawingHost : HeadlessHost {
        long refreshes = 0;
        void refresh() override { ++refreshes; }
    } drawing;
    uint64_t decoded_at_esc = 0;
    drawing.on_poll = [&](uint16_t* k) {
        if (decoded_at_esc || drawing.refreshes < 3) return false;
        decoded_at_esc = dos_decoded(f);
        *k = kEsc;
        return true;
    };
    drawing.keys.assign({kEsc});
    fs::current_path(dir.path + "/work");
    const int status = headless_run(drawing, {"../huge.tgz"});
    fs::current_path(dir.path);
    EXPECT_EQ(status, 0);
    EXPECT_GT(decoded_at_esc, 0u) << "refreshes while the huge member was decoded";
    EXPECT_LT(decoded_at_esc, kRuns * kRun / 2);
    ASSERT_EQ(files, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(finfo[0].name), "huge.dat");
    EXPECT_EQ(finfo[0].size, kRuns * kRun);
}

// Esc in the middle of the reading of a .tar.xz of many blocks, whose
// blocks are being decoded ahead: the same members listed and the same
// screens as when the plain tar's reading is stopped once as many entries
// are read (the decoding's own key polls come between the reading's), and
// the program ends normally.
TEST_F(Compressed, EscDuringTheReadOfManyXzBlocks) {
    ASSERT_EQ(run("plain.tar", {kEsc}), 0);
    const std::vector<Entry> whole = catalogue();
    qt::shell("xz -T2 --block-size=65000 -c plain.tar > c.out");
    bool given = false;
    host.on_poll = [&](uint16_t* k) {
        if (given || files < 6) return false;
        given = true;
        *k = kEsc;
        return true;
    };
    ASSERT_EQ(run("plain.tar", {kEsc}), 0);
    const std::vector<Entry> plain = catalogue();
    const std::vector<qt::Shot> plain_shots = shots;
    ASSERT_GE(plain.size(), 3u);
    ASSERT_LT(plain.size(), whole.size());
    given = false;
    ASSERT_EQ(run("c.out", {kEsc}), 0);
    host.on_poll = nullptr;
    EXPECT_EQ(catalogue(), plain);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    ASSERT_EQ(shots.size(), plain_shots.size());
    for (size_t i = 0; i < shots.size(); ++i) EXPECT_TRUE(shots[i] == plain_shots[i]) << "key wait " << i;
}

}  // namespace
