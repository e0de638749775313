#pragma once
// What the providers that speak to a local JSON API server share: query parameters and their
// form encoding, path escaping, the wall clock of the `timestamp` parameter, the injectable
// clock, sleeper and fetch, and tolerant readers of answer members that never throw for a
// wrongly shaped answer.
#include "providers/http_client.h"
#include "util/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvalen {
class OutsideJsonBoundError;
}

namespace corvalen::providers::platform::api {

// One query parameter value: absent (the parameter is left out), one text, or a list (the key
// repeated once per element). Whole numbers are written in decimal.
class QueryValue {
 public:
  QueryValue(std::nullopt_t) {}
  QueryValue(const QString& text) : values_{text}, present_(true) {}
  QueryValue(const char* text) : QueryValue(QString::fromUtf8(text)) {}
  QueryValue(int number) : QueryValue(QString::number(number)) {}
  QueryValue(long long number) : QueryValue(QString::number(number)) {}
  QueryValue(const QStringList& list) : values_(list), present_(true) {}

  bool present() const { return present_; }
  const QStringList& values() const { return values_; }

 private:
  QStringList values_;
  bool present_ = false;
};
using QueryParams = std::vector<std::pair<QString, QueryValue>>;

// The HTML form encoding of the present parameters, in order: UTF-8 percent-encoding where only
// letters, digits and "_.-~" stay, a blank as "+". The values of `masked` keys are written as
// "***" instead (an address for error texts that must not carry a one-time key).
std::string form_encode(const QueryParams& params, const QSet<QString>& masked = {});
// One text form-encoded as above.
std::string quote_plus(const QString& text);
// A path segment: every byte but letters, digits and "_.-~" escaped, "/" included, so the text
// can never reach another route.
std::string quote_segment(const QString& text);

// Wall-clock time in whole milliseconds since the Unix epoch, truncated.
long long now_ms();
// Wall-clock time in seconds since the Unix epoch, with fraction.
double wall_time_s();
// Seconds of the system's monotonic clock.
double monotonic_s();
// Blocks the calling thread for `seconds`.
void real_sleep(double seconds);

// The replaceable pieces of a provider: empty members take the real clock, sleep and client.
struct Seams {
  std::function<double()> clock{};      // monotonic seconds
  std::function<void(double)> sleep{};  // a pause between attempts
  http::Fetch fetch{};                  // performs every HTTP request

  double now() const;
  void pause(double seconds) const;
  http::Response perform(const http::Request& request) const;
};

// A transport failure that is a time-out: none or too slow an answer, or an OS time-out.
bool is_timeout(const http::Error& error);
// The failure's reason as the client names it.
QString failure_reason(const http::Error& error);
// Throws std::invalid_argument "offset 不能为负、limit 必须为正整数".
void check_paging(int offset, int limit);

// Member `key` of `value`; a null value when `value` is not an object or lacks it.
const Json& member(const Json& value, const char* key);
// `value` itself when it is an object, else an empty object.
const Json& as_object(const Json& value);
// A JSON number that is not a boolean.
bool is_number(const Json& value);
// A whole JSON number (not a boolean); its value when it fits.
std::optional<long long> integer_value(const Json& value);
// A count, a total or a code as platforms write them: a whole number in any JSON spelling (500,
// 500.0, 5e2), a fraction cut toward zero, or a text of a signed decimal integer (blanks around
// allowed); none for a boolean, anything else, or a number beyond the range of long long.
std::optional<long long> whole_number(const Json& value);
// A number from outside as a whole number, cut toward zero and clamped to the range of long long
// (an infinity is the nearest end, NaN is 0): no conversion ever sees a value it cannot hold.
long long clamped_whole(double value);
// Any JSON number (not a boolean) the same way: a fraction cut, an unsigned value beyond the range
// at the top end; anything else 0.
long long clamped_whole(const Json& value);
int clamped_int(long long value);
// A platform's `code` beside a page says the page is good where there is none (absent or null) or
// it is 200 in any spelling of the whole number (200, 200.0, "200"); anything else, a number or a
// text, is a refusal.
bool code_is_success(const Json& code);
// A code as the platform means it: a whole number in its digits ("-460", "403" for 403.0), else
// as written.
QString code_text(const Json& code);

// An id as the number it is: a whole number in its digits wherever it is written as one (100100,
// 100100.0 and 1.001e5 are "100100"), a text as it stands, anything else as written (py_str).
QString id_text(const Json& id);

// The texts of an answer refused for its size, each naming its bound; `subject` names the answer
// ("api-enhanced 的响应", "响应"): "<subject>超过 8388608 字节上限" for a body over the client's
// cap, and "<subject>过大：2097152 字节的响应解析时要用的内存超过 20 MiB 上限" for one whose
// values would take more than the parse bound.
QString body_over_cap(const QString& subject, std::uint64_t cap);
QString parse_over_bound(const QString& subject, const OutsideJsonBoundError& error);
// The cap a request's body was read under.
std::uint64_t body_cap(const http::Request& request);

// Python's str() of a parsed value: texts unchanged, None, True, 12, 1.5, lists and objects in
// their literal form.
QString py_str(const Json& value);
// "" for an empty value (json_is_empty), else py_str.
QString text_or_empty(const Json& value);
// The first of `keys` whose member is not empty (json_is_empty); a null value when none is.
const Json& first_non_empty(const Json& object, std::initializer_list<const char*> keys);

}  // namespace corvalen::providers::platform::api
