// Process entry: runs the program on the terminal host and gives the
// terminal back whichever way the program ends.
#include <locale.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "app/quendle.h"
#include "base/signals.h"
#include "dos/end.h"
#include "host/cli.h"
#include "host/cp437.h"
#include "host/printable.h"
#include "host/terminal.h"
#include "pc/bios_keys.h"
#include "pc/pc.h"

namespace {

// Without an archive the program only prints its usage text; no terminal
// is needed for that. Its text is code page 437.
struct StdoutHost final : PcHost {
    uint16_t wait_key() override { return pckey::Esc; }
    bool poll_key(uint16_t*) override { return false; }
    void write_stdout(const char* bytes, size_t n) override {
        const std::string text = cp437_to_utf8(bytes, n);
        PcHost::write_stdout(text.data(), text.size());
    }
};

// A message on standard error; what came from outside is shown escaped.
void report(const std::string& text) { std::fprintf(stderr, "quendle: %s\n", printable(text).c_str()); }

#ifdef QUENDLE_FAULT_KEYS
// The tests' variant of the program: '!' overflows the main thread's
// stack, '@' the stack of a worker thread started as the decoders start
// theirs, on the main screen or during a copy (where the keys are looked
// at on each refresh; any other key is kept for the program).
volatile int g_depth_limit = 1 << 30;  // far past any stack

[[gnu::noinline]] int overflow(int depth) {
    if (depth >= g_depth_limit) return 0;
    volatile char frame[4096];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[(depth + 1) % sizeof frame];
}

void fault_on(uint16_t key) {
    if ((key & 0xFF) == '!') overflow(0);
    if ((key & 0xFF) == '@') base::start_thread([] { overflow(0); }).join();
}

struct FaultingHost final : PcHost {
    explicit FaultingHost(TerminalHost& t) : host(t) {}
    uint16_t wait_key() override {
        uint16_t key;
        if (!take_kept(&key)) key = host.wait_key();
        fault_on(key);
        return key;
    }
    bool poll_key(uint16_t* key) override {
        if (!take_kept(key) && !host.poll_key(key)) return false;
        fault_on(*key);
        return true;
    }
    void refresh() override {
        host.refresh();
        if (!has_kept && host.poll_key(&kept)) {
            fault_on(kept);
            has_kept = true;
        }
    }
    void write_stdout(const char* bytes, size_t n) override { host.write_stdout(bytes, n); }
    bool take_kept(uint16_t* key) {
        if (!has_kept) return false;
        has_kept = false;
        *key = kept;
        return true;
    }
    TerminalHost& host;
    uint16_t kept = 0;
    bool has_kept = false;
};
#endif

int run(PcHost& host, int argc, char** argv) {
    pc_set_host(&host);
    int status;
    try {
        status = quendle_main(argc, argv);
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    pc_set_host(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    pc_reset();
    if (int status; cli_answer(argc, argv, &status)) return status;
    if (argc < 2) {
        StdoutHost host;
        return run(host, argc, argv);
    }
    if (!isatty(STDOUT_FILENO)) {
        report(std::string("standard output is not a terminal; Quendle shows ") + argv[1] + " on a terminal only");
        return 1;
    }
    if (!isatty(STDIN_FILENO)) {
        report("standard input is not a terminal; Quendle reads its keys from one");
        return 1;
    }
    setlocale(LC_ALL, "");
    // The handlers that give the terminal back run on it, also after the
    // stack overflowed.
    base::ensure_alt_stack();

    TerminalHost host;
    std::string why;
    if (!host.start(&why)) {
        report(why);
        return 1;
    }
    int status;
    try {
#ifdef QUENDLE_FAULT_KEYS
        FaultingHost faulting(host);
        status = run(faulting, argc, argv);
#else
        status = run(host, argc, argv);
#endif
    } catch (const std::exception& e) {
        host.stop();
        report(e.what());
        return 1;
    }
    host.stop();
    const std::string held = host.take_stdout();
    const std::string text = cp437_to_utf8(held.data(), held.size());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return status;
}
