#pragma once
// Stand-in until the real playlist row widget lands: the interface the window uses, with no texts
// and no behaviour of its own. The real module replaces this file and keeps the names.
#include <QWidget>

namespace corvalen::ui {

struct Theme;

class PlaylistRow : public QWidget {
 public:
  explicit PlaylistRow(QWidget* parent = nullptr) : QWidget(parent) {}
  void apply_theme(const Theme&) { ++themed_; }
  int times_themed() const { return themed_; }

 private:
  int themed_ = 0;
};

}  // namespace corvalen::ui
