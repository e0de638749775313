#include "ui/common/tooltip_text.h"

#include <QStringList>
#include <QTextBoundaryFinder>

namespace corvalen::ui {

namespace {

// The longest stretch, in characters, that a tooltip line keeps without a place to wrap.
constexpr int MAX_UNBROKEN = 40;
constexpr char16_t ZERO_WIDTH_SPACE = 0x200B;

// The line with a zero-width space after every MAX_UNBROKEN characters of a stretch that offers
// no place to wrap (a long label or file name without blanks): a tooltip wraps at the width of
// the screen at most, and such a stretch would run past the screen's edge. Text that can wrap is
// left as it is, Chinese text included.
QString wrappable(const QString& line) {
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, line);
  QString out;
  qsizetype start = 0;
  for (qsizetype end = breaks.toNextBoundary(); end != -1; end = breaks.toNextBoundary()) {
    int run = 0;
    for (qsizetype i = start; i < end; ++i) {
      const QChar c = line.at(i);
      if (run == MAX_UNBROKEN && !c.isLowSurrogate()) {
        out += QChar(ZERO_WIDTH_SPACE);
        run = 0;
      }
      out += c;
      if (!c.isHighSurrogate()) ++run;
    }
    start = end;
  }
  return out;
}

}  // namespace

QString plain_tooltip(const QString& text) {
  if (text.isEmpty()) return {};
  // Like Qt::convertFromPlainText, but only blanks that HTML would drop (at a line's start or
  // after another blank) become non-breaking, so long lines still wrap at their blanks.
  QStringList lines;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = wrappable(raw);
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
