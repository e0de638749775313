#pragma once
// A small printf-style formatter for log messages and texts written in that style:
// %s (str), %r (repr), %d/%i (integer), %f/%e/%g (float, with precision), %x, %%, with the
// flags "-", "0", "+", " " and a width. Arguments are anything a PyValue takes.
#include "util/repr.h"

#include <QDateTime>
#include <QString>
#include <initializer_list>

namespace corvalen {

QString format_args(const char* fmt, std::initializer_list<PyValue> args);

template <class... A>
QString pyfmt(const char* fmt, const A&... args) {
  return format_args(fmt, {PyValue(args)...});
}

// ISO 8601 to the second with the offset written out ("+08:00", "+00:00", never "Z"), as the
// files on a device stamp their times.
QString iso_seconds(const QDateTime& t);

}  // namespace corvalen
