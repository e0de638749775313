#pragma once
// The window front end's start: logging, the application object with the program's identity,
// the main window on the library database in the data folder, and the event loop.
namespace corvalen::ui {

// Runs the window and returns the event loop's exit code; catches nothing.
int main(int& argc, char** argv);

}  // namespace corvalen::ui
