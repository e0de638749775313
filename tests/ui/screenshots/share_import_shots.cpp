// Screenshot state of the share import dialog as it opens.
#include "gallery.h"

#include "ui/platforms/share_import_dialog.h"
#include "ui/common/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace corvalen::gallery {
namespace {

// Registers one state whose builder and check are lambdas: the dialog opens on a library path that
// does not exist and with an empty second argument, and the check confirms that it waits for
// input.
const bool registered = add_state(
    {"share_import_dialog",
     [](const ui::Theme&) -> QWidget* { return new ui::ShareImportDialog("/nonexistent/library.db", QString()); },
     [](Shot& shot) {
       auto* status = shot.find<QLabel>(QStringLiteral("shareImportStatus"));
       shot.expect(status && status->text() == QStringLiteral("等待粘贴分享内容"), QStringLiteral("idle status"));
       auto* input = shot.find<QLineEdit>(QStringLiteral("shareImportInput"));
       // The field must be empty and still show a placeholder, so the example text is a hint and
       // not real input.
       shot.expect(input && input->text().isEmpty() && !input->placeholderText().isEmpty(),
                   QStringLiteral("empty input with its example"));
       auto* button = shot.find<QPushButton>(QStringLiteral("shareImportButton"));
       shot.expect(button && button->isEnabled(), QStringLiteral("import button enabled"));
       shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "dialog background");
     }});

}  // namespace
}  // namespace corvalen::gallery
