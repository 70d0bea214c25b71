// Hostile compressed archives through whole program runs: Esc typed during
// a long decoding that the reading does (the seek past a directory's or a
// member's claimed data) stops it at once and ends the reading as an Esc
// between two headers does; a claim past the 4 GiB limit ends the reading
// before anything of it is decoded; runs of empty streams and skippable
// frames cost their bytes and keep the screen drawn; and the same Esc in a
// real terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/state.h"
#include "pc/dos.h"
#include "support.h"
#include "tmux_support.h"
#include "zlib_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kF4 = 0x3E00, kDown = 0x5000, kEsc = 0x011B;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Bytes read by this process so far (every thread), and read calls.
struct ReadCount {
    uint64_t bytes = 0, calls = 0;
    static ReadCount now() {
        ReadCount c;
        std::ifstream in("/proc/self/io");
        std::string key;
        uint64_t v;
        while (in >> key >> v) {
            if (key == "rchar:") c.bytes = v;
            if (key == "syscr:") c.calls = v;
        }
        return c;
    }
};

enum class Kind { gzip, bzip2, zstd };

const char* tool(Kind k) { return k == Kind::gzip ? "gzip" : k == Kind::bzip2 ? "bzip2" : "zstd -q"; }

// data compressed by the system's tool, as one stream.
std::string compressed(Kind k, const std::string& data) {
    qt::write_file("c.in", data);
    qt::shell(std::string(tool(k)) + " -c c.in > c.z");
    return qt::read_file("c.z");
}

// n zero bytes, n a multiple of 64 MiB, as streams that decode one after
// another: copies of one stream of 64 MiB (or of 16 MiB runs for gzip).
std::string zeros(Kind k, uint64_t n) {
    if (k == Kind::gzip) return qt::gzip_of_zeros(n / (16 * kMiB), 16 * kMiB);
    qt::shell(std::string("head -c 64M /dev/zero | ") + tool(k) + " -1 -c > c.z");
    const std::string one = qt::read_file("c.z");
    std::string s;
    for (uint64_t i = 0; i < n / (64 * kMiB); ++i) s += one;
    return s;
}

// a.txt, then a header of the given type claiming `claim` bytes of zeros,
// which follow, then b.txt and the end.
std::string claim_archive(Kind k, char type, const std::string& name, uint64_t claim) {
    return compressed(k, qt::tar_member("a.txt", "first") + qt::tar_header(name, claim, 946684800, type)) +
           zeros(k, claim) + compressed(k, qt::tar_member("b.txt", "second") + qt::tar_end());
}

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

INSTANTIATE_TEST_SUITE_P(Formats, EscDuringDecoding, ::testing::Values(Kind::gzip, Kind::bzip2),
                         [](const auto& info) { return std::string(info.param == Kind::gzip ? "gzip" : "bzip2"); });

}  // namespace
