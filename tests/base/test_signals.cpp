// Worker threads: asynchronous signals blocked, faults never, and an
// alternate signal stack of their own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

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

// A thread that had an alternate stack (as a sanitizer's runtime gives
// each thread) has it back when it ends, after the own one is freed: its
// maker frees it then. Seen from a thread-specific destructor, which runs
// after the thread's C++ destructors.
void* g_stack_at_end = nullptr;
void note_stack(void*) {
    stack_t st{};
    sigaltstack(nullptr, &st);
    g_stack_at_end = (st.ss_flags & SS_DISABLE) ? nullptr : st.ss_sp;
}

TEST(Signals, AThreadsEarlierStackIsPutBackAtItsEnd) {
    static char earlier[64 * 1024];
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, note_stack), 0);
    void* own = nullptr;
    void* had = nullptr;
    std::thread([&] {
        // Under a sanitizer the thread has its runtime's stack already:
        // that one is the earlier stack then.
        stack_t st{};
        sigaltstack(nullptr, &st);
        if ((st.ss_flags & SS_DISABLE) || !st.ss_sp) {
            st = stack_t{};
            st.ss_sp = earlier;
            st.ss_size = sizeof earlier;
            ASSERT_EQ(sigaltstack(&st, nullptr), 0);
        }
        had = st.ss_sp;
        pthread_setspecific(key, &key);
        ASSERT_TRUE(base::ensure_alt_stack());
        stack_t now{};
        sigaltstack(nullptr, &now);
        own = now.ss_sp;
    }).join();
    pthread_key_delete(key);
    EXPECT_NE(own, had);
    EXPECT_EQ(g_stack_at_end, had);
}

}  // namespace
