// The window's question before the toolkit starts: can a display be reached?
#include "ui/common/display.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace corvalen::ui {
namespace {

// Sets the display variables for one case and puts the test's own back afterwards.
class DisplayEnvironment {
 public:
  // The position in this array ties a name to its value in saved_, so the constructor and the
  // destructor have to walk it in the same order.
  static constexpr const char* NAMES[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  DisplayEnvironment() {
    for (const char* name : NAMES)
      saved_.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
  }
  // Goes through set() so that a variable that was unset before the case is removed again instead
  // of coming back as an empty string.
  ~DisplayEnvironment() {
    for (size_t i = 0; i < std::size(NAMES); ++i)
      set(NAMES[i], saved_[i] ? std::optional(saved_[i]->toStdString()) : std::nullopt);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      qputenv(name, QByteArray::fromStdString(*value));
    else
      qunsetenv(name);
  }

 private:
  std::vector<std::optional<QByteArray>> saved_;
};

// A listening Unix socket, as a Wayland compositor keeps one.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // The chain stops at the first failure: bind needs a valid descriptor and listen needs a bound
    // one. The test asserts ok() first, because a missing listener would look like a wrong answer
    // from display_problem().
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(fd_, 1) == 0;
  }
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(DisplayProblem, NamesWhatIsMissingAndTrustsPlatformsWithoutADisplay) {
  QTemporaryDir runtime;
  const std::string dir = runtime.path().toStdString();
  // Declared after the temporary directory, so the socket is closed before the directory holding
  // its file is removed.
  ListeningSocket compositor(dir + "/wayland-test");
  ASSERT_TRUE(compositor.ok());
  const std::string bad_x = ":4711";  // no X server listens there
  const auto line = [](const std::string& why) {
    return "corvalen: 找不到图形显示（" + why + "）；命令行用法见 corvalen --help";
  };
  using Env = std::optional<std::string>;
  struct Case {
    Env platform, display, wayland, runtime_dir;
    std::optional<std::string> problem;
  };
  // Without a platform name one reachable display is enough, so a dead DISPLAY with a live Wayland
  // socket gives no problem. A named platform is judged by its own variable: xcb still complains
  // about DISPLAY while the Wayland socket listens. The bare name wayland-test is found with
  // XDG_RUNTIME_DIR set, whereas the absolute path works without it.
  const Case cases[] = {
      {{}, {}, {}, {}, line("DISPLAY 未设置，WAYLAND_DISPLAY 未设置")},
      {"offscreen", {}, {}, {}, std::nullopt},
      {"minimal;xcb", {}, {}, {}, std::nullopt},
      {"xcb", {}, {}, {}, line("DISPLAY 未设置")},
      {"xcb:nograb", bad_x, {}, {}, line("无法连接 DISPLAY=:4711")},
      {{}, bad_x, "wayland-gone", dir, line("无法连接 DISPLAY=:4711，无法连接 WAYLAND_DISPLAY=wayland-gone")},
      {{}, bad_x, "wayland-test", {}, line("无法连接 DISPLAY=:4711，无法连接 WAYLAND_DISPLAY=wayland-test")},
      {{}, bad_x, "wayland-test", dir, std::nullopt},
      {"wayland", {}, dir + "/wayland-test", {}, std::nullopt},
      {"xcb", {}, "wayland-test", dir, line("DISPLAY 未设置")},
      {"wayland-egl", bad_x, {}, dir, line("WAYLAND_DISPLAY 未设置")},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the next case starts from the process's own variables.
    DisplayEnvironment scope;
    DisplayEnvironment::set("QT_QPA_PLATFORM", c.platform);
    DisplayEnvironment::set("DISPLAY", c.display);
    DisplayEnvironment::set("WAYLAND_DISPLAY", c.wayland);
    DisplayEnvironment::set("XDG_RUNTIME_DIR", c.runtime_dir);
    const std::optional<QString> problem = display_problem();
    EXPECT_EQ(problem ? problem->toStdString() : "<none>", c.problem.value_or("<none>"))
        << c.platform.value_or("-") << " " << c.display.value_or("-") << " " << c.wayland.value_or("-");
  }
}

}  // namespace
}  // namespace corvalen::ui
