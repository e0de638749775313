#pragma once
// Stand-in until the real update module lands: the records and calls the window's update checks
// use. This build carries no update key, so a check sends nothing and reports that online
// updates are not configured. The real module replaces this file and keeps the names.
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

namespace corvalen::ui {

inline const QString UPDATES_NOT_CONFIGURED = QStringLiteral("本构建未配置在线更新");
inline const QString UPDATES_DISABLED = QStringLiteral("更新检查已禁用");

struct Manifest {
  QString version;
  bool mandatory = false;
  // The share of computers that are offered this version, 0..1.
  double rollout = 1.0;
};

struct UpdaterPlan {
  std::filesystem::path script;
  std::filesystem::path backup_dir;
  std::filesystem::path log_path;
};

struct UpdateCheck {
  QString current;
  QString platform;
  std::optional<Manifest> manifest;
  std::optional<QString> source;
  QStringList errors;
  int attempted = 0;

  // A manifest newer than the running version is present.
  bool available() const;
  bool should_prompt(const QString& skipped_version = {}, const QString& machine_id = {}, bool manual = false) const;
  QString summary() const;
};

struct UpdateState {
  QString last_check_at;
  QString last_result;
  QString skipped_version;
  QString source;

  // The default state when the file is missing, unreadable or damaged.
  static UpdateState load(const std::filesystem::path& path);
  // Writes the four fields as indented UTF-8 JSON, owner-only, through a temporary sibling;
  // throws std::filesystem::filesystem_error.
  void save(const std::filesystem::path& path) const;
};

// Compares dotted version texts by their numbers ("0.10.0" > "0.9.9").
int compare_versions(const QString& a, const QString& b);

// Blocking check of the update sources (none in this build).
UpdateCheck check_for_update(const QString& current_version, const QString& platform);

// The platform key of this build.
QString current_platform();
// Local time with its UTC offset, ISO 8601 to the second.
QString now_iso();
// Arms the started updater once the window's close was accepted.
void confirm_updater(const UpdaterPlan& plan);

}  // namespace corvalen::ui

Q_DECLARE_METATYPE(corvalen::ui::UpdateCheck)
