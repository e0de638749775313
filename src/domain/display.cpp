/*
 * Turns stored track data into the text a user sees. Artist names pass through detail::clean on
 * their way in or out, so lists read from JSON and lists given directly follow the same rules for
 * blanks and repeats. parse_artists_json reads the text into a DOM first, and runs a second, SAX
 * pass only when an item came out as a floating-point number. The two passes meet by position:
 * literal i belongs to array item i.
 */
#include "domain/display.h"

#include "util/json.h"
#include "util/repr.h"
#include "util/text.h"

#include <QSet>
#include <cstdlib>
#include <vector>

namespace corvalen::domain {
namespace detail {

QStringList clean(const QStringList& values) {
  QStringList out;
  QSet<QString> seen;
  for (const QString& v : values) {
    QString s = text::strip(v);
    // Names are compared after stripping and with their case: "A" and " A " are one name, "A" and
    // "a" stay two.
    if (s.isEmpty() || seen.contains(s)) continue;
    seen.insert(s);
    out.append(s);
  }
  return out;
}

QStringList clean(const QString& value) { return clean(QStringList{value}); }

}  // namespace detail

QString display_artist(const QStringList& artists, const QString& album_artist) {
  // Cleaning comes before the emptiness test, so a list of blank names falls through to the album
  // artist.
  QStringList names = detail::clean(artists);
  if (!names.isEmpty()) return names.join(ARTIST_SEP);
  QString aa = text::strip(album_artist);
  if (!aa.isEmpty()) return aa;
  return UNKNOWN_ARTIST;
}

QString display_artist(const QString& artist, const QString& album_artist) {
  return display_artist(QStringList{artist}, album_artist);
}

namespace {

// Converts recursively, so nested arrays and objects reach PyValue whole. A kind without a case of
// its own becomes the same value as null.
PyValue to_py(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return PyValue();
    case Json::value_t::boolean: return PyValue(j.get<bool>());
    case Json::value_t::number_integer: return PyValue(j.get<long long>());
    case Json::value_t::number_unsigned: return PyValue(j.get<unsigned long long>());
    case Json::value_t::number_float: return PyValue(j.get<double>());
    case Json::value_t::string: return PyValue(QString::fromStdString(j.get<std::string>()));
    case Json::value_t::array: {
      PyValue::List items;
      for (const Json& e : j) items.push_back(to_py(e));
      return PyValue::list(std::move(items));
    }
    case Json::value_t::object: {
      PyValue::Dict pairs;
      for (auto it = j.begin(); it != j.end(); ++it)
        pairs.emplace_back(PyValue(QString::fromStdString(it.key())), to_py(it.value()));
      return PyValue::dict(std::move(pairs));
    }
    default: return PyValue();
  }
}

// Accepts an optional minus and then digits only: "-12" passes, while "-", "1.0" and "1e5" do not.
// This tells an integer too large for 64 bits from a true float.
bool is_integer_literal(const std::string& s) {
  size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Integers beyond 64 bits reach the DOM as doubles. This pass keeps the literal text of every
// number an array item holds directly, so that such an integer keeps all its digits.
class TopLevelNumbers : public nlohmann::json_sax<Json> {
 public:
  // Every direct item adds exactly one entry, empty for anything but a float, because
  // parse_artists_json looks literals up by array index.
  std::vector<std::string> literals;  // per depth-1 item: the number's literal, else empty

  bool null() override { return item({}); }
  bool boolean(bool) override { return item({}); }
  bool number_integer(number_integer_t) override { return item({}); }
  bool number_unsigned(number_unsigned_t) override { return item({}); }
  bool number_float(number_float_t, const string_t& s) override { return item(s); }
  bool string(string_t&) override { return item({}); }
  bool binary(binary_t&) override { return item({}); }
  bool start_object(std::size_t) override {
    // The item is recorded before the depth grows, so a container counts once for its parent and
    // its contents not at all. In [1,[2],3.5] the outer bracket is seen at depth 0 and adds
    // nothing; the items then give "", "" and "3.5".
    item({});
    ++depth_;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    item({});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool item(const std::string& literal) {
    if (depth_ == 1) literals.push_back(literal);
    return true;
  }
  int depth_ = 0;
};

QString item_text(const Json& item, const std::string& literal) {
  // Strings are taken as they are, since dump() would put quotes around them.
  if (item.is_string()) return QString::fromStdString(item.get<std::string>());
  if (item.is_number_integer()) return QString::fromStdString(item.dump());
  if (item.is_number_float() && is_integer_literal(literal)) {
    // JSON has no leading zeros, so "-0" is the only literal whose text differs from the number's.
    std::string digits = literal == "-0" ? std::string("0") : literal;
    return QString::fromStdString(digits);
  }
  return to_py(item).str();
}

}  // namespace

QStringList parse_artists_json(const std::optional<QString>& raw) {
  return parse_artists_json(raw.value_or(QString()));
}

QStringList parse_artists_json(const QString& raw) {
  if (raw.isEmpty()) return {};
  const std::string bytes = text::to_utf8(raw);
  std::optional<Json> parsed = try_parse_json(bytes);
  if (!parsed) return {};
  if (parsed->is_string()) return detail::clean(QString::fromStdString(parsed->get<std::string>()));
  if (!parsed->is_array()) return {};

  std::vector<std::string> literals;
  bool has_float = false;
  for (const Json& e : *parsed) has_float = has_float || e.is_number_float();
  // Integers that fit in 64 bits keep their digits in the DOM, so without a float item the second
  // parse is skipped and each literal below is empty.
  if (has_float) {
    TopLevelNumbers sax;
    if (Json::sax_parse(bytes, &sax)) literals = std::move(sax.literals);
  }

  QStringList names;
  size_t i = 0;
  for (const Json& e : *parsed) {
    const std::string literal = i < literals.size() ? literals[i] : std::string();
    // The index advances before nulls are skipped; otherwise the literals after a null would shift
    // to the wrong items.
    ++i;
    if (e.is_null()) continue;
    names.append(item_text(e, literal));
  }
  return detail::clean(names);
}

QString format_duration(std::optional<int64_t> duration_ms) {
  const int64_t ms = duration_ms.value_or(0);
  // Only zero and below count as unknown; 1 to 999 ms round down to "00:00".
  if (ms <= 0) return UNKNOWN_DURATION;
  const int64_t total = ms / 1000;
  const int64_t hours = total / 3600;
  const int64_t minutes = (total % 3600) / 60;
  const int64_t seconds = total % 60;
  // Hours are not padded, minutes and seconds are: 3725000 ms is 3725 s, so 1 h, 125 / 60 = 2 min
  // and 5 s, giving "1:02:05".
  const QString mm_ss = QStringLiteral("%1:%2").arg(minutes, 2, 10, QChar('0')).arg(seconds, 2, 10, QChar('0'));
  if (hours > 0) return QString::number(hours) + QLatin1Char(':') + mm_ss;
  return mm_ss;
}

}  // namespace corvalen::domain
