#include "host/key_input.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "base/clock.h"
#include "host/terminal_owner.h"

namespace {

// The terminal is gone when it hangs up, fails, or reads as end of file.
bool input_gone(int fd, short revents) {
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (revents & POLLIN) {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) == 0 && n == 0) return true;
    }
    return false;
}

}  // namespace

int64_t KeyInput::now_ns() { return base::monotonic_ns(); }

bool KeyInput::read_available(bool drop) {
    const int in = owner::input_fd();
    for (;;) {
        struct pollfd fd = {in, POLLIN, 0};
        const int r = poll(&fd, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (input_gone(in, fd.revents)) return false;
        if (!(fd.revents & POLLIN)) break;
        uint8_t buf[256];
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A hangup reads as an error; a read from the background is
            // refused the same way and waits for the foreground.
            if (errno == EIO && owner::in_foreground()) return false;
            break;
        }
        if (n == 0) return false;
        const int64_t t = now_ns();
        for (ssize_t k = 0; k < n; ++k) decoder_.feed(buf[k], t);
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    if (drop) decoder_.clear();
    return true;
}

void KeyInput::feed(const std::string& bytes) {
    const int64_t t = now_ns();
    for (const char b : bytes) decoder_.feed(static_cast<uint8_t>(b), t);
}

bool KeyInput::wait(int timeout_ms, bool drop) {
    struct pollfd fds[2] = {{owner::input_fd(), POLLIN, 0}, {owner::wake_fd(), POLLIN, 0}};
    const int r = poll(fds, 2, timeout_ms);
    if (r <= 0) return true;  // timeout, or a signal (handled by the caller)
    if (fds[0].revents) return read_available(drop);
    return true;
}

bool KeyInput::take(uint16_t* key) {
    decoder_.settle(now_ns());
    return decoder_.take(key);
}

int KeyInput::ms_to_deadline() const {
    const int64_t left_ns = decoder_.deadline() - now_ns();
    return left_ns > 0 ? static_cast<int>((left_ns + 999999) / 1000000) : 0;
}
