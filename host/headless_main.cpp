// quendle-headless [--keys "NAME NAME ..."] [--screen] [--times] ARCHIVE [TITLE]
// Runs the program without a terminal on a key script; once the keys run
// out it presses Esc. With --screen it prints the screen as it stood at the
// last key wait (the screen the last key was typed on) and exits with the
// program's status. With --times it writes to standard error, at each key
// wait, the milliseconds since the start ("wait N MS"), for benchmarks.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/signals.h"
#include "host/cp437.h"
#include "host/headless.h"
#include "host/terminal_owner.h"

int main(int argc, char** argv) {
    // As in the terminal program: every signal that ends the run, a fault
    // included, leaves no file of a copy cut short; a destination pipe
    // whose reader has gone or the file-size limit is a write error.
    base::ensure_alt_stack();
    owner::install_end_handlers();
    HeadlessHost host;
    bool show = false, times = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
            std::istringstream in(argv[++i]);
            std::string name;
            while (in >> name) {
                auto k = key_from_name(name);
                if (!k) {
                    std::fprintf(stderr, "quendle-headless: unknown key '%s'\n", name.c_str());
                    return 2;
                }
                host.keys.push_back(*k);
            }
        } else if (std::strcmp(argv[i], "--screen") == 0) {
            show = true;
        } else if (std::strcmp(argv[i], "--times") == 0) {
            times = true;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    std::string last_screen;
    const auto start = std::chrono::steady_clock::now();
    long waits = 0;
    host.on_wait = [&] {
        if (show) last_screen = screen_text();
        if (times)
            std::fprintf(stderr, "wait %ld %.3f\n", ++waits,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    const int status = headless_run(host, args);
    const std::string out = cp437_to_utf8(host.out.data(), host.out.size());
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (show) std::fputs(last_screen.c_str(), stdout);
    return status;
}
