// The program's end, the part of the DOS services the host uses: the exit
// status thrown to the process entry, and the discard of what a copy cut
// short has written.
#pragma once

// Thrown by dos_exit; the process entry (or a test harness) catches it,
// lets the host restore the terminal and ends with the status.
struct ProgramExit {
    int status;
};
[[noreturn]] void dos_exit(int status);

// Removes what every write stream still open has written (its temporary,
// or the file it created where nothing stood), so that a copy cut short
// leaves nothing behind. Async-signal-safe (unlink only):
// every way out of the process calls it, signal handlers included.
void dos_discard_temporaries();

// Asked first by a handler that ends the program on an asynchronous
// signal: true while the drive is making a file and entering it among the
// files to discard, when a discard would miss it. The handler then returns
// at once (its action set again); the drive raises the signal again the
// moment the file is entered. Async-signal-safe.
bool dos_end_deferred(int sig);
