/*
 * Turns values into the text Python prints for them. PyValue::repr picks a branch by the type the
 * variant holds: texts go to the free repr for quoting, floats to float_str, and containers call
 * repr on their elements, so nesting is handled by recursion. The list, tuple and dict factories
 * put their elements in a shared const Seq, so copies of a value share one node.
 */
#include "util/repr.h"

#include "util/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvalen {
namespace {

bool is_printable(char32_t c) {
  // The plain space is let through before the category test, which rejects every other space
  // separator: U+00A0 comes out as \xa0.
  if (c == ' ') return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  switch (t) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

QString hex_escape(char32_t c) {
  char buf[16];
  if (c < 0x100)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  else if (c < 0x10000)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  return QString::fromLatin1(buf);
}

}  // namespace

PyValue::PyValue(const QStringList& l) {
  List items;
  items.reserve(static_cast<size_t>(l.size()));
  for (const QString& s : l) items.emplace_back(s);
  *this = list(std::move(items));
}

PyValue PyValue::list(List items) {
  PyValue v;
  v.v_ = std::make_shared<const Seq>(Seq{Seq::LIST, std::move(items), {}});
  return v;
}

PyValue PyValue::tuple(List items) {
  PyValue v;
  v.v_ = std::make_shared<const Seq>(Seq{Seq::TUPLE, std::move(items), {}});
  return v;
}

PyValue PyValue::dict(Dict items) {
  PyValue v;
  // Pairs keep the given order and equal keys are not merged, so a key passed twice is printed
  // twice.
  v.v_ = std::make_shared<const Seq>(Seq{Seq::DICT, {}, std::move(items)});
  return v;
}

QString repr(const QString& s) {
  std::u32string u = text::to_u32(s);
  bool has_single = s.contains('\'');
  bool has_double = s.contains('"');
  QChar quote = (has_single && !has_double) ? QChar('"') : QChar('\'');
  QString out;
  out.reserve(s.size() + 2);
  out.append(quote);
  for (char32_t c : u) {
    // Only the chosen quote is escaped: a text with both kinds is put in single quotes and its
    // double quotes stay bare.
    if (c == static_cast<char32_t>(quote.unicode()) || c == '\\') {
      out.append('\\');
      out.append(QChar(static_cast<char16_t>(c)));
    } else if (c == '\t') {
      out.append(QLatin1String("\\t"));
    } else if (c == '\n') {
      out.append(QLatin1String("\\n"));
    } else if (c == '\r') {
      out.append(QLatin1String("\\r"));
    } else if (c < 0x20 || c == 0x7F) {
      out.append(hex_escape(c));
    } else if (c < 0x7F) {
      out.append(QChar(static_cast<char16_t>(c)));
    } else if (!is_printable(c)) {
      out.append(hex_escape(c));
    } else {
      out.append(text::from_u32(std::u32string(1, c)));
    }
  }
  out.append(quote);
  return out;
}

QString float_str(double d) {
  // NaN and infinity must leave here: to_chars writes them without an exponent, and std::stoi
  // below would throw.
  if (std::isnan(d)) return QStringLiteral("nan");
  if (std::isinf(d)) return d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
  // Shortest round-trip digits, then Python's layout: scientific when the exponent is
  // below -4 or at least 16, otherwise positional with at least one decimal.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  // For 1234.5 the scientific form is 1.2345e+03, which gives exponent 3 and, once the point is
  // dropped, digits 12345.
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out;
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    size_t int_len = static_cast<size_t>(exp) + 1;
    // Exponent 3 puts four digits before the point: 12345 becomes 1234.5, while 15 is padded to
    // 1500.0.
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  // The sign was cut off before the digits were laid out; negative zero keeps it and prints as
  // -0.0.
  if (neg) out = "-" + out;
  return QString::fromStdString(out);
}

QString PyValue::repr() const {
  if (is_none()) return QStringLiteral("None");
  if (is_bool()) return as_bool() ? QStringLiteral("True") : QStringLiteral("False");
  if (is_int()) return QString::number(as_int());
  if (is_float()) return float_str(as_float());
  if (is_str()) return corvalen::repr(as_str());
  const Seq& s = *std::get<std::shared_ptr<const Seq>>(v_);
  QString out;
  if (s.kind == Seq::DICT) {
    out = QStringLiteral("{");
    for (size_t i = 0; i < s.pairs.size(); ++i) {
      if (i) out += QStringLiteral(", ");
      out += s.pairs[i].first.repr() + QStringLiteral(": ") + s.pairs[i].second.repr();
    }
    return out + QStringLiteral("}");
  }
  bool tuple = s.kind == Seq::TUPLE;
  out = tuple ? QStringLiteral("(") : QStringLiteral("[");
  for (size_t i = 0; i < s.items.size(); ++i) {
    if (i) out += QStringLiteral(", ");
    out += s.items[i].repr();
  }
  // Without the comma a one-element tuple would read as a parenthesised value: (1,) and not (1).
  if (tuple && s.items.size() == 1) out += QStringLiteral(",");
  return out + (tuple ? QStringLiteral(")") : QStringLiteral("]"));
}

QString PyValue::str() const {
  // Only a text at the top level loses its quotes; texts inside a container still go through repr.
  if (is_str()) return as_str();
  return repr();
}

QString repr(const PyValue& v) { return v.repr(); }

}  // namespace corvalen
