#pragma once
// One row of the device backups window's list: cover, the record's name and its meta line, and
// in scene mode a display-only check circle. Every part of the row lets the mouse pass to the
// list, so a press anywhere selects the row or opens its menu and the circle never toggles here.
#include "ui/common/theme.h"
#include "ui/playlists/playlist_cover.h"
#include "util/json.h"

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;

namespace corvalen::ui {

class SceneCheckCircle;

// The record's `name`, else "歌单 " and its `id`.
QString backup_display_name(const Json& backup);
// format_backup_time of `updated_at`, " · ", the track count, " 首 · ", the state text.
QString backup_meta_line(const Json& backup);

struct BackupRowOptions {
  bool scene_mode = false;
  bool checked = false;
  QString device_label{};
  std::optional<CoverImage> cover{};  // the record's own cover as read from the device
  QString cover_name{};
};

class BackupRow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int CIRCLE_SPACING = 8;

  BackupRow(const Json& backup, const Theme& theme, const BackupRowOptions& options = {});

  SceneCheckCircle* circle() const { return circle_; }
  QLabel* name() const { return name_; }
  QLabel* meta() const { return meta_; }
  QLabel* cover() const { return cover_; }

 private:
  QLabel* name_ = nullptr;
  QLabel* meta_ = nullptr;
  QLabel* cover_ = nullptr;
  SceneCheckCircle* circle_ = nullptr;
};

}  // namespace corvalen::ui
