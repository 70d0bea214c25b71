#include "base/signals.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>

namespace base {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Large enough for the crash handler (it writes the terminal's restore
// sequence and unlinks temporaries) with room for the sanitizers' own.
constexpr size_t kAltStackSize = 64 * 1024;

// The thread's own stack; at its end the one it had before is put back, so
// that whoever made that one (a sanitizer's runtime) finds and frees it.
struct AltStack {
    void* base = nullptr;
    stack_t before{};
    ~AltStack() {
        if (!base) return;
        stack_t back = before;
        if ((back.ss_flags & SS_DISABLE) || !back.ss_sp) {
            back = stack_t{};
            back.ss_flags = SS_DISABLE;
        }
        sigaltstack(&back, nullptr);
        munmap(base, kAltStackSize);
    }
};

thread_local AltStack t_alt_stack;

}  // namespace

sigset_t async_signals() {
    sigset_t set;
    sigfillset(&set);
    for (int sig : kFaultSignals) sigdelset(&set, sig);
    return set;
}

bool ensure_alt_stack() {
    if (t_alt_stack.base) return true;
    void* p = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    stack_t st{};
    st.ss_sp = p;
    st.ss_size = kAltStackSize;
    if (sigaltstack(&st, &t_alt_stack.before) != 0) {
        munmap(p, kAltStackSize);
        return false;
    }
    t_alt_stack.base = p;
    return true;
}

AsyncSignalsHeld::AsyncSignalsHeld() {
    const sigset_t set = async_signals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

AsyncSignalsHeld::~AsyncSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace base
