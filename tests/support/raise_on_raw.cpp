// Preloaded into the program by a terminal test: the first time the
// terminal is set to a mode without line editing (the program taking it
// over), QUENDLE_RAISE_ON_RAW (a signal number) is raised right after, in
// the middle of the handover.
#include <dlfcn.h>
#include <signal.h>
#include <termios.h>

#include <cstdlib>

extern "C" int tcsetattr(int fd, int when, const struct termios* modes) {
    using Set = int (*)(int, int, const struct termios*);
    static const Set real = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "tcsetattr"));
    static bool raised = false;
    const int r = real(fd, when, modes);
    const char* sig = std::getenv("QUENDLE_RAISE_ON_RAW");
    if (sig && !raised && !(modes->c_lflag & ICANON)) {
        raised = true;
        raise(std::atoi(sig));
    }
    return r;
}
