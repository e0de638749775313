#include "providers/http_client.h"

#include "base/logging_setup.h"
#include "providers/platform/redact.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

namespace corvalen::http {

namespace {

using Clock = std::chrono::steady_clock;

Logger& log() {
  static Logger& l = get_log("providers.http");
  return l;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy and one multi handle per thread: connections and name lookups are reused between
// the requests of a thread, never shared between threads.
struct ThreadHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ThreadHandles() {
    global_init();
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) throw std::runtime_error("libcurl could not create a handle");
  }
  ~ThreadHandles() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

ThreadHandles& handles() {
  thread_local ThreadHandles h;
  return h;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

Error make_error(ErrorKind kind, std::string message, int curl_code = 0, int os_errno = 0) {
  return Error{kind, std::move(message), os_errno, curl_code};
}

// The scheme, host and port that identify where a request goes ("https://a.example:443").
std::string origin_of(const CurlUrl& u) {
  std::string scheme = lowered(u.get(CURLUPART_SCHEME));
  std::string port = u.get(CURLUPART_PORT);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + lowered(u.get(CURLUPART_HOST)) + ":" + port;
}

// Checks that an address can form an HTTP request line; gives its origin.
std::optional<Error> check_url(const std::string& url, std::string* origin) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return make_error(ErrorKind::BadUrl, "blank or control character in the address");
  CurlUrl u;
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return make_error(ErrorKind::BadUrl, curl_url_strerror(rc));
  std::string scheme = lowered(u.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return make_error(ErrorKind::UnsupportedScheme, "unsupported scheme: " + scheme);
  if (u.get(CURLUPART_HOST).empty()) return make_error(ErrorKind::BadUrl, "no host in the address");
  for (CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER, CURLUPART_PASSWORD})
    for (unsigned char c : u.get(part))
      if (c >= 0x80) return make_error(ErrorKind::BadUrl, "non-ASCII character in the address");
  if (origin) *origin = origin_of(u);
  return std::nullopt;
}

// Header lines go out as given: a line break or NUL inside one would forge further fields.
std::optional<Error> check_headers(const Headers& headers) {
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  for (const auto& [name, value] : headers.items()) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok &= c > 0x20 && c < 0x7f && separators.find(char(c)) == std::string_view::npos;
    if (!name_ok) return make_error(ErrorKind::BadHeader, "invalid header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return make_error(ErrorKind::BadHeader, "line break or NUL in the value of header " + name);
  }
  return std::nullopt;
}

// A Location resolved against the address that sent it; empty when it cannot be resolved.
std::string resolve_location(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  return u.get(CURLUPART_URL);
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The environment's no_proxy as libcurl reads it (no_proxy, else NO_PROXY), with loopback added:
// loopback never goes through a proxy, whatever the environment says about others. "*" sends
// every host direct, and libcurl takes it so only when it is the whole list, so it stays alone.
std::string no_proxy_list() {
  const char* value = std::getenv("no_proxy");
  if (!value) value = std::getenv("NO_PROXY");
  const std::string_view asked = value ? value : "";
  if (asked == "*") return "*";
  std::string list = "localhost,127.0.0.1,::1";
  if (!asked.empty()) list.append(",").append(asked);
  return list;
}

// The proxy the environment names for a scheme, read as libcurl reads it: "<scheme>_proxy", for
// schemes other than http also in capitals (a CGI program may be handed a forged HTTP_PROXY), else
// all_proxy or ALL_PROXY. A variable that is set but empty means no proxy. The client hands the
// choice to libcurl itself, so that both always agree on whether a proxy carries a request.
std::string environment_proxy(const std::string& scheme) {
  std::string name = scheme + "_proxy";
  const char* value = std::getenv(name.c_str());
  if (!value && scheme != "http") {
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::toupper((unsigned char)c)); });
    value = std::getenv(name.c_str());
  }
  if (!value) value = std::getenv("all_proxy");
  if (!value) value = std::getenv("ALL_PROXY");
  return value ? value : "";
}

// A SOCKS proxy is handed an address to connect to; an HTTP(S) proxy is handed a request or a
// CONNECT target.
bool is_socks_proxy(const std::string& proxy) {
  const auto sep = proxy.find("://");
  return sep != std::string::npos && lowered(proxy.substr(0, 5)) == "socks";
}

std::string without_brackets(const std::string& host) {
  return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// An address as the host part of a "host:port" entry of libcurl's options.
std::string entry_host(const std::string& ip) { return ip.find(':') == std::string::npos ? ip : "[" + ip + "]"; }

// The addresses a "host:port:address[,address...]" entry of Request::resolve gives for the
// host and port; empty when no entry names them.
std::vector<std::string> pinned_addresses(const std::vector<std::string>& entries, const std::string& host,
                                          const std::string& port) {
  for (std::string_view entry : entries) {
    if (!entry.empty() && entry.front() == '+') entry.remove_prefix(1);
    const auto first = entry.find(':');
    const auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (lowered(entry.substr(0, first)) != host || entry.substr(first + 1, second - first - 1) != port) continue;
    std::vector<std::string> out;
    std::string_view rest = entry.substr(second + 1);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      out.push_back(without_brackets(std::string(trim(rest.substr(0, comma)))));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
  }
  return {};
}

// One name lookup on a thread of its own, so that a caller can stop waiting for it: the system's
// resolver may stay silent far longer than any time-out of ours. An abandoned lookup ends on its
// own and takes its state with it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  std::vector<std::string> addresses;

  static std::shared_ptr<Lookup> start(const std::string& host, const std::string& port) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      std::vector<std::string> addresses;
      for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        else if (a->ai_family == AF_INET6)
          inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        if (*text && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
      }
      if (found) ::freeaddrinfo(found);
      {
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->addresses = std::move(addresses);
        lookup->done = true;
      }
      lookup->done_cv.notify_all();
    }).detach();
    return lookup;
  }
};

// The addresses of `host`, waited for at most `budget_ms` and while `cancelled` answers false.
std::variant<std::vector<std::string>, Error> look_up(const std::string& host, const std::string& port, long budget_ms,
                                                      const std::function<bool()>& cancelled) {
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = Lookup::start(host, port);
  } catch (const std::system_error& e) {
    return make_error(ErrorKind::Network, std::string("name lookup could not start: ") + e.what());
  }
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::milliseconds(budget_ms);
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    if (cancelled && cancelled()) return make_error(ErrorKind::Cancelled, "cancelled");
    const auto now = Clock::now();
    if (now >= deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      return make_error(ErrorKind::ConnectTimeout,
                        "Resolving timed out after " + std::to_string(waited) + " milliseconds");
    }
    lookup->done_cv.wait_for(lock, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  if (lookup->rc != 0 || lookup->addresses.empty())
    return make_error(ErrorKind::Network, "Could not resolve host: " + host);
  return lookup->addresses;
}

// The state of one hop, shared with libcurl's callbacks.
struct Transfer {
  enum class Abort { None, Redirect, TooLarge, Write, Stopped, Exception, Cancelled, Stalled };

  explicit Transfer(const Request& r) : request(r) {}

  const Request& request;
  bool follow = false;
  std::string* body = nullptr;  // collects the body when there is no sink

  int status = 0;
  Headers headers;
  bool head_done = false;
  std::uint64_t received = 0;
  int opened = 0;  // sockets opened (addresses the address rule let through)
  bool sent = false;
  Clock::time_point last_activity = Clock::now();
  std::string refused_ip;
  bool target_judged = false;  // judged before the transfer: sockets go to the proxy or to the address judged

  Abort abort = Abort::None;
  int write_errno = 0;
  std::exception_ptr exception;

  size_t fail(Abort why) {
    abort = why;
    return 0;
  }
  size_t fail(std::exception_ptr e) {
    exception = std::move(e);
    return fail(Abort::Exception);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
  std::string_view line = trim(std::string_view(data, len));
  if (line.substr(0, 5) == "HTTP/") {  // a new answer: 1xx, or the real one
    auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      auto digits = line.substr(sp + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    t.status = status;
    t.headers.clear();
    t.head_done = false;
    return len;
  }
  if (t.head_done) return len;  // trailers
  if (!line.empty()) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return len;
  }
  if (t.status < 200) return len;  // an interim answer; the real one follows
  if (t.follow && is_redirect_status(t.status) && t.headers.contains("Location"))
    return t.fail(Transfer::Abort::Redirect);
  if (t.request.on_head) {
    try {
      if (!t.request.on_head(t.status, t.headers)) return t.fail(Transfer::Abort::Stopped);
    } catch (...) {
      return t.fail(std::current_exception());
    }
  }
  t.head_done = true;
  // A declared length only sizes the buffer (bounded); the cap is counted on what arrives.
  if (!t.request.sink)
    if (auto declared = t.headers.get("Content-Length")) {
      std::uint64_t n = 0;
      std::from_chars(declared->data(), declared->data() + declared->size(), n);
      t.body->reserve(std::size_t(std::min({n, *t.request.max_bytes, std::uint64_t(16) << 20})));
    }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
  if (t.request.max_bytes && t.received + len > *t.request.max_bytes) {
    t.received = *t.request.max_bytes + 1;
    return t.fail(Transfer::Abort::TooLarge);
  }
  t.received += len;
  if (!t.request.sink) {
    t.body->append(data, len);
    return len;
  }
  try {
    int rc = t.request.sink(std::string_view(data, len));
    if (rc == 0) return len;
    if (rc == SINK_STOP) return t.fail(Transfer::Abort::Stopped);
    t.write_errno = rc;
    return t.fail(Transfer::Abort::Write);
  } catch (...) {
    return t.fail(std::current_exception());
  }
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.address_rule && !t.target_judged) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, text, sizeof text);
    else if (addr->family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, text, sizeof text);
    try {
      if (!t.request.address_rule(text)) {
        t.refused_ip = text;
        return CURL_SOCKET_BAD;
      }
    } catch (...) {
      t.exception = std::current_exception();
      t.abort = Transfer::Abort::Exception;
      return CURL_SOCKET_BAD;
    }
  }
  ++t.opened;
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int on_request_ready(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.sent = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

std::optional<Error> classify(CURLcode rc, const Transfer& t, CURL* easy, const char* errbuf, double waited_s) {
  using A = Transfer::Abort;
  switch (t.abort) {
    case A::TooLarge:
      return make_error(ErrorKind::TooLarge, "body larger than " + std::to_string(*t.request.max_bytes) + " bytes");
    case A::Write: return make_error(ErrorKind::WriteError, std::strerror(t.write_errno), 0, t.write_errno);
    case A::Stopped: return make_error(ErrorKind::Stopped, "stopped by the caller");
    case A::Cancelled: return make_error(ErrorKind::Cancelled, "cancelled");
    case A::Stalled:
      return make_error(ErrorKind::Timeout, "no data for " + std::to_string(std::lround(waited_s * 1000)) +
                                                " milliseconds with " + std::to_string(t.received) + " bytes received");
    default: break;
  }
  if (rc == CURLE_OK) return std::nullopt;
  std::string text = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  const int code = int(rc);
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL: return make_error(ErrorKind::UnsupportedScheme, text, code);
    case CURLE_URL_MALFORMAT: return make_error(ErrorKind::BadUrl, text, code);
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(t.sent ? ErrorKind::Timeout : ErrorKind::ConnectTimeout, text, code, int(os_errno));
    case CURLE_COULDNT_CONNECT:
      // Judged by what this hop did: the handle's errno may still be that of an earlier request.
      if (!t.refused_ip.empty() && t.opened == 0)
        return make_error(ErrorKind::AddressRefused, "refused address " + t.refused_ip, code);
      if (os_errno == ETIMEDOUT)
        return make_error(ErrorKind::ConnectTimeout, std::strerror(ETIMEDOUT), code, ETIMEDOUT);
      [[fallthrough]];
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno != 0 && rc != CURLE_COULDNT_RESOLVE_HOST && rc != CURLE_COULDNT_RESOLVE_PROXY)
        return make_error(ErrorKind::Network, std::strerror(int(os_errno)), code, int(os_errno));
      return make_error(ErrorKind::Network, text, code, int(os_errno));
    case CURLE_PARTIAL_FILE: return make_error(ErrorKind::Partial, text, code);
    case CURLE_GOT_NOTHING: return make_error(ErrorKind::GotNothing, text, code);
    case CURLE_WRITE_ERROR: return make_error(ErrorKind::WriteError, text, code);
    default: break;
  }
  if (is_tls_failure(rc)) return make_error(ErrorKind::Tls, text, code);
  return make_error(ErrorKind::Protocol, text, code);
}

// How one hop reaches its target. Through a proxy the client connects to the proxy alone, so the
// address rule cannot see the target's addresses at the socket: they are looked up and judged
// here, before anything is sent, and the transfer is pinned to the address judged, so that the
// proxy is never left a name to look up again (a name that answers once with a public address
// and then with 127.0.0.1 would reach loopback through it). A SOCKS proxy and a CONNECT tunnel
// are handed the address; a plain http request through an HTTP proxy goes through a tunnel too,
// and to a proxy that allows none the request line names the address and only the Host field the
// name. A name in no_proxy goes direct, to the address judged. The proxy's own address is the
// user's choice and is not judged.
struct Route {
  std::string proxy;                    // "" sends the request direct
  bool judged = false;                  // the target's addresses were judged before the transfer
  std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO entries
  bool tunnel = false;                  // a plain http request through a CONNECT tunnel
  // For a proxy that refuses that tunnel: the hop's address with the address judged as its host,
  // and the Host field that names the target.
  std::string by_address;
  std::string host_field;
  long spent_ms = 0;  // time the hop took before this transfer (the lookup, a refused tunnel)
};

std::variant<Route, Error> route_hop(const Request& request, const std::string& url, long budget_ms) {
  Route route;
  CurlUrl u;
  curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  const std::string scheme = lowered(u.get(CURLUPART_SCHEME));
  route.proxy = environment_proxy(scheme);
  if (route.proxy.empty() || !request.address_rule) return route;
  const std::string host = lowered(u.get(CURLUPART_HOST));
  const std::string asked_port = u.get(CURLUPART_PORT);
  const std::string port = !asked_port.empty() ? asked_port : scheme == "https" ? "443" : "80";
  const std::string name = without_brackets(host);
  unsigned char literal[16];
  const bool is_address =
      inet_pton(AF_INET, name.c_str(), literal) == 1 || inet_pton(AF_INET6, name.c_str(), literal) == 1;
  std::vector<std::string> addresses =
      is_address ? std::vector<std::string>{name} : pinned_addresses(request.resolve, name, port);
  if (addresses.empty()) {
    const auto started = Clock::now();
    auto found = look_up(name, port, budget_ms, request.cancelled);
    route.spent_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    if (auto* e = std::get_if<Error>(&found)) return std::move(*e);
    addresses = std::move(std::get<std::vector<std::string>>(found));
  }
  for (const std::string& ip : addresses)
    if (!request.address_rule(ip)) return make_error(ErrorKind::AddressRefused, "refused address " + ip);
  route.judged = true;
  if (is_address) return route;  // every form of the request names the address already
  const auto v4 = std::find_if(addresses.begin(), addresses.end(),
                               [](const std::string& ip) { return ip.find(':') == std::string::npos; });
  const std::string pin = entry_host(v4 != addresses.end() ? *v4 : addresses.front());
  route.connect_to.push_back(host + ":" + port + ":" + pin + ":" + port);
  if (scheme == "http" && !is_socks_proxy(route.proxy)) {
    route.tunnel = true;
    curl_url_set(u.h, CURLUPART_HOST, pin.c_str(), 0);
    route.by_address = u.get(CURLUPART_URL);
    route.host_field = asked_port.empty() ? host : host + ":" + asked_port;
  }
  return route;
}

// A proxy's answer to CONNECT that says it allows no tunnel there (rather than that it could not
// reach the target, or wants credentials).
bool refuses_tunnel(long status) { return status == 400 || status == 403 || status == 405 || status == 501; }

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
};

struct HopInput {
  std::string url;
  std::string method;
  const std::optional<std::string>* body;
  const Headers* headers;
  long timeout_ms;  // what is left of the whole call for this hop
};

struct HopResult {
  Hop hop;
  Headers headers;
  bool redirect = false;
  std::optional<Error> error;
  bool tunnel_refused = false;  // the proxy allowed no tunnel; nothing reached the target
};

// One transfer of the hop `in` along `route`, its request sent to `url` with `fields` (the hop's
// own address and headers, or the form a proxy that refuses tunnels is handed).
HopResult transfer(const Request& request, const HopInput& in, const Route& route, const std::string& url,
                   const Headers& fields, Response& response) {
  auto& h = handles();
  CURL* easy = h.easy;
  curl_easy_reset(easy);

  HopResult out;
  out.hop.url = in.url;
  Transfer t(request);
  t.follow = request.follow_redirects;
  t.body = &response.body;
  t.target_judged = route.judged;
  char errbuf[CURL_ERROR_SIZE] = {};

  SList headers;
  for (const auto& [name, value] : fields.items()) headers.add(value.empty() ? name + ";" : name + ": " + value);
  if (in.body->has_value()) headers.add("Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
  std::string no_proxy = no_proxy_list();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  SList connect_to;
  for (const auto& entry : route.connect_to) connect_to.add(entry);
  if (connect_to.list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
  if (route.tunnel) curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  // A proxy's answer to CONNECT is not the target's: its status line and fields never reach the
  // head check, the sink or the response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A name lookup that never answers is left behind at the time-out rather than waited for.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_bundle.empty() && access(request.ca_bundle.c_str(), R_OK) == 0)
    curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_bundle.c_str());
  if (request.path_as_is) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // Pinned names stay in the thread's lookup cache: the next request removes the last ones.
  thread_local std::vector<std::string> pinned;
  SList resolve;
  for (const auto& entry : pinned) resolve.add("-" + entry.substr(0, entry.find(':', entry.find(':') + 1)));
  pinned = request.resolve;
  for (const auto& entry : pinned) resolve.add(entry);
  if (resolve.list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.list);
  if (request.address_rule) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }

  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   std::max(1L, long(request.connect_timeout_s * 1000) - route.spent_ms));
  if (request.read_timeout_s > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.low_speed_bytes));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, long(std::ceil(request.read_timeout_s))));
  }
  if (in.timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, in.timeout_ms - route.spent_ms));

  if (in.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (in.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (in.method == "POST")
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, in.method.c_str());
    if (in.body->has_value()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t((*in.body)->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, (*in.body)->data());
    }
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request_ready);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  // The transfer runs in our own loop, so that cancellation and stalls are seen within 100 ms
  // whatever libcurl's own timers are doing.
  curl_multi_add_handle(h.multi, easy);
  CURLcode rc = CURLE_OK;
  double waited_s = 0;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (!running) {
      int left = 0;
      rc = CURLE_FAILED_INIT;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
      break;
    }
    if (request.cancelled) {
      try {
        if (request.cancelled()) {
          t.abort = Transfer::Abort::Cancelled;
          break;
        }
      } catch (...) {
        t.fail(std::current_exception());
        break;
      }
    }
    if (t.sent && request.read_timeout_s > 0) {
      waited_s = std::chrono::duration<double>(Clock::now() - t.last_activity).count();
      if (waited_s > request.read_timeout_s) {
        t.abort = Transfer::Abort::Stalled;
        break;
      }
    }
    curl_multi_poll(h.multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(h.multi, easy);

  out.hop.status = t.status;
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) out.hop.primary_ip = ip;
  if (t.exception) std::rethrow_exception(t.exception);
  long tunnel_status = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  out.tunnel_refused = route.tunnel && !t.sent && t.abort == Transfer::Abort::None && refuses_tunnel(tunnel_status);
  response.body_bytes = t.received;
  out.headers = std::move(t.headers);
  if (t.abort == Transfer::Abort::Redirect) {
    out.redirect = true;
    out.hop.location = resolve_location(in.url, out.headers.get("Location").value_or(""));
    return out;
  }
  out.error = classify(rc, t, easy, errbuf, waited_s);
  return out;
}

HopResult run_hop(const Request& request, const HopInput& in, Response& response) {
  const auto started = Clock::now();
  auto routed =
      route_hop(request, in.url, std::min(in.timeout_ms, std::max(1L, long(request.connect_timeout_s * 1000))));
  if (auto* e = std::get_if<Error>(&routed)) {
    HopResult out;
    out.hop.url = in.url;
    out.error = std::move(*e);
    return out;
  }
  Route route = std::move(std::get<Route>(routed));
  HopResult out = transfer(request, in, route, in.url, *in.headers, response);
  if (!out.tunnel_refused) return out;
  // The proxy is handed the address judged in the request line, the name only in the Host field:
  // it has nothing left to look up.
  route.tunnel = false;
  route.connect_to.clear();
  route.spent_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  Headers fields = *in.headers;
  if (!fields.contains("Host")) fields.add("Host", route.host_field);
  return transfer(request, in, route, route.by_address, fields, response);
}

}  // namespace

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return iequals(item.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : items_)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadUrl: return "BadUrl";
    case ErrorKind::UnsupportedScheme: return "UnsupportedScheme";
    case ErrorKind::BadHeader: return "BadHeader";
    case ErrorKind::ConnectTimeout: return "ConnectTimeout";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Network: return "Network";
    case ErrorKind::Tls: return "Tls";
    case ErrorKind::AddressRefused: return "AddressRefused";
    case ErrorKind::RedirectRefused: return "RedirectRefused";
    case ErrorKind::TooManyRedirects: return "TooManyRedirects";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::Partial: return "Partial";
    case ErrorKind::GotNothing: return "GotNothing";
    case ErrorKind::WriteError: return "WriteError";
    case ErrorKind::Stopped: return "Stopped";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::Protocol: return "Protocol";
  }
  return "Protocol";
}

BodySink fd_sink(int fd) {
  return [fd](std::string_view chunk) -> int {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      chunk.remove_prefix(size_t(n));
    }
    return 0;
  };
}

std::string range_header(const ByteRange& range) {
  std::string out = "bytes=" + std::to_string(range.first) + "-";
  if (range.last) out += std::to_string(*range.last);
  return out;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  value = trim(value);
  if (value.size() < 6 || !iequals(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = trim(value.substr(6));
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view span = value.substr(0, slash), total = value.substr(slash + 1);
  ContentRange out;
  if (total != "*") {
    out.total = number(total);
    if (!out.total) return std::nullopt;
  }
  if (span == "*") {
    if (!out.total) return std::nullopt;
    return out;
  }
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  out.first = number(span.substr(0, dash));
  out.last = number(span.substr(dash + 1));
  if (!out.first || !out.last || *out.last < *out.first) return std::nullopt;
  if (out.total && *out.last >= *out.total) return std::nullopt;
  return out;
}

std::string loggable_url(const std::string& url) {
  std::string cut = url.substr(0, url.find_first_of("?#"));
  return providers::platform::redact_url(QString::fromStdString(cut)).toStdString();
}

Limits effective_limits(const Request& request) {
  Limits out;
  out.total_timeout_s = request.total_timeout_s > 0 ? request.total_timeout_s
                                                    : std::max(request.connect_timeout_s, request.read_timeout_s);
  out.max_bytes = request.max_bytes.value_or(DEFAULT_MAX_BYTES);
  out.low_speed_bytes = std::max(1L, request.low_speed_bytes);
  return out;
}

Response perform(const Request& asked) {
  // The one place where a request gets the limits it did not set itself.
  Request request = asked;
  const Limits limits = effective_limits(asked);
  request.total_timeout_s = limits.total_timeout_s;
  request.max_bytes = limits.max_bytes;
  request.low_speed_bytes = limits.low_speed_bytes;
  Response response;
  std::string origin;
  if (auto bad = check_url(request.url, &origin)) {
    response.url = request.url;
    response.error = std::move(bad);
    return response;
  }
  const std::string first_origin = origin;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(request.total_timeout_s));

  Headers headers = request.headers;
  if (!request.content_type.empty()) headers.set("Content-Type", request.content_type);
  if (request.range) headers.set("Range", range_header(*request.range));
  if (auto bad = check_headers(headers)) {
    response.url = request.url;
    response.error = std::move(bad);
    return response;
  }
  std::optional<std::string> body = request.body;
  HopInput in{request.url, request.method, &body, &headers, 0};

  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      response.error = make_error(ErrorKind::Timeout, "total time-out reached");
      break;
    }
    in.timeout_ms = long(left);
    response.url = in.url;
    response.body.clear();
    response.body_bytes = 0;
    HopResult hop = run_hop(request, in, response);
    response.status = hop.hop.status;
    response.headers = std::move(hop.headers);
    response.hops.push_back(hop.hop);
    log().debug("HTTP %s %s -> %d", QString::fromStdString(in.method), QString::fromStdString(loggable_url(in.url)),
                hop.hop.status);
    if (!hop.redirect) {
      response.error = std::move(hop.error);
      break;
    }

    const std::string& target = hop.hop.location;
    if (redirects + 1 > request.max_redirects) {
      response.error =
          make_error(ErrorKind::TooManyRedirects, "more than " + std::to_string(request.max_redirects) + " redirects");
      break;
    }
    std::string next_origin;
    if (target.empty()) {
      response.error = make_error(ErrorKind::RedirectRefused, "redirect to an address that cannot be resolved");
      break;
    }
    if (auto bad = check_url(target, &next_origin)) {
      response.error = make_error(ErrorKind::RedirectRefused, "redirect refused: " + bad->message);
      break;
    }
    if (request.redirect_rule) {
      if (auto refusal = request.redirect_rule(Redirect{hop.hop.status, in.url, target, redirects + 1})) {
        response.error = make_error(ErrorKind::RedirectRefused, *refusal);
        break;
      }
    }
    // 303 turns every method but HEAD into GET; 301 and 302 turn POST into GET, as browsers do.
    if ((hop.hop.status == 303 && in.method != "HEAD") ||
        ((hop.hop.status == 301 || hop.hop.status == 302) && in.method == "POST")) {
      in.method = "GET";
      body.reset();
      headers.remove("Content-Type");
      headers.remove("Content-Length");
    }
    // Credentials set for the first host never travel to another one.
    if (next_origin != first_origin) {
      headers.remove("Cookie");
      headers.remove("Authorization");
      headers.remove("Proxy-Authorization");
    }
    in.url = target;
  }
  if (response.error)
    log().debug("HTTP %s %s failed: %s %s", QString::fromStdString(in.method),
                QString::fromStdString(loggable_url(in.url)), kind_name(response.error->kind),
                providers::platform::redact(response.error->message));
  return response;
}

}  // namespace corvalen::http
