// Signal masks and alternate signal stacks for every thread of the process.
//
// The asynchronous signals (an interrupt, a hang-up, a stop, a resize) are
// taken on the main thread only; the fault signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) are never blocked anywhere: a fault signal that
// is blocked in the thread that faults ends the process with no handler
// run, and the terminal would stay raw. Each thread runs its fault
// handlers on an alternate stack of its own, so that a stack overflow can
// still be handled.
#pragma once
#include <signal.h>

#include <thread>
#include <utility>

namespace base {

// Every signal but the fault signals.
sigset_t async_signals();

// Gives the calling thread an alternate signal stack, once; it is freed
// when the thread ends. False when no memory could be had for it.
bool ensure_alt_stack();

// Blocks the asynchronous signals in the calling thread while it lives;
// the fault signals stay as they were (unblocked).
class AsyncSignalsHeld {
public:
    AsyncSignalsHeld();
    ~AsyncSignalsHeld();
    AsyncSignalsHeld(const AsyncSignalsHeld&) = delete;
    AsyncSignalsHeld& operator=(const AsyncSignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Starts a worker thread: it begins with the asynchronous signals blocked
// (they are blocked in the caller while the thread is made, so that none
// can reach it before) and with an alternate signal stack of its own.
// Throws as std::thread does when no thread can be made.
template <typename F>
std::thread start_thread(F&& body) {
    AsyncSignalsHeld held;
    return std::thread([body = std::forward<F>(body)]() mutable {
        ensure_alt_stack();
        body();
    });
}

}  // namespace base
