/*
 * Answers "auto" as the download quality, whatever the platform id.
 */
#include "ui/standins/credential_store.h"

namespace corvalen::ui {

QString load_quality(const QString&) { return QStringLiteral("auto"); }

}  // namespace corvalen::ui
