#pragma once
// Stand-in until the real item delegate of the computer playlist list lands: paints what Qt's
// default delegate paints. The real module replaces this file and keeps the names.
#include <QStyledItemDelegate>

namespace corvalen::ui {

class PlaylistItemDelegate : public QStyledItemDelegate {
 public:
  explicit PlaylistItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
};

}  // namespace corvalen::ui
