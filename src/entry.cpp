#include "entry.h"

#include <cstdio>
#include <cstring>

namespace corvalen {
int entry_main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::puts("corvalen 0.9.9");
    return 0;
  }
  std::fputs("窗口尚未提供\n", stderr);
  return 1;
}
}  // namespace corvalen
