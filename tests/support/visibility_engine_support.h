#pragma once
// Small helpers for the visibility change, recovery and restore tests: scenes of numbered songs,
// the set of names present on the device, and a rename hook that fails one chosen rename.
#include "application/scenes/visibility_change.h"
#include "support/visibility_device.h"

#include <QStringList>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace corvalen::test {

// "<prefix>NN.mp3" for NN in [0, count).
inline QStringList numbered(const std::string& prefix, int count) {
  QStringList out;
  for (int i = 0; i < count; ++i)
    out << QString::fromStdString(prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".mp3");
  return out;
}

// Writes every name as a small file.
inline void write_all(const VisibilityDevice& dev, const QStringList& names, const std::string& suffix = "") {
  for (const QString& n : names) dev.write(n.toStdString() + suffix, "x");
}

// Every regular file below the root outside the data folder, as "/"-separated relative names.
inline std::set<std::string> files_on(const VisibilityDevice& dev) {
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dev.root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".corvalen") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.insert(std::filesystem::relative(it->path(), dev.root).generic_string());
  }
  return out;
}

// The names as they should be on the device: the visible ones plain, the hidden ones parked.
inline std::set<std::string> expected_files(const QStringList& visible, const QStringList& hidden) {
  std::set<std::string> out;
  for (const QString& n : visible) out.insert(n.toStdString());
  for (const QString& n : hidden) out.insert(n.toStdString() + ".off");
  return out;
}

// Installs a rename hook for the lifetime of the object.
class RenameHookGuard {
 public:
  explicit RenameHookGuard(application::detail::RenameHook hook)
      : prev_(application::detail::set_rename_hook(std::move(hook))) {}
  ~RenameHookGuard() { application::detail::set_rename_hook(prev_); }
  RenameHookGuard(const RenameHookGuard&) = delete;
  RenameHookGuard& operator=(const RenameHookGuard&) = delete;

 private:
  application::detail::RenameHook prev_;
};

// A hook that refuses the n-th rename (1-based) with "permission denied".
inline application::detail::RenameHook refuse_rename(int n, int* calls) {
  return [n, calls](const std::filesystem::path& from, const std::filesystem::path& to) {
    if (++*calls == n)
      throw std::filesystem::filesystem_error("rename", from, to, std::error_code(EACCES, std::generic_category()));
  };
}

}  // namespace corvalen::test
