// Theme following, the import button and hint, idle receipts, and the settings, credits and
// diagnostic pages of the window.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "ui/common/dialogs.h"
#include "ui/main_window/guard.h"
#include "ui/common/flash.h"
#include "ui/common/message_feedback.h"
#include "ui/library/add_songs_guidance.h"
#include "ui/common/switch.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_cover.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "providers/platform/registry.h"
#include "ui/platforms/platform_status.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/playlists/playlist_row.h"
#include "ui/common/settings_dialog.h"
#include "ui/common/system_appearance.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleHints>
#include <stdexcept>

namespace corvalen::ui {
namespace {

// Keeps the window's look in step with the light or dark theme and serves its settings, credits
// and diagnostic pages. Appearance signals lead through _on_system_color_scheme_changed to
// _sync_theme, which compares the resolved theme with shell_.theme and restyles the widgets that
// exist; an accepted settings dialog ends in the same _sync_theme. The diagnostic page hangs on
// the checked state of btn_logs, and its text is rebuilt from the feedback history and recent log
// lines when it is opened.
Logger& log() { return get_log("ui"); }

QString light_or_dark(const Theme& theme) { return theme.dark ? QStringLiteral("深色") : QStringLiteral("浅色"); }

}  // namespace

// Blanks and letter case are ignored: " Local " becomes "local" and gives false. An empty type
// also gives false, so a playlist without a source does not count as a platform one.
bool is_platform_source(const QString& source_type) {
  const QString type = source_type.trimmed().toLower();
  return !type.isEmpty() && type != QLatin1String("local") && type != QLatin1String("device");
}

// ---- theme following ----

void MainWindow::_install_theme_watcher() {
  // Without a GUI application (a plain QCoreApplication, or none, where the cast gives null) there
  // are no style hints to listen to.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  // One change of the system may arrive both here and through the watcher below. The second
  // arrival does nothing, since _sync_theme returns early once the dark flags match.
  connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
          [this] { guarded("color scheme", [this] { _on_system_color_scheme_changed(); }); });
#endif
  // Without a colour-scheme signal (Qt before 6.5), the desktop portal's setting and the
  // desktop's theme and palette changes tell the window, at once, that the system turned light
  // or dark; the device poll remains the fallback.
  auto* watcher = new AppearanceWatcher(this);
  connect(watcher, &AppearanceWatcher::changed, this,
          [this] { guarded("system appearance", [this] { _on_system_color_scheme_changed(); }); });
}

void MainWindow::_on_system_color_scheme_changed() {
  if (theme_mode() != QLatin1String("system")) return;
  // The cache goes first, so that the current_theme call in _sync_theme does not answer from the
  // reading taken before the change.
  invalidate_system_theme_cache();
  if (_sync_theme()) log().info("系统深浅色变化已应用（跟随系统）");
}

// Returns true only if the window switched. Only the dark flag is compared, so a second call with
// nothing changed costs no restyling.
bool MainWindow::_sync_theme() {
  const Theme& theme = current_theme(this);
  if (theme.dark == shell_.theme->dark) return false;
  log().info("主题切换: %s（设备 Chip/只读区重新套用 token）", light_or_dark(theme));
  // Must precede the restyling below: _import_icon and _refresh_playlist_row_theme read
  // shell_.theme, not the local reference, and would still draw the old colours. Only the address
  // is kept, so the theme object has to outlive this call.
  shell_.theme = &theme;
  apply_app_stylesheet(&theme);
  feedback()->apply_theme(theme);
  if (ui_.device_chip) ui_.device_chip->apply_theme(theme);
  if (ui_.chk_dedupe) ui_.chk_dedupe->apply_theme(theme);
  if (ui_.device_playlists) ui_.device_playlists->apply_theme(theme);
  if (ui_.btn_import_playlist) {
    ui_.btn_import_playlist->setStyleSheet(guide_button_qss(theme));
    ui_.btn_import_playlist->setIcon(_import_icon());
  }
  if (ui_.import_hint) ui_.import_hint->setStyleSheet(hint_qss(theme));
  _refresh_playlist_row_theme();
  if (ui_.pick_banner) ui_.pick_banner->apply_theme(theme);
  if (ui_.coach_bubble) ui_.coach_bubble->apply_theme(theme);
  if (ui_.playlist_detail) ui_.playlist_detail->apply_theme(theme);
  if (devices_.device_backups_dialog) devices_.device_backups_dialog->apply_theme(theme);
  if (updates_.update_dialog) updates_.update_dialog->apply_theme(theme);
  if (ui_.platform_status_bar) ui_.platform_status_bar->apply_theme(theme);
  if (ui_.platform_hint) _refresh_platform_hint();
  return true;
}

void MainWindow::_refresh_playlist_row_theme() {
  for (auto& [id, row] : playlists_.playlist_rows)
    if (row) row->apply_theme(*shell_.theme);
}

// While a task runs the message is dropped, not queued: the status line then belongs to the task's
// progress.
void MainWindow::_set_status_if_idle(const QString& message) {
  if (tasks_.worker && tasks_.worker->isRunning()) {
    log().debug("状态栏占用中，跳过回执: %s", message);
    return;
  }
  feedback()->showMessage(message);
}

// ---- import button and hint ----

QString MainWindow::_import_tooltip() const {
  QStringList labels;
  for (const providers::platform::PlatformSpec& spec : providers::platform::PLATFORMS()) labels << spec.label;
  return QStringLiteral("从已登录的 ") + labels.join(QStringLiteral(" / ")) + QStringLiteral(" 导入歌单/播客");
}

QIcon MainWindow::_import_icon() const {
  QPixmap pixmap(16, 16);
  // A new QPixmap holds undefined pixels, so it is cleared before the strokes are drawn.
  pixmap.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is copied into the icon; a pixmap must
    // not be copied while it is being painted on.
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(QColor(shell_.theme->accent_soft_fg));
    pen.setWidthF(1.5);
    painter.setPen(pen);
    // The first three strokes form an open tray at the bottom, the last three an arrow pointing
    // down into it. Coordinates are pixels in the 16 by 16 square, and the count given to
    // drawLines must match this list.
    const QLineF lines[] = {
        {2, 10, 2, 13}, {2, 13, 14, 13}, {14, 13, 14, 10}, {8, 2, 8, 9}, {5, 6, 8, 9}, {11, 6, 8, 9},
    };
    painter.drawLines(lines, 6);
  }
  return QIcon(pixmap);
}

void MainWindow::_update_import_hint(const std::vector<QString>& playlist_source_types) {
  if (!ui_.import_hint) return;
  // An empty list finds no platform source, so the hint shows for a library without playlists too.
  const bool any_platform = std::any_of(playlist_source_types.begin(), playlist_source_types.end(), is_platform_source);
  ui_.import_hint->setVisible(!any_platform);
}

// ---- settings, credits and the diagnostic page ----

void MainWindow::on_display_settings() {
  guarded("display settings", [this] {
    log().info("UI 点击: 显示设置");
    auto* dialog = new SettingsDialog(this, shell_.theme);
    std::optional<QString> mode;
    try {
      const bool accepted = dialogs().exec(*dialog) == QDialog::Accepted;
      if (accepted) mode = dialog->selected_mode();
    } catch (...) {
      // The dialog is released on the throwing path as on the normal one; otherwise it would live
      // as long as the window.
      dialog->setParent(nullptr);
      dialog->deleteLater();
      throw;
    }
    dialog->setParent(nullptr);
    dialog->deleteLater();
    // No mode means the dialog was not accepted; the stored setting stays untouched.
    if (!mode || mode->isEmpty()) return;
    try {
      set_theme_mode(*mode);
    } catch (const std::invalid_argument& e) {
      log().warning("显示设置无效（保留原设置）: %s", QString::fromUtf8(e.what()));
      return;
    }
    _sync_theme();
    log().info("显示设置已应用: mode=%s theme=%s", *mode, light_or_dark(current_theme(this)));
  });
}

void MainWindow::on_cover_credits() {
  guarded("cover credits", [this] {
    log().info("UI 点击: 图片来源");
    information(this, QStringLiteral("设备封面图片来源"), credits_summary());
  });
}

void MainWindow::on_show_logs() {
  guarded("show logs", [this] {
    log().info("UI 点击: 诊断日志");
    // setChecked emits toggled only on a change of state. An unchecked button is therefore just
    // checked here, while one already checked would emit nothing and needs the page rendered and
    // raised directly.
    if (!ui_.btn_logs->isChecked()) {
      ui_.btn_logs->setChecked(true);
      return;
    }
    _set_feedback_tools_visible(true);
    _render_feedback_page();
    ui_.page_stack->setCurrentWidget(ui_.feedback_page);
  });
}

void MainWindow::_toggle_feedback(bool expanded) {
  guarded("toggle feedback", [this, expanded] {
    log().info("UI 点击: %s日志与提示", expanded ? QStringLiteral("展开") : QStringLiteral("收起"));
    _set_feedback_tools_visible(expanded);
    _dismiss_coach();
    if (expanded) {
      _render_feedback_page();
      ui_.page_stack->setCurrentWidget(ui_.feedback_page);
    } else {
      ui_.page_stack->setCurrentIndex(0);
    }
    ui_.btn_logs->setText(expanded ? QStringLiteral("> 收起日志与提示") : QStringLiteral("< 展开日志与提示"));
  });
}

void MainWindow::_back_to_workspace() {
  guarded("back to workspace", [this] {
    // The same rule in reverse: with the button already unchecked no toggled signal would come, so
    // the first page is raised by hand.
    if (ui_.btn_logs->isChecked()) {
      ui_.btn_logs->setChecked(false);
    } else {
      ui_.page_stack->setCurrentIndex(0);
    }
  });
}

void MainWindow::_render_feedback_page() {
  QStringList lines;
  try {
    // At most 100 lines are asked for. If the file system fails, one explaining line takes their
    // place and the feedback history is still shown; other exceptions reach the caller's guard.
    lines = recent_lines(std::nullopt, 100, QStringLiteral("INFO"));
  } catch (const std::filesystem::filesystem_error&) {
    log().exception("读取诊断日志失败");
    lines = {QStringLiteral("读取日志失败，请检查日志目录权限")};
  }
  ui_.feedback_page->set_messages(feedback()->history(), lines);
}

void MainWindow::_set_feedback_tools_visible(bool visible) {
  ui_.btn_refresh_logs->setVisible(visible);
  ui_.btn_copy_logs->setVisible(visible);
}

void MainWindow::on_copy_latest_feedback() {
  guarded("copy feedback", [this] {
    QString text = ui_.feedback_page->text()->toPlainText();
    QStringList lines;
    if (!text.isEmpty()) {
      // The final newline would make split return an extra empty line: "a\nb\n" counts as two
      // lines, not three. Empty text skips the split, which would otherwise report one line.
      if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
      lines = text.split(QLatin1Char('\n'));
    }
    // Keeps the tail: of 120 lines, mid(70) leaves the last 50.
    if (lines.size() > 50) lines = lines.mid(lines.size() - 50);
    QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
    feedback()->showMessage(QStringLiteral("已复制最新 %1 行日志与提示").arg(lines.size()));
  });
}

}  // namespace corvalen::ui
