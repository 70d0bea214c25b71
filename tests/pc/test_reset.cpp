// The machine reset: the state the machine keeps itself (the host hook-up,
// the refresh throttle) and what the layers above registered with it (the
// heap's failure, the write watch, the screen library's globals) all come
// back to where they start, so that no test has to undo one by hand.
#include <gtest/gtest.h>

#include "dos/dos.h"
#include "pc/host.h"
#include "pc/pc.h"
#include "screen/win_obj.h"
#include "support/support.h"

namespace {

struct CountingHost : PcHost {
    int refreshes = 0;
    uint16_t wait_key() override { return 0x011B; }
    bool poll_key(uint16_t*) override { return false; }
    void refresh() override { ++refreshes; }
};

TEST(Reset, TheMachinesOwnStateStartsAgain) {
    CountingHost host;
    pc_reset();
    pc_set_host(&host);
    pc_refresh_if_due();
    EXPECT_EQ(host.refreshes, 1) << "the first refresh is due at once";
    pc_reset();
    EXPECT_NE(pc_host(), &host) << "the host stays attached";
    // At once after the reset (well within a refresh's interval) the next
    // refresh is due again.
    pc_set_host(&host);
    pc_refresh_if_due();
    EXPECT_EQ(host.refreshes, 2);
    pc_reset();
}

TEST(Reset, EveryLayerThatRegisteredStartsAgain) {
    qt::TempDir dir;
    pc_reset();
    WindMin = 0x0101;
    WindMax = 0x0202;
    SegB800 = 0x1234;
    SegB000 = 0x5678;
    CheckSnow = 1;
    dos_heap_fail_after(1);
    static int watched = 0;
    dos_set_write_watch(+[] { ++watched; });
    pc_reset();
    EXPECT_EQ(WindMin, 0x0000);
    EXPECT_EQ(WindMax, 0x184F);
    EXPECT_EQ(SegB800, SEG_COLOR);
    EXPECT_EQ(SegB000, SEG_MONO);
    EXPECT_EQ(CheckSnow, 0);
    void* p = dos_malloc(16);
    EXPECT_NE(p, nullptr) << "the heap's failure outlived the reset";
    dos_free(p);
    DOSFILE* out = dos_fopen("W.DAT", "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dos_fwrite("w", 1, 1, out), 1u);
    EXPECT_EQ(dos_fclose(out), 0);
    EXPECT_EQ(watched, 0) << "the write watch outlived the reset";
    // The same writes with the watch set do reach it.
    dos_set_write_watch(+[] { ++watched; });
    out = dos_fopen("X.DAT", "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dos_fclose(out), 0);
    EXPECT_GT(watched, 0);
    pc_reset();
}

}  // namespace
