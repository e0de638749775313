#pragma once
namespace corvalen {
// The program's start: the command line when the first argument names a command, else the window.
int entry_main(int argc, char** argv);
}  // namespace corvalen
