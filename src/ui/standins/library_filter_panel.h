#pragma once
// Stand-in until the real music-folder filter panel lands: the interface the window uses, with no texts and no
// behaviour of its own. The real module replaces this file and keeps the names.
#include <QWidget>
#include <QString>
#include <QStringList>

namespace corvalen::ui {

struct Theme;

class LibraryFilterPanel : public QWidget {
  Q_OBJECT

 public:
  explicit LibraryFilterPanel(QWidget* parent = nullptr, const Theme* theme = nullptr);
  void set_groups(const QStringList& roots) { roots_ = roots; }
  QStringList filter_args() const { return {}; }
  bool is_filtered() const { return false; }

 private:
  QStringList roots_;

 Q_SIGNALS:
  void filter_changed();
  void rescan_requested();
  void remove_root_requested(const QString& root_path);
};

}  // namespace corvalen::ui
