// Worker threads: asynchronous signals blocked, faults never, and an
// alternate signal stack of their own.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/signals.h"

namespace {

struct ThreadSignals {
    bool int_blocked, term_blocked, winch_blocked;
    bool fault_blocked[5];
    bool alt_stack;
};

ThreadSignals look() {
    ThreadSignals r{};
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    r.int_blocked = sigismember(&cur, SIGINT);
    r.term_blocked = sigismember(&cur, SIGTERM);
    r.winch_blocked = sigismember(&cur, SIGWINCH);
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    for (int i = 0; i < 5; ++i) r.fault_blocked[i] = sigismember(&cur, faults[i]);
    stack_t st{};
    sigaltstack(nullptr, &st);
    r.alt_stack = !(st.ss_flags & SS_DISABLE) && st.ss_size > 0;
    return r;
}

TEST(Signals, AWorkerBlocksAsynchronousSignalsOnlyAndHasItsOwnStack) {
    ThreadSignals seen{};
    base::start_thread([&] { seen = look(); }).join();
    EXPECT_TRUE(seen.int_blocked);
    EXPECT_TRUE(seen.term_blocked);
    EXPECT_TRUE(seen.winch_blocked);
    for (bool b : seen.fault_blocked) EXPECT_FALSE(b);
    EXPECT_TRUE(seen.alt_stack);
    // The caller's own mask is as it was.
    EXPECT_FALSE(look().int_blocked);
}

TEST(Signals, AHoldLeavesFaultsUnblockedAndEndsWithItsScope) {
    {
        base::AsyncSignalsHeld held;
        const ThreadSignals in = look();
        EXPECT_TRUE(in.term_blocked);
        for (bool b : in.fault_blocked) EXPECT_FALSE(b);
    }
    EXPECT_FALSE(look().term_blocked);
}

}  // namespace
