#pragma once
// Stand-in until the real strip of platform status icons lands: the interface the window uses, with no texts and no
// behaviour of its own. The real module replaces this file and keeps the names.
#include <QWidget>
#include <QString>
#include <QStringList>

namespace corvalen::ui {

struct Theme;

class PlatformStatusBar : public QWidget {
  Q_OBJECT

 public:
  PlatformStatusBar(const Theme& theme, QWidget* parent);
  void update_states(const QStringList& logged_in, const QStringList& expired) {
    logged_in_ = logged_in;
    expired_ = expired;
  }
  void set_enabled(bool enabled) { setEnabled(enabled); }
  void apply_theme(const Theme&) {}

 private:
  QStringList logged_in_;
  QStringList expired_;

 Q_SIGNALS:
  void icon_clicked(const QString& platform_id);
};

}  // namespace corvalen::ui
