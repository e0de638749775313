#include "ui/common/tooltip_text.h"

#include "ui/common/wrapped_text.h"

#include <QStringList>

namespace corvalen::ui {

QString plain_tooltip(const QString& text) {
  if (text.isEmpty()) return {};
  // Like Qt::convertFromPlainText, but only blanks that HTML would drop (at a line's start or
  // after another blank) become non-breaking, so long lines still wrap at their blanks.
  QStringList lines;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = with_break_points(raw);
    QString out;
    out.reserve(line.size() + 16);
    bool keep = true;  // the next blank would be dropped
    for (const QChar c : line) {
      if (c == QLatin1Char(' ')) {
        out += keep ? QStringLiteral("&nbsp;") : QStringLiteral(" ");
        keep = true;
        continue;
      }
      keep = false;
      switch (c.unicode()) {
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        case '&': out += QStringLiteral("&amp;"); break;
        case '"': out += QStringLiteral("&quot;"); break;
        default: out += c;
      }
    }
    if (out.endsWith(QLatin1Char(' '))) {  // a blank before the line break would be dropped too
      out.chop(1);
      out += QStringLiteral("&nbsp;");
    }
    lines << out;
  }
  return QStringLiteral("<p>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
}

QString plain_action_text(const QString& text) { return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace corvalen::ui
