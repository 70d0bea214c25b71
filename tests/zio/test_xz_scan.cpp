// The header scan of an xz file of several blocks, on what a caller sees:
// the same header records as the plain tar (blocks whose headers carry no
// sizes, a header without a mark among marked ones, headers on every block
// edge, blocks whose dictionary alone is over the decoders' budget), the
// zeros that end the archive served without the last block decoded again,
// as much read before a damaged block as the ordinary decoding reads, and the
// work and memory it takes: a few blocks decoded ahead of a reader that
// waits, the blocks passed over given back, the dictionaries decoded into
// at once within the budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "support/support.h"
#include "zio/parallel.h"
#include "zio/zstream.h"
#include "support/zstream_support.h"

namespace {

// A hook that stops the decoding once the bytes decoded stop moving for a
// long run of steps (each step of a waiting reader is at most 30 ms): a
// scan that makes no progress ends the read instead of hanging.
struct Stall {
    ZStream* z = nullptr;
    uint64_t last = 0;
    int still = 0;
    static bool poll(void* ctx) {
        auto* s = static_cast<Stall*>(ctx);
        qt::refresh_step(nullptr);
        if (!s->z) return false;
        const uint64_t now = zstats(s->z).decoded;
        s->still = now == s->last ? s->still + 1 : 0;
        s->last = now;
        return s->still > 300;
    }
};

// An xz file opened with the stall hook.
struct Scanned {
    Stall stall;
    qt::Opened o;
    explicit Scanned(const std::string& path) : o(path, ZFormat::xz, {&Stall::poll, &stall}) { stall.z = o.z; }
};

struct Tar {
    std::string bytes;
    std::vector<int64_t> headers;
    void add(const std::string& name, const std::string& data, const char* magic = "ustar  ") {
        headers.push_back(static_cast<int64_t>(bytes.size()));
        bytes += qt::tar_member(name, data, 946684800, '0', magic);
    }
};

// Reads one record at each header, as the catalogue does, and checks it is
// the plain tar's; false (with the failure reported) at the first that
// differs.
bool headers_read_as_plain(ZStream* z, const Tar& t) {
    for (size_t i = 0; i < t.headers.size(); ++i) {
        char rec[512];
        EXPECT_EQ(zseek(z, t.headers[i], SEEK_SET), 0);
        const size_t n = zread(z, rec, sizeof rec);
        EXPECT_FALSE(zstopped(z)) << "the scan stalled before header " << i;
        if (n != sizeof rec || std::string(rec, n) != t.bytes.substr(t.headers[i], 512)) {
            ADD_FAILURE() << "header " << i << " at " << t.headers[i] << ": " << n << " bytes, not the plain tar's";
            return false;
        }
    }
    EXPECT_FALSE(zerror(z));
    return true;
}

std::string read_all(ZStream* z) {
    std::string out;
    std::vector<char> buf(1 << 16);
    for (size_t n; (n = zread(z, buf.data(), buf.size())) > 0;) out.append(buf.data(), n);
    return out;
}

class XzScan : public ::testing::Test {
protected:
    qt::TempDir dir;
    // Writes the tar as t and compresses it with the xz options into c.xz.
    void make(const Tar& t, const std::string& options) {
        qt::write_file("t", t.bytes + qt::tar_end());
        qt::shell("xz -c " + options + " t > c.xz");
    }
};

// Text-like bytes of one member.
std::string text(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(gen() % 100000) + (gen() % 30 ? " of text\n" : "\n");
    s.resize(n);
    return s;
}

TEST_F(XzScan, HeadersReadAsThePlainTar) {
    struct Row {
        const char* what;
        std::string options;
        const Tar* tar;
        uint64_t scanned;  // header records the scan serves at least
    };
    // Single-threaded xz writes no sizes in its block headers.
    Tar mixed;
    for (int i = 0; i < 30; ++i) mixed.add("m" + std::to_string(i), text(i % 4 ? 3000 + i * 97 : 90000, i));
    // An old-format header (no mark) among marked ones in the same block:
    // no scan serves it.
    Tar unmarked;
    for (int i = 0; i < 40; ++i)
        unmarked.add("u" + std::to_string(i), text(1000 + i * 31, i), i == 5 ? "\0\0\0\0\0\0\0" : "ustar  ");
    // Every header at the start of a 64 KiB block.
    Tar on_edges;
    for (int i = 0; i < 32; ++i) on_edges.add("e" + std::to_string(i), text(65536 - 512, i));
    // Blocks of 24 MiB with a dictionary of 32 MiB: more than the budget
    // for even one decoder.
    Tar large;
    large.add("big1", std::string(24 << 20, 'a'));
    large.add("big2", std::string((24 << 20) - 512, 'b'));
    Row rows[] = {
        {"blocks without sizes", "-T1 --block-size=256KiB", &mixed, 30},
        {"an unmarked header", "-T2 --block-size=65000", &unmarked, 5},
        {"headers on block edges", "-T2 --block-size=64KiB", &on_edges, 32},
        {"dictionaries over the budget", "-T2 --lzma2=preset=0,dict=32MiB --block-size=24MiB", &large, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        make(*r.tar, r.options);
        Scanned s("c.xz");
        ASSERT_NE(s.o.z, nullptr);
        ASSERT_TRUE(headers_read_as_plain(s.o.z, *r.tar));
        EXPECT_GE(zstats(s.o.z).scanned, r.scanned);
        // The end of the archive after the last member, read the ordinary way.
        const int64_t end = static_cast<int64_t>(r.tar->bytes.size());
        ASSERT_EQ(zseek(s.o.z, end - 512, SEEK_SET), 0);
        EXPECT_TRUE(read_all(s.o.z) == r.tar->bytes.substr(end - 512) + qt::tar_end());
        EXPECT_TRUE(zeof(s.o.z));
        EXPECT_FALSE(zerror(s.o.z));
    }
}

// The zeros that end the archive, read where the catalogue looks for the
// next header: served by the scan, not by decoding the last block again,
// wherever they lie (inside the last block, across a block edge, as a block
// of their own). Zeros inside a member's data followed by other bytes are
// never served for those bytes.
TEST_F(XzScan, TheArchiveEndIsServedByTheScan) {
    struct Row {
        const char* what;
        std::vector<size_t> sizes;  // of the members' data
        const char* options;
    };
    const Row rows[] = {
        {"inside the last block", {30000, 70000, 1000}, "-T2 --block-size=64KiB"},
        {"across a block edge", {65024, 65024, 65024, 65024}, "-T2 --block-size=65600"},
        {"a block of their own", {65024, 65024, 65024, 65024}, "-T2 --block-size=64KiB"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Tar t;
        for (size_t i = 0; i < r.sizes.size(); ++i) t.add("m" + std::to_string(i), text(r.sizes[i], 7 + i));
        make(t, r.options);
        Scanned s("c.xz");
        ASSERT_NE(s.o.z, nullptr);
        ASSERT_TRUE(headers_read_as_plain(s.o.z, t));
        const auto end = static_cast<int64_t>(t.bytes.size());
        ASSERT_EQ(zseek(s.o.z, end, SEEK_SET), 0);
        EXPECT_TRUE(read_all(s.o.z) == qt::tar_end());
        EXPECT_TRUE(zeof(s.o.z));
        EXPECT_FALSE(zerror(s.o.z));
        EXPECT_EQ(zstats(s.o.z).scanned, t.headers.size() + 2) << "records the scan served";
        EXPECT_LE(zstats(s.o.z).decoded, t.bytes.size() + 1024) << "bytes decoded in all";
    }

    // The zeros and the bytes after them in the first block, no header
    // after them there.
    Tar t;
    t.add("a", text(3000, 1));
    t.add("zeros", std::string(8192, '\0') + text(200000, 2));
    t.add("b", text(1000, 3));
    make(t, "-T2 --block-size=64KiB");
    Scanned s("c.xz");
    ASSERT_NE(s.o.z, nullptr);
    const int64_t data = t.headers[1] + 512;
    for (const int64_t at : {t.headers[0], t.headers[1], data + 8192, t.headers[2]}) {
        char rec[512];
        ASSERT_EQ(zseek(s.o.z, at, SEEK_SET), 0);
        ASSERT_EQ(zread(s.o.z, rec, sizeof rec), sizeof rec) << at;
        EXPECT_TRUE(std::string(rec, 512) == t.bytes.substr(at, 512)) << "the record at " << at;
    }
}

// A damaged block inside a member's data, passed over by the scan: the next
// header reads as damage, and the member's data reads up to the damage, as
// far as the ordinary decoding reads it.
TEST_F(XzScan, DamageInsideAMemberReadsAsFarAsTheOrdinaryDecoding) {
    Tar t;
    for (int i = 0; i < 5; ++i) t.add("s" + std::to_string(i), text(7000, i));
    t.add("big", text(600000, 9));
    t.add("after", "x");
    make(t, "-T2 --block-size=65000");
    std::string c = qt::read_file("c.xz");
    // A byte in the middle of the compressed file: inside big's data.
    c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x21);
    qt::write_file("c.xz", c);
    std::string ordinary;
    {
        qt::Opened o("c.xz");
        ASSERT_NE(o.z, nullptr);
        ordinary = read_all(o.z);
        EXPECT_TRUE(zerror(o.z));
    }
    const int64_t data = t.headers[5] + 512;
    ASSERT_GT(static_cast<int64_t>(ordinary.size()), data + 65000) << "the damage lies past big's first block";
    ASSERT_LT(static_cast<int64_t>(ordinary.size()), t.headers[6] - 65000) << "and before its last";

    Scanned s("c.xz");
    ASSERT_NE(s.o.z, nullptr);
    Tar before = t;
    before.headers.resize(6);
    ASSERT_TRUE(headers_read_as_plain(s.o.z, before));
    char rec[512];
    ASSERT_EQ(zseek(s.o.z, t.headers[6], SEEK_SET), 0);
    EXPECT_EQ(zread(s.o.z, rec, sizeof rec), 0u);
    EXPECT_TRUE(zerror(s.o.z));
    ASSERT_EQ(zseek(s.o.z, data, SEEK_SET), 0);
    const std::string salvaged = read_all(s.o.z);
    EXPECT_EQ(salvaged.size(), ordinary.size() - data);
    EXPECT_TRUE(salvaged == ordinary.substr(data, salvaged.size()));
    EXPECT_TRUE(zerror(s.o.z));
}

// A hook that asks to stop at every poll: each header read either serves
// the record or, where the scan has to wait for its workers, comes back
// stopped without an error; the workers go on meanwhile. One worker and a
// first member of several blocks, so that the reader, however fast the
// machine, reaches the second header before the worker does.
TEST_F(XzScan, AStopWhileTheScanWaitsIsNoError) {
    Tar t;
    t.add("big", text(3 << 20, 99));
    for (int i = 0; i < 24; ++i) t.add("s" + std::to_string(i), text(60000 + i * 101, i));
    make(t, "-T2 --block-size=1MiB");
    struct One {
        One() { zio::set_parallel_settings({1, zio::kParallelBudgetLimit, 0}); }
        ~One() { zio::reset_parallel_settings(); }
    } one;
    qt::Opened o("c.xz", ZFormat::xz, {[](void*) { return true; }, nullptr});
    ASSERT_NE(o.z, nullptr);
    int stops = 0;
    for (size_t i = 0; i < t.headers.size(); ++i) {
        char rec[512];
        size_t n = 0;
        for (int tries = 0; tries < 20000; ++tries) {
            ASSERT_EQ(zseek(o.z, t.headers[i], SEEK_SET), 0);
            n = zread(o.z, rec, sizeof rec);
            if (n == sizeof rec) break;
            ASSERT_TRUE(zstopped(o.z)) << "header " << i;
            ASSERT_FALSE(zerror(o.z)) << "header " << i;
            ++stops;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(n, sizeof rec) << "header " << i;
        EXPECT_TRUE(std::string(rec, n) == t.bytes.substr(t.headers[i], 512)) << "header " << i;
    }
    EXPECT_GT(stops, 0) << "the scan never waited";
    EXPECT_GT(zstats(o.z).scanned, 0u);
}

// While the reader waits at the first header, the workers (four) decode a
// few blocks ahead (two for each worker and two more) and stop.
TEST_F(XzScan, AReaderThatWaitsHasOnlyAFewBlocksDecodedAhead) {
    Tar t;
    for (int i = 0; i < 16; ++i) t.add("z" + std::to_string(i), std::string(512 * 1024, '\0'));
    make(t, "-T4 -1 --block-size=64KiB");  // 128 blocks
    struct Four {
        Four() { zio::set_parallel_settings({4, zio::kParallelBudgetLimit, 0}); }
        ~Four() { zio::reset_parallel_settings(); }
    } four;  // read at the first read
    Scanned s("c.xz");
    ASSERT_NE(s.o.z, nullptr);
    char rec[512];
    ASSERT_EQ(zread(s.o.z, rec, sizeof rec), sizeof rec);
    uint64_t last = 0;
    int still = 0;
    for (int i = 0; i < 1000 && still < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint64_t now = zstats(s.o.z).decoded;
        still = now == last ? still + 1 : 0;
        last = now;
    }
    EXPECT_EQ(still, 30) << "the bytes decoded kept growing for 10 s";
    EXPECT_GT(last, 0u);
    EXPECT_LE(last, 16u * 65536) << "decoded ahead of a reader at the first of 128 blocks";
}

// Headers of thousands of empty members, 128 in each block: what the scan
// keeps of the blocks the reader has passed is given back.
TEST_F(XzScan, TheBlocksPassedOverAreGivenBack) {
    if (!qt::heap_counted()) GTEST_SKIP() << "this allocator does not report what it holds";
    Tar t;
    for (int i = 0; i < 40960; ++i) t.add("e" + std::to_string(i), "");
    make(t, "-T4 --block-size=64KiB");  // 320 blocks, 20 MiB of headers
    Scanned s("c.xz");
    ASSERT_NE(s.o.z, nullptr);
    const size_t base = qt::heap_in_use();
    size_t peak = 0;
    char rec[512];
    for (size_t i = 0; i < t.headers.size(); ++i) {
        ASSERT_EQ(zread(s.o.z, rec, sizeof rec), sizeof rec) << i;
        if (i % 256 == 0) peak = std::max(peak, qt::heap_in_use());
    }
    EXPECT_EQ(zstats(s.o.z).scanned, t.headers.size());
    EXPECT_LT(peak - std::min(peak, base), size_t{6} << 20) << "held while reading 20 MiB of headers";
}

// Resident memory, in KiB, from /proc/self/status.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Two blocks of 20 MiB with dictionaries as large, decoded side by side:
// while the first is decoded, the second may touch only what is left of the
// budget, not its whole dictionary. The budget is the settings' or 16 MiB
// per CPU (the settings' worker count), whichever is less.
TEST_F(XzScan, DictionariesDecodedIntoAtOnceStayWithinTheBudget) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker's shadow memory is resident too";
#endif
    Tar t;
    for (unsigned i = 0; i < 2; ++i) t.add("text" + std::to_string(i), text(20 << 20, i));
    make(t, "-T2 --lzma2=preset=0,dict=20MiB --block-size=20MiB");
    t.bytes = std::string();
    struct Row {
        zio::Parallel p;
        long most_kib;  // resident at most beyond the start
    } rows[] = {
        {{2, 22 << 20, 0}, 26L * 1024},
        {{2, zio::kParallelBudgetLimit, 0}, 36L * 1024},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("a budget of " + std::to_string(r.p.budget >> 20) + " MiB");
        zio::set_parallel_settings(r.p);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
        const long base = status_kib("VmRSS:");
        if (status_kib("VmHWM:") > base + 1024) GTEST_SKIP() << "the resident peak can't be reset here";
        {
            Scanned s("c.xz");
            ASSERT_NE(s.o.z, nullptr);
            char rec[512];
            for (const int64_t at : t.headers) {
                ASSERT_EQ(zseek(s.o.z, at, SEEK_SET), 0);
                ASSERT_EQ(zread(s.o.z, rec, sizeof rec), sizeof rec) << at;
            }
            EXPECT_EQ(zstats(s.o.z).scanned, t.headers.size());
        }
        zio::reset_parallel_settings();
        EXPECT_LT(status_kib("VmHWM:") - base, r.most_kib) << "resident at most beyond the start, in KiB";
    }
}

}  // namespace
