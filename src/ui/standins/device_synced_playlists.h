#pragma once
// Stand-in until the real section of the device's synced playlists lands: the interface the window uses, with no texts
// and no behaviour of its own. The real module replaces this file and keeps the names.
#include <QWidget>
#include <QString>

namespace corvalen::ui {

struct Theme;

class DeviceSyncedPlaylists : public QWidget {
  Q_OBJECT

 public:
  explicit DeviceSyncedPlaylists(const Theme& theme, QWidget* parent = nullptr);
  void set_checks_enabled(bool enabled) { checks_enabled_ = enabled; }
  void set_mode_enabled(bool enabled) { mode_enabled_ = enabled; }
  bool checks_enabled() const { return checks_enabled_; }
  bool mode_enabled() const { return mode_enabled_; }
  void cancel_scene_guide() { ++scene_guide_cancels_; }
  int scene_guide_cancels() const { return scene_guide_cancels_; }
  void apply_theme(const Theme&) {}

 private:
  bool checks_enabled_ = true;
  bool mode_enabled_ = true;
  int scene_guide_cancels_ = 0;

 Q_SIGNALS:
  void view_all_requested();
  void backup_activated(const QString& backup_id);
  void delete_requested(const QString& backup_id, const QString& scope);
  void add_device_requested();
  void retry_requested();
  void initialize_requested();
  void scene_check_changed(const QString& backup_id, bool checked);
  void mode_changed(const QString& mode);
  void status_message_requested(const QString& message);
};

}  // namespace corvalen::ui
