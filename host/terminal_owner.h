// Ownership of the terminal: the shell's and the program's modes, the
// strings that leave and re-enter the program's screen, and every signal
// that ends, stops, continues or resizes the process. One restore,
// async-signal-safe, serves every way out: the end of the run, a signal
// that ends the process, a fault.
#pragma once
#include <signal.h>

#include <string>

namespace owner {

// Reads the shell's modes of standard input and makes the pipe through
// which the handlers wake the key wait. False and *why when standard input
// and output are not a terminal or the pipe cannot be made.
bool open(std::string* why);

// Holds back the signals the handlers take while the terminal changes
// hands; a signal that comes meanwhile is handled when the hold ends.
class SignalHold {
public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    sigset_t old_;
};

// Installs the handlers (while a SignalHold is held), before ncurses looks
// at them: it then leaves those signals to us. Every handler runs on the
// alternate stack of the thread it interrupts (base::ensure_alt_stack()).
void install_handlers();

// Installs only the handlers of the signals that end the process and of
// the faults (each gives the terminal back, if taken, and discards the
// temporaries), and ignores SIGPIPE and SIGXFSZ: for a run without a
// terminal.
void install_end_handlers();

// The terminal is in the program's modes and on its screen: records those
// modes and the strings that leave (attributes off, cursor on, keypad
// local, main screen back) and re-enter (alternate screen, keypad
// transmit) it, and the cursor shown or hidden. From here the handlers
// give it back.
void taken(const std::string& leave, const std::string& enter, const std::string& cursor_on,
           const std::string& cursor_off);

// ncurses has left the program's screen and modes itself: what restore()
// still writes instead of the whole leave string (while signals are held).
void left_by_ncurses(const std::string& rest);

// Gives the terminal back: discards the temporaries of files being
// written, leaves the program's screen and sets the shell's modes as they
// were last seen. Does nothing more once done. While the shell has the
// terminal it sets no modes; it only leaves the program's screen if a stop
// without notice left it there. Async-signal-safe (unlink, write and
// tcsetattr only).
void restore();

// The terminal went away: nothing is written to it any more.
void lost();

// The terminal is in the program's modes and on its screen (not left by a
// suspend, nor gone).
bool active();

// Sets the shell's modes without leaving the screen (a failed start).
void shell_modes_back();

// Whether the cursor is shown, so that a resume shows it likewise.
void cursor_shown(bool visible);

int input_fd();
int output_fd();
int wake_fd();  // readable when a handler asks the key wait to look again

// Our process group is the terminal's foreground one (or it has none).
bool in_foreground();

// Left by a suspend (Ctrl-Z) and not yet back on the terminal.
bool suspended();

// What the handlers noticed since the last call: the window size changed
// or the screen must be drawn afresh (after a resume). Empties the pipe.
struct Events {
    bool resized = false;
    bool redraw = false;
};
Events take_events();

}  // namespace owner
