// The parallel header scans (xz blocks) against the sequential pass: the
// same catalogue, messages and member bytes with the workers, budget and
// chunk set low and high; damage (cut, a flipped byte) at a spread of
// offsets read the same; a block of thousands of headers scanned whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/state.h"
#include "host/headless.h"
#include "support.h"
#include "zio/parallel.h"
#include "zio/zstream.h"
#include "zstream_support.h"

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

// Text-like bytes with random stretches: compressible, not trivially.
std::string content(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        if (gen() % 40 == 0) s += qt::random_bytes(gen() % 400, gen());
        else s += "line " + std::to_string(gen() % 100000) + " of member " + std::to_string(seed) + "\n";
    }
    s.resize(n);
    return s;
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
            tar += qt::tar_member("m" + std::to_string(i) + ".txt", i % 7 == 3 ? qt::random_bytes(n, i) : content(n, i));
        }
        for (int i = 0; i < 300; ++i) tar += qt::tar_member("t" + std::to_string(i), std::to_string(i));
        tar += qt::tar_member("last.txt", content(2000, 99)) + qt::tar_end();
        qt::write_file("plain.tar", tar);
    }
    void TearDown() override { unsetenv("TZ"); }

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
    const char* command;  // makes c.out from plain.tar
};
const Archive kArchives[] = {
    {"xz_blocks", "xz -T2 --block-size=65000 -c plain.tar > c.out"},
    {"xz_blocks_without_sizes", "xz -T1 --block-size=300KiB -c plain.tar > c.out"},
    {"xz_streams", "head -c 1000003 plain.tar | xz -T2 --block-size=70001 > c.out && "
                   "tail -c +1000004 plain.tar | xz -T3 --block-size=64KiB >> c.out"},
};

TEST_F(ParallelScan, SameCatalogueAndBytesAsTheSequentialPass) {
    const Listing plain = list("plain.tar");
    ASSERT_EQ(plain.entries.size(), 361u);
    for (const Archive& a : kArchives) {
        qt::shell(a.command);
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(std::string(a.name) + ", " + s.name);
            Settings set(s.p);
            EXPECT_EQ(list("c.out"), plain);
            const uint64_t scanned = check_stream("c.out");
            if (s.p.workers > 0) EXPECT_EQ(scanned, header_positions(tar).size()) << "headers the scan served";
            else EXPECT_EQ(scanned, 0u) << "a scan without workers";
        }
    }
}

// A file cut, or a byte flipped, at a spread of offsets: the listing and
// the messages those of the sequential pass.
TEST_F(ParallelScan, DamageReadsAsTheSequentialPass) {
    for (const Archive& a : kArchives) {
        qt::shell(a.command);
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

// A block of thousands of headers (empty members): every one served by
// the scan, and the blocks after it too, not the rest decoded the ordinary
// way.
TEST_F(ParallelScan, ABlockOfThousandsOfHeadersIsScannedWhole) {
    tar.clear();
    for (int i = 0; i < 6000; ++i) tar += qt::tar_member("e" + std::to_string(i), "");
    for (int i = 0; i < 20; ++i) tar += qt::tar_member("f" + std::to_string(i), content(100000, i));
    tar += qt::tar_end();
    qt::write_file("plain.tar", tar);
    qt::shell("xz -T2 --block-size=4MiB -c plain.tar > c.out");  // the first block holds 6000 headers
    for (const Setting& s : kSettings) {
        if (s.p.workers == 0) continue;
        SCOPED_TRACE(s.name);
        Settings set(s.p);
        EXPECT_EQ(check_stream("c.out"), header_positions(tar).size());
    }
}

}  // namespace
