#include "entry.h"

int main(int argc, char** argv) { return corvalen::entry_main(argc, argv); }
