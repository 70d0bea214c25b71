// DOS and run-time library services: program end, standard output, heap,
// byte streams on DOS file names, directory creation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dos/end.h"

// ---- Standard output (code page 437 text; the host converts it) ----
int dos_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Heap ----
// Tests can make the n-th following allocation fail (0 = none).
void* dos_malloc(size_t n);
void* dos_realloc(void* p, size_t n);
void dos_free(void* p);
void dos_heap_fail_after(long n);  // the n-th call from now fails (1 = next); 0 disables

// ---- Streams ----
// Reading ("rb") opens a host path as it stands; it must be a file that can
// be read from any offset. Writing ("wb") and directory creation take DOS
// names: '\' (or '/') between components, below the current directory
// only, each component matched against what its directory holds without
// regard to case, no link followed, no byte below 0x20. A file opened for
// writing replaces what stood at its name when it is closed, and only if
// every write succeeded; a file open for reading is never opened for
// writing.
struct DOSFILE;
DOSFILE* dos_fopen(const char* name, const char* mode);  // "rb" or "wb"
size_t dos_fread(void* buf, size_t size, size_t n, DOSFILE* f);
size_t dos_fwrite(const void* buf, size_t size, size_t n, DOSFILE* f);
int dos_fseek(DOSFILE* f, int64_t offset, int whence);  // SEEK_SET/CUR/END
int64_t dos_ftell(DOSFILE* f);
int dos_ferror(DOSFILE* f);
int dos_feof(DOSFILE* f);
int dos_fclose(DOSFILE* f);  // flushes; nonzero when a write or close failed
// For tests and benchmarks: the bytes a compressed archive's decoding has
// produced since its open (0 for a file read as it stands).
uint64_t dos_decoded(const DOSFILE* f);
int dos_mkdir(const char* name);
// How many reads of a stream brought fewer items than asked (for tests:
// a copy must stop at the first).
int64_t dos_short_reads(const DOSFILE* f);

// A file opened for writing where something stands but no temporary can
// replace it (a directory that can't be written, or one where names can be
// made but not renamed or removed) is written in place when it is a
// regular file with one link that may be written: emptied at the first
// write, so a failed copy leaves it short.

// Called at the start of each directory creation and of each write to and
// close of a stream open for writing, so that a debugger or a test can look
// at the machine between those steps; nullptr (the default) for none.
void dos_set_write_watch(void (*watch)());

// The drive is the current directory at the first use of a DOS name after
// this call, which forgets the directories the drive holds open and what
// they were seen to hold; part of a machine reset.
void dos_forget_directories();
// The drive watches the directories it remembers, so that it learns of
// every name another program makes or removes there; off (for tests, and
// as where no watch can be had), it reads a directory afresh at each look.
// Forgets the directories, as dos_forget_directories does.
void dos_watch_directories(bool on);
