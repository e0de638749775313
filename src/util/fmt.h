#pragma once
// A small printf-style formatter for log messages and texts written in that style:
// %s (str), %r (repr), %d/%i (integer), %f/%e/%g (float, with precision), %x, %%, with the
// flags "-", "0", "+", " " and a width. Arguments are anything a PyValue takes.
#include "util/repr.h"

#include <QString>
#include <initializer_list>

namespace corvalen {

QString format_args(const char* fmt, std::initializer_list<PyValue> args);

template <class... A>
QString pyfmt(const char* fmt, const A&... args) {
  return format_args(fmt, {PyValue(args)...});
}

}  // namespace corvalen
