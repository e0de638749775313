/*
 * Starts the program, handing entry_main the window's main function.
 */
#include "entry.h"
#include "ui/app_main.h"

int main(int argc, char** argv) { return corvalen::entry_main(argc, argv, &corvalen::ui::main); }
