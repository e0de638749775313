/*
 * Formats printf-style text from a list of PyValues and writes times in ISO 8601. format_args
 * walks the format once, gathering plain bytes and, at each specification, flushing them before it
 * adds the converted argument. Arguments are taken strictly in order, and pad applies the width
 * last.
 */
#include "util/fmt.h"

#include "util/text.h"

#include <cmath>
#include <string>

namespace corvalen {
namespace {

QString pad(QString body, int width, bool left, bool zero) {
  qsizetype n = body.size();
  if (width <= 0 || n >= width) return body;
  if (left) return body + QString(width - n, ' ');
  if (zero) {
    // Zeros go between sign and digits: "-5" in width 5 becomes "-0005".
    qsizetype sign = (!body.isEmpty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.left(sign) + QString(width - n, '0') + body.mid(sign);
  }
  return QString(width - n, ' ') + body;
}

double as_number(const PyValue& v) {
  if (v.is_float()) return v.as_float();
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  return 0.0;
}

}  // namespace

QString format_args(const char* fmt, std::initializer_list<PyValue> args) {
  QString out;
  const PyValue* arg = args.begin();
  const PyValue* end = args.end();
  std::string f(fmt);
  // Plain bytes are decoded as a run, since a UTF-8 character may span several of them.
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) {
      out += QString::fromUtf8(literal.data(), static_cast<qsizetype>(literal.size()));
      literal.clear();
    }
  };
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      literal.push_back(c);
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      literal.push_back('%');
      ++i;
      continue;
    }
    flush();
    size_t j = i + 1;
    bool left = false, zero = false, plus = false, space = false;
    for (; j < f.size(); ++j) {
      if (f[j] == '-')
        left = true;
      else if (f[j] == '0')
        zero = true;
      else if (f[j] == '+')
        plus = true;
      else if (f[j] == ' ')
        space = true;
      else
        break;
    }
    int width = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') width = width * 10 + (f[j++] - '0');
    // -1 means no precision was given, unlike 0: "%f" gets 6 decimals, "%.0f" none.
    int prec = -1;
    if (j < f.size() && f[j] == '.') {
      ++j;
      prec = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') prec = prec * 10 + (f[j++] - '0');
    }
    // A format that ends inside a specification keeps it as text and takes no argument, so a
    // trailing "50%" comes out whole.
    if (j >= f.size()) {
      literal += f.substr(i);
      break;
    }
    char conv = f[j];
    i = j;
    // When the arguments run out, "%s" shows this mark, while "%d" shows 0, which as_number gives
    // for text.
    PyValue v = arg != end ? *arg++ : PyValue(QStringLiteral("<missing>"));
    QString body;
    switch (conv) {
      case 's':
        body = v.str();
        if (prec >= 0) body = body.left(prec);
        break;
      case 'r':
        body = v.repr();
        if (prec >= 0) body = body.left(prec);
        break;
      case 'd':
      case 'i':
      case 'u': {
        // Integers skip the double, which is exact only up to 2^53; a float is cut towards zero,
        // so -3.9 gives -3.
        long long n = v.is_int() ? v.as_int() : static_cast<long long>(std::trunc(as_number(v)));
        body = QString::number(n);
        if (n >= 0 && plus)
          body.prepend('+');
        else if (n >= 0 && space)
          body.prepend(' ');
        break;
      }
      case 'x':
      case 'X': {
        long long n = v.is_int() ? v.as_int() : static_cast<long long>(as_number(v));
        body = QString::number(n, 16);
        if (conv == 'X') body = body.toUpper();
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        body = QString::fromStdString(text::c_number(as_number(v), conv, prec < 0 ? 6 : prec));
        if (!body.startsWith(QLatin1Char('-'))) {
          if (plus)
            body.prepend(QLatin1Char('+'));
          else if (space)
            body.prepend(QLatin1Char(' '));
        }
        break;
      }
      default: body = QStringLiteral("%") + QChar(conv); break;
    }
    // Text is never zero-padded, and "-" overrides "0": 42 under "%-05d" is followed by three
    // blanks.
    out += pad(body, width, left, zero && !left && conv != 's' && conv != 'r');
  }
  flush();
  return out;
}

QString iso_seconds(const QDateTime& t) {
  const int off = t.offsetFromUtc();
  // The sign is kept apart because division would lose it for offsets under an hour: -1800 s gives
  // 0 hours and 30 minutes, written "-00:30".
  const int a = std::abs(off);
  return t.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) +
         QString::asprintf("%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

}  // namespace corvalen
