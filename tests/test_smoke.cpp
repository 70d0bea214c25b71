/*
 * Checks that a headless run without arguments prints the syntax and returns 0.
 */
#include <gtest/gtest.h>

#include "headless.h"

TEST(Smoke, UsageWithoutArguments) {
    HeadlessHost host;
    EXPECT_EQ(headless_run(host, {}), 0);
    EXPECT_NE(host.out.find("Syntax: QUENDLE.EXE <filename>.TAR\n\n"), std::string::npos);
}
