/*
 * Runs the program headless, checking exact usage text without arguments and a screen row with a
 * one-member tar.
 */
#include <gtest/gtest.h>

#include "support/support.h"

TEST(Smoke, UsageWithoutArguments) {
    HeadlessHost host;
    EXPECT_EQ(headless_run(host, {}), 0);
    EXPECT_EQ(host.out,
              "Quendle \xFE v1.00 \xFE tar archive browser and extractor\n\n"
              "Syntax: QUENDLE.EXE <filename>.TAR\n\n");
}

TEST(Smoke, ListsAnArchiveBuiltInTheTest) {
    qt::TempDir dir;
    qt::write_file("a.tar", qt::tar_member("hello.txt", "hi\n") + qt::tar_end());
    HeadlessHost host;
    std::string row;
    // Captures the row during the run; if this never fires, row stays empty and the search below
    // fails.
    host.on_wait = [&] { row = qt::cells(0, 3, 80); };
    EXPECT_EQ(headless_run(host, {"a.tar"}), 0);
    EXPECT_NE(row.find("hello.txt"), std::string::npos) << row;
}
