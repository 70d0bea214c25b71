// The whole program on a compressed archive with its index on: the second
// run shows the same screens as the first, cell for cell, and extracts the
// same bytes; a header record the archive does not confirm (an index
// altered with the cache's secret) gives "Broken archive." for that member,
// which is not written, and an old file at its name stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "support/headless_work.h"
#include "support/index_support.h"
#include "support/zlib_support.h"
#include "zio/index_file.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kF4 = 0x3E00, kDown = 0x5000, kHome = 0x4700, kEsc = 0x011B;

class IndexApp : public qt::HeadlessWork {
protected:
    qt::CacheHome home{{.threshold = 0}};
    std::vector<qt::Shot> shots;
    std::string tar;

    void SetUp() override {
        qt::HeadlessWork::SetUp();
        at_wait = [this] { shots.push_back(qt::Shot::take()); };
        for (int i = 0; i < 30; ++i) {
            std::string data(static_cast<size_t>(i * 700 + 1), static_cast<char>('a' + i % 26));
            tar += qt::tar_member("f" + std::to_string(i) + ".txt", data);
        }
        tar += qt::tar_end();
        qt::write_file(archive, qt::gzip_member(tar));
    }
    int run_shots(const std::vector<uint16_t>& keys) {
        shots.clear();
        return run(keys);
    }
    std::string index_file() {
        if (!fs::is_directory(home.cache)) return "";
        for (auto& e : fs::directory_iterator(home.cache))
            if (e.path().extension() == ".idx") return e.path();
        return "";
    }
};

TEST_F(IndexApp, TheSecondRunShowsAndExtractsTheSame) {
    const std::vector<uint16_t> keys = {kHome, kDown, kDown, kF4, kDown, kF4, kEsc};
    ASSERT_EQ(run_shots(keys), 0);
    const std::vector<qt::Shot> first = shots;
    const std::string f2 = file("F2.TXT"), f3 = file("F3.TXT");
    ASSERT_FALSE(index_file().empty());
    fresh_work();
    ASSERT_EQ(run_shots(keys), 0);
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(shots.size(), first.size());
    for (size_t i = 0; i < shots.size(); ++i) EXPECT_TRUE(shots[i] == first[i]) << "key wait " << i;
    EXPECT_EQ(file("F2.TXT"), f2);
    EXPECT_EQ(file("F3.TXT"), f3);
    EXPECT_EQ(f3, std::string(2101, 'd'));
}

TEST_F(IndexApp, AHeaderTheArchiveDoesNotConfirmIsNotWritten) {
    ASSERT_EQ(run({kEsc}), 0);
    const std::string path = index_file();
    ASSERT_FALSE(path.empty());
    auto cache = zio::IndexCache::open();
    ASSERT_NE(cache, nullptr);
    zio::ContentKey key;
    key.size = fs::file_size(archive);
    const std::string stem = fs::path(path).stem();
    for (size_t i = 0; i < 16; ++i) key.hash[i] = static_cast<uint8_t>(std::stoi(stem.substr(2 * i, 2), nullptr, 16));
    const std::string raw = qt::read_file(path);
    auto ix = zio::decode_index(std::vector<uint8_t>(raw.begin(), raw.end()), key, zio::IndexFormat::gzip,
                                cache->secret());
    ASSERT_TRUE(ix);
    // The third member's header: a changed mode field (not shown on screen).
    ASSERT_GE(ix->records.size(), 3u);
    ix->records[2].bytes[101] ^= 1;
    auto sealed = zio::encode_index(*ix, cache->secret());
    qt::write_file(path, std::string(sealed.begin(), sealed.end()));

    qt::write_file(work + "/F2.TXT", "old");
    // The box taken with Esc, then the program left.
    ASSERT_EQ(run({kHome, kDown, kDown, kF4, kEsc, kEsc}), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"Broken archive."});
    EXPECT_EQ(file("F2.TXT"), "old") << "the old file left as it was";
    EXPECT_TRUE(index_file().empty()) << "the index removed";
    // The next run decodes, extracts right and makes a new index.
    fresh_work();
    ASSERT_EQ(run({kHome, kDown, kDown, kF4, kEsc}), 0);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(file("F2.TXT"), std::string(1401, 'c'));
    EXPECT_FALSE(index_file().empty());
}

// A reading that "Not enough memory." ends is not complete: no index is
// saved of it; the same run with the memory there saves one.
TEST_F(IndexApp, AReadingEndedByNotEnoughMemorySavesNothing) {
    for (const bool short_of_memory : {true, false}) {
        SCOPED_TRACE(short_of_memory ? "short of memory" : "memory enough");
        fs::remove_all(home.cache);
        // The catalogue takes two blocks for each member: it ends inside it.
        host.on_start = [&] { dos_heap_fail_after(short_of_memory ? 9 : 0); };
        ASSERT_EQ(run({kEsc, kEsc}), 0);
        EXPECT_EQ(boxes, short_of_memory ? qt::Boxes{"Not enough memory."} : qt::Boxes{});
        EXPECT_EQ(index_file().empty(), short_of_memory);
    }
}

}  // namespace
