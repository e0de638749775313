#pragma once
// Readable gtest output for Qt values (found by argument-dependent lookup, so in the global
// namespace where these Qt types live): the texts, and the Gui geometry and colours.
#include "support/qt_print.h"

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <ostream>

inline void PrintTo(const QColor& c, std::ostream* os) { *os << c.name(QColor::HexArgb).toStdString(); }
inline void PrintTo(const QPoint& p, std::ostream* os) { *os << '(' << p.x() << ", " << p.y() << ')'; }
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << 'x' << s.height(); }
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.width() << 'x' << r.height() << '+' << r.x() << '+' << r.y();
}
