/*
 * Builds the widget shown for one backup record and the two texts that describe it. The
 * constructor reads the record once and turns it into labels, a cover pixmap and an accessible
 * name. It keeps no reference to the JSON and has no update path, so a changed record needs a new
 * row. The two free functions also serve the dialog, which composes the list item's accessible
 * text from the same wording.
 */
#include "ui/devices/device_backup_row.h"

#include "ui/devices/device_synced_playlists.h"
#include "ui/playlists/playlist_panel.h"
#include "ui/scenes/scene_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace corvalen::ui {

namespace {

QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // names come from the device
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

}  // namespace

// A record whose name is empty and whose id is 7 is shown as "歌单 7".
QString backup_display_name(const Json& backup) {
  const QString name = backup_field_text(backup, "name");
  return name.isEmpty() ? QStringLiteral("歌单 ") + backup_field_text(backup, "id") : name;
}

// The count is filled into the middle literal alone, before the joining, so a percent sign in the
// time or state text cannot be taken for a placeholder. With 12 tracks the middle part reads " ·
// 12 首 · ".
QString backup_meta_line(const Json& backup) {
  const BackupSummary summary = summarize_backup(backup);
  return format_backup_time(backup_updated_at(backup)) + QStringLiteral(" · %1 首 · ").arg(summary.total) +
         summary.state_text();
}

// The row is created without a parent, so the caller must hand it to an owner; the dialog does so
// with setItemWidget.
BackupRow::BackupRow(const Json& backup, const Theme& theme, const BackupRowOptions& options) : QWidget(nullptr) {
  setObjectName(QStringLiteral("deviceBackupRow"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QHBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(8, 0, 8, 0);

  // Outside scene mode circle_ stays null, so a caller of circle() has to check it first.
  if (options.scene_mode) {
    circle_ = new SceneCheckCircle(options.checked, theme, this);
    circle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    circle_->setToolTip(QStringLiteral("场景勾选状态；切换请用左栏「设备歌单」场景模式"));
    layout->addWidget(circle_, 0, Qt::AlignVCenter);
    layout->addSpacing(CIRCLE_SPACING);
  }

  const QString display_name = backup_display_name(backup);
  cover_ = new QLabel(this);
  cover_->setFixedSize(theme.cover_size, theme.cover_size);
  cover_->setAttribute(Qt::WA_TransparentForMouseEvents);
  cover_->setPixmap(row_cover_pixmap({.cover_name = options.cover_name,
                                      .cover = options.cover,
                                      .device_label = options.device_label,
                                      .name = display_name,
                                      .size = theme.cover_size},
                                     theme));
  layout->addWidget(cover_, 0, Qt::AlignVCenter);
  layout->addSpacing(theme.cover_gap);

  auto* text_area = new QWidget(this);
  text_area->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* text_layout = new QVBoxLayout(text_area);
  text_layout->setContentsMargins(0, 5, 0, 5);
  text_layout->setSpacing(2);
  // The stretch of 1 gives the texts the width that the circle and cover leave free.
  layout->addWidget(text_area, 1);

  const QString meta_line = backup_meta_line(backup);
  name_ = plain_label(display_name, text_area);
  name_->setObjectName(QStringLiteral("deviceBackupName"));
  name_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                           .arg(theme.text)
                           .arg(theme.font_body)
                           .arg(theme.weight_medium));
  meta_ = plain_label(meta_line, text_area);
  meta_->setObjectName(QStringLiteral("deviceBackupMeta"));
  meta_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; background: transparent;")
                           .arg(theme.text_muted)
                           .arg(theme.font_small));
  text_layout->addWidget(name_);
  text_layout->addWidget(meta_);

  setAccessibleName(display_name + QLatin1Char(' ') + meta_line);
}

}  // namespace corvalen::ui
