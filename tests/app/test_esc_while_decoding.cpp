// Hostile compressed archives through whole program runs: Esc typed during
// a long decoding that the reading does (the seek past a directory's or a
// member's claimed data) stops it at once and ends the reading as an Esc
// between two headers does; a claim past the 4 GiB limit ends the reading
// before anything of it is decoded; runs of empty streams and skippable
// frames cost their bytes and keep the screen drawn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/state.h"
#include "dos/dos.h"
#include "support/hostile_support.h"
#include "support/support.h"
#include "support/zstream_support.h"
#include "zio/parallel.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kF4 = 0x3E00, kDown = 0x5000, kEsc = 0x011B;
using qt::claim_archive, qt::compressed, qt::kMiB, qt::Kind, qt::ReadCount, qt::zeros;

class Hostile : public ::testing::Test {
protected:
    qt::TempDir dir;
    HeadlessHost host;
    std::vector<std::string> boxes;
    bool main_seen = false;  // the first key wait showed the main screen

    void SetUp() override {
        setenv("TZ", "GMT0", 1);
        fs::create_directory("work");
        host.on_wait = [this] {
            if (host.waits == 1) main_seen = qt::cells(0, 0, 9) == " QUENDLE:";
            if (qt::message_box_shown()) boxes.push_back(qt::message_text());
        };
    }
    void TearDown() override { unsetenv("TZ"); }

    int run(const std::string& archive, const std::vector<uint16_t>& keys) {
        fs::current_path(dir.path + "/work");
        host.keys.assign(keys.begin(), keys.end());
        const int status = headless_run(host, {"../" + archive});
        fs::current_path(dir.path);
        return status;
    }

    // An Esc offered to the program's key polls once the decoding has
    // produced `at` bytes; the bytes decoded when the first key wait came.
    void esc_at_decoded(uint64_t at, uint64_t* decoded_at_wait, bool* error_at_wait) {
        host.on_poll = [this, at](uint16_t* k) {
            if (polls_after_wait >= 0) ++polls_after_wait;
            if (esc_given || dos_decoded(f) < at) return false;
            esc_given = true;
            *k = kEsc;
            return true;
        };
        auto wait = host.on_wait;
        host.on_wait = [=, this] {
            if (host.waits == 1) {
                *decoded_at_wait = dos_decoded(f);
                *error_at_wait = dos_ferror(f) != 0;
                polls_after_wait = 0;
            }
            wait();
        };
    }
    bool esc_given = false;
    long polls_after_wait = -1;  // key polls since the first key wait
};

std::vector<std::string> names() {
    std::vector<std::string> v;
    for (int i = 0; i < files; ++i) v.emplace_back(reinterpret_cast<const char*>(finfo[i].name));
    return v;
}

class EscDuringDecoding : public Hostile, public ::testing::WithParamInterface<Kind> {};

// A directory claims 3.5 GiB of zeros (they are there): an Esc typed when
// 64 MiB of it are decoded brings the main screen with a.txt while most of
// the claim is undecoded; the Esc is the reading's (the main screen waits
// for a key), no message, the stream's error flag clear.
TEST_P(EscDuringDecoding, InTheSkipOfADirectorysClaim) {
    const uint64_t claim = 56 * 64 * kMiB;
    qt::write_file("d.z", claim_archive(GetParam(), '5', "dir/", claim));
    uint64_t decoded = 0;
    bool error = true;
    esc_at_decoded(64 * kMiB, &decoded, &error);
    EXPECT_EQ(run("d.z", {kEsc}), 0);
    EXPECT_TRUE(esc_given);
    EXPECT_TRUE(main_seen) << "the Esc ended more than the reading";
    EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_FALSE(error);
    EXPECT_LT(decoded, 128 * kMiB) << "of a claim of " << claim;
}

// A member's data of 64 MiB zeros: an Esc during its skip lists it; F4
// then decodes on past the cut and extracts it whole, with no message;
// the copy looks at no key.
TEST_P(EscDuringDecoding, InTheSkipOfAMembersDataWhichThenExtractsWhole) {
    const uint64_t size = 64 * kMiB;
    qt::write_file("m.z", claim_archive(GetParam(), '0', "z.dat", size));
    uint64_t decoded = 0;
    bool error = true;
    esc_at_decoded(16 * kMiB, &decoded, &error);
    EXPECT_EQ(run("m.z", {kDown, kF4, kEsc}), 0);
    EXPECT_TRUE(esc_given);
    EXPECT_TRUE(main_seen);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "z.dat"}));
    EXPECT_FALSE(error);
    EXPECT_LT(decoded, 48 * kMiB);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_EQ(polls_after_wait, 0) << "key polls after the reading";
    const std::string out = qt::read_file(dir.path + "/work/Z.DAT");
    EXPECT_EQ(out.size(), size);
    EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
}

// One gzip member read by the parallel pass (4 workers, 16 KiB chunks): an
// Esc once 1 MiB is decoded brings the main screen with the members read
// so far, most of the archive undecoded, no message; the program goes on
// until the next Esc.
TEST_F(Hostile, EscDuringTheParallelPassOfOneGzipMember) {
    std::string tar;
    constexpr int kMembers = 400;
    for (int i = 0; i < kMembers; ++i) tar += qt::tar_member("m" + std::to_string(i), qt::text_content(20000, static_cast<unsigned>(i)));
    tar += qt::tar_end();
    qt::write_file("p.gz", qt::compressed(Kind::gzip, tar));
    zio::Parallel p = zio::parallel_defaults();
    p.workers = 4;
    p.chunk = 16 << 10;
    zio::set_parallel_settings(p);
    {
        qt::Opened o("p.gz");
        char rec[512];
        ASSERT_EQ(zread(o.z, rec, sizeof rec), sizeof rec);
        ASSERT_GT(zstats(o.z).scanned, 0u) << "the archive does not take the parallel pass";
    }
    uint64_t decoded = 0;
    bool error = true;
    esc_at_decoded(kMiB, &decoded, &error);
    const int status = run("p.gz", {kEsc});
    zio::reset_parallel_settings();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(esc_given);
    EXPECT_TRUE(main_seen) << "the Esc ended more than the reading";
    const size_t listed = names().size();
    EXPECT_GT(listed, 0u);
    EXPECT_LT(listed, static_cast<size_t>(kMembers) / 2);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_FALSE(error);
    EXPECT_LT(decoded, tar.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, EscDuringDecoding, ::testing::Values(Kind::gzip, Kind::bzip2),
                         [](const auto& info) { return std::string(info.param == Kind::gzip ? "gzip" : "bzip2"); });

// ---- Claims past the limit, runs of empty streams, windows ----

const char* kind_name(Kind k) { return k == Kind::gzip ? "gzip" : k == Kind::bzip2 ? "bzip2" : "zstd"; }

// A directory claiming 64 GiB (the largest twelve octal digits hold) ends
// the reading with "Archive too large." at once: nothing of the claim (64
// MiB of zeros, then the next member) is decoded, the members before it
// listed; a plain tar alike.
TEST_F(Hostile, DirectoryClaimPastTheLimitIsTooLargeAtOnce) {
    const std::string head = qt::tar_member("a.txt", "first") + qt::tar_header("big/", 0777777777777, 946684800, '5');
    const std::string tail = qt::tar_member("b.txt", "second") + qt::tar_end();
    for (const char* kind : {"plain", "gzip", "bzip2", "zstd"}) {
        SCOPED_TRACE(kind);
        std::string bytes = head + tail;
        for (Kind k : {Kind::gzip, Kind::bzip2, Kind::zstd})
            if (std::string(kind) == kind_name(k))
                bytes = compressed(k, head) + zeros(k, 64 * kMiB) + compressed(k, tail);
        qt::write_file("big.z", bytes);
        boxes.clear();
        uint64_t decoded = 0;
        host.on_wait = [&] {
            if (host.waits == 1) decoded = dos_decoded(f);
            if (qt::message_box_shown()) boxes.push_back(qt::message_text());
        };
        host.waits = 0;
        EXPECT_EQ(run("big.z", {kEsc, kEsc}), 0);
        EXPECT_EQ(boxes, std::vector<std::string>{"Archive too large."});
        EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
        EXPECT_LT(decoded, kMiB);
    }
}

// What stands before a small real archive, many times over.
struct Prefix {
    const char* name;
    Kind kind;
    const char* one;  // shell command whose output is one of them
    long count;
    // Around the copies, where they are the inside of one stream.
    const char* before = nullptr;
    const char* after = nullptr;
};

void PrintTo(const Prefix& p, std::ostream* os) { *os << p.name; }

class HostilePrefix : public Hostile, public ::testing::WithParamInterface<Prefix> {};

// The archive is listed; its reading costs reads in proportion to its
// bytes (not a buffer's refill for each empty stream), and the host may
// draw the screen (the reading box) many times while the file is read.
TEST_P(HostilePrefix, ListedWithReadsInProportionAndTheScreenKeptDrawn) {
    const Prefix& p = GetParam();
    qt::shell(std::string(p.one) + " > one.z");
    const std::string one = qt::read_file("one.z");
    ASSERT_FALSE(one.empty());
    std::string bytes;
    bytes.reserve(one.size() * static_cast<size_t>(p.count) + 4096);
    auto output = [](const char* cmd) {
        qt::shell(std::string(cmd) + " > part.z");
        return qt::read_file("part.z");
    };
    if (p.before) bytes += output(p.before);
    for (long i = 0; i < p.count; ++i) bytes += one;
    if (p.after) bytes += output(p.after);
    bytes += compressed(p.kind, qt::tar_member("a.txt", "first") + qt::tar_member("b.txt", "second") + qt::tar_end());
    qt::write_file("p.z", bytes);
    const uint64_t size = bytes.size();

    // The bytes read at each key poll: the reading's own, and the
    // decoding's hook, which lets the host draw the screen each time.
    HeadlessHost h;
    std::vector<uint64_t> read_at_poll;
    ReadCount start;
    h.on_poll = [&](uint16_t*) {
        read_at_poll.push_back(ReadCount::now().bytes - start.bytes);
        return false;
    };
    h.on_wait = host.on_wait;
    h.keys.assign({kEsc});
    fs::current_path(dir.path + "/work");
    start = ReadCount::now();
    const int status = headless_run(h, {"../p.z"});
    const ReadCount end = ReadCount::now();
    fs::current_path(dir.path);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_LE(end.bytes - start.bytes, 3 * size + 2 * kMiB) << "bytes read for a file of " << size;
    EXPECT_LE(end.calls - start.calls, size / (16 * 1024) + 200) << "reads for a file of " << size;
    uint64_t gap = 0;
    for (size_t i = 1; i < read_at_poll.size(); ++i) gap = std::max(gap, read_at_poll[i] - read_at_poll[i - 1]);
    EXPECT_LT(gap, size / 3) << "bytes read between two chances to draw, in " << read_at_poll.size();
}

const Prefix kPrefixes[] = {
    {"bzip2_empty_streams", Kind::bzip2, "bzip2 -c < /dev/null", 80000},
    {"gzip_empty_members", Kind::gzip, "gzip -c < /dev/null", 80000},
    {"zstd_skippable_frames", Kind::zstd, "(printf 'P*M\\030'; head -c 4 /dev/zero)", 1000000},
    {"zstd_empty_frames", Kind::zstd, "zstd -q -c < /dev/null", 300000},
    // One member of empty stored blocks (no output for 20 MB), then an
    // empty final block and the member's trailer.
    {"gzip_empty_blocks", Kind::gzip, "printf '\\000\\000\\000\\377\\377'", 4000000,
     "printf '\\037\\213\\010\\000\\000\\000\\000\\000\\000\\003'",
     "printf '\\001\\000\\000\\377\\377\\000\\000\\000\\000\\000\\000\\000\\000'"},
};

INSTANTIATE_TEST_SUITE_P(Runs, HostilePrefix, ::testing::ValuesIn(kPrefixes),
                         [](const auto& info) { return std::string(info.param.name); });

// A zstd frame made by hand: the window descriptor given, one raw block.
std::string zstd_raw_frame(uint8_t window_descriptor, const std::string& data) {
    std::string f("\x28\xB5\x2F\xFD", 4);
    f += '\0';  // no content size, no checksum, no dictionary, not one segment
    f += static_cast<char>(window_descriptor);
    const uint32_t header = static_cast<uint32_t>(data.size()) << 3 | 1;  // raw, last
    for (int i = 0; i < 3; ++i) f += static_cast<char>((header >> (8 * i)) & 0xFF);
    return f + data;
}

// A window above 128 MiB is refused as damage: "Broken archive." with
// the members of the frames before it listed; 128 MiB itself is decoded.
TEST_F(Hostile, ZstdWindowAbove128MiBIsDamage) {
    const struct {
        uint8_t descriptor;  // exponent (window log - 10) and eighths
        bool refused;
    } rows[] = {{0x88, false}, {0x89, true}, {0x90, true}};
    const std::string first = compressed(Kind::zstd, qt::tar_member("a.txt", "first"));
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.descriptor));
        qt::write_file("w.zst", first + zstd_raw_frame(r.descriptor, qt::tar_member("b.txt", "second") + qt::tar_end()));
        boxes.clear();
        EXPECT_EQ(run("w.zst", {kEsc, kEsc}), 0);
        EXPECT_EQ(boxes, r.refused ? std::vector<std::string>{"Broken archive."} : std::vector<std::string>{});
        const std::vector<std::string> listed = r.refused ? std::vector<std::string>{"a.txt"}
                                                          : std::vector<std::string>{"a.txt", "b.txt"};
        EXPECT_EQ(names(), listed);
    }
}

}  // namespace
