#include "host/terminal_owner.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "base/io.h"
#include "dos/end.h"

namespace {

// ---- State shared with the signal handlers ----
// Set up while the handlers are held back: the strings that leave and
// re-enter the program's screen, and the terminal modes of the shell and
// of the program. Afterwards only the handlers change them.

volatile sig_atomic_t g_active = 0;          // the terminal is in the program's modes
volatile sig_atomic_t g_suspended = 0;       // left by the suspend handler
volatile sig_atomic_t g_winch = 0;           // the window size changed
volatile sig_atomic_t g_redraw = 0;          // the screen must be drawn afresh
volatile sig_atomic_t g_cursor_visible = 0;  // as last shown
// Stopped without notice and continued in the background: the program's
// screen is still on the terminal, the modes are the shell's.
volatile sig_atomic_t g_stranded = 0;

int g_in = STDIN_FILENO;
int g_out = STDOUT_FILENO;
int g_wake[2] = {-1, -1};  // self-pipe: handlers wake the key wait

struct termios g_shell_modes;
struct termios g_prog_modes;

struct Str {
    char s[512];
    size_t n = 0;
};
Str g_leave;  // attributes off, cursor on, keypad local, main screen back
Str g_enter;  // alternate screen, keypad transmit
Str g_civis;
Str g_cnorm;

void set_str(Str* out, const std::string& s) {
    out->n = s.size() < sizeof out->s ? s.size() : sizeof out->s;
    std::memcpy(out->s, s.data(), out->n);
}


void wake() {
    const char c = 0;
    if (g_wake[1] >= 0) (void)!::write(g_wake[1], &c, 1);
}

// Leaves the program's screen and modes; async-signal-safe.
void leave_now() {
    if (g_stranded) {
        // The modes are the shell's already; only the screen is left.
        g_stranded = 0;
        base::write_all(g_out, g_leave.s, g_leave.n);
        return;
    }
    if (!g_active) return;
    g_active = 0;
    base::write_all(g_out, g_leave.s, g_leave.n);
    tcsetattr(g_in, TCSADRAIN, &g_shell_modes);
}

void resume_now() {
    if ((g_suspended || g_active) && !owner::in_foreground()) {
        // Continued in the background: the shell keeps the terminal, its
        // modes and its screen. The key wait stops us again until we are
        // brought to the foreground.
        if (g_active) {
            // Stopped without notice (SIGSTOP), then sent on (bg).
            g_active = 0;
            g_suspended = 1;
            g_stranded = 1;
        }
        wake();
        return;
    }
    if (g_suspended) {
        g_suspended = 0;
        // The shell's modes may have changed while we were suspended;
        // those are the ones to give back at the end. After a stop without
        // notice the terminal may still be in ours: the ones seen at the
        // start stay.
        if (!g_stranded) tcgetattr(g_in, &g_shell_modes);
        g_stranded = 0;
        tcsetattr(g_in, TCSADRAIN, &g_prog_modes);
        base::write_all(g_out, g_enter.s, g_enter.n);
        const Str& cur = g_cursor_visible ? g_cnorm : g_civis;
        base::write_all(g_out, cur.s, cur.n);
        g_active = 1;
    } else if (g_active) {
        // Stopped without notice (SIGSTOP) and continued in the foreground:
        // the shell may have set its modes.
        tcsetattr(g_in, TCSADRAIN, &g_prog_modes);
    }
    g_redraw = 1;
    wake();
}

void install(int sig, void (*handler)(int), int flags);

// Faults of the program itself: handled even where the shell had them ignored.
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

bool is_crash(int sig) {
    for (int s : kCrashSignals)
        if (s == sig) return true;
    return false;
}

void on_fatal(int sig) {
    const int saved = errno;
    // In the middle of making a file: the drive ends the program itself
    // once the file can be discarded. A fault can't wait.
    if (!is_crash(sig) && dos_end_deferred(sig)) {
        install(sig, on_fatal, SA_RESETHAND);
        errno = saved;
        return;
    }
    owner::restore();
    // SA_RESETHAND made the action the default one; the signal is blocked
    // while we run, so it ends the process as soon as we return.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

void on_tstp(int) {
    const int saved = errno;
    if (g_active) {
        leave_now();
        g_suspended = 1;
    }
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);  // stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &set, nullptr);
    install(SIGTSTP, on_tstp, 0);
    resume_now();
    errno = saved;
}

void on_cont(int) {
    const int saved = errno;
    resume_now();
    errno = saved;
}

void on_winch(int) {
    const int saved = errno;
    g_winch = 1;
    wake();
    errno = saved;
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sigdelset(&sa.sa_mask, SIGCONT);  // a stopped suspend handler must see SIGCONT
    // On the thread's alternate stack: a handler can still run after the
    // stack overflowed.
    sa.sa_flags = flags | SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
}

bool ignored(int sig) {
    struct sigaction old;
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// Every signal whose default action ends the process, but for the faults
// below, SIGPIPE and SIGXFSZ, and SIGKILL, which cannot be caught. The
// real-time signals (SIGRTMIN to SIGRTMAX) end it too.
const int kEndSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
    SIGXCPU, SIGIO, SIGPWR, SIGSYS, SIGTRAP,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

template <typename F>
void for_each_end_signal(F f) {
    for (int sig : kEndSignals) f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_end_signal([&](int sig) { sigaddset(&set, sig); });
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGWINCH);
    return set;
}

}  // namespace

namespace owner {

bool open(std::string* why) {
    if (!isatty(g_in) || !isatty(g_out)) {
        *why = "standard input and output must be a terminal";
        return false;
    }
    if (tcgetattr(g_in, &g_shell_modes) != 0) {
        *why = std::string("cannot read the terminal's modes: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        *why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

SignalHold::SignalHold() {
    const sigset_t held = handled_set();
    sigprocmask(SIG_BLOCK, &held, &old_);
}

SignalHold::~SignalHold() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void install_end_handlers() {
    // A signal the shell had us ignore (nohup, background job) stays ignored.
    for_each_end_signal([](int sig) {
        if (!ignored(sig)) install(sig, on_fatal, SA_RESETHAND);
    });
    for (int sig : kCrashSignals) install(sig, on_fatal, SA_RESETHAND);
    // A destination that is a pipe whose reader has gone, or a file that
    // has reached the file-size limit: the write fails and is reported like
    // any other, instead of the signal ending the program.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void install_handlers() {
    install_end_handlers();
    if (!ignored(SIGTSTP)) install(SIGTSTP, on_tstp, 0);
    install(SIGCONT, on_cont, SA_RESTART);
    install(SIGWINCH, on_winch, SA_RESTART);
}

void taken(const std::string& leave, const std::string& enter, const std::string& cursor_on,
           const std::string& cursor_off) {
    tcgetattr(g_in, &g_prog_modes);
    set_str(&g_leave, leave);
    set_str(&g_enter, enter);
    set_str(&g_cnorm, cursor_on);
    set_str(&g_civis, cursor_off);
    g_active = 1;
}

void left_by_ncurses(const std::string& rest) { set_str(&g_leave, rest); }

void restore() {
    dos_discard_temporaries();
    leave_now();
}

void lost() {
    g_active = 0;
    g_stranded = 0;
}

bool active() { return g_active; }

void shell_modes_back() { tcsetattr(g_in, TCSADRAIN, &g_shell_modes); }

void cursor_shown(bool visible) { g_cursor_visible = visible ? 1 : 0; }

int input_fd() { return g_in; }
int output_fd() { return g_out; }
int wake_fd() { return g_wake[0]; }

bool in_foreground() {
    const pid_t fg = tcgetpgrp(g_in);
    return fg < 0 || fg == getpgrp();
}

bool suspended() { return g_suspended; }

Events take_events() {
    char buf[64];
    while (g_wake[0] >= 0 && ::read(g_wake[0], buf, sizeof buf) > 0) {
    }
    Events e;
    if (g_winch) {
        g_winch = 0;
        e.resized = true;
    }
    if (g_redraw) {
        g_redraw = 0;
        e.redraw = true;
    }
    return e;
}

}  // namespace owner
