// xz files made to cost more than their data: very many empty streams, and
// a block header that claims a huge dictionary. Costs are counted: bytes
// the process read (/proc/self/io), calls of the hook, a child's peak
// resident memory.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/state.h"
#include "support/support.h"
#include "support/zstream_support.h"

namespace {

constexpr int kEmptyStreams = 75000;
constexpr uint16_t kEsc = 0x011B;

// Bytes this process has read by read and pread so far.
uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A hook that counts its calls, notes the bytes read at the first, and
// answers true while stop is set, and once when the bytes read have come
// to stop_after.
struct Counter {
    int polls = 0;
    uint64_t read_at_first = 0;
    bool stop = false;
    uint64_t stop_after = UINT64_MAX;
    static bool poll(void* ctx) {
        auto* c = static_cast<Counter*>(ctx);
        const uint64_t read = bytes_read();
        if (c->polls++ == 0) c->read_at_first = read;
        if (read < c->stop_after) return c->stop;
        c->stop_after = UINT64_MAX;
        return true;
    }
    ZHook hook() { return ZHook{poll, this}; }
};

std::string empty_streams(int n) {
    qt::shell("xz -c < /dev/null > empty.xz");
    const std::string one = qt::read_file("empty.xz");
    std::string all;
    all.reserve(one.size() * n);
    for (int i = 0; i < n; ++i) all += one;
    return all;
}

// Everything the stream decodes to, read in pieces; reads that the hook
// stopped are tried again.
std::string read_all(ZStream* z) {
    std::string out;
    char buf[65536];
    for (;;) {
        const size_t n = zread(z, buf, sizeof buf);
        out.append(buf, n);
        if (n == 0 && !zstopped(z)) break;
    }
    return out;
}

struct Layout {
    const char* name;
    const char* command;  // makes data.xz from t.tar
};

const Layout kLayouts[] = {
    {"one_block", "xz -c t.tar > data.xz"},
    {"blocks", "xz -T2 --block-size=64KiB -c t.tar > data.xz"},
};

class ManyEmptyStreams : public ::testing::TestWithParam<Layout> {
protected:
    qt::TempDir dir;
    std::string tar, file;
    void SetUp() override {
        for (int i = 0; i < 6; ++i) tar += qt::tar_member("m" + std::to_string(i), qt::random_bytes(70000, i));
        tar += qt::tar_end();
        qt::write_file("t.tar", tar);
        qt::shell(GetParam().command);
        file = empty_streams(kEmptyStreams) + qt::read_file("data.xz");
        qt::write_file("c.xz", file);
    }
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.command; }

// The open reads nothing; the first poll comes before most of the file is
// read, and the whole pass reads about the file's bytes.
TEST_P(ManyEmptyStreams, OpenReadsNothingAndThePassReadsAboutTheFile) {
    const int fd = ::open("c.xz", O_RDONLY);
    ASSERT_GE(fd, 0);
    Counter counter;
    const uint64_t before = bytes_read();
    ZStream* z = zopen(fd, ZFormat::xz, counter.hook());
    ASSERT_NE(z, nullptr);
    EXPECT_LE(bytes_read() - before, 4096u) << "read at open";
    const std::string got = read_all(z);
    const uint64_t spent = bytes_read() - before;
    EXPECT_FALSE(zerror(z));
    EXPECT_TRUE(got == tar) << got.size() << " bytes of " << tar.size();
    ASSERT_GT(counter.polls, 0);
    EXPECT_LT(counter.read_at_first - before, file.size() / 4) << "bytes read before the first poll";
    EXPECT_LE(spent, 3 * file.size() + (1u << 20)) << "bytes read for " << file.size();
    zclose(z);
    ::close(fd);
}

// A stop asked for at the first poll (while the indexes are read) ends the
// read at once with nothing lost; the next read goes on from there. The
// first read is at the start (the reading of a catalogue) or after a seek
// (an extraction).
TEST_P(ManyEmptyStreams, StopDuringTheIndexReadingThenGoOn) {
    for (const size_t from : {size_t{0}, tar.size() / 2 + 100}) {
        SCOPED_TRACE(from);
        Counter counter;
        counter.stop = true;
        qt::Opened o("c.xz", ZFormat::none, counter.hook());
        ASSERT_NE(o.z, nullptr);
        ASSERT_EQ(zseek(o.z, static_cast<int64_t>(from), SEEK_SET), 0);
        const uint64_t before = bytes_read();
        char rec[512];
        EXPECT_EQ(zread(o.z, rec, sizeof rec), 0u);
        EXPECT_TRUE(zstopped(o.z));
        EXPECT_FALSE(zerror(o.z) || zeof(o.z));
        EXPECT_EQ(counter.polls, 1);
        EXPECT_LT(bytes_read() - before, file.size() / 4);
        counter.stop = false;
        const std::string got = read_all(o.z);
        EXPECT_FALSE(zerror(o.z));
        EXPECT_TRUE(got == tar.substr(from)) << got.size() << " bytes of " << tar.size() - from;
    }
}

INSTANTIATE_TEST_SUITE_P(XzBounds, ManyEmptyStreams, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// Empty streams between two streams of data decode to nothing: a stop
// asked for once the decoder is among them ends the read there, before
// the rest of them is read and before the data after them.
TEST(XzBounds, StopAmongEmptyStreamsThenGoOn) {
    qt::TempDir dir;
    const std::string a = qt::random_bytes(300000, 1), b = qt::random_bytes(300000, 2);
    qt::write_file("a", a);
    qt::write_file("b", b);
    qt::shell("xz -c a > a.xz && xz -c b > b.xz");
    const std::string empties = empty_streams(kEmptyStreams);
    qt::write_file("c.xz", qt::read_file("a.xz") + empties + qt::read_file("b.xz"));
    const size_t a_xz = qt::read_file("a.xz").size();
    Counter counter;
    qt::Opened o("c.xz", ZFormat::none, counter.hook());
    ASSERT_NE(o.z, nullptr);
    const uint64_t start = bytes_read();
    counter.stop_after = start + a_xz + empties.size() / 8;
    std::string got;
    char buf[65536];
    for (size_t n; (n = zread(o.z, buf, sizeof buf)) > 0 || zstopped(o.z);) {
        got.append(buf, n);
        if (zstopped(o.z)) break;
    }
    ASSERT_TRUE(zstopped(o.z));
    EXPECT_FALSE(zerror(o.z) || zeof(o.z));
    EXPECT_LE(got.size(), a.size()) << "decoded past the empty streams before the stop";
    EXPECT_LT(bytes_read() - start, a_xz + empties.size() / 2) << "bytes read by the stop";
    got += read_all(o.z);
    EXPECT_TRUE(got == a + b);
    EXPECT_TRUE(zeof(o.z));
}

// The indexes are walked back over stream padding: every block of both
// streams is an access point, and a seek lands on the right bytes.
TEST(XzBounds, StreamPaddingBetweenAndAfterTheStreams) {
    qt::TempDir dir;
    const std::string a = qt::random_bytes(400000, 5), b = qt::random_bytes(500000, 6);
    qt::write_file("a", a);
    qt::write_file("b", b);
    qt::shell("xz -T2 --block-size=100000 -c a > a.xz && xz -T2 --block-size=120000 -c b > b.xz");
    qt::write_file("c.xz", qt::read_file("a.xz") + std::string(4, '\0') + qt::read_file("b.xz") + std::string(8, '\0'));
    qt::Opened o("c.xz");
    ASSERT_NE(o.z, nullptr);
    const std::string whole = a + b;
    for (const size_t at : {size_t{0}, size_t{399990}, size_t{750001}, size_t{123456}, whole.size() - 7}) {
        ASSERT_EQ(zseek(o.z, static_cast<int64_t>(at), SEEK_SET), 0);
        std::string got(7, '\0');
        ASSERT_EQ(zread(o.z, got.data(), got.size()), got.size()) << at;
        EXPECT_TRUE(got == whole.substr(at, 7)) << at;
    }
    EXPECT_EQ(zstats(o.z).points, 4u + 5u);
    EXPECT_FALSE(zerror(o.z));
}

// A seek deep into a block: a stop asked for at the first poll ends the
// read after little decoding, and the next read goes on to the bytes asked
// for, in one block or in a later block of several.
TEST(XzBounds, StopInALongBlockThenGoOn) {
    qt::TempDir dir;
    const int64_t far = 24 << 20;
    qt::shell("{ head -c " + std::to_string(far) + " /dev/zero; printf marker; } > d");
    for (const char* command : {"xz -1 -c d > c.xz", "xz -1 -T2 --block-size=8MiB -c d > c.xz"}) {
        SCOPED_TRACE(command);
        qt::shell(command);
        Counter counter;
        counter.stop = true;
        qt::Opened o("c.xz", ZFormat::none, counter.hook());
        ASSERT_NE(o.z, nullptr);
        ASSERT_EQ(zseek(o.z, far - 3, SEEK_SET), 0);
        char got[9] = {};
        EXPECT_EQ(zread(o.z, got, sizeof got), 0u);
        EXPECT_TRUE(zstopped(o.z));
        EXPECT_FALSE(zerror(o.z) || zeof(o.z));
        EXPECT_LT(zstats(o.z).decoded, uint64_t{1} << 20);
        counter.stop = false;
        EXPECT_EQ(zread(o.z, got, sizeof got), sizeof got);
        EXPECT_EQ(std::string(got, sizeof got), std::string(3, '\0') + "marker");
    }
}

// ---- A block header claiming a dictionary of 1.5 GiB ----

// Sets the LZMA2 dictionary of the block whose header is at `at` to the
// size code (37: 1.5 GiB), and the header's check to match.
void patch_dictionary(std::string* file, size_t at, uint8_t code) {
    auto* h = reinterpret_cast<uint8_t*>(file->data() + at);
    const size_t size = (h[0] + 1u) * 4;
    const uint8_t flags = h[1];
    size_t p = 2;
    auto skip_vli = [&] {
        while (h[p] & 0x80) ++p;
        ++p;
    };
    if (flags & 0x40) skip_vli();
    if (flags & 0x80) skip_vli();
    for (int f = 0; f <= (flags & 3); ++f) {
        const uint8_t id = h[p];
        skip_vli();
        const uint8_t props = h[p];
        skip_vli();
        if (id == 0x21) h[p] = code;
        p += props;
    }
    const uint32_t crc = lzma_crc32(h, size - 4, 0);
    for (int i = 0; i < 4; ++i) h[size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// The block headers' offsets and dictionaries, as `xz --robot -lvv` lists them.
std::vector<std::pair<size_t, std::string>> block_list(const std::string& path) {
    qt::shell("xz --robot -lvv " + path + " > list");
    std::vector<std::pair<size_t, std::string>> blocks;
    std::istringstream list(qt::read_file("list"));
    for (std::string line; std::getline(list, line);) {
        if (line.rfind("block\t", 0) != 0) continue;
        std::istringstream f(line);
        std::string word, stream, in_stream, number, filters;
        size_t in = 0;
        f >> word >> stream >> in_stream >> number >> in;
        filters = line.substr(line.rfind('\t') + 1);
        blocks.emplace_back(in, filters);
    }
    return blocks;
}

// The program listing archive in a child process (Esc at the list): its
// peak resident memory in KiB, or 0 when it did not end well.
long peak_of_listing(const std::string& archive) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(QUENDLE_HEADLESS_BIN, QUENDLE_HEADLESS_BIN, "--keys", "ESC ESC", archive.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return usage.ru_maxrss;
}

struct Framing {
    const char* name;
    bool trailing;  // bytes after the last stream: no index can be read, and the file is decoded from its start
};

const Framing kFramings[] = {{"header_scan", false}, {"ordinary_decoding", true}};

void PrintTo(const Framing& f, std::ostream* os) { *os << f.name; }

class HugeDictionary : public ::testing::TestWithParam<Framing> {};

// The first stream holds the first member; the second, of one block, the
// 256 MiB member and one more, its dictionary patched. The reading stops
// at that block with "Broken archive.", the first member listed, and no
// more memory than a plain listing takes.
TEST_P(HugeDictionary, RefusedAsDamageWithinTheMemoryOfAPlainListing) {
    qt::TempDir dir;
    qt::write_file("a.txt", "first\n");
    qt::write_file("z.txt", "last\n");
    qt::shell("truncate -s 256M zeros.bin");
    qt::shell("{ tar --format=gnu -cf - a.txt | head -c 1024 | xz -c; tar --format=gnu -cf - zeros.bin z.txt | "
              "xz -1 -c; } > c.xz");
    qt::shell("rm zeros.bin && tar --format=gnu -cf plain.tar a.txt z.txt");
    std::string file = qt::read_file("c.xz");
    auto blocks = block_list("c.xz");
    ASSERT_EQ(blocks.size(), 2u);
    patch_dictionary(&file, blocks[1].first, 37);
    qt::write_file("c.xz", file);
    blocks = block_list("c.xz");
    ASSERT_EQ(blocks[1].second, "--lzma2=dict=1536MiB");
    if (GetParam().trailing) qt::shell("printf junk >> c.xz");

    HeadlessHost host;
    std::vector<std::string> boxes;
    host.on_wait = [&] {
        if (qt::message_box_shown()) boxes.push_back(qt::message_text());
    };
    host.keys = {kEsc, kEsc};
    ASSERT_EQ(headless_run(host, {"c.xz", "ARCHIVE"}), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"Broken archive."});
    EXPECT_EQ(files, 1);
    if (files > 0) {
        EXPECT_STREQ(reinterpret_cast<const char*>(finfo[0].name), "a.txt");
    }

    const long plain = peak_of_listing("plain.tar");
    ASSERT_GT(plain, 0);
    const long patched = peak_of_listing("c.xz");
    ASSERT_GT(patched, 0);
    EXPECT_LT(patched, plain + 64 * 1024) << "peak KiB, against " << plain << " for the plain tar";
}

INSTANTIATE_TEST_SUITE_P(XzBounds, HugeDictionary, ::testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
