// DOS and run-time library services: program end, standard output, heap,
// byte streams on DOS file names, directory creation.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Program end ----
// Thrown by dos_exit; the process entry (or a test harness) catches it,
// lets the host restore the terminal and ends with the status.
struct ProgramExit {
    int status;
};
[[noreturn]] void dos_exit(int status);

// ---- Standard output (code page 437 text; the host converts it) ----
int dos_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Heap ----
// Tests can make the n-th following allocation fail (0 = none).
void* dos_malloc(size_t n);
void* dos_realloc(void* p, size_t n);
void dos_free(void* p);
void dos_heap_fail_after(long n);  // the n-th call from now fails (1 = next); 0 disables

// ---- Streams ----
// A DOS name has '\' between components; it maps to a host path with '/'.
// Bytes of the name pass through unchanged. Names opened for writing and
// directories made must stay below the current directory: an absolute
// name or a ".." component is refused.
struct DOSFILE;
DOSFILE* dos_fopen(const char* name, const char* mode);  // "rb" or "wb"
size_t dos_fread(void* buf, size_t size, size_t n, DOSFILE* f);
size_t dos_fwrite(const void* buf, size_t size, size_t n, DOSFILE* f);
int dos_fseek(DOSFILE* f, int64_t offset, int whence);  // SEEK_SET/CUR/END
int64_t dos_ftell(DOSFILE* f);
int dos_ferror(DOSFILE* f);
int dos_feof(DOSFILE* f);
int dos_fclose(DOSFILE* f);  // flushes; nonzero when a write or close failed
int dos_mkdir(const char* name);

// Removes the temporary file of every write stream still open, so that a
// copy cut short leaves nothing behind. Async-signal-safe (unlink only):
// every way out of the process calls it, signal handlers included.
void dos_discard_temporaries();

// Called at the start of each directory creation and of each write to and
// close of a stream open for writing, so that a debugger or a test can look
// at the machine between those steps; nullptr (the default) for none.
void dos_set_write_watch(void (*watch)());

// The host path a DOS name maps to ('\' to '/'); false when it would leave
// the current directory (only checked when below_cwd is set).
bool dos_host_path(const char* name, char* out, size_t outsize, bool below_cwd);
