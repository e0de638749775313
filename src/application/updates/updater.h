#pragma once
// The hand-over of a verified package to an updater script that replaces the install folder
// after the program has quit: the request is checked (version, package content, install
// folder), the package is copied into the script's private folder, the script is written and,
// once started, acts only after the program has exited and its close was confirmed. A hand-over
// that fails at any step leaves the package where it was, so it can be tried again.
#include <QMetaType>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>

#include "util/seam.h"

namespace corvalen::updates {

struct UpdaterPlan {
  std::filesystem::path script{};
  QString platform{};
  std::filesystem::path install_dir{};
  std::filesystem::path backup_dir{};
  std::filesystem::path log_path{};
  std::filesystem::path zip_path{};

  bool operator==(const UpdaterPlan&) const = default;
};

// Platform key to the launcher that starts the program from its folder.
const std::map<QString, QString>& launcher_names();
QString launcher_name(const QString& platform);

// Package limits of the content check.
inline constexpr std::size_t PACKAGE_MAX_ENTRIES = 100000;
inline constexpr std::uint64_t PACKAGE_MAX_BYTES = 4294967296ULL;

struct UpdaterSeams {
  // Whether this is a development build run from its source tree (never replaced).
  static Seam<std::function<bool()>>& development_build();
  // The effective user the checks are made for.
  static Seam<std::function<uid_t()>>& effective_uid();
  // The program started on the script (absent: /bin/bash); tests start a stand-in.
  static Seam<std::function<std::filesystem::path()>>& interpreter();
};

// The folder that holds the running executable (a development run: its source tree).
std::filesystem::path current_install_dir();

// Throws UpdateError "更新包内容不安全：<reason>" unless the archive is a tar package whose one
// top-level folder is "corvalen-<platform>" and which holds only regular files and folders with
// safe names and modes, within the entry and size limits.
void check_package(const std::filesystem::path& package, const QString& platform);

struct UpdaterOptions {
  QString version{};                                   // required
  QString platform{};                                  // empty: current_platform()
  std::optional<std::filesystem::path> install_dir{};  // absent or empty: current_install_dir()
  std::optional<pid_t> pid{};                          // absent: this process
  std::optional<std::filesystem::path> script_dir{};   // absent: a new private temporary folder
};

// Validates the request, copies the package into the script folder, checks the copy and writes
// the script; starts nothing. Throws UpdateError for refusals, the file system's errors
// otherwise; what a failed call made is removed again and the package stays where it was.
UpdaterPlan write_updater_script(const std::filesystem::path& zip_path, const UpdaterOptions& options);

// write_updater_script into a new folder, then /bin/bash on the script in a session of its own,
// standard streams on /dev/null, no descriptor above 2, a small allowlisted environment. Once
// bash has started, the package itself is removed (the script has its copy). Throws UpdateError
// for refusals and std::system_error when the start fails; the new folder is then removed and
// the package stays.
UpdaterPlan spawn_updater(const std::filesystem::path& zip_path, const UpdaterOptions& options);

// Arms a started updater: called once the window's close was accepted. Without it the script
// gives up after the program has exited and changes nothing.
void confirm_updater(const UpdaterPlan& plan);

// Literals of the script languages.
QString ps_quote(const QString& value);
QString sh_quote(const QString& value);

struct ScriptValues {
  pid_t pid = 0;
  QString new_dir_name{};
  std::filesystem::path zip_path{};
};
QString windows_updater_ps1(const UpdaterPlan& plan, const ScriptValues& values);
QString windows_updater_cmd();
QString posix_updater_script(const UpdaterPlan& plan, const ScriptValues& values);

}  // namespace corvalen::updates

Q_DECLARE_METATYPE(corvalen::updates::UpdaterPlan)
