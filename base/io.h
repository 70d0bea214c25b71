// Reads and writes on a file descriptor that a signal may interrupt.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace base {

// pread that retries a call a signal interrupted; otherwise what pread
// returns (-1 and errno at an error, fewer bytes than asked at the end).
ssize_t pread_retrying(int fd, void* dst, size_t n, int64_t at);

// Reads n bytes at offset at, over as many calls as it takes; false at an
// error or at the file's end before n bytes.
bool pread_all(int fd, void* dst, size_t n, int64_t at);

// Writes n bytes, over as many calls as it takes, retrying an interrupted
// one; the bytes written, fewer than n at an error (errno says which).
// Async-signal-safe.
size_t write_all(int fd, const void* src, size_t n);

}  // namespace base
