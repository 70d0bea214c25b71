// The parallel pass over one gzip member, on what a caller sees: the
// header records and every member's bytes as the sequential decoder reads
// them, with few and many workers, small and large chunks, on a corpus made
// to trip a block finder; damage (cut, bit-flipped) at a spread of offsets
// read to the same place and ended the same way as the sequential pass; a
// stop by the hook during the pass; the CRC-32 put together from pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/deflate_corpus.h"
#include "support/support.h"
#include "zio/gzip_scan.h"
#include "zio/parallel.h"
#include "zio/zstream.h"
#include "support/zstream_support.h"

namespace {

struct Tar {
    std::string bytes;
    std::vector<int64_t> headers;
    void add(const std::string& name, const std::string& data) {
        headers.push_back(static_cast<int64_t>(bytes.size()));
        bytes += qt::tar_member(name, data);
    }
};

// Members of every kind a finder may trip on: text, structured binary,
// random bytes, already compressed data, false block starts, empty files.
Tar corpus() {
    Tar t;
    std::mt19937 rng(11);
    const auto planted = qt::joined(qt::planted_pieces(6, 12));
    for (int i = 0; i < 96; ++i) {
        const size_t n = 1000 + rng() % 90000;
        switch (i % 6) {
        case 0: t.add("text" + std::to_string(i), qt::text(n, static_cast<unsigned>(i))); break;
        case 1: t.add("bin" + std::to_string(i), qt::binary(n, static_cast<unsigned>(i))); break;
        case 2: t.add("rand" + std::to_string(i), qt::random_bytes(n, static_cast<unsigned>(i))); break;
        case 3: t.add("gz" + std::to_string(i), qt::zlib_raw(qt::text(3 * n, static_cast<unsigned>(i)), 6)); break;
        case 4: t.add("planted" + std::to_string(i), planted.substr(rng() % 1000, n)); break;
        default: t.add("empty" + std::to_string(i), ""); break;
        }
    }
    t.add("zeros", std::string(600000, '\0'));
    t.bytes += qt::tar_end();
    return t;
}

// A gzip member around raw deflate data.
std::string gzip_of(const std::string& data, const std::string& deflated) {
    std::string g("\x1F\x8B\x08\x08\0\0\0\0\0\x03name.tar\0", 19);
    g += deflated;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (int i = 0; i < 4; ++i) g += static_cast<char>((crc >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) g += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    return g;
}

// What a reader of the catalogue meets: each header record at the place the
// sizes lead to, then the end or the damage, and where.
struct Walk {
    std::vector<std::string> records;
    bool error = false, eof = false;
    int64_t stopped_at = -1;
    bool operator==(const Walk& o) const {
        return records == o.records && error == o.error && eof == o.eof && stopped_at == o.stopped_at;
    }
};

Walk walk(ZStream* z) {
    Walk w;
    int64_t at = 0;
    for (int guard = 0; guard < 10000; ++guard) {
        char rec[512];
        zseek(z, at, SEEK_SET);
        const size_t n = zread(z, rec, sizeof rec);
        if (n != sizeof rec || rec[0] == 0) {
            w.stopped_at = at;
            break;
        }
        w.records.emplace_back(rec, n);
        const uint64_t size = std::strtoull(std::string(rec + 124, 12).c_str(), nullptr, 8);
        at += 512 + static_cast<int64_t>((size + 511) / 512 * 512);
    }
    w.error = zerror(z);
    w.eof = zeof(z);
    return w;
}

std::string read_all(ZStream* z) {
    std::string out;
    std::vector<char> buf(1 << 16);
    zseek(z, 0, SEEK_SET);
    for (size_t n; (n = zread(z, buf.data(), buf.size())) > 0;) out.append(buf.data(), n);
    return out;
}

class GzipParallel : public ::testing::Test {
protected:
    qt::TempDir dir;
    void TearDown() override { zio::reset_parallel_settings(); }
    static void settings(unsigned workers, size_t chunk, size_t budget = zio::kParallelBudgetLimit) {
        zio::Parallel p = zio::parallel_defaults();
        p.workers = workers;
        p.chunk = chunk;
        p.budget = budget;
        zio::set_parallel_settings(p);
    }
};

TEST_F(GzipParallel, HeadersAndMembersAsTheSequentialDecoderReadsThem) {
    const Tar t = corpus();
    struct Form {
        const char* name;
        std::string deflated;
    };
    const Form forms[] = {
        {"level 1", qt::zlib_raw(t.bytes, 1)},
        {"level 6", qt::zlib_raw(t.bytes, 6)},
        {"level 9", qt::zlib_raw(t.bytes, 9, 9)},
        {"tiny blocks", qt::zlib_raw(t.bytes, 6, 1)},
        {"isa-l level 1", qt::isal_raw(t.bytes, 1)},
    };
    struct Setting {
        unsigned workers;
        size_t chunk;
        size_t budget = zio::kParallelBudgetLimit;
    };
    // The last: a budget that the outputs of a few chunks fill, so that the
    // workers wait for the reader while most chunks are undecoded.
    const Setting settings_table[] = {{4, 4096}, {5, 32768}, {12, 16384}, {4, 64000}, {12, 16384, size_t{1} << 20}};
    for (const Form& f : forms) {
        qt::write_file("c.gz", gzip_of(t.bytes, f.deflated));
        for (const Setting& s : settings_table) {
            SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(s.workers) + " workers, chunk " + std::to_string(s.chunk) +
                         ", budget " + std::to_string(s.budget));
            settings(s.workers, s.chunk, s.budget);
            qt::Opened o("c.gz");
            ASSERT_NE(o.z, nullptr);
            for (size_t i = 0; i < t.headers.size(); ++i) {
                char rec[512];
                ASSERT_EQ(zseek(o.z, t.headers[i], SEEK_SET), 0);
                ASSERT_EQ(zread(o.z, rec, sizeof rec), sizeof rec);
                ASSERT_TRUE(std::string(rec, 512) == t.bytes.substr(static_cast<size_t>(t.headers[i]), 512)) << "header " << i;
            }
            // The headers came from the parallel pass, not the ordinary decoding.
            EXPECT_GE(zstats(o.z).scanned, t.headers.size() / 2);
            // Each member's bytes, the last first: the sequential decoder
            // starts at the access points the pass took: for the last member,
            // from the last of them.
            const ZStats before = zstats(o.z);
            const bool small_chunks = s.chunk <= 32768;  // an access point at most every 1 MiB or so
            if (small_chunks) {
                EXPECT_GE(before.points, 2u);
            }
            for (size_t k = t.headers.size(); k-- > 0;) {
                const int64_t at = t.headers[k] + 512;
                const size_t end = k + 1 < t.headers.size() ? static_cast<size_t>(t.headers[k + 1]) : t.bytes.size();
                std::string data(end - static_cast<size_t>(at), '\0');
                ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
                ASSERT_EQ(zread(o.z, data.data(), data.size()), data.size());
                ASSERT_TRUE(data == t.bytes.substr(static_cast<size_t>(at), data.size())) << "member " << k;
                if (k + 1 == t.headers.size() && small_chunks) {
                    EXPECT_LT(zstats(o.z).decoded - before.decoded, t.bytes.size() / 2);
                }
            }
            EXPECT_TRUE(read_all(o.z) == t.bytes);
            EXPECT_TRUE(zeof(o.z));
            EXPECT_FALSE(zerror(o.z));
        }
    }
}

// Random bytes, which deflate keeps in stored blocks (as level 0 keeps
// everything): the chunks start on stored blocks, an access point is taken
// at each (of which one about every 1 MiB is kept), and the last member
// reads from one near it, not from the start.
TEST_F(GzipParallel, AccessPointsAtStoredBlocks) {
    Tar t;
    for (int i = 0; i < 256; ++i) t.add("rand" + std::to_string(i), qt::random_bytes(30000, static_cast<unsigned>(i)));
    t.bytes += qt::tar_end();
    for (const int level : {0, 6}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string gz = gzip_of(t.bytes, qt::zlib_raw(t.bytes, level));
        qt::write_file("s.gz", gz);
        constexpr size_t kChunk = 16384;
        settings(4, kChunk);
        qt::Opened o("s.gz");
        ASSERT_NE(o.z, nullptr);
        for (int64_t h : t.headers) {
            char rec[512];
            ASSERT_EQ(zseek(o.z, h, SEEK_SET), 0);
            ASSERT_EQ(zread(o.z, rec, sizeof rec), sizeof rec);
            ASSERT_TRUE(std::string(rec, 512) == t.bytes.substr(static_cast<size_t>(h), 512));
        }
        const ZStats before = zstats(o.z);
        EXPECT_GE(before.scanned, t.headers.size() / 2);
        EXPECT_GE(before.points, t.bytes.size() >> 21);  // a point kept about every 1 MiB
        const int64_t at = t.headers.back() + 512;
        std::string data(30000, '\0');
        ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
        ASSERT_EQ(zread(o.z, data.data(), data.size()), data.size());
        EXPECT_TRUE(data == t.bytes.substr(static_cast<size_t>(at), data.size()));
        EXPECT_LT(zstats(o.z).decoded - before.decoded, t.bytes.size() / 4);
    }
}

// Damage read in parallel reads as the sequential decoder reads it: the
// same records, then the same end, at a spread of offsets.
TEST_F(GzipParallel, DamageReadsAsInTheSequentialPass) {
    const Tar t = corpus();
    const std::string good = gzip_of(t.bytes, qt::zlib_raw(t.bytes, 6, 7));
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const double at : {0.03, 0.2, 0.45, 0.7, 0.93, 0.9999}) {
        const size_t k = static_cast<size_t>(static_cast<double>(good.size()) * at);
        damaged.push_back({"cut at " + std::to_string(k), good.substr(0, k)});
        std::string flipped = good;
        flipped[k] = static_cast<char>(flipped[k] ^ 0x10);
        damaged.push_back({"bit flipped at " + std::to_string(k), flipped});
    }
    std::string trailer = good;
    trailer[trailer.size() - 6] ^= 1;  // the CRC-32
    damaged.push_back({"crc", trailer});
    std::string length = good;
    length[length.size() - 2] ^= 1;
    damaged.push_back({"length", length});
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        qt::write_file("d.gz", bytes);
        settings(0, 0);
        Walk sequential;
        {
            qt::Opened o("d.gz");
            ASSERT_NE(o.z, nullptr);
            sequential = walk(o.z);
        }
        for (const unsigned workers : {4u, 9u}) {
            settings(workers, 8192);
            qt::Opened o("d.gz");
            const Walk parallel = walk(o.z);
            EXPECT_TRUE(parallel == sequential) << workers << " workers: " << parallel.records.size() << " records against "
                                                << sequential.records.size();
        }
    }
}

struct StopAfter {
    int polls = 0, stop_at = 0;
    static bool poll(void* ctx) {
        auto* s = static_cast<StopAfter*>(ctx);
        return ++s->polls == s->stop_at;
    }
};

// A stop during the pass comes back at once, and the reading goes on from
// there to the same bytes; a stream closed in the middle of the pass ends
// its workers.
TEST_F(GzipParallel, AStopDuringThePassLosesNothing) {
    const Tar t = corpus();
    qt::write_file("c.gz", gzip_of(t.bytes, qt::zlib_raw(t.bytes, 6)));
    settings(6, 8192);
    for (const int stop_at : {1, 3, 20}) {
        StopAfter s{0, stop_at};
        qt::Opened o("c.gz", ZFormat::gzip, {&StopAfter::poll, &s});
        ASSERT_NE(o.z, nullptr);
        std::string got;
        bool stopped = false;
        for (int guard = 0; guard < 100000 && got.size() < t.bytes.size(); ++guard) {
            char buf[4096];
            const size_t n = zread(o.z, buf, sizeof buf);
            got.append(buf, n);
            stopped |= zstopped(o.z);
            if (n == 0 && !zstopped(o.z)) break;
        }
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(got == t.bytes) << "stop at poll " << stop_at;
    }
    // Closed while the workers run.
    StopAfter s{0, 2};
    qt::Opened o("c.gz", ZFormat::gzip, {&StopAfter::poll, &s});
    char rec[512];
    zread(o.z, rec, sizeof rec);
}

// Given the content key's feed, the workers hash each chunk they decode
// for the first time from the reads they make anyway: the key's chunks
// come out as the file's, all but a few from the workers (the first,
// which begins before the deflate data, and any decoded again).
TEST_F(GzipParallel, WorkersHashTheChunksTheyDecodeForTheContentKey) {
    Tar t;
    for (int i = 0; i < 25; ++i) t.add("r" + std::to_string(i), qt::random_bytes(1 << 20, 40 + static_cast<unsigned>(i)));
    t.bytes += qt::tar_end();
    qt::write_file("a.gz", gzip_of(t.bytes, qt::zlib_raw(t.bytes, 1)));
    for (unsigned workers : {4u, 5u}) {  // the fewest the scan takes; one more
        SCOPED_TRACE(workers);
        settings(workers, 0);
        const int fd = ::open("a.gz", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        zio::BackgroundHash bg(fd, false);
        auto scan = zio::gzip::start_parallel_scan(fd, bg.feed());
        ASSERT_TRUE(scan);
        EXPECT_TRUE(bg.feed()->claimed());
        uint8_t rec[512];
        for (const int64_t at : t.headers) {
            int64_t limit = 0;
            zio::Codec::Scan r;
            while ((r = scan->record_at(at, rec, &limit)) == zio::Codec::Scan::wait) {
            }
            ASSERT_EQ(r, zio::Codec::Scan::record) << "at " << at;
        }
        scan.reset();
        zio::ChunkHashes want, h;
        ASSERT_EQ(zio::hash_chunks(fd, {}, &want), zio::KeyStatus::ok);
        const size_t fed = bg.feed()->count();
        bg.start();  // refused: the scan hashed
        ASSERT_EQ(bg.result(&h), zio::KeyStatus::ok);
        EXPECT_EQ(h, want);
        EXPECT_GE(fed + 3, want.chunks.size()) << fed << " of " << want.chunks.size() << " chunks from the workers";
        ::close(fd);
    }
}

TEST(GzipCrc, PiecesCombineToTheWhole) {
    const std::string a = qt::random_bytes(100000, 1), b = qt::text(77777, 2);
    const auto crc = [](const std::string& s) {
        return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    };
    for (const size_t cut : {size_t{0}, size_t{1}, size_t{4096}, b.size()}) {
        const std::string b1 = b.substr(0, cut);
        EXPECT_EQ(zio::gzip::crc32_combine(crc(a), crc(b1), b1.size()), crc(a + b1)) << cut;
    }
}

}  // namespace
