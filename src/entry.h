#pragma once
// The program's start: the window when started without arguments, else the command line (which
// answers --help, a mistyped command or option with its own texts). A command-line run never
// creates the window toolkit's application object.

namespace corvalen {

// The window's main: creates the application object from the process's arguments and returns
// the event loop's exit code.
using WindowMain = int (*)(int& argc, char** argv);

// Chooses and runs a front end and returns its exit code. Without a `window_main` the window
// branch reports on standard error that no window is available and returns 1. A failure that
// escapes the front end is written to standard error with its trace and gives 1.
int entry_main(int argc, char** argv, WindowMain window_main = nullptr);

}  // namespace corvalen
