// Formatted standard output, handed to the host as code page 437 bytes.
#include <cstdarg>
#include <cstdio>

#include "dos/dos.h"
#include "pc/host.h"

int dos_printf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    pc_host()->write_stdout(buf, len);
    return n;
}
