// The decoded stream on files made by the system's own compressors: every
// byte where it belongs after any seek, several members, blocks, streams
// and frames as one stream, access points that spare decoding from the
// start, damage as the end of the data, and the access points' memory on
// three gigabytes of zeros.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "support/support.h"
#include "zio/parallel.h"
#include "zio/zstream.h"
#include "support/zlib_support.h"
#include "support/zstream_support.h"

namespace {

// Text-like bytes that compress to about a third: words from a small
// vocabulary, with runs of random bytes now and then.
std::string sample_data(size_t n, unsigned seed) {
    static const char* const words[] = {"archive", "member", "header", "block", "stream", "quendle",
                                        "offset", "window", "record", "catalogue", "extract", "data"};
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        if (gen() % 50 == 0) {
            s += qt::random_bytes(gen() % 300, gen());
        } else {
            s += words[gen() % 12];
            s += gen() % 9 == 0 ? '\n' : ' ';
        }
    }
    s.resize(n);
    return s;
}



// Everything from the position on, in reads of odd sizes.
std::string read_rest(ZStream* z) {
    std::string out;
    std::vector<char> buf(70001);
    size_t sizes[] = {1, 511, 512, 4096, 70001, 13};
    for (int i = 0;; ++i) {
        const size_t want = sizes[i % 6];
        const size_t got = zread(z, buf.data(), want);
        out.append(buf.data(), got);
        if (got < want) break;
    }
    return out;
}

struct Case {
    const char* name;
    // Makes c.out from d (the data) in the current directory; "part1" and
    // "part2" are the data's two halves.
    const char* command;
    bool seek_spares;  // a seek near the end after a full pass doesn't decode from the start
};

const Case kCases[] = {
    {"gzip", "gzip -c d > c.out", true},
    {"gzip_members", "gzip -c part1 > c.out && gzip -1 -c part2 >> c.out", true},
    {"gzip_no_name", "gzip -n -9 -c d > c.out", true},
    {"bzip2", "bzip2 -c d > c.out", true},
    {"bzip2_small_blocks", "bzip2 -1 -c d > c.out", true},
    {"bzip2_streams", "bzip2 -c part1 > c.out && bzip2 -c part2 >> c.out", true},
    {"xz", "xz -c d > c.out", false},
    {"xz_blocks", "xz -T2 --block-size=256KiB -c d > c.out", true},
    {"xz_streams", "xz -c part1 > c.out && xz -T2 --block-size=300KiB -c part2 >> c.out", true},
    {"zstd", "zstd -q -c d > c.out", true},
    {"zstd_frames", "zstd -q -c part1 > c.out && zstd -q -3 -c part2 >> c.out", true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.command; }

class Formats : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        data_ = new std::string(sample_data(3 << 20, 7));
    }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
    }
    void SetUp() override {
        qt::write_file("d", *data_);
        qt::write_file("part1", data_->substr(0, 1234567));
        qt::write_file("part2", data_->substr(1234567));
        qt::shell(GetParam().command);
    }
    qt::TempDir dir;
    static std::string* data_;
};
std::string* Formats::data_ = nullptr;

TEST_P(Formats, ReadWholeThenAtRandomPositions) {
    const std::string& data = *data_;
    qt::Opened o("c.out");
    ASSERT_NE(o.z, nullptr);
    const std::string all = read_rest(o.z);
    ASSERT_EQ(all.size(), data.size());
    EXPECT_TRUE(all == data);
    EXPECT_TRUE(zeof(o.z));
    EXPECT_FALSE(zerror(o.z));
    EXPECT_EQ(ztell(o.z), static_cast<int64_t>(data.size()));

    // Without access points every seek back decodes from the start: fewer.
    std::mt19937 gen(11);
    std::vector<char> buf(20000);
    for (int i = 0; i < (GetParam().seek_spares ? 200 : 50); ++i) {
        const int64_t at = gen() % (data.size() + 1000);
        const size_t n = gen() % buf.size();
        ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
        const size_t got = zread(o.z, buf.data(), n);
        const size_t expect = at >= static_cast<int64_t>(data.size()) ? 0 : std::min(n, data.size() - at);
        ASSERT_EQ(got, expect) << "read of " << n << " at " << at;
        ASSERT_EQ(std::string(buf.data(), got), data.substr(std::min<size_t>(at, data.size()), got)) << at;
    }
    EXPECT_FALSE(zerror(o.z));
    // Relative and end-based seeks.
    ASSERT_EQ(zseek(o.z, -10, SEEK_END), 0);
    EXPECT_EQ(ztell(o.z), static_cast<int64_t>(data.size()) - 10);
    ASSERT_EQ(zread(o.z, buf.data(), 100), 10u);
    ASSERT_EQ(zseek(o.z, -20, SEEK_CUR), 0);
    EXPECT_FALSE(zeof(o.z));
    ASSERT_EQ(zread(o.z, buf.data(), 5), 5u);
    EXPECT_EQ(std::string(buf.data(), 5), data.substr(data.size() - 20, 5));
    EXPECT_EQ(zseek(o.z, -1, SEEK_SET), -1);
}

TEST_P(Formats, SeekNearTheEndAfterAFullPass) {
    const std::string& data = *data_;
    qt::Opened o("c.out");
    ASSERT_NE(o.z, nullptr);
    ASSERT_EQ(read_rest(o.z).size(), data.size());
    const uint64_t before = zstats(o.z).decoded;
    char buf[512];
    ASSERT_EQ(zseek(o.z, static_cast<int64_t>(data.size()) - 4000, SEEK_SET), 0);
    ASSERT_EQ(zread(o.z, buf, sizeof buf), sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), data.substr(data.size() - 4000, sizeof buf));
    const uint64_t spent = zstats(o.z).decoded - before;
    if (GetParam().seek_spares) {
        EXPECT_LT(spent, data.size() * 2 / 3) << zstats(o.z).points << " access points";
        EXPECT_GT(zstats(o.z).points, 0u);
    } else {
        EXPECT_GE(spent, data.size() - 4000);  // from the start: no access point inside one block or frame
    }
    EXPECT_LE(zstats(o.z).point_memory, kPointMemoryLimit);

    // Reads at rising positions (members extracted in catalogue order) are
    // one forward pass: nothing is decoded twice.
    const uint64_t start = zstats(o.z).decoded;
    for (size_t at = 0; at + 512 <= data.size(); at += data.size() / 97) {
        ASSERT_EQ(zseek(o.z, static_cast<int64_t>(at), SEEK_SET), 0);
        ASSERT_EQ(zread(o.z, buf, sizeof buf), sizeof buf);
        ASSERT_EQ(std::string(buf, sizeof buf), data.substr(at, sizeof buf)) << at;
    }
    EXPECT_LE(zstats(o.z).decoded - start, data.size());
}

// A hook that asks to stop while `stop` is set.
struct StopSwitch {
    bool stop = false;
    static bool poll(void* ctx) { return static_cast<StopSwitch*>(ctx)->stop; }
};

// A read that the hook stops comes back short, without an error or the
// end, also when the chunk decoded before the stop holds what was asked
// for; the next read goes on from there, and a seek clears the stop.
TEST_P(Formats, AStoppedReadComesBackShortAndTheNextGoesOn) {
    const std::string& data = *data_;
    StopSwitch sw;
    qt::Opened o("c.out", ZFormat::none, {&StopSwitch::poll, &sw});
    ASSERT_NE(o.z, nullptr);
    char buf[512];
    sw.stop = true;
    const size_t got = zread(o.z, buf, sizeof buf);
    EXPECT_LT(got, sizeof buf);
    EXPECT_TRUE(zstopped(o.z));
    EXPECT_FALSE(zerror(o.z));
    EXPECT_FALSE(zeof(o.z));
    EXPECT_EQ(std::string(buf, got), data.substr(0, got));
    sw.stop = false;
    const std::string rest = read_rest(o.z);
    EXPECT_FALSE(zstopped(o.z));
    ASSERT_EQ(rest.size(), data.size() - got);
    EXPECT_TRUE(rest == data.substr(got));
    EXPECT_TRUE(zeof(o.z));

    ASSERT_EQ(zseek(o.z, 1, SEEK_SET), 0);  // behind the buffer: decodes anew
    sw.stop = true;
    EXPECT_LT(zread(o.z, buf, sizeof buf), sizeof buf);
    EXPECT_TRUE(zstopped(o.z));
    ASSERT_EQ(zseek(o.z, 0, SEEK_SET), 0);
    EXPECT_FALSE(zstopped(o.z));
}

INSTANTIATE_TEST_SUITE_P(Decompress, Formats, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Damage ----

struct Damage {
    const char* name;
    const char* command;  // makes c.out from d
    bool cut;             // cut in the middle, else one byte flipped there
};

const Damage kDamage[] = {
    {"gzip_cut", "gzip -c d > c.out", true},         {"gzip_flip", "gzip -c d > c.out", false},
    {"bzip2_cut", "bzip2 -1 -c d > c.out", true},    {"bzip2_flip", "bzip2 -1 -c d > c.out", false},
    {"xz_cut", "xz -c d > c.out", true},             {"xz_flip", "xz -c d > c.out", false},
    {"xz_blocks_cut", "xz -T2 --block-size=256KiB -c d > c.out", true},
    {"xz_blocks_flip", "xz -T2 --block-size=256KiB -c d > c.out", false},
    {"zstd_cut", "zstd -q -c d > c.out", true},      {"zstd_flip", "zstd -q -c d > c.out", false},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.command << (d.cut ? ", cut" : ", a byte flipped"); }

class Damaged : public ::testing::TestWithParam<Damage> {
protected:
    qt::TempDir dir;
};

TEST_P(Damaged, EndsTheDataWithTheErrorSetAndTheStartStaysReadable) {
    const std::string data = sample_data(1 << 20, 3);
    qt::write_file("d", data);
    qt::shell(GetParam().command);
    std::string c = qt::read_file("c.out");
    if (GetParam().cut) c.resize(c.size() / 2);
    else c[c.size() / 2] = static_cast<char>(c[c.size() / 2] ^ 0x5A);
    qt::write_file("c.out", c);

    qt::Opened o("c.out");
    ASSERT_NE(o.z, nullptr);
    const std::string got = read_rest(o.z);
    EXPECT_TRUE(zerror(o.z));
    EXPECT_FALSE(zeof(o.z));
    // A cut stream gives the bytes before the cut as they were.
    if (GetParam().cut) {
        EXPECT_LT(got.size(), data.size());
        EXPECT_GT(got.size(), 0u);
        EXPECT_TRUE(got == data.substr(0, got.size()));
    }
    // The error stays; reading at the end of the good bytes again gives
    // nothing, and a seek back reads what was decoded before.
    const auto good = static_cast<int64_t>(got.size());
    char buf[100];
    ASSERT_EQ(zseek(o.z, good, SEEK_SET), 0);
    EXPECT_EQ(zread(o.z, buf, sizeof buf), 0u);
    EXPECT_TRUE(zerror(o.z));
    if (good >= 100) {
        ASSERT_EQ(zseek(o.z, good - 100, SEEK_SET), 0);
        ASSERT_EQ(zread(o.z, buf, 100), 100u);
        EXPECT_EQ(std::string(buf, 100), got.substr(got.size() - 100));
        ASSERT_EQ(zseek(o.z, 0, SEEK_SET), 0);
        ASSERT_EQ(zread(o.z, buf, 100), 100u);
        EXPECT_EQ(std::string(buf, 100), got.substr(0, 100));
    }
}

INSTANTIATE_TEST_SUITE_P(Decompress, Damaged, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// An xz block whose header is damaged: reading stops there, and the blocks
// before it (reached through their own access points) still read.
TEST(Decompress, DamagedXzBlockHeaderLeavesTheOtherBlocksReadable) {
    qt::TempDir dir;
    const std::string data = sample_data(1 << 20, 12);
    qt::write_file("d", data);
    qt::shell("xz -T2 --block-size=256KiB -c d > c.out && xz --robot -lvv c.out > list");
    // Lines "block STREAM BLOCK ... COMPRESSED-OFFSET UNCOMPRESSED-OFFSET ...".
    std::vector<std::pair<int64_t, int64_t>> blocks;
    std::istringstream list(qt::read_file("list"));
    for (std::string line; std::getline(list, line);) {
        if (line.rfind("block\t", 0) != 0) continue;
        std::istringstream f(line);
        std::string word, stream, in_stream, number;
        int64_t in = 0, out = 0;
        f >> word >> stream >> in_stream >> number >> in >> out;
        blocks.emplace_back(in, out);
    }
    ASSERT_EQ(blocks.size(), 4u);
    std::string c = qt::read_file("c.out");
    c[blocks[2].first + 1] = static_cast<char>(c[blocks[2].first + 1] ^ 0x40);  // the third block's flags
    qt::write_file("c.out", c);

    // Straight to the damaged block first, then to the others.
    qt::Opened o("c.out");
    ASSERT_NE(o.z, nullptr);
    char buf[1000];
    ASSERT_EQ(zseek(o.z, blocks[2].second + 100, SEEK_SET), 0);
    EXPECT_EQ(zread(o.z, buf, sizeof buf), 0u);
    EXPECT_TRUE(zerror(o.z));
    for (int64_t at : {blocks[1].second + 100, blocks[0].second + 5}) {
        ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
        ASSERT_EQ(zread(o.z, buf, sizeof buf), sizeof buf) << at;
        EXPECT_EQ(std::string(buf, sizeof buf), data.substr(at, sizeof buf)) << at;
    }
    ASSERT_EQ(zseek(o.z, 0, SEEK_SET), 0);
    const std::string got = read_rest(o.z);
    EXPECT_EQ(got.size(), static_cast<size_t>(blocks[2].second));
    EXPECT_TRUE(got == data.substr(0, got.size()));
}

// Trailing bytes after a complete gzip or bzip2 stream are ignored, as the
// tools themselves ignore them; after a zstd frame they are damage.
TEST(Decompress, TrailingBytes) {
    qt::TempDir dir;
    const std::string data = sample_data(100000, 5);
    qt::write_file("d", data);
    struct {
        const char* command;
        bool broken;
    } rows[] = {
        {"gzip -c d > c.out && printf 'garbage' >> c.out", false},
        {"gzip -c d > c.out && head -c 4096 /dev/zero >> c.out", false},
        // A gzip magic with no deflate method after it: no member.
        {"gzip -c d > c.out && printf '\\037\\213\\007' >> c.out", false},
        {"bzip2 -c d > c.out && printf 'garbage' >> c.out", false},
        {"zstd -q -c d > c.out && printf 'garbage' >> c.out", true},
    };
    for (const auto& r : rows) {
        qt::shell(r.command);
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        const std::string got = read_rest(o.z);
        EXPECT_TRUE(got == data) << r.command;
        EXPECT_EQ(zerror(o.z), r.broken) << r.command;
    }
}

// gzip members with every optional header field; a reserved flag, a header
// check that does not match and a cut header are damage, as gzip itself
// refuses them.
TEST(Decompress, GzipHeaderFields) {
    qt::TempDir dir;
    const std::string data = sample_data(50000, 8);
    const std::string member = qt::gzip_member(data);  // 10-byte header, no optional field
    const std::string body = member.substr(10);
    auto with_flags = [&](uint8_t flags, const std::string& fields) {
        std::string h = member.substr(0, 10);
        h[3] = static_cast<char>(flags);
        return h + fields + body;
    };
    const std::string extra = std::string("\x06\x00", 2) + "AB\x02\x00xy";
    // The header's own check: the low 16 bits of the CRC-32 of the header.
    std::string header = member.substr(0, 10) + extra + "name.tar" + std::string(1, '\0') + "a comment" +
                         std::string(1, '\0');
    header[3] = 0x1E;
    const uLong hcrc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
    const std::string all = header + static_cast<char>(hcrc & 0xFF) + static_cast<char>((hcrc >> 8) & 0xFF) + body;
    qt::write_file("c.out", all + with_flags(0x04, std::string("\x00\x00", 2)) + with_flags(0x08, std::string("n\0", 2)));
    {
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        EXPECT_TRUE(read_rest(o.z) == data + data + data);
        EXPECT_FALSE(zerror(o.z));
    }
    qt::write_file("c.out", all + with_flags(0x20, ""));
    {
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        EXPECT_TRUE(read_rest(o.z) == data);
        EXPECT_TRUE(zerror(o.z));
    }
    // A header whose own check does not match.
    std::string bad = all;
    bad[header.size()] = static_cast<char>(bad[header.size()] ^ 1);
    qt::write_file("c.out", bad);
    {
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        EXPECT_EQ(read_rest(o.z), "");
        EXPECT_TRUE(zerror(o.z));
    }
    // A header cut inside its name field.
    qt::write_file("c.out", all.substr(0, 20));
    {
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        EXPECT_EQ(read_rest(o.z), "");
        EXPECT_TRUE(zerror(o.z));
    }
}

TEST(Decompress, EmptyStreams) {
    qt::TempDir dir;
    for (const char* cmd : {"gzip -c < /dev/null > c.out", "bzip2 -c < /dev/null > c.out",
                            "xz -c < /dev/null > c.out", "zstd -q -c < /dev/null > c.out"}) {
        qt::shell(cmd);
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr) << cmd;
        char b[512];
        EXPECT_EQ(zread(o.z, b, sizeof b), 0u) << cmd;
        EXPECT_TRUE(zeof(o.z)) << cmd;
        EXPECT_FALSE(zerror(o.z)) << cmd;
    }
}

// A file of many small bzip2 streams is read through a window that keeps
// only the bytes still to be used: what the decoder holds stays small
// however long the file. (Streams of a few hundred bytes: the window's
// reads seldom end on a stream's end.) The sequential pass alone, and the
// workers, each of whom holds a block's decoder (about 1.1 MB at level 1)
// and its input besides: 2 MiB each, the bound still below the file's
// size. (The access points, one per stream, grow with the file up
// to their own bound; 8 MB of streams keep them under 1 MB.)
TEST(Decompress, ManyBzip2StreamsHoldOnlyAWindowOfTheFile) {
    if (!qt::heap_counted()) GTEST_SKIP() << "this allocator does not report what it holds";
    qt::TempDir dir;
    const std::string data = qt::random_bytes(300, 9);
    qt::write_file("d", data);
    qt::shell("bzip2 -1 -c d > one");
    const std::string one = qt::read_file("one");
    std::string file;
    size_t copies = 0;
    for (; file.size() < (8u << 20); ++copies) file += one;
    qt::write_file("c.out", file);
    // The data repeated past one read's length from any offset in it.
    std::string repeated;
    while (repeated.size() < 4096 + data.size()) repeated += data;
    for (unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        zio::set_parallel_settings({workers, zio::kParallelBudgetLimit, 0});
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        const size_t base = qt::heap_in_use();
        size_t peak = base, total = 0;
        std::vector<char> buf(4096);
        for (size_t n; (n = zread(o.z, buf.data(), buf.size())) > 0; total += n) {
            ASSERT_EQ(std::memcmp(buf.data(), repeated.data() + total % data.size(), n), 0) << "bytes from " << total;
            peak = std::max(peak, qt::heap_in_use());
        }
        EXPECT_TRUE(zeof(o.z));
        EXPECT_EQ(total, copies * data.size());
        const size_t bound = (size_t{2} << 20) + workers * (size_t{2} << 20);
        ASSERT_LT(bound, file.size());
        EXPECT_LT(peak - base, bound) << "held while reading a file of " << file.size() << " bytes";
    }
    zio::reset_parallel_settings();
}

// Input that holds no stream of the format it was opened as is damage at
// the start, not an empty stream.
TEST(Decompress, NoStreamWhereOneShouldStartIsDamage) {
    qt::TempDir dir;
    qt::write_file("c.out", sample_data(4000, 5));
    qt::write_file("empty", "");
    for (const char* file : {"c.out", "empty"}) {
        for (ZFormat f : {ZFormat::gzip, ZFormat::bzip2, ZFormat::xz, ZFormat::zstd}) {
            SCOPED_TRACE(std::string(file) + ", format " + std::to_string(static_cast<int>(f)));
            qt::Opened o(file, f);
            if (!o.z) continue;  // refused at open: as good
            char b[512];
            EXPECT_EQ(zread(o.z, b, sizeof b), 0u);
            EXPECT_TRUE(zerror(o.z));
            EXPECT_FALSE(zeof(o.z));
        }
    }
}

TEST(Decompress, SniffsTheMagicsAndLeavesTarHeadersAlone) {
    auto sniff = [](std::string s) {
        return zsniff(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(sniff(std::string("\x1F\x8B\x08\x00", 4)), ZFormat::gzip);
    EXPECT_EQ(sniff(std::string("\x1F\x8B\x07\x00", 4)), ZFormat::none);  // no deflate method
    EXPECT_EQ(sniff(std::string("\x1F\x8B", 2)), ZFormat::none);
    EXPECT_EQ(sniff(std::string("\xFD" "7zXZ\0\0", 7)), ZFormat::xz);
    EXPECT_EQ(sniff(std::string("\xFD" "7zXZ", 5)), ZFormat::none);
    EXPECT_EQ(sniff(std::string("\x28\xB5\x2F\xFD\x00", 5)), ZFormat::zstd);
    // Skippable frames first: magics 0x184D2A50 to 0x184D2A5F.
    EXPECT_EQ(sniff(std::string("\x50\x2A\x4D\x18\x00\x00\x00\x00", 8)), ZFormat::zstd);
    EXPECT_EQ(sniff(std::string("\x5F\x2A\x4D\x18\x04\x00\x00\x00", 8)), ZFormat::zstd);
    EXPECT_EQ(sniff(std::string("\x60\x2A\x4D\x18\x00\x00\x00\x00", 8)), ZFormat::none);
    EXPECT_EQ(sniff(std::string("\x50\x2A\x4D\x18\x00\x00\x00", 7)), ZFormat::none);
    EXPECT_EQ(sniff(std::string("BZh91AY&SY")), ZFormat::bzip2);
    EXPECT_EQ(sniff(std::string("BZh1\x17\x72\x45\x38\x50\x90")), ZFormat::bzip2);
    EXPECT_EQ(sniff(std::string("BZh01AY&SY")), ZFormat::none);
    EXPECT_EQ(sniff(std::string("BZh9 file")), ZFormat::none);
    EXPECT_EQ(sniff(""), ZFormat::none);
    EXPECT_EQ(sniff(qt::tar_member("plain.txt", "x")), ZFormat::none);
    // A member name that starts like a compressed stream, in a header with
    // an accepted mark: a tar.
    EXPECT_EQ(sniff(qt::tar_member("BZh91AY&SY", "x")), ZFormat::none);
    EXPECT_EQ(sniff(qt::tar_member(std::string("\x1F\x8B\x08name", 7), "x", 0, '0', "GNUtar ")), ZFormat::none);
    // Without a mark it can't be told from a compressed stream.
    EXPECT_EQ(sniff(qt::tar_member(std::string("\x1F\x8B\x08name", 7), "x", 0, '0', "\0\0\0\0\0\0\0")),
              ZFormat::gzip);
}

// ---- The header scan of a file of several xz blocks ----

// A block of the file, as `xz --robot -lvv` lists it.
struct XzBlock {
    int64_t in, out, in_size, out_size;
};

std::vector<XzBlock> xz_blocks(const std::string& path) {
    qt::shell("xz --robot -lvv " + path + " > list");
    std::vector<XzBlock> blocks;
    std::istringstream list(qt::read_file("list"));
    for (std::string line; std::getline(list, line);) {
        if (line.rfind("block\t", 0) != 0) continue;
        std::istringstream f(line);
        std::string word, stream, in_stream, number;
        XzBlock b{};
        f >> word >> stream >> in_stream >> number >> b.in >> b.out >> b.in_size >> b.out_size;
        blocks.push_back(b);
    }
    return blocks;
}

// A tar of many members whose sizes put a header across every edge of a
// 65000-byte block (the edge at a different place in each header), some
// members spanning several blocks, and the rest of mixed sizes. headers
// gets each header's offset.
std::string scan_tar(std::vector<int64_t>* headers) {
    std::string tar;
    std::mt19937 gen(3);
    int64_t edge = 65000;
    for (int i = 0; tar.size() < (2u << 20); ++i) {
        size_t size;
        const int64_t p = static_cast<int64_t>(tar.size());
        while (edge <= p + 512) edge += 65000;
        if (i % 3 == 0) {
            // The next header holds the edge: it starts at the record boundary before it.
            const int64_t next = edge / 512 * 512;
            size = static_cast<size_t>(next - p - 512) - gen() % 300;
        } else {
            size = i % 7 == 1 ? 150000 + gen() % 100000 : gen() % 3000;
        }
        headers->push_back(p);
        tar += qt::tar_member("m" + std::to_string(i) + ".txt", sample_data(size, static_cast<unsigned>(i)));
    }
    return tar + qt::tar_end();
}

// Reads the headers as the catalogue does: one record at each, a seek over
// the data. Returns the records read (fewer at damage, where the last is
// short) and stops at the first that isn't whole.
std::vector<std::string> read_headers(ZStream* z, const std::string& tar, const std::vector<int64_t>& headers) {
    std::vector<std::string> got;
    EXPECT_EQ(zseek(z, 0, SEEK_SET), 0);
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(ztell(z), headers[i]);
        char rec[512];
        const size_t n = zread(z, rec, sizeof rec);
        got.emplace_back(rec, n);
        if (n < sizeof rec) break;
        const int64_t size = static_cast<int64_t>(std::strtoull(tar.substr(headers[i] + 124, 12).c_str(), nullptr, 8));
        EXPECT_EQ(zseek(z, (size + 511) / 512 * 512, SEEK_CUR), 0);
    }
    return got;
}

struct ScanCase {
    const char* name;
    const char* command;  // makes c.out from t
};

const ScanCase kScanCases[] = {
    {"blocks_off_the_record_grid", "xz -T2 --block-size=65000 -c t > c.out"},
    {"blocks_on_the_record_grid", "xz -T2 --block-size=64KiB -c t > c.out"},
    // The second stream starts off the grid: a header across the streams.
    {"streams", "head -c 1000003 t | xz -T2 --block-size=65000 > c.out && "
                "tail -c +1000004 t | xz -T3 --block-size=70001 >> c.out"},
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.command; }

class HeaderScan : public ::testing::TestWithParam<ScanCase> {
protected:
    qt::TempDir dir;
};

// Every header read is the plain tar's, each served by the scan, and so
// are the zeros that end the archive; a read back before them is decoded
// the ordinary way.
TEST_P(HeaderScan, ServesEveryHeaderAndTheEnd) {
    std::vector<int64_t> headers;
    const std::string tar = scan_tar(&headers);
    qt::write_file("t", tar);
    qt::shell(GetParam().command);
    ASSERT_GE(xz_blocks("c.out").size(), 20u);
    qt::Opened o("c.out");
    ASSERT_NE(o.z, nullptr);
    const std::vector<std::string> got = read_headers(o.z, tar, headers);
    ASSERT_EQ(got.size(), headers.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == tar.substr(headers[i], 512)) << headers[i];
    EXPECT_EQ(zstats(o.z).scanned, headers.size());
    EXPECT_FALSE(zerror(o.z));
    // The end-of-archive records and a little before them.
    const int64_t end = static_cast<int64_t>(tar.size()) - 1024;
    EXPECT_EQ(ztell(o.z), end);
    EXPECT_TRUE(read_rest(o.z) == tar.substr(end));
    EXPECT_TRUE(zeof(o.z));
    EXPECT_EQ(zstats(o.z).scanned, headers.size() + 2);
    ASSERT_EQ(zseek(o.z, end - 70000, SEEK_SET), 0);
    EXPECT_TRUE(read_rest(o.z) == tar.substr(end - 70000));
    // The workers decoded the whole file, and that is counted.
    EXPECT_GE(zstats(o.z).decoded, tar.size());
    EXPECT_FALSE(zerror(o.z));
}

INSTANTIATE_TEST_SUITE_P(Decompress, HeaderScan, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A header scan over a damaged block reads as the ordinary decoding does:
// the headers before the damage whole, then one short read with the error
// set, and nothing of the blocks after it.
TEST(Decompress, HeaderScanStopsAtADamagedBlockAsTheOrdinaryDecodingDoes) {
    qt::TempDir dir;
    std::vector<int64_t> headers;
    const std::string tar = scan_tar(&headers);
    qt::write_file("t", tar);
    qt::shell("xz -T2 --block-size=65000 -c t > c.out");
    const std::vector<XzBlock> blocks = xz_blocks("c.out");
    ASSERT_GE(blocks.size(), 20u);
    const std::string clean = qt::read_file("c.out");
    struct Row {
        const char* what;
        size_t block;
        double where;  // in the block's compressed bytes; 0 for its header's flags byte
    } rows[] = {
        {"early in a block", 9, 0.2},
        {"late in a block", 9, 0.85},
        {"a block header", 12, 0},
        {"the second block", 1, 0.5},
    };
    for (const Row& r : rows) {
        const XzBlock& b = blocks[r.block];
        std::string c = clean;
        const int64_t at = r.where == 0 ? b.in + 1 : b.in + static_cast<int64_t>(b.in_size * r.where);
        c[at] = static_cast<char>(c[at] ^ (r.where == 0 ? 0x40 : 0x21));
        qt::write_file("c.out", c);
        // The ordinary decoding of the same file, from the start.
        std::string ordinary;
        {
            qt::Opened o("c.out");
            ASSERT_NE(o.z, nullptr);
            std::vector<char> buf(1 << 16);
            for (size_t n; (n = zread(o.z, buf.data(), buf.size())) > 0;) ordinary.append(buf.data(), n);
            EXPECT_TRUE(zerror(o.z)) << r.what;
        }
        ASSERT_LE(ordinary.size(), static_cast<size_t>(b.out + b.out_size)) << r.what;
        ASSERT_GE(ordinary.size(), static_cast<size_t>(b.out)) << r.what;
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        const std::vector<std::string> got = read_headers(o.z, tar, headers);
        ASSERT_FALSE(got.empty()) << r.what;
        EXPECT_TRUE(zerror(o.z)) << r.what;
        ASSERT_LT(got.back().size(), 512u) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            const auto h = static_cast<size_t>(headers[i]);
            ASSERT_TRUE(got[i] == (h < ordinary.size() ? ordinary.substr(h, got[i].size()) : ""))
                << r.what << ", header " << i;
        }
        // The short read ends where the ordinary decoding ends.
        const int64_t last = headers[got.size() - 1];
        EXPECT_EQ(std::max<int64_t>(last, static_cast<int64_t>(ordinary.size())),
                  last + static_cast<int64_t>(got.back().size()))
            << r.what;
        // Reading again at the start still works.
        ASSERT_EQ(zseek(o.z, 0, SEEK_SET), 0);
        char rec[512];
        EXPECT_EQ(zread(o.z, rec, sizeof rec), sizeof rec) << r.what;
        EXPECT_TRUE(std::string(rec, sizeof rec) == tar.substr(0, 512)) << r.what;
    }
}

// A block of more headers than the scan keeps at once for one block: the
// scan serves every one (the block is decoded at the reader's pace), every
// byte right.
TEST(Decompress, HeaderScanOfABlockOfManyEmptyMembers) {
    qt::TempDir dir;
    std::string tar;
    std::vector<int64_t> headers;
    for (int i = 0; i < 3000; ++i) {
        headers.push_back(static_cast<int64_t>(tar.size()));
        tar += qt::tar_member("e" + std::to_string(i), "");
    }
    tar += qt::tar_end();
    qt::write_file("t", tar);
    qt::shell("xz -T2 --block-size=1300000 -c t > c.out");
    ASSERT_EQ(xz_blocks("c.out").size(), 2u);
    qt::Opened o("c.out");
    ASSERT_NE(o.z, nullptr);
    const std::vector<std::string> got = read_headers(o.z, tar, headers);
    ASSERT_EQ(got.size(), headers.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == tar.substr(headers[i], 512)) << i;
    EXPECT_EQ(zstats(o.z).scanned, headers.size());
    EXPECT_TRUE(read_rest(o.z) == tar.substr(tar.size() - 1024));
    EXPECT_FALSE(zerror(o.z));
}

// A first read elsewhere than at the start is no header scan: a member's
// data at the end is reached at its block, without the blocks before it
// decoded.
TEST(Decompress, NoHeaderScanForAFirstReadAhead) {
    qt::TempDir dir;
    std::vector<int64_t> headers;
    const std::string tar = scan_tar(&headers);
    qt::write_file("t", tar);
    qt::shell("xz -T2 --block-size=65000 -c t > c.out");
    qt::Opened o("c.out");
    ASSERT_NE(o.z, nullptr);
    const int64_t at = headers.back() + 512;
    ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
    char buf[512];
    ASSERT_EQ(zread(o.z, buf, sizeof buf), sizeof buf);
    EXPECT_TRUE(std::string(buf, sizeof buf) == tar.substr(at, sizeof buf));
    EXPECT_LT(zstats(o.z).decoded, 2u * 65000);
    EXPECT_EQ(zstats(o.z).scanned, 0u);
}

// A file closed in the middle of a header scan stops its workers; so does
// a seek back, after which the bytes read are right.
TEST(Decompress, HeaderScanStopsOnCloseAndOnASeekBack) {
    qt::TempDir dir;
    std::vector<int64_t> headers;
    const std::string tar = scan_tar(&headers);
    qt::write_file("t", tar);
    qt::shell("xz -T2 --block-size=65000 -c t > c.out");
    for (size_t stop : {size_t{0}, size_t{3}, headers.size() / 2}) {
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        char rec[512];
        for (size_t i = 0; i < stop; ++i) {
            ASSERT_EQ(zseek(o.z, headers[i], SEEK_SET), 0);
            ASSERT_EQ(zread(o.z, rec, sizeof rec), sizeof rec);
        }
        if (stop == 3) {
            ASSERT_EQ(zseek(o.z, 1000, SEEK_SET), 0);
            EXPECT_TRUE(read_rest(o.z) == tar.substr(1000));
            EXPECT_EQ(zstats(o.z).scanned, 3u);
        }
    }
}

// ---- Three gigabytes of zeros ----

struct CountingHost : HeadlessHost {
    long refreshes = 0;
    void refresh() override { ++refreshes; }
};

TEST(Decompress, ThreeGigabytesOfZerosKeepTheAccessPointsSmall) {
    qt::TempDir dir;
    constexpr size_t kRun = 16 << 20;
    constexpr uint64_t kRuns = 192;  // 3 GiB
    constexpr int64_t kTotal = int64_t{kRuns} * kRun;
    qt::write_file("z.gz", qt::gzip_of_zeros(kRuns, kRun));
    qt::Opened o("z.gz");
    ASSERT_NE(o.z, nullptr);
    CountingHost host;
    pc_set_host(&host);
    char buf[512];
    ASSERT_EQ(zseek(o.z, kTotal - 512, SEEK_SET), 0);
    ASSERT_EQ(zread(o.z, buf, sizeof buf), sizeof buf);
    EXPECT_EQ(zread(o.z, buf, 1), 0u);
    EXPECT_TRUE(zeof(o.z));
    EXPECT_FALSE(zerror(o.z));
    pc_set_host(nullptr);
    const ZStats first = zstats(o.z);
    EXPECT_EQ(first.decoded, static_cast<uint64_t>(kTotal));
    EXPECT_LE(first.point_memory, kPointMemoryLimit);
    EXPECT_GE(first.points, 50u);
    // The host was given the chance to draw while the decoder ran.
    EXPECT_GE(host.refreshes, 2);

    // Near the end, then near the start, then in the middle: each decodes
    // no more than one interval between access points.
    const int64_t spacing_bound = kTotal / static_cast<int64_t>(first.points / 2);
    for (int64_t at : {kTotal - 5000000, int64_t{7000}, kTotal / 2 + 12345}) {
        const uint64_t before = zstats(o.z).decoded;
        ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
        ASSERT_EQ(zread(o.z, buf, sizeof buf), sizeof buf);
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
        EXPECT_LT(zstats(o.z).decoded - before, static_cast<uint64_t>(spacing_bound) + (1 << 20)) << at;
    }
}

}  // namespace
