/*
 * Passes pane sizes straight to the splitter it was given, which must still exist at that call.
 */
#include "ui/common/workspace_root.h"

#include <QSplitter>

namespace corvalen::ui {

WorkspaceRoot::WorkspaceRoot(QSplitter* content_splitter, QWidget* parent)
    : QWidget(parent), _content_splitter(content_splitter) {}

void WorkspaceRoot::setSizes(const QList<int>& sizes) { _content_splitter->setSizes(sizes); }

}  // namespace corvalen::ui
