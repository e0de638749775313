#pragma once
// The first page of the main window's page stack: the context bar above the main splitter.
// Sizing the root sizes the splitter's two panes.
#include <QList>
#include <QWidget>

class QSplitter;

namespace corvalen::ui {

class WorkspaceRoot : public QWidget {
 public:
  explicit WorkspaceRoot(QSplitter* content_splitter, QWidget* parent = nullptr);
  void setSizes(const QList<int>& sizes);
  QSplitter* content_splitter() const { return _content_splitter; }

 private:
  QSplitter* _content_splitter;
};

}  // namespace corvalen::ui
