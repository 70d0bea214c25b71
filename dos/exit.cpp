// Program end: the status is thrown to the process entry (or a test
// harness), which lets the host restore the terminal first.
#include "dos/end.h"

void dos_exit(int status) { throw ProgramExit{status}; }
