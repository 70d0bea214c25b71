// A compressed archive's index in a real terminal: the second start of the
// program lists the archive as the first did, from the index the first
// saved, and extracts its member.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/tmux_support.h"

namespace fs = std::filesystem;

namespace {

using namespace tt;

class IndexTerminal : public Terminal {};

TEST_F(IndexTerminal, TheSecondStartListsFromTheIndexAndExtracts) {
    // demo.tar with a member of 64 MiB of zeros, so that the first pass
    // decodes enough to be saved; the index on, its cache in the test's
    // directory.
    ASSERT_EQ(run({"sh", "-c",
                   "head -c 67108864 /dev/zero > zeros && tar --format=gnu -rf demo.tar zeros && "
                   "gzip -1 -c demo.tar > demo.tgz && rm -r src readme.txt zeros"},
                  dir_)
                  .status,
              0);
    const std::string cache = dir_ + "/xdg";
    setenv("QUENDLE_INDEX", "on", 1);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    std::string first, second, s;
    {
        Tmux& t = start(80, 25, "demo.tgz");
        ASSERT_TRUE(wait_main_screen(&first)) << first;
        ASSERT_TRUE(t.wait_text("zeros", &first)) << first;
        t.keys({"Escape"});
        EXPECT_EQ(status_after_exit(&s), 0) << s;
    }
    std::string index;
    for (auto& e : fs::directory_iterator(cache + "/quendle"))
        if (e.path().extension() == ".idx") index = e.path();
    ASSERT_FALSE(index.empty()) << "the first start saved no index";
    // Made old: the second start's read of it makes it recent again.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(index, old);
    Tmux& t = start(80, 25, "demo.tgz");
    ASSERT_TRUE(wait_main_screen(&second)) << second;
    ASSERT_TRUE(t.wait_text("zeros", &second)) << second;
    EXPECT_EQ(second, first);
    EXPECT_GT(fs::last_write_time(index), old + std::chrono::minutes(30)) << "the index was not read";
    t.keys({"Down", "F4"});
    const std::string extracted = dir_ + "/SRC/MAIN.C";
    wait_until([&] { return slurp(extracted) == "int main(void) { return 0; }\n"; }, extracted, 5000);
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
    setenv("QUENDLE_INDEX", "off", 1);
    setenv("XDG_CACHE_HOME", QUENDLE_SCRATCH_CACHE, 1);
}

}  // namespace
