#pragma once
// Stand-in until the real song-picking strip above the library table lands: the interface the window uses, with no
// texts and no behaviour of its own. The real module replaces this file and keeps the names.
#include <QWidget>
#include <QString>

namespace corvalen::ui {

struct Theme;

class PickBanner : public QWidget {
  Q_OBJECT

 public:
  explicit PickBanner(const Theme& theme, QWidget* parent = nullptr);
  void set_playlist_name(const QString& name) { name_ = name; }
  void apply_theme(const Theme&) {}

 private:
  QString name_;

 Q_SIGNALS:
  void done_requested();
};

}  // namespace corvalen::ui
