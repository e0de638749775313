/*
 * Asks QQ Music for the number behind one text song id in a single blocking call.
 * fetch_qq_numeric_id cleans the id, sends the request and sorts the result into a failure name or
 * a JSON answer, which parse_qq_numeric_id reduces to digits. The parser needs no network and can
 * be given a payload from elsewhere. A failed exchange and an answer without a usable id both
 * return an empty text; only the log tells them apart.
 */
#include "application/platforms/qq_song_id.h"

#include "application/platforms/platform_links.h"
#include "base/logging_setup.h"
#include "providers/platform/api_common.h"
#include "util/text.h"

#include <cerrno>

namespace corvalen::application::qq_song_id {

namespace {

Logger& log() { return get_log("qq_song_id"); }

// The answer is a few hundred bytes; anything far larger is not it.
constexpr std::uint64_t MAX_BODY = 1u << 20;

// The kind of a failed exchange, never its text: that may carry the address or the song id.
const char* failure_name(const http::Error& e) {
  using K = http::ErrorKind;
  switch (e.kind) {
    case K::ConnectTimeout:
    case K::Timeout: return "TimeoutError";
    case K::Network:
      if (e.os_errno == ECONNREFUSED) return "ConnectionRefusedError";
      if (e.os_errno == ECONNRESET) return "ConnectionResetError";
      return "ConnectionError";
    case K::Tls: return "SSLError";
    case K::Partial:
    case K::GotNothing: return "IncompleteRead";
    default: return "URLError";
  }
}

}  // namespace

QString parse_qq_numeric_id(const Json& payload) {
  // Each level is tested before the next is read; the empty test in particular comes before
  // front(), which must not be called on an empty array.
  if (!payload.is_object()) return {};
  const Json& data = providers::platform::api::member(payload, "data");
  if (!data.is_array() || data.empty() || !data.front().is_object()) return {};
  const Json& id = providers::platform::api::member(data.front(), "id");
  if (id.is_null() || id.is_boolean()) return {};
  // An id of 1234 yields "1234", while text such as "12a" fails the digit rule and yields an empty
  // result.
  return clean_numeric_id(providers::platform::api::py_str(id).trimmed());
}

QString fetch_qq_numeric_id(const std::optional<QString>& song_mid, const Options& options) {
  const QString mid = clean_external_id(song_mid);
  if (mid.isEmpty()) return {};
  using providers::platform::api::QueryParams;
  const QueryParams params = {{QStringLiteral("songmid"), mid},
                              {QStringLiteral("format"), QStringLiteral("json")},
                              {QStringLiteral("platform"), QStringLiteral("yqq")}};
  http::Request r;
  r.url = (options.song_detail_url + QLatin1Char('?')).toStdString() + providers::platform::api::form_encode(params);
  r.headers.add("User-Agent", "Mozilla/5.0");
  r.headers.add("Referer", (providers::platform::QQ_WEB_URL + QLatin1Char('/')).toStdString());
  r.connect_timeout_s = options.timeout;
  r.read_timeout_s = options.timeout;
  r.max_bytes = MAX_BODY;
  // Each hop must be http or https, which the client holds to.
  r.follow_redirects = true;
  const http::Response resp = options.fetch ? options.fetch(r) : http::perform(r);
  // The tests run from transport to status to parsing, and the first that fails names the failure.
  // A null failure therefore proves that answer holds a value, which the dereference further down
  // relies on.
  const char* failure = nullptr;
  std::optional<Json> answer;
  if (resp.error)
    failure = failure_name(*resp.error);
  else if (resp.status < 200 || resp.status >= 300)
    failure = "HTTPError";
  else if (!(answer = try_parse_outside_json(resp.body, nullptr, InvalidUtf8::Replaced)))
    failure = "JSONDecodeError";
  if (failure) {
    log().warning("QQ 数字 songid 查询失败: %s", failure);
    return {};
  }
  const QString numeric = parse_qq_numeric_id(*answer);
  log().info("QQ 数字 songid 查询%s", numeric.isEmpty() ? QStringLiteral("无结果") : QStringLiteral("成功"));
  return numeric;
}

}  // namespace corvalen::application::qq_song_id
