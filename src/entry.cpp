#include "entry.h"

#include "cli/cli.h"
#include "base/logging_setup.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace corvalen {
namespace {

// A standard stream the parent left closed is bound to the null device, so that no file the
// program opens later takes its number (log lines meant for standard error would land in it).
// Streams the parent redirected stay as they are.
void bind_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int entry_main(int argc, char** argv, WindowMain window_main) {
  bind_missing_standard_streams();
  try {
    if (argc > 1) {
      return cli::main(std::vector<std::string>(argv + 1, argv + argc));
    }
    if (!window_main) {
      std::fputs("窗口尚未提供\n", stderr);
      return 1;
    }
    return window_main(argc, argv);
  } catch (...) {
    const QByteArray trace = (Logger::trace_of(std::current_exception()) + '\n').toUtf8();
    std::fwrite(trace.constData(), 1, static_cast<size_t>(trace.size()), stderr);
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace corvalen
