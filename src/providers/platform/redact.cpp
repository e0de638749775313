#include "providers/platform/redact.h"

#include "util/text.h"

#include <QChar>
#include <QStringList>
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalen::providers::platform {

namespace {

// Every rule below is a single left-to-right scan over code points: no backtracking engine, so a
// long run of key-like characters costs linear time and cannot make a rule give up early.

using U32 = std::u32string;

// Constant-initialised, so a redaction during another module's start-up still masks.
constexpr std::u32string_view MASK32 = U"***";

bool is_ws(char32_t c) { return text::is_white(c); }

// A letter or digit of any script, or "_".
bool is_word(char32_t c) { return c == U'_' || QChar::isLetterOrNumber(c); }

// Case-insensitive comparison with an ASCII letter or symbol: besides the ASCII pair, the
// Kelvin sign matches "k", the long s matches "s", and the dotted and dotless I match "i", as
// they do in case-insensitive regular expressions.
char32_t fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  switch (c) {
    case 0x212A: return U'k';
    case 0x017F: return U's';
    case 0x0130:
    case 0x0131: return U'i';
    default: return c;
  }
}

bool ascii_alnum_folded(char32_t c) {
  char32_t f = fold(c);
  return (f >= U'a' && f <= U'z') || (c >= U'0' && c <= U'9');
}

// Letters, digits, "_" and "-".
bool is_key_char(char32_t c) { return ascii_alnum_folded(c) || c == U'_' || c == U'-'; }

// The run a Bearer/Basic credential is made of; "~" belongs to it as well (a token character).
bool is_credential_char(char32_t c) {
  return ascii_alnum_folded(c) || c == U'.' || c == U'_' || c == U'-' || c == U'+' || c == U'/' || c == U'=' ||
         c == U'~';
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

bool is_value_char(char32_t c) {
  return !is_ws(c) && c != U',' && c != U';' && c != U'&' && c != U'"' && c != U'\'' && c != U'}';
}

// Does s[pos...] start with `word` (lower-case ASCII), case-insensitively?
bool starts_with_ci(const U32& s, size_t pos, std::u32string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (fold(s[pos + i]) != word[i]) return false;
  return true;
}

bool word_boundary_before(const U32& s, size_t pos) { return pos == 0 || !is_word(s[pos - 1]); }

// The scan that rules 1 and 2 share: at the start of a word that is one of `words` (any letter
// case), `value_end(k)` (k: the position after the word) gives the end of the value to mask, or
// 0 when the word has none; then the word stays, followed by `separator` and the mask.
template <std::size_t N, class ValueEnd>
U32 mask_after_words(const U32& s, const std::array<std::u32string_view, N>& words, std::u32string_view separator,
                     ValueEnd value_end) {
  const size_t n = s.size();
  U32 out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t end = 0, word_len = 0;
    if (is_word(s[i]) && word_boundary_before(s, i)) {
      for (auto w : words) {
        if (!starts_with_ci(s, i, w)) continue;
        end = value_end(i + w.size());
        if (end) {
          word_len = w.size();
          break;
        }
      }
    }
    if (end) {
      out.append(s, i, word_len);
      out += separator;
      out += MASK32;
      i = end;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Rule 1: "cookie" / "set-cookie" header lines lose everything after the colon.
U32 mask_cookie_headers(const U32& s) {
  static constexpr std::array<std::u32string_view, 2> words = {U"cookie", U"set-cookie"};
  const size_t n = s.size();
  return mask_after_words(s, words, U": ", [&](size_t k) -> size_t {
    while (k < n && is_ws(s[k])) ++k;
    if (k >= n || s[k] != U':') return 0;
    ++k;
    size_t v = k;
    while (v < n && is_ws(s[v])) ++v;
    if (v < n) {
      size_t end = v;
      while (end < n && s[end] != U'\n') ++end;
      return end;
    }
    // White space runs to the end: the value is the last character that is not a line feed.
    for (size_t t = n; t > k; --t)
      if (s[t - 1] != U'\n') return t;
    return 0;
  });
}

// Rule 2: "Bearer <credential>" and "Basic <credential>" of six or more characters.
U32 mask_bearer(const U32& s) {
  static constexpr std::array<std::u32string_view, 2> words = {U"bearer", U"basic"};
  const size_t n = s.size();
  return mask_after_words(s, words, U" ", [&](size_t k) -> size_t {
    size_t ws_end = k;
    while (ws_end < n && is_ws(s[ws_end])) ++ws_end;
    if (ws_end == k) return 0;
    size_t r = ws_end;
    while (r < n && is_credential_char(s[r])) ++r;
    return r - ws_end >= 6 ? r : 0;
  });
}

// is_sensitive_key() for a run of key characters, without building a text: the key characters
// lower-case to themselves or to ASCII (the Kelvin sign to "k"), and only the tail of a long key
// can hold a name.
bool sensitive_run(const U32& s, size_t from, size_t to) {
  static const std::vector<U32> names = [] {
    std::vector<U32> v;
    for (const QString& k : SENSITIVE_KEYS) v.push_back(text::to_u32(k));
    return v;
  }();
  static const size_t longest = [] {
    size_t n = 0;
    for (const U32& k : names) n = std::max(n, k.size());
    return n;
  }();
  auto lower = [](char32_t c) -> char32_t { return (c >= U'A' && c <= U'Z') ? c + 32 : c == 0x212A ? U'k' : c; };
  auto is_name = [&](size_t a) {
    for (const U32& k : names) {
      if (k.size() != to - a) continue;
      size_t i = 0;
      while (i < k.size() && lower(s[a + i]) == k[i]) ++i;
      if (i == k.size()) return true;
    }
    return false;
  };
  if (to - from <= longest && is_name(from)) return true;
  for (size_t p = to - std::min(to - from, longest + 1); p < to; ++p)
    if ((s[p] == U'-' || s[p] == U'_') && is_name(p + 1)) return true;
  return false;
}

// Rule 3: key=value and "key": "value" pairs whose key is a sensitive name. Every sensitive
// name counts, also those without a usual key word in them ("api_key", "sess").
U32 mask_key_values(const U32& s) {
  const size_t n = s.size();
  U32 out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    if (!is_key_char(s[i])) {
      out += s[i++];
      continue;
    }
    size_t key_end = i;
    while (key_end < n && is_key_char(s[key_end])) ++key_end;
    auto emit_key = [&] {
      out.append(s, i, key_end - i);
      i = key_end;
    };
    // Only a sensitive key starts a pair. Any other run is passed over by itself, so a value
    // such as the "token=..." in "author=token=..." is still read as a pair of its own.
    if (!sensitive_run(s, i, key_end)) {
      emit_key();
      continue;
    }
    size_t k = key_end;
    if (k < n && is_quote(s[k])) ++k;
    while (k < n && is_ws(s[k])) ++k;
    if (k >= n || (s[k] != U'=' && s[k] != U':')) {
      emit_key();
      continue;
    }
    ++k;
    while (k < n && is_ws(s[k])) ++k;
    const size_t sep_end = k;
    char32_t quote = 0;
    if (k < n && is_quote(s[k])) quote = s[k++];
    const size_t val_start = k;
    while (k < n && is_value_char(s[k])) ++k;
    if (k == val_start) {
      emit_key();
      continue;
    }
    out.append(s, i, sep_end - i);
    if (quote) out += quote;
    out += MASK32;
    if (quote) {
      out += quote;
      if (k < n && s[k] == quote) ++k;  // exactly one closing quote
    }
    i = k;
  }
  return out;
}

// ---- addresses ----

bool is_scheme_char(char32_t c) {
  return (c < 0x80 && std::isalnum(static_cast<int>(c))) || c == U'+' || c == U'-' || c == U'.';
}

const QSet<QString>& schemes_with_authority() {
  static const QSet<QString> s = {"",     "ftp",   "http",    "gopher", "nntp",  "telnet",       "imap",
                                  "wais", "file",  "mms",     "https",  "shttp", "snews",        "prospero",
                                  "rtsp", "rtsps", "rtspu",   "rsync",  "svn",   "svn+ssh",      "sftp",
                                  "nfs",  "git",   "git+ssh", "ws",     "wss",   "itms-services"};
  return s;
}

bool valid_ipv6(const QString& host) {
  for (QChar c : host)
    if (c.unicode() >= 0x80 || c.unicode() == 0) return false;
  QString addr = host;
  int pct = host.indexOf(QLatin1Char('%'));
  if (pct >= 0) {
    QString scope = host.mid(pct + 1);
    if (scope.isEmpty() || scope.contains(QLatin1Char('%'))) return false;
    addr = host.left(pct);
  }
  unsigned char buf[16];
  return inet_pton(AF_INET6, addr.toLatin1().constData(), buf) == 1;
}

bool valid_ipvfuture(const QString& host) {
  // "v", one or more hex digits, ".", at least one more character.
  if (!host.startsWith(QLatin1Char('v'))) return false;
  int i = 1;
  while (i < host.size() && host[i].unicode() < 0x80 && std::isxdigit(host[i].unicode())) ++i;
  return i > 1 && i + 1 < host.size() && host[i] == QLatin1Char('.');
}

void check_authority(const QString& netloc) {
  const bool open = netloc.contains(QLatin1Char('[')), close = netloc.contains(QLatin1Char(']'));
  if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  if (open) {
    QString host = netloc.section(QLatin1Char('['), 1).section(QLatin1Char(']'), 0, 0);
    if (host.startsWith(QLatin1Char('v')) ? !valid_ipvfuture(host) : !valid_ipv6(host))
      throw std::invalid_argument("Invalid IPv6 URL");
  }
  bool ascii = true;
  for (QChar c : netloc)
    if (c.unicode() >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return;
  QString n = netloc;
  for (const char* d : {"@", ":", "#", "?"}) n.remove(QLatin1String(d));
  const QString normalised = text::nfkc(n);
  if (normalised == n) return;
  for (const char* d : {"/", "?", "#", "@", ":"})
    if (normalised.contains(QLatin1String(d)))
      throw std::invalid_argument("netloc contains invalid characters under NFKC normalization");
}

// Form decoding: "+" is a blank, then percent escapes are UTF-8 bytes (invalid ones give U+FFFD).
QString form_decode(const QString& s) {
  const std::string bytes = text::to_utf8(QString(s).replace(QLatin1Char('+'), QLatin1Char(' ')));
  std::string out;
  out.reserve(bytes.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex(bytes[i + 1]) >= 0 && hex(bytes[i + 2]) >= 0) {
      out += static_cast<char>(hex(bytes[i + 1]) * 16 + hex(bytes[i + 2]));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return text::from_utf8(out);
}

// Form encoding: letters, digits and "_.-~" as they are, a blank as "+", other bytes as %XX.
QString form_encode(const QString& s) {
  static const char* digits = "0123456789ABCDEF";
  QString out;
  for (unsigned char b : text::to_utf8(s)) {
    if (std::isalnum(b) || b == '_' || b == '.' || b == '-' || b == '~') {
      out += QLatin1Char(static_cast<char>(b));
    } else if (b == ' ') {
      out += QLatin1Char('+');
    } else {
      out += QLatin1Char('%');
      out += QLatin1Char(digits[b >> 4]);
      out += QLatin1Char(digits[b & 15]);
    }
  }
  return out;
}

QString redact_query(const QString& query) {
  QStringList fields;
  for (const QString& field : query.split(QLatin1Char('&'))) {
    if (field.isEmpty()) continue;
    const int eq = field.indexOf(QLatin1Char('='));
    const QString key = form_decode(eq < 0 ? field : field.left(eq));
    const QString value = eq < 0 ? QString() : form_decode(field.mid(eq + 1));
    fields << form_encode(key) + QLatin1Char('=') + (is_sensitive_key(key) ? MASK : form_encode(value));
  }
  if (fields.isEmpty()) return redact(query);
  return fields.join(QLatin1Char('&'));
}

QString redact_authority(const QString& authority) {
  const int at = authority.lastIndexOf(QLatin1Char('@'));
  if (at < 0) return authority;
  const QString userinfo = authority.left(at), host = authority.mid(at + 1);
  const int colon = userinfo.indexOf(QLatin1Char(':'));
  if (colon >= 0) return userinfo.left(colon) + QLatin1Char(':') + MASK + QLatin1Char('@') + host;
  return MASK + QLatin1Char('@') + host;
}

}  // namespace

bool is_sensitive_key(const QString& key) {
  const QString k = text::lower(key);
  if (SENSITIVE_KEYS.contains(k)) return true;
  // A sensitive name at the end after a separator ("x-access-token", "__csrf"). Only the last
  // few characters can hold one, which keeps a very long key linear.
  static const int longest = [] {
    int n = 0;
    for (const QString& s : SENSITIVE_KEYS) n = std::max(n, static_cast<int>(s.size()));
    return n;
  }();
  for (int p = std::max(0, static_cast<int>(k.size()) - longest - 1); p < k.size(); ++p)
    if ((k[p] == QLatin1Char('-') || k[p] == QLatin1Char('_')) && SENSITIVE_KEYS.contains(k.mid(p + 1))) return true;
  return false;
}

QString mask_secret(const std::optional<QString>& value) { return value && !value->isEmpty() ? MASK : QString(); }

QString redact(const QString& text) {
  if (text.isEmpty()) return QString();
  U32 s = text::to_u32(text);
  s = mask_cookie_headers(s);
  s = mask_bearer(s);
  s = mask_key_values(s);
  return text::from_u32(s);
}

QString redact(const std::exception& e) { return redact(QString::fromUtf8(e.what())); }

QString redact(const PyValue& value) { return value.is_none() ? QString() : redact(value.str()); }

UrlParts split_url(const QString& input) {
  // Leading controls and blanks go, and tabs and line breaks anywhere.
  int start = 0;
  while (start < input.size() && input[start].unicode() <= 0x20) ++start;
  QString url;
  url.reserve(input.size() - start);
  for (int i = start; i < input.size(); ++i) {
    const char16_t c = input[i].unicode();
    if (c != u'\t' && c != u'\r' && c != u'\n') url += input[i];
  }
  UrlParts parts;
  const int colon = url.indexOf(QLatin1Char(':'));
  if (colon > 0 && url[0].unicode() < 0x80 && url[0].isLetter()) {
    bool ok = true;
    for (int i = 0; i < colon && ok; ++i) ok = is_scheme_char(url[i].unicode());
    if (ok) {
      parts.scheme = url.left(colon).toLower();
      url = url.mid(colon + 1);
    }
  }
  if (url.startsWith(QLatin1String("//"))) {
    int end = url.size();
    for (QChar d : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
      int p = url.indexOf(d, 2);
      if (p >= 0 && p < end) end = p;
    }
    parts.has_authority = true;
    parts.authority = url.mid(2, end - 2);
    url = url.mid(end);
    check_authority(parts.authority);
  }
  const int hash = url.indexOf(QLatin1Char('#'));
  if (hash >= 0) {
    parts.fragment = url.mid(hash + 1);
    url = url.left(hash);
  }
  const int q = url.indexOf(QLatin1Char('?'));
  if (q >= 0) {
    parts.query = url.mid(q + 1);
    url = url.left(q);
  }
  parts.path = url;
  return parts;
}

QString redact_url(const QString& url) {
  if (url.isEmpty()) return QString();
  UrlParts p;
  try {
    p = split_url(url);
  } catch (const std::invalid_argument&) {
    return redact(url);
  }
  QString out;
  if (!p.scheme.isEmpty()) out += p.scheme + QLatin1Char(':');
  QString path = p.path;
  if (p.has_authority || (!p.scheme.isEmpty() && schemes_with_authority().contains(p.scheme))) {
    // Without "//" in the address, a path that does not start with "/" would turn into a host.
    if (!p.has_authority && !path.isEmpty() && !path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
    out += QLatin1String("//") + redact_authority(p.authority);
  }
  out += path;
  if (!p.query.isEmpty()) out += QLatin1Char('?') + redact_query(p.query);
  if (!p.fragment.isEmpty()) out += QLatin1Char('#') + redact(p.fragment);
  return out;
}

}  // namespace corvalen::providers::platform
