/*
 * Encodes query parameters, reads loosely typed JSON answers, and supplies the time, sleep and
 * HTTP functions that Seams falls back on. Both URL quoting functions share percent_encode, and
 * form_encode builds on quote_plus. On the reading side, member yields a shared null for what is
 * absent, so lookups chain without checks, and whole_number underlies the reading of codes and
 * ids. Conversions either report an unfit number as no value or clamp it to the nearest end. The
 * only state kept between calls is constant function-local statics.
 */
#include "providers/platform/api_common.h"

#include "base/config_file.h"
#include "util/errors.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace corvalen::providers::platform::api {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

// Works on UTF-8 bytes, not characters, so "é" becomes "%C3%A9". Only the blank differs between
// the two callers: "+" in a form, "%20" in a path segment.
std::string percent_encode(const QString& text, bool blank_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  const QByteArray bytes = text.toUtf8();
  std::string out;
  out.reserve(static_cast<std::size_t>(bytes.size()) * 3);
  for (const char ch : bytes) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index outside the
    // hex table.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string quote_plus(const QString& text) { return percent_encode(text, true); }

std::string quote_segment(const QString& text) { return percent_encode(text, false); }

std::string form_encode(const QueryParams& params, const QSet<QString>& masked) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!value.present()) continue;
    const std::string encoded_key = quote_plus(key);
    // A present but empty list writes nothing, just like an absent value, while a present empty
    // text still writes "key=".
    for (const QString& v : value.values()) {
      // Tests the output rather than a position, because skipped parameters must not leave a
      // leading or doubled "&".
      if (!out.empty()) out.push_back('&');
      out += encoded_key;
      out.push_back('=');
      // The mask is looked up by the raw key, before encoding; the key itself stays readable.
      out += masked.contains(key) ? std::string("***") : quote_plus(v);
    }
  }
  return out;
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double wall_time_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) {
  // Zero, a negative value and NaN all fail this test and return at once.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double Seams::now() const { return clock ? clock() : monotonic_s(); }

void Seams::pause(double seconds) const {
  if (sleep)
    sleep(seconds);
  else
    real_sleep(seconds);
}

http::Response Seams::perform(const http::Request& request) const {
  return fetch ? fetch(request) : http::perform(request);
}

bool is_timeout(const http::Error& error) {
  return error.kind == http::ErrorKind::Timeout || error.kind == http::ErrorKind::ConnectTimeout ||
         error.os_errno == ETIMEDOUT;
}

QString failure_reason(const http::Error& error) {
  return error.message.empty() ? QString::fromUtf8(http::kind_name(error.kind)) : QString::fromStdString(error.message);
}

void check_paging(int offset, int limit) {
  if (offset < 0 || limit <= 0) throw std::invalid_argument("offset 不能为负、limit 必须为正整数");
}

// The result refers into `value` or to the static null, so it must not be kept longer than `value`
// lives.
const Json& member(const Json& value, const char* key) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  const auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

const Json& as_object(const Json& value) {
  static const Json empty_object = Json::object();
  return value.is_object() ? value : empty_object;
}

bool is_number(const Json& value) { return value.is_number(); }

std::optional<long long> integer_value(const Json& value) {
  // is_number_integer() holds for unsigned numbers too: they are asked first.
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    // Unsigned values from 2^63 up have no long long counterpart and would turn negative in the
    // cast.
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

std::optional<long long> whole_number(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer() || value.is_number_unsigned()) return integer_value(value);
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The limits lie slightly inside the long long range (about 9.223e18), so the cast below is
    // always defined; infinities and NaN stop here too.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    const QString t = QString::fromStdString(value.get<std::string>()).trimmed();
    if (!whole.match(t).hasMatch()) return std::nullopt;
    bool ok = false;
    // The pattern admits any number of digits, so a text too long for long long fails here and
    // ends as no value.
    const long long n = t.toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

bool code_is_success(const Json& code) {
  if (code.is_null()) return true;
  // whole_number would cut 200.5 to 200 and let it pass as success, so fractions are refused
  // first.
  if (code.is_number_float() && code.get<double>() != 200.0) return false;
  return whole_number(code) == 200LL;
}

QString code_text(const Json& code) {
  // Keeps a fractional code from being cut: 403.0 gives "403", but 403.5 goes to py_str whole.
  const bool fraction = code.is_number_float() && code.get<double>() != std::trunc(code.get<double>());
  if (const std::optional<long long> n = whole_number(code); n && !fraction) return QString::number(*n);
  return py_str(code);
}

// Unlike code_text, a text id is never parsed, so "007" keeps its zeros. An infinity equals its
// own trunc but has no whole number, and falls through to py_str.
QString id_text(const Json& id) {
  // A whole number written as a fraction ("100100.0") is that number; another fraction is no id.
  if (id.is_number_float() && id.get<double>() == std::trunc(id.get<double>()))
    if (const std::optional<long long> n = whole_number(id)) return QString::number(*n);
  return py_str(id);
}

QString body_over_cap(const QString& subject, std::uint64_t cap) {
  return subject + QStringLiteral("超过 %1 字节上限").arg(cap);
}

QString parse_over_bound(const QString& subject, const OutsideJsonBoundError& error) {
  QString bound = QString::number(static_cast<double>(error.limit_bytes()) / double(1 << 20), 'f', 1);
  // 20971520 bytes print as "20.0" and are shortened to "20"; 1.5 MiB keeps its decimal.
  if (bound.endsWith(QStringLiteral(".0"))) bound.chop(2);
  return subject +
         QStringLiteral("过大：%1 字节的响应解析时要用的内存超过 %2 MiB 上限").arg(error.answer_bytes()).arg(bound);
}

std::uint64_t body_cap(const http::Request& request) { return request.max_bytes.value_or(http::DEFAULT_MAX_BYTES); }

long long clamped_whole(double value) {
  using limits = std::numeric_limits<long long>;
  constexpr double beyond = 9223372036854775808.0;  // 2^63, the first double above the range
  if (std::isnan(value)) return 0;
  if (value >= beyond) return limits::max();
  // Strictly less, because -2^63 itself fits in long long and converts exactly.
  if (value < -beyond) return limits::min();
  return static_cast<long long>(std::trunc(value));
}

long long clamped_whole(const Json& value) {
  // Asked before the signed branch, which also accepts unsigned numbers; no value from
  // integer_value can only mean too large here, hence the top end.
  if (value.is_number_unsigned()) return integer_value(value).value_or(std::numeric_limits<long long>::max());
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) return clamped_whole(value.get<double>());
  return 0;
}

int clamped_int(long long value) {
  return static_cast<int>(
      std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString py_str(const Json& value) {
  // Ids above the signed range are whole numbers all the same, digit for digit.
  if (value.is_number_unsigned()) return QString::number(value.get<unsigned long long>());
  return json_py_value(value).str();
}

QString text_or_empty(const Json& value) { return json_is_empty(value) ? QString() : py_str(value); }

const Json& first_non_empty(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = member(object, key);
    if (!json_is_empty(v)) return v;
  }
  // The temporary is not an object, so member returns its static null and no reference to the
  // temporary escapes.
  return member(Json(), "");
}

}  // namespace corvalen::providers::platform::api
