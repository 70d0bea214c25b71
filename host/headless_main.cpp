// quendle-headless [--keys "NAME NAME ..."] [--screen] ARCHIVE [TITLE]
// Runs the program without a terminal on a key script; once the keys run
// out it presses Esc. With --screen it prints the screen as it stood at the
// last key wait (the screen the last key was typed on) and exits with the
// program's status.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "cp437.h"
#include "dos.h"
#include "headless.h"

namespace {

// A signal that ends the run in the middle of a copy leaves no file of it.
void end_on_signal(int sig) {
    dos_discard_temporaries();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    // A destination pipe whose reader has gone is a write error, not the end.
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, end_on_signal);
    HeadlessHost host;
    bool show = false;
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
        } else {
            args.emplace_back(argv[i]);
        }
    }
    std::string last_screen;
    if (show) host.on_wait = [&] { last_screen = screen_text(); };
    const int status = headless_run(host, args);
    const std::string out = cp437_to_utf8(host.out.data(), host.out.size());
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (show) std::fputs(last_screen.c_str(), stdout);
    return status;
}
