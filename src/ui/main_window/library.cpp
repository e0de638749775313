// The library area: music folders, scans, the library table, pick mode and the hint bubble.
// Until its module lands, the entries here are stand-ins that only keep the window's contracts
// (timers, the bubble's visibility, the pick-hint flag); they show no texts of their own.
#include "ui/main_window/main_window.h"

#include "base/config_file.h"
#include "ui/standins/coach_bubble.h"

#include <QTimer>

namespace corvalen::ui {

void MainWindow::on_add_root() {}
void MainWindow::on_scan() {}
void MainWindow::on_purge_unreachable_roots() {}
void MainWindow::_apply_library_search() {}
void MainWindow::_on_folder_filter_changed() {}
void MainWindow::on_remove_root(const QString&) {}
void MainWindow::_on_library_sort_changed() {}
void MainWindow::_on_track_double_click(QTableWidgetItem*) {}
void MainWindow::_on_track_context_menu(const QPoint&) {}
void MainWindow::_on_content_tab_changed(int) { _cancel_coach(); }
void MainWindow::_on_coach_dismissed() { _dismiss_coach(); }
void MainWindow::_maybe_show_coach() {}
void MainWindow::reload_tracks() {}
void MainWindow::_refresh_tracks_during_scan() {}
void MainWindow::_position_coach() {}
void MainWindow::on_add_songs_from_library() {}
void MainWindow::_finish_pick_mode() {}

void MainWindow::_dismiss_coach() {
  if (ui_.coach_hide_timer) ui_.coach_hide_timer->stop();
  if (ui_.coach_bubble && ui_.coach_bubble->isVisible()) ui_.coach_bubble->hide();
}

void MainWindow::_cancel_coach() {
  _stop_coach_timers();
  if (ui_.coach_bubble) ui_.coach_bubble->hide();
}

void MainWindow::_stop_coach_timers() {
  if (ui_.coach_timer) ui_.coach_timer->stop();
  if (ui_.coach_hide_timer) ui_.coach_hide_timer->stop();
}

bool MainWindow::_load_coach_pick_seen() const {
  try {
    const config::ConfigRead read = config::read_config();
    const auto it = read.map.find("coach_pick_seen");
    return it != read.map.end() && it->is_boolean() && it->get<bool>();
  } catch (...) {
    return false;
  }
}

}  // namespace corvalen::ui
