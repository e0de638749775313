#pragma once
// Small helpers for the visibility change, recovery and restore tests: scenes of numbered songs,
// the set of names present on the device, and a rename hook that fails one chosen rename.
#include "application/device/device_media.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_parked.h"
#include "support/visibility_device.h"

#include <QStringList>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>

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

// A folder that cannot be listed while the object lives: mode 000 for an ordinary user; where
// the tests run as root (whom modes do not stop), the listing of the folder and every look below
// it fail with "permission denied", as they do for a user.
class UnlistableFolder {
 public:
  explicit UnlistableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms::none);
      return;
    }
    const std::filesystem::path at = folder_;
    prev_list_ = application::detail::set_list_dir([at](const std::filesystem::path& dir) {
      if (dir == at)
        throw std::filesystem::filesystem_error("list", dir, std::error_code(EACCES, std::generic_category()));
      return application::detail::list_dir(dir);
    });
    prev_look_ = application::detail::set_look_fault(
        [at](const std::filesystem::path& p) { return p.parent_path() == at ? EACCES : 0; });
    faked_ = true;
  }
  ~UnlistableFolder() { lift(); }
  // The folder can be listed again.
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    if (!faked_) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
      return;
    }
    application::detail::set_list_dir(std::move(prev_list_));
    application::detail::set_look_fault(std::move(prev_look_));
  }
  UnlistableFolder(const UnlistableFolder&) = delete;
  UnlistableFolder& operator=(const UnlistableFolder&) = delete;

 private:
  std::filesystem::path folder_;
  bool faked_ = false, lifted_ = false;
  application::detail::ListDirFn prev_list_;
  application::detail::LookFault prev_look_;
};

}  // namespace corvalen::test
