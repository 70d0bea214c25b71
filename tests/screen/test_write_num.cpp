// WriteNum: a number written in a field as "%*d" formats it (the C
// library's formatter is the oracle), on the emulated screen.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "host/headless.h"
#include "pc/pc.h"
#include "screen/win.h"
#include "screen/win_obj.h"
#include "support/support.h"

namespace {

TEST(WriteNum, WritesWhatTheFormatterGives) {
    const int32_t numbers[] = {0, 7, -7, 10, 99999, 32767, -32768, INT_MAX, INT_MIN};
    // Narrower than the number, wider, left-aligned (negative), cut at 79.
    const int widths[] = {0, 1, 3, 7, 12, -5, -12, 79, 100, -100};
    for (const int32_t n : numbers) {
        for (const int w : widths) {
            pc_reset();
            pc_set_host(nullptr);
            CheckSnow = 0;
            Window(1, 1, 80, 25);
            char want[80];
            std::snprintf(want, sizeof want, "%*d", w, static_cast<int>(n));
            WriteNum(1, 1, n, w, 0x0E);
            const std::string expected(want);
            EXPECT_EQ(qt::cells(0, 0, 80), expected + std::string(80 - expected.size(), ' '))
                << n << " in a width of " << w;
            EXPECT_EQ(screen_attr(static_cast<int>(expected.size()) - 1, 0), 0x0E) << n << ", " << w;
        }
    }
    pc_reset();
}

}  // namespace
