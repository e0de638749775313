#include "util/text.h"

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace corvalen::text {
namespace {

icu::UnicodeString to_icu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), static_cast<int32_t>(s.size()));
}

QString from_icu(const icu::UnicodeString& u) {
  return QString(reinterpret_cast<const QChar*>(u.getBuffer()), u.length());
}

}  // namespace

std::u32string to_u32(const QString& s) {
  std::u32string out;
  out.reserve(static_cast<size_t>(s.size()));
  const QChar* p = s.constData();
  const qsizetype n = s.size();
  for (qsizetype i = 0; i < n; ++i) {
    char16_t c = p[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1].unicode())) {
      out.push_back(QChar::surrogateToUcs4(c, p[i + 1].unicode()));
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QString from_u32(std::u32string_view s) {
  QString out;
  out.reserve(static_cast<qsizetype>(s.size()));
  for (char32_t c : s) {
    if (QChar::requiresSurrogates(c)) {
      out.append(QChar(QChar::highSurrogate(c)));
      out.append(QChar(QChar::lowSurrogate(c)));
    } else {
      out.append(QChar(static_cast<char16_t>(c)));
    }
  }
  return out;
}

qsizetype code_points(const QString& s) {
  qsizetype n = 0;
  const QChar* p = s.constData();
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (QChar::isHighSurrogate(p[i].unicode()) && i + 1 < s.size() && QChar::isLowSurrogate(p[i + 1].unicode())) ++i;
    ++n;
  }
  return n;
}

QString left_code_points(const QString& s, qsizetype n) {
  if (n <= 0) return {};
  std::u32string u = to_u32(s);
  if (static_cast<qsizetype>(u.size()) <= n) return s;
  return from_u32(std::u32string_view(u).substr(0, static_cast<size_t>(n)));
}

QString mid_code_points(const QString& s, qsizetype start, qsizetype n) {
  std::u32string u = to_u32(s);
  if (start < 0) start = 0;
  if (start >= static_cast<qsizetype>(u.size())) return {};
  size_t len = n < 0 ? std::u32string::npos : static_cast<size_t>(n);
  return from_u32(std::u32string_view(u).substr(static_cast<size_t>(start), len));
}

namespace {

// White space as Python's str.isspace() has it: Unicode's White_Space and the four separators
// U+001C..U+001F. One set serves the test of a character and the ranges of a pattern.
const icu::UnicodeSet& white_set() {
  static const icu::UnicodeSet* const set = [] {
    UErrorCode err = U_ZERO_ERROR;
    auto* s = new icu::UnicodeSet;
    s->applyIntPropertyValue(UCHAR_WHITE_SPACE, 1, err);
    s->add(0x1C, 0x1F);
    s->freeze();  // read from every thread without a lock
    return s;
  }();
  return *set;
}

}  // namespace

bool is_white(char32_t c) { return white_set().contains(static_cast<UChar32>(c)); }

const QString& white_ranges() {
  // From the set's own ranges: testing each of the 1.1 million code points costs a start-up of
  // every command that matches white space tens of milliseconds.
  static const QString ranges = [] {
    const icu::UnicodeSet& set = white_set();
    QString out;
    auto hex = [](UChar32 c) { return QStringLiteral("\\x{%1}").arg(static_cast<uint>(c), 0, 16); };
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
      const UChar32 first = set.getRangeStart(i), last = set.getRangeEnd(i);
      out += hex(first);
      if (last > first) out += QLatin1Char('-') + hex(last);
    }
    return out;
  }();
  return ranges;
}

QString lstrip(const QString& s) {
  std::u32string u = to_u32(s);
  size_t i = 0;
  while (i < u.size() && is_white(u[i])) ++i;
  if (i == 0) return s;
  return from_u32(std::u32string_view(u).substr(i));
}

QString rstrip(const QString& s) {
  std::u32string u = to_u32(s);
  size_t e = u.size();
  while (e > 0 && is_white(u[e - 1])) --e;
  if (e == u.size()) return s;
  return from_u32(std::u32string_view(u).substr(0, e));
}

QString strip(const QString& s) { return lstrip(rstrip(s)); }

bool is_blank(const QString& s) {
  for (char32_t c : to_u32(s))
    if (!is_white(c)) return false;
  return true;
}

QStringList split_white(const QString& s) {
  QStringList out;
  std::u32string u = to_u32(s);
  std::u32string cur;
  for (char32_t c : u) {
    if (is_white(c)) {
      if (!cur.empty()) out.append(from_u32(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.append(from_u32(cur));
  return out;
}

QString nfkc(const QString& s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err)) return s;
  icu::UnicodeString out = n->normalize(to_icu(s), err);
  return U_FAILURE(err) ? s : from_icu(out);
}

QString nfc(const QString& s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return s;
  icu::UnicodeString out = n->normalize(to_icu(s), err);
  return U_FAILURE(err) ? s : from_icu(out);
}

namespace {

// Full case folding and the root locale's lower-case mapping change no ASCII character but A-Z
// (to a-z). Most names are ASCII: they are mapped here, and a text that needs no change comes
// back as it is, without a copy. False when the text holds anything else.
bool ascii_lower(const QString& s, QString& out) {
  const char16_t* p = reinterpret_cast<const char16_t*>(s.constData());
  const qsizetype n = s.size();
  qsizetype first_upper = -1;
  for (qsizetype i = 0; i < n; ++i) {
    if (p[i] >= 0x80) return false;
    if (first_upper < 0 && p[i] >= u'A' && p[i] <= u'Z') first_upper = i;
  }
  out = s;
  if (first_upper < 0) return true;
  char16_t* q = reinterpret_cast<char16_t*>(out.data());
  for (qsizetype i = first_upper; i < n; ++i)
    if (q[i] >= u'A' && q[i] <= u'Z') q[i] = static_cast<char16_t>(q[i] + (u'a' - u'A'));
  return true;
}

}  // namespace

QString casefold(const QString& s) {
  if (QString out; ascii_lower(s, out)) return out;
  icu::UnicodeString u = to_icu(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

QString upper(const QString& s) {
  icu::UnicodeString u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

QString lower(const QString& s) {
  if (QString out; ascii_lower(s, out)) return out;
  icu::UnicodeString u = to_icu(s);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

namespace {

// The up-case table exFAT volumes carry (the standard one mkfs.exfat writes), as one unit per
// UTF-16 unit.
struct UpcaseTable {
  char16_t to[0x10000];
  UpcaseTable() {
    for (uint32_t c = 0; c < 0x10000; ++c) to[c] = static_cast<char16_t>(c);
    static constexpr char16_t pairs[][2] = {
#include "util/exfat_upcase_table.inc"
    };
    for (const auto& p : pairs) to[p[0]] = p[1];
  }
};

const UpcaseTable& upcase_table() {
  static const UpcaseTable table;
  return table;
}

}  // namespace

QString simple_upcase(const QString& s) {
  const char16_t* p = reinterpret_cast<const char16_t*>(s.constData());
  QString out = s;
  char16_t* q = nullptr;  // set once a unit changes (the copy is made then)
  const UpcaseTable* table = nullptr;
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = p[i];
    char16_t up = c;
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') up = static_cast<char16_t>(c - (u'a' - u'A'));
    } else {
      if (!table) table = &upcase_table();
      up = table->to[c];
    }
    if (up == c) continue;
    if (!q) q = reinterpret_cast<char16_t*>(out.data());
    q[i] = up;
  }
  return out;
}

QString case_key(const QString& name, CaseRule rule) {
  switch (rule.kind()) {
    case CaseRule::EXACT: return name;
    case CaseRule::ASCII: {
      const char16_t* p = reinterpret_cast<const char16_t*>(name.constData());
      QString out = name;
      char16_t* q = nullptr;  // set once a unit changes (the copy is made then)
      for (qsizetype i = 0; i < name.size(); ++i) {
        if (p[i] < u'a' || p[i] > u'z') continue;
        if (!q) q = reinterpret_cast<char16_t*>(out.data());
        q[i] = static_cast<char16_t>(p[i] - (u'a' - u'A'));
      }
      return out;
    }
    case CaseRule::UPCASE: return simple_upcase(name);
  }
  return name;
}

int compare_code_points(const QString& a, const QString& b) {
  // UTF-16 order equals code-point order except where a surrogate pair meets U+E000..U+FFFF, so
  // only the first unit that differs needs a look: there, a unit of U+D800 or above that is no
  // half of a pair (U+E000..U+FFFF, or a lone surrogate) is moved below the surrogates, as ICU's
  // code-point comparison does (when both units are that high). The common part is compared four units at a time.
  const char16_t* p = reinterpret_cast<const char16_t*>(a.constData());
  const char16_t* q = reinterpret_cast<const char16_t*>(b.constData());
  const qsizetype n = std::min(a.size(), b.size());
  qsizetype i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t x, y;
    std::memcpy(&x, p + i, sizeof x);
    std::memcpy(&y, q + i, sizeof y);
    if (x != y) break;
  }
  while (i < n && p[i] == q[i]) ++i;
  if (i == n) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  int32_t x = p[i], y = q[i];
  if (x >= 0xD800 && y >= 0xD800) {
    auto weight = [i](const char16_t* s, qsizetype size) -> int32_t {
      const char16_t c = s[i];
      const bool paired = (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(s[i + 1])) ||
                          (QChar::isLowSurrogate(c) && i > 0 && QChar::isHighSurrogate(s[i - 1]));
      return paired ? c : c - 0x2800;
    };
    x = weight(p, a.size());
    y = weight(q, b.size());
  }
  return x < y ? -1 : 1;
}

bool code_point_less(const QString& a, const QString& b) { return compare_code_points(a, b) < 0; }

void sort_code_points(QStringList& list) { std::sort(list.begin(), list.end(), code_point_less); }

std::string to_utf8(const QString& s) {
  QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}

QString from_utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

namespace {

// The length of the well-formed UTF-8 sequence at the start of p[0, n), 0 when there is none
// (a stray or truncated byte, an overlong form, a surrogate or a value past U+10FFFF).
size_t utf8_sequence_length(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(p + i, s.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Calls `valid` with each run of well-formed sequences and `invalid` with each byte outside them.
template <class Valid, class Invalid>
void walk_utf8(std::string_view s, Valid&& valid, Invalid&& invalid) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t len = p[i] < 0x80 ? 1 : utf8_sequence_length(p + i, s.size() - i);
    if (len > 0) {
      i += len;
      continue;
    }
    valid(s.substr(run, i - run));
    invalid(p[i]);
    run = ++i;
  }
  valid(s.substr(run));
}

}  // namespace

std::size_t replaced_utf8_size(std::string_view s) {
  std::size_t size = 0;
  walk_utf8(
      s, [&](std::string_view run) { size += run.size(); }, [&](unsigned char) { size += REPLACEMENT.size(); });
  return size;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(replaced_utf8_size(s));
  walk_utf8(
      s, [&](std::string_view run) { out.append(run); }, [&](unsigned char) { out.append(REPLACEMENT); });
  return out;
}

QString escape_invalid_utf8(std::string_view s) {
  QString out;
  walk_utf8(
      s, [&](std::string_view run) { out += from_utf8(run); },
      [&](unsigned char byte) {
        out += QStringLiteral("\\x%1").arg(static_cast<uint>(byte), 2, 16, QLatin1Char('0'));
      });
  return out;
}

QStringView written_extension(QStringView file_name) {
  qsizetype slash = file_name.size() - 1;
  while (slash >= 0 && file_name[slash] != u'/' && file_name[slash] != u'\\') --slash;
  QStringView base = file_name.mid(slash + 1);
  // Leading dots belong to the name, not to an extension.
  qsizetype start = 0;
  while (start < base.size() && base[start] == u'.') ++start;
  qsizetype dot = base.size() - 1;
  while (dot >= 0 && base[dot] != u'.') --dot;
  if (dot < start || dot <= 0) return {};
  return base.mid(dot);
}

QString extension_of(const QString& file_name) {
  const QStringView ext = written_extension(file_name);
  return ext.isEmpty() ? QString() : lower(ext.toString());
}

QString group_thousands(qint64 n) {
  // By hand: a locale's group separator is not always a comma.
  const QString digits = QString::number(n < 0 ? -static_cast<quint64>(n) : static_cast<quint64>(n));
  QString out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (n < 0) out += QLatin1Char('-');
  for (qsizetype i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += QLatin1Char(',');
    out += digits[i];
  }
  return out;
}

QString size_text(double bytes, std::initializer_list<const char*> units) {
  double value = bytes > 0 ? bytes : 0.0;
  const char* const* unit = units.begin();
  for (;; ++unit) {
    if (value < 1024 || unit + 1 == units.end()) {
      return QString::fromStdString(c_number(value, 'f', unit == units.begin() ? 0 : 1)) + QLatin1Char(' ') +
             QLatin1String(*unit);
    }
    value /= 1024;
  }
}

std::string c_number(double value, char conversion, int precision) {
  const bool upper = conversion == 'F' || conversion == 'E' || conversion == 'G';
  std::chars_format format = std::chars_format::fixed;
  switch (conversion) {
    case 'e':
    case 'E': format = std::chars_format::scientific; break;
    case 'g':
    case 'G': format = std::chars_format::general; break;
    default: break;
  }
  // to_chars with a precision writes what printf writes in the C locale, never a locale's comma.
  // 1e308 in fixed form with a long precision needs a few hundred characters.
  char buf[1100];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, format, std::clamp(precision, 0, 700));
  std::string out(buf, res.ec == std::errc() ? res.ptr : buf);
  if (upper)
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<double> parse_c_number(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = strtod_l(s.c_str(), &end, c_locale);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

}  // namespace corvalen::text
