/*
 * Judges whether a local address can serve an API server, using a loopback connect and bind for
 * ports and short HTTP GETs for whoever already listens. choose_port draws random candidates and
 * leaves the verdict to the test its caller passes in. Both probes go through json_get, which
 * turns a transport failure, a non-success status or a body that is no JSON object into an absent
 * value, so they only inspect fields. They try the quick version route first and the slower
 * fallback last. No result is remembered between calls.
 */
#include "providers/platform/service_probes.h"

#include "providers/http_client.h"
#include "providers/platform/redact.h"
#include "util/text.h"

#include <QDateTime>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace corvalen::providers::platform {

namespace {

constexpr double DESCRIBE_TIMEOUT_S = 1.5;
constexpr size_t DESCRIBE_BYTES = 120;
constexpr int DESCRIBE_CHARS = 80;
constexpr std::uint64_t PROBE_MAX_BYTES = 1 << 20;

const QRegularExpression& version_re() {
  // Anchored at the start only: "4.28.0" and "4.28-beta" match, "v4.28" and a bare "4" do not.
  static const QRegularExpression re(QStringLiteral("^\\d+\\.\\d+"), QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

class Socket {
 public:
  // Throwing on failure means a constructed Socket holds a real descriptor, which the destructor
  // can close without a check. SOCK_CLOEXEC keeps it out of programs started by exec.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  }
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The cast wraps silently (65536 would become 0), so the caller has to pass a port already checked
// to lie in 0-65535.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Whether a connection to 127.0.0.1:port completes within the time-out.
bool answers(int port, int timeout_ms) {
  Socket s;
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  const sockaddr_in addr = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // EINPROGRESS means the handshake is still running on the non-blocking socket; another error,
  // such as a refused connection, is already the final answer.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd(), POLLOUT, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // poll reports a failed connect as ready too, so SO_ERROR has to tell the outcome: 0 when
  // connected, an errno value such as ECONNREFUSED when not.
  return ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

QString base_of(const QString& base_url) {
  QString base = base_url;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

QString timestamp_now() { return QString::number(QDateTime::currentMSecsSinceEpoch()); }

bool is_code_200(const Json& answer) {
  auto it = answer.find("code");
  return it != answer.end() && it->is_number() && !it->is_boolean() && it->get<double>() == 200.0;
}

const Json* data_object(const Json& answer) {
  auto it = answer.find("data");
  return it != answer.end() && it->is_object() ? &*it : nullptr;
}

// code 200 and a data.version that starts like "4.28".
bool is_api_enhanced_version(const std::optional<Json>& answer) {
  if (!answer || !is_code_200(*answer)) return false;
  const Json* data = data_object(*answer);
  if (!data) return false;
  auto v = data->find("version");
  const QString version = v == data->end() ? QString() : json_text_form(*v);
  return version_re().match(version).hasMatch();
}

http::Request get_request(const QString& url, double timeout) {
  http::Request r;
  r.url = url.toStdString();
  r.connect_timeout_s = timeout;
  r.read_timeout_s = timeout;
  r.total_timeout_s = timeout;
  r.follow_redirects = true;
  return r;
}

}  // namespace

std::optional<int> local_port(const QString& base_url) {
  if (base_url.isEmpty()) return std::nullopt;
  UrlParts parts;
  try {
    parts = split_url(base_url);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  if (!parts.has_authority) return std::nullopt;
  // Without an "@" lastIndexOf gives -1, so mid(0) keeps the whole text; with one,
  // "me@localhost:3200" leaves "localhost:3200".
  QString hostinfo = parts.authority.mid(parts.authority.lastIndexOf(QLatin1Char('@')) + 1);
  if (hostinfo.startsWith(QLatin1Char('['))) return std::nullopt;  // IPv6, never one of the local hosts
  const qsizetype colon = hostinfo.indexOf(QLatin1Char(':'));
  const QString host = text::lower(colon < 0 ? hostinfo : hostinfo.left(colon));
  if (host != QStringLiteral("127.0.0.1") && host != QStringLiteral("localhost")) return std::nullopt;
  if (colon < 0) return std::nullopt;
  const QString port = hostinfo.mid(colon + 1);
  // At most five digits keep the value at 99999 or below, so toInt cannot overflow and only the
  // upper bound is left to check. Signs and spaces fail the digit loop.
  if (port.isEmpty() || port.size() > 5) return std::nullopt;
  for (QChar c : port)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  const int n = port.toInt();
  if (n > 65535) return std::nullopt;
  return n;
}

// The test socket closes on return, so true describes the moment and reserves nothing.
bool port_free(int port, bool reuse_addr) {
  if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535");
  // A bind alone misjudges: while a server listens on the wildcard address, a bind to 127.0.0.1
  // may still succeed, and two servers would then share the port.
  if (answers(port, 300)) return false;
  Socket s;
  if (reuse_addr) {
    const int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  const sockaddr_in addr = loopback(port);
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::optional<int> choose_port(std::pair<int, int> range, const std::function<bool(int)>& is_free) {
  std::random_device secure;  // the operating system's random source, made anew for each choice
  // The distribution includes both ends, hence the -1: {40000, 49000} draws 40000 to 48999. The
  // range must hold at least one port. Draws may repeat, so a port can be tested twice.
  std::uniform_int_distribution<int> draw(range.first, range.second - 1);
  for (int i = 0; i < PORT_DRAWS; ++i) {
    const int port = draw(secure);
    if (is_free(port)) return port;
  }
  return std::nullopt;
}

std::optional<Json> json_get(const QString& url, double timeout) {
  http::Request request = get_request(url, timeout);
  request.max_bytes = PROBE_MAX_BYTES;
  const http::Response response = http::perform(request);
  if (!response.success()) return std::nullopt;
  const std::optional<Json> doc = try_parse_outside_json(response.body, nullptr, InvalidUtf8::Replaced);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// With the default 2.0 s the first request may take 2 s and the fallback 5 s, so a false can take
// about 7 s.
bool probe(const QString& base_url, double timeout) {
  if (base_url.isEmpty()) return false;
  const QString base = base_of(base_url);
  const QString ts = timestamp_now();
  // Answered by the server itself in milliseconds: a slow upstream cannot make it time out.
  if (is_api_enhanced_version(json_get(base + QStringLiteral("/inner/version?timestamp=") + ts, timeout))) return true;
  // Older servers: a login key, which asks the upstream platform (about a second, more on slow
  // networks), so never less than the fallback floor.
  const std::optional<Json> key =
      json_get(base + QStringLiteral("/login/qr/key?timestamp=") + ts, std::max(timeout, FALLBACK_TIMEOUT_S));
  if (!key) return false;
  const Json* data = data_object(*key);
  if (!data) return false;
  auto unikey = data->find("unikey");
  return unikey != data->end() && !json_is_empty(*unikey);
}

bool probe_qq(const QString& base_url, double timeout) {
  if (base_url.isEmpty()) return false;
  const QString base = base_of(base_url);
  const QString ts = timestamp_now();
  // Both servers answer /login/status with code 200: the NetEase one is ruled out first.
  if (is_api_enhanced_version(json_get(base + QStringLiteral("/inner/version?timestamp=") + ts, timeout))) return false;
  // A list under data.channels is required, though it may be empty; code 200 alone sends the
  // decision on to the login status.
  const std::optional<Json> channels = json_get(base + QStringLiteral("/login/channels?timestamp=") + ts, timeout);
  if (channels && is_code_200(*channels)) {
    const Json* data = data_object(*channels);
    if (data) {
      auto list = data->find("channels");
      if (list != data->end() && list->is_array()) return true;
    }
  }
  const std::optional<Json> status =
      json_get(base + QStringLiteral("/login/status?timestamp=") + ts, std::max(timeout, FALLBACK_TIMEOUT_S));
  return status && is_code_200(*status);
}

QString describe_occupant(const QString& base_url) {
  http::Request request = get_request(base_url + QStringLiteral("/login/qr/key?timestamp=1"), DESCRIBE_TIMEOUT_S);
  std::string head;
  request.sink = [&head](std::string_view chunk) {
    // Takes only the room left: chunks of 100 and 50 bytes add 100 and then 20. The head therefore
    // never passes 120 bytes and the subtraction cannot wrap below zero.
    head.append(chunk.substr(0, DESCRIBE_BYTES - head.size()));
    return head.size() >= DESCRIBE_BYTES ? http::SINK_STOP : 0;
  };
  const http::Response response = http::perform(request);
  // Stopping from the sink comes back as an error of kind Stopped, which here means the head is
  // full and not that the request failed.
  const bool read_enough = response.error && response.error->kind == http::ErrorKind::Stopped;
  if (response.error && !read_enough) {
    const std::string why =
        response.error->message.empty() ? http::kind_name(response.error->kind) : response.error->message;
    return QStringLiteral("无法连接（") + QString::fromStdString(why) + QStringLiteral("）");
  }
  if (response.status < 200 || response.status > 299)
    return QStringLiteral("返回 HTTP ") + QString::number(response.status) +
           QStringLiteral("（不是 api-enhanced 的正常应答）");
  const QString text = text::lstrip(text::from_utf8(head));
  if (text.startsWith(QLatin1Char('<'))) return QStringLiteral("返回 HTML 页面");
  return text::left_code_points(text, DESCRIBE_CHARS);
}

}  // namespace corvalen::providers::platform
