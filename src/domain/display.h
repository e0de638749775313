#pragma once
// Display rules for artists and durations.
#include <QString>
#include <QStringList>

namespace corvalen::domain {

// The artists joined for display, with the album artist as the fall-back, or "未知艺术家".
QString display_artist(const QStringList& artists, const QString& album_artist = {});

}  // namespace corvalen::domain
