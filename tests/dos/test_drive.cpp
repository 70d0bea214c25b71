// The drive's write streams and directories on their own: names that
// would leave the current directory refused, the rest written below it,
// seeks followed, and a FIFO at a name replaced without being opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "dos/dos.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

TEST(DosFiles, WritesAndDirectoriesStayBelowTheCurrentDirectory) {
    qt::TempDir dir;
    fs::create_directory("work");
    fs::current_path("work");
    dos_forget_directories();  // the drive is this directory
    struct Case {
        const char* name;
        bool allowed;
        const char* host;  // where it lands, relative to work/
    };
    const Case cases[] = {
        {"\\x", false, ""},        {"/x", false, ""},      {"..", false, ""},
        {"..\\x", false, ""},      {"a\\..\\..\\x", false, ""}, {"a/../../x", false, ""},
        {"a\\..", false, ""},      {"..x", true, "..x"},   {"x..", true, "x.."},
        {".x", true, ".x"},        {"d\\...", true, "d/..."},
        // Now that d is open, the same refusals in it, and its other spellings.
        {"d\\..", false, ""},     {"d\\.", false, ""},    {"d\\", false, ""},
        {"d\\\x1b.x", false, ""}, {"d\\\\y.x", true, "d/y.x"}, {"d/z.x", true, "d/z.x"},
    };
    fs::create_directory("d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DOSFILE* out = dos_fopen(c.name, "wb");
        EXPECT_EQ(out != nullptr, c.allowed);
        if (out) {
            EXPECT_EQ(dos_fwrite("abc", 1, 3, out), 3u);
            EXPECT_EQ(dos_fclose(out), 0);
            EXPECT_EQ(qt::read_file(c.host), "abc");
            fs::remove(c.host);
        }
        const int made = dos_mkdir(c.name);
        EXPECT_EQ(made == 0, c.allowed);
        if (made == 0) {
            EXPECT_TRUE(fs::is_directory(c.host));
            fs::remove(c.host);
        }
    }
    fs::current_path(dir.path);
    EXPECT_EQ(qt::tree(dir.path), (std::set<std::string>{"work", "work/d"}));
}

TEST(DosFiles, WriteStreamsFollowSeeksAndReplaceFifos) {
    qt::TempDir dir;
    dos_forget_directories();  // the drive is this directory
    DOSFILE* out = dos_fopen("SEEK.DAT", "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dos_fwrite("hello world", 1, 11, out), 11u);
    EXPECT_EQ(dos_fseek(out, 6, SEEK_SET), 0);
    EXPECT_EQ(dos_fwrite("W", 1, 1, out), 1u);
    EXPECT_EQ(dos_fseek(out, 0, SEEK_END), 0);
    EXPECT_EQ(dos_fwrite("!", 1, 1, out), 1u);
    EXPECT_EQ(dos_fclose(out), 0);
    EXPECT_EQ(qt::read_file("SEEK.DAT"), "hello World!");

    // A FIFO at the name is replaced by the file and never opened, so its
    // reader gets nothing. (The data fit in a pipe's buffer: a stream that
    // wrongly opened the FIFO fails the test instead of waiting for ever.)
    ASSERT_EQ(mkfifo("PIPE.DAT", 0644), 0);
    const int reader = open("PIPE.DAT", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string data = qt::random_bytes(60000, 11);
    out = dos_fopen("PIPE.DAT", "wb");
    ASSERT_NE(out, nullptr);
    bool written = true;
    for (size_t i = 0; written && i < data.size(); i += 512) {
        const size_t n = std::min<size_t>(512, data.size() - i);
        written = dos_fwrite(data.data() + i, 1, n, out) == n;
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(dos_fclose(out), 0);
    char c;
    EXPECT_EQ(read(reader, &c, 1), 0) << "the FIFO was opened for writing";
    close(reader);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("PIPE.DAT")));
    EXPECT_TRUE(qt::read_file("PIPE.DAT") == data);
}

}  // namespace
