// The parallel header scans (xz blocks, gzip members that state their
// sizes) against the sequential pass: the same catalogue, messages and
// member bytes with the workers, budget and chunk set low and high; damage
// (cut, a flipped byte) at a spread of offsets read the same; Esc during
// the scan; a block of thousands of headers scanned whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/state.h"
#include "host/headless.h"
#include "support/support.h"
#include "zio/parallel.h"
#include "zio/zstream.h"
#include "support/zlib_support.h"
#include "support/zstream_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kEsc = 0x011B;

struct Setting {
    const char* name;
    zio::Parallel p;
};
// The first is the sequential pass the others are compared with.
const Setting kSettings[] = {
    {"sequential", {0, 0, 0}},
    {"one worker, a budget of a byte, chunks of a byte", {1, 1, 1}},
    {"two workers, a budget of 64 KiB", {2, 64 << 10, 4096}},
    {"many workers", {12, zio::kParallelBudgetLimit, 0}},
};

struct Settings {
    explicit Settings(const zio::Parallel& p) { zio::set_parallel_settings(p); }
    ~Settings() { zio::reset_parallel_settings(); }
};

// What a run of the program shows: the catalogue and the messages.
struct Listing {
    std::vector<std::string> entries;
    std::vector<std::string> boxes;
    bool operator==(const Listing&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listing& l) {
    os << l.entries.size() << " entries";
    if (!l.entries.empty()) os << ", last " << l.entries.back();
    for (const auto& b : l.boxes) os << ", box \"" << b << "\"";
    return os;
}

Listing list(const std::string& archive) {
    HeadlessHost host;
    Listing l;
    host.on_wait = [&] {
        if (qt::message_box_shown()) l.boxes.push_back(qt::message_text());
    };
    host.keys.assign({kEsc});
    headless_run(host, {archive});
    for (int i = 0; i < files; ++i) {
        const FINFO& f = finfo[i];
        l.entries.push_back(std::string(reinterpret_cast<const char*>(f.name)) + " " + std::to_string(f.size) +
                            " @" + std::to_string(f.offset) + " t" + std::to_string(f.type));
    }
    return l;
}

// The header positions of a plain tar, up to its end blocks.
std::vector<int64_t> header_positions(const std::string& tar) {
    std::vector<int64_t> v;
    for (size_t at = 0; at + 512 <= tar.size() && tar[at] != '\0';) {
        v.push_back(static_cast<int64_t>(at));
        const uint64_t size = std::strtoull(tar.substr(at + 124, 12).c_str(), nullptr, 8);
        at += 512 + (size + 511) / 512 * 512;
    }
    return v;
}

// The bytes as gzip members of block bytes each that state their
// compressed size in a "BC" extra field, and the empty member that ends
// such files.
std::string sized_members(const std::string& data, size_t block) {
    auto member = [](const std::string& part) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string d(deflateBound(&z, part.size()) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        z.avail_in = static_cast<uInt>(part.size());
        z.next_out = reinterpret_cast<Bytef*>(d.data());
        z.avail_out = static_cast<uInt>(d.size());
        deflate(&z, Z_FINISH);
        d.resize(d.size() - z.avail_out);
        deflateEnd(&z);
        const size_t total = 18 + d.size() + 8;
        std::string m("\x1F\x8B\x08\x04\0\0\0\0\0\xFF\x06\0BC\x02\0", 16);
        m += static_cast<char>((total - 1) & 0xFF);
        m += static_cast<char>((total - 1) >> 8);
        m += d;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size()));
        for (int i = 0; i < 4; ++i) m += static_cast<char>((crc >> (8 * i)) & 0xFF);
        for (int i = 0; i < 4; ++i) m += static_cast<char>((part.size() >> (8 * i)) & 0xFF);
        return m;
    };
    std::string out;
    for (size_t at = 0; at < data.size(); at += block) out += member(data.substr(at, block));
    return out + member("");
}

class ParallelScan : public ::testing::Test {
protected:
    qt::TempDir dir;
    std::string tar;

    void SetUp() override {
        setenv("TZ", "GMT0", 1);
        // Members of every size class: empty, a record, across records,
        // larger than a block; random bytes; a run of tiny members.
        std::mt19937 gen(7);
        for (int i = 0; i < 60; ++i) {
            const size_t sizes[] = {0, 1, 511, 512, 513, 3000, 70000, 300000};
            const size_t n = sizes[gen() % std::size(sizes)];
            tar += qt::tar_member("m" + std::to_string(i) + ".txt", i % 7 == 3 ? qt::random_bytes(n, i) : qt::text_content(n, i));
        }
        for (int i = 0; i < 300; ++i) tar += qt::tar_member("t" + std::to_string(i), std::to_string(i));
        tar += qt::tar_member("last.txt", qt::text_content(2000, 99)) + qt::tar_end();
        qt::write_file("plain.tar", tar);
    }
    void TearDown() override { unsetenv("TZ"); }

    void make(const struct Archive& a);

    // Reads every header and every member's data of the plain tar through
    // the decoded stream of path, with the scan the first read starts;
    // the header records the scan served.
    uint64_t check_stream(const std::string& path) {
        qt::Opened o(path);
        EXPECT_NE(o.z, nullptr);
        if (!o.z) return 0;
        const std::vector<int64_t> headers = header_positions(tar);
        for (const int64_t at : headers) {
            char rec[512];
            EXPECT_EQ(zseek(o.z, at, SEEK_SET), 0);
            if (zread(o.z, rec, sizeof rec) != sizeof rec || std::memcmp(rec, tar.data() + at, 512) != 0) {
                ADD_FAILURE() << "the header at " << at << " is not the plain tar's";
                return 0;
            }
        }
        const uint64_t scanned = zstats(o.z).scanned;
        // Then the members' data, as an extraction reads it.
        for (const int64_t at : headers) {
            const size_t size = std::strtoull(tar.substr(at + 124, 12).c_str(), nullptr, 8);
            std::string data(size, '\0');
            EXPECT_EQ(zseek(o.z, at + 512, SEEK_SET), 0);
            EXPECT_EQ(zread(o.z, data.data(), size), size) << "the data at " << at + 512;
            EXPECT_TRUE(data == tar.substr(at + 512, size)) << "the data at " << at + 512;
        }
        EXPECT_FALSE(zerror(o.z));
        return scanned;
    }
};

struct Archive {
    const char* name;
    const char* command;  // makes c.out from plain.tar and c.gz
    size_t block = 0;     // c.gz: the first `head` bytes of the tar (0: all) in members of block bytes
    size_t head = 0;
    bool scanned_whole = true;  // every header served by the scan
};
const Archive kArchives[] = {
    {"gzip_sized_members", "cp c.gz c.out", 65280},
    {"gzip_small_sized_members", "cp c.gz c.out", 1000},
    // The scan ends where members stop stating their sizes, and at bytes
    // after the last member (ignored).
    {"gzip_sized_then_plain_member", "tail -c +2000001 plain.tar | gzip -c > p.gz && cat c.gz p.gz > c.out", 20000,
     2000000, false},
    {"gzip_sized_then_other_bytes", "cp c.gz c.out && printf 'other bytes' >> c.out", 30000},
    {"xz_blocks", "xz -T2 --block-size=65000 -c plain.tar > c.out"},
    {"xz_blocks_without_sizes", "xz -T1 --block-size=300KiB -c plain.tar > c.out"},
    {"xz_streams", "head -c 1000003 plain.tar | xz -T2 --block-size=70001 > c.out && "
                   "tail -c +1000004 plain.tar | xz -T3 --block-size=64KiB >> c.out"},
};

void ParallelScan::make(const Archive& a) {
    if (a.block > 0) {
        qt::write_file("c.gz", sized_members(a.head > 0 ? tar.substr(0, a.head) : tar, a.block));
    }
    qt::shell(a.command);
}

TEST_F(ParallelScan, SameCatalogueAndBytesAsTheSequentialPass) {
    const Listing plain = list("plain.tar");
    ASSERT_EQ(plain.entries.size(), 361u);
    for (const Archive& a : kArchives) {
        make(a);
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(std::string(a.name) + ", " + s.name);
            Settings set(s.p);
            EXPECT_EQ(list("c.out"), plain);
            const uint64_t scanned = check_stream("c.out");
            const size_t headers = header_positions(tar).size();
            if (s.p.workers == 0) EXPECT_EQ(scanned, 0u) << "a scan without workers";
            else if (a.scanned_whole) EXPECT_EQ(scanned, headers) << "headers the scan served";
            else EXPECT_TRUE(scanned > 0 && scanned < headers) << scanned << " headers the scan served";
        }
    }
}

// A file cut, or a byte flipped, at a spread of offsets: the listing and
// the messages those of the sequential pass.
TEST_F(ParallelScan, DamageReadsAsTheSequentialPass) {
    for (const Archive& a : kArchives) {
        make(a);
        const std::string whole = qt::read_file("c.out");
        for (int tenth = 1; tenth < 10; tenth += 2) {
            for (const bool cut : {true, false}) {
                SCOPED_TRACE(std::string(a.name) + (cut ? ", cut at " : ", flipped at ") + std::to_string(tenth) +
                             "/10");
                std::string c = whole;
                const size_t at = c.size() * tenth / 10;
                if (cut) c.resize(at);
                else c[at] = static_cast<char>(c[at] ^ 0x10);
                qt::write_file("d.out", c);
                Listing sequential;
                {
                    Settings set(kSettings[0].p);
                    sequential = list("d.out");
                }
                for (const Setting& s : kSettings) {
                    SCOPED_TRACE(s.name);
                    Settings set(s.p);
                    EXPECT_EQ(list("d.out"), sequential);
                }
            }
        }
    }
}

// Esc while the scan runs (the key seen once six entries are read): the
// same entries as when the plain tar's reading is stopped the same way, no
// message, and the program ends normally.
TEST_F(ParallelScan, EscDuringTheScan) {
    auto stopped_listing = [](const std::string& archive) {
        HeadlessHost host;
        bool given = false;
        host.on_poll = [&](uint16_t* k) {
            if (given || files < 6) return false;
            given = true;
            *k = kEsc;
            return true;
        };
        Listing l;
        host.on_wait = [&] {
            if (qt::message_box_shown()) l.boxes.push_back(qt::message_text());
        };
        host.keys.assign({kEsc});
        EXPECT_EQ(headless_run(host, {archive}), 0) << archive;
        EXPECT_TRUE(given) << archive;
        for (int i = 0; i < files; ++i) l.entries.push_back(reinterpret_cast<const char*>(finfo[i].name));
        return l;
    };
    const Listing plain = stopped_listing("plain.tar");
    ASSERT_EQ(plain.entries.size(), 6u);
    for (const Archive& a : {kArchives[0], kArchives[4]}) {
        make(a);
        for (const Setting& s : kSettings) {
            if (s.p.workers == 0) continue;
            SCOPED_TRACE(std::string(a.name) + ", " + s.name);
            Settings set(s.p);
            EXPECT_EQ(stopped_listing("c.out"), plain);
        }
    }
}

// A block of thousands of headers (empty members): every one served by
// the scan, and the blocks after it too, not the rest decoded the ordinary
// way.
TEST_F(ParallelScan, ABlockOfThousandsOfHeadersIsScannedWhole) {
    tar.clear();
    for (int i = 0; i < 20000; ++i) tar += qt::tar_member("e" + std::to_string(i), "");
    for (int i = 0; i < 20; ++i) tar += qt::tar_member("f" + std::to_string(i), qt::text_content(100000, i));
    tar += qt::tar_end();
    qt::write_file("plain.tar", tar);
    qt::shell("xz -T2 --block-size=8MiB -c plain.tar > c.out");  // the first block holds 16384 headers
    for (const Setting& s : kSettings) {
        if (s.p.workers == 0) continue;
        SCOPED_TRACE(s.name);
        Settings set(s.p);
        EXPECT_EQ(check_stream("c.out"), header_positions(tar).size());
    }
}

}  // namespace
