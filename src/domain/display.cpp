#include "domain/display.h"

#include "util/text.h"

namespace corvalen::domain {

// Preliminary form; the full display rules replace this.
QString display_artist(const QStringList& artists, const QString& album_artist) {
  QStringList names;
  for (const QString& a : artists) {
    QString s = text::strip(a);
    if (!s.isEmpty()) names.append(s);
  }
  if (!names.isEmpty()) return names.join(QStringLiteral(" / "));
  QString aa = text::strip(album_artist);
  if (!aa.isEmpty()) return aa;
  return QStringLiteral("未知艺术家");
}

}  // namespace corvalen::domain
