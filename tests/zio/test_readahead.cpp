// Decoding ahead of the reader: an extraction's reads (each member's data
// in catalogue order, 512 bytes at a time, the gaps between them skipped by
// seeks) get the same bytes, flags and counts with a worker decoding ahead
// as without one, and no byte is decoded twice in the pass.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/support.h"
#include "support/zstream_support.h"
#include "zio/parallel.h"
#include "zio/zstream.h"

namespace {

struct Member {
    int64_t offset;  // of its data
    size_t size;
};

// Members of mixed sizes (text, random bytes, zeros; one of 5 MB, more than
// the read-ahead holds) as a tar, written to t.tar.
std::string make_tar(std::vector<Member>* members) {
    const size_t sizes[] = {0, 1, 511, 512, 513, 70000, 300000, 5000000, 1023, 200000, 40000, 77, 900000};
    std::mt19937 gen(3);
    std::string tar;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string data;
        while (data.size() < sizes[i]) {
            switch (gen() % 3) {
            case 0: data += qt::random_bytes(gen() % 5000, gen()); break;
            case 1: data += std::string(gen() % 20000, '\0'); break;
            default: data += "line " + std::to_string(gen()) + " of member " + std::to_string(i) + "\n";
            }
        }
        data.resize(sizes[i]);
        members->push_back({static_cast<int64_t>(tar.size() + 512), data.size()});
        tar += qt::tar_member("m" + std::to_string(i) + ".bin", data);
    }
    tar += qt::tar_end();
    qt::write_file("t.tar", tar);
    return tar;
}

// What an extraction of the members reads: each member's bytes, and the
// flags after its copy.
struct Copy {
    std::string bytes;
    bool error, eof;
    bool operator==(const Copy&) const = default;
};

std::vector<Copy> extract(ZStream* z, const std::vector<Member>& members) {
    std::vector<Copy> out;
    char buf[512];
    for (const Member& m : members) {
        Copy c{"", false, false};
        EXPECT_EQ(zseek(z, m.offset, SEEK_SET), 0);
        for (size_t done = 0; done < m.size;) {
            const size_t want = std::min<size_t>(512, m.size - done);
            const size_t got = zread(z, buf, want);
            c.bytes.append(buf, got);
            done += got;
            if (got < want) break;
        }
        c.error = zerror(z);
        c.eof = zeof(z);
        out.push_back(std::move(c));
        if (c.error) break;
    }
    return out;
}

// n workers; a small chunk, so that the worker starts after a few KiB.
void set_workers(unsigned n) {
    zio::Parallel p = zio::parallel_defaults();
    p.workers = n;
    p.chunk = 4096;
    zio::set_parallel_settings(p);
}

struct Format {
    const char* name;
    const char* command;  // makes t.z from t.tar
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.command; }

const Format kFormats[] = {
    {"gzip", "gzip -c t.tar > t.z"},
    {"gzip_members", "head -c 3000000 t.tar | gzip -c > t.z && tail -c +3000001 t.tar | gzip -1 -c >> t.z"},
    {"bzip2", "bzip2 -1 -c t.tar > t.z"},
    {"xz", "xz -c t.tar > t.z"},
    {"xz_blocks", "xz -T2 --block-size=700KiB -c t.tar > t.z"},
    {"zstd", "zstd -q -c t.tar > t.z"},
    {"zstd_frames", "head -c 2000000 t.tar | zstd -q -c > t.z && tail -c +2000001 t.tar | zstd -q -c >> t.z"},
};

class ReadAhead : public ::testing::TestWithParam<Format> {
protected:
    qt::TempDir dir;
    std::vector<Member> members;
    std::string tar;
    void SetUp() override {
        tar = make_tar(&members);
        qt::shell(GetParam().command);
    }
    void TearDown() override { zio::reset_parallel_settings(); }
};

// Every member, then every other one (the skips over the others longer
// than the read-ahead now and then): the bytes are the plain tar's, the
// counts those of the pass without a worker, and the bytes decoded in all
// (taken or decoded ahead) about the tar's size.
TEST_P(ReadAhead, EveryMemberAsThePlainTarAndNoByteDecodedTwice) {
    std::vector<Member> others;
    for (size_t i = 0; i < members.size(); i += 2) others.push_back(members[i]);
    for (const auto* set : {&members, &others}) {
        uint64_t sequential_decoded = 0;
        for (const unsigned workers : {0u, 1u, 4u}) {
            SCOPED_TRACE(testing::Message() << "workers " << workers << ", members " << set->size());
            set_workers(workers);
            qt::Opened o("t.z");
            ASSERT_NE(o.z, nullptr);
            const std::vector<Copy> got = extract(o.z, *set);
            ASSERT_EQ(got.size(), set->size());
            for (size_t i = 0; i < got.size(); ++i) {
                const Member& m = (*set)[i];
                ASSERT_TRUE(got[i].bytes == tar.substr(static_cast<size_t>(m.offset), m.size)) << "member " << i;
                EXPECT_FALSE(got[i].error || got[i].eof) << "member " << i;
            }
            const ZStats s = zstats(o.z);
            if (workers == 0) {
                sequential_decoded = s.decoded;
                EXPECT_EQ(s.ahead, 0u);
            } else if (set == &members) {
                // Nothing skipped far enough for a restart: the same chunks taken.
                EXPECT_EQ(s.decoded, sequential_decoded);
            }
            EXPECT_LE(s.decoded + s.ahead, tar.size() * 105 / 100);
            if (set == &members) {
                EXPECT_GE(s.decoded + s.ahead, static_cast<uint64_t>(set->back().offset));
            }
        }
    }
}

// Damage (the stream cut, or a byte flipped) at a spread of offsets: the
// same bytes and the same flags at the same member with a worker as without.
TEST_P(ReadAhead, DamageReadsAsWithoutAWorker) {
    const std::string good = qt::read_file("t.z");
    for (int tenth = 1; tenth <= 9; tenth += 2) {
        for (const bool cut : {true, false}) {
            SCOPED_TRACE(testing::Message() << (cut ? "cut" : "flipped") << " at " << tenth << "/10");
            std::string bad = good;
            const size_t at = good.size() * static_cast<size_t>(tenth) / 10;
            if (cut) bad.resize(at);
            else bad[at] = static_cast<char>(bad[at] ^ 0x10);
            qt::write_file("bad.z", bad);
            std::vector<Copy> sequential;
            for (const unsigned workers : {0u, 1u, 3u}) {
                set_workers(workers);
                qt::Opened o("bad.z");
                ASSERT_NE(o.z, nullptr);
                const std::vector<Copy> got = extract(o.z, members);
                if (workers == 0) {
                    sequential = got;
                    if (cut) {
                        EXPECT_TRUE(got.back().error) << "a cut stream read to the end without damage";
                    }
                    continue;
                }
                ASSERT_EQ(got.size(), sequential.size()) << "workers " << workers;
                for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == sequential[i]) << "workers " << workers << ", member " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, ReadAhead, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Seeks back into what was read, and forward past what was decoded ahead,
// while the worker runs: every read gets the plain bytes.
TEST(ReadAheadSeeks, BackAndFarAheadWhileTheWorkerRuns) {
    qt::TempDir dir;
    std::vector<Member> members;
    const std::string tar = make_tar(&members);
    qt::shell("xz -T2 --block-size=500KiB -c t.tar > t.z");
    set_workers(2);
    qt::Opened o("t.z");
    ASSERT_NE(o.z, nullptr);
    std::mt19937 gen(11);
    std::vector<char> buf(100000);
    int64_t at = 0;
    for (int i = 0; i < 60; ++i) {
        const size_t n = gen() % buf.size();
        ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
        const size_t got = zread(o.z, buf.data(), n);
        ASSERT_EQ(got, std::min<size_t>(n, tar.size() - static_cast<size_t>(at))) << "at " << at;
        ASSERT_TRUE(std::string(buf.data(), got) == tar.substr(static_cast<size_t>(at), got)) << "at " << at;
        // Mostly on, now and then back or far ahead.
        switch (gen() % 6) {
        case 0: at = static_cast<int64_t>(gen() % tar.size()); break;
        case 1: at = std::max<int64_t>(0, at - static_cast<int64_t>(gen() % 200000)); break;
        default: at = std::min<int64_t>(at + static_cast<int64_t>(got + gen() % 3000), static_cast<int64_t>(tar.size()));
        }
    }
    zio::reset_parallel_settings();
}

}  // namespace
