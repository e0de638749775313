#pragma once
// The one HTTP client of the program, over libcurl. One call sends one request and follows
// redirects itself, one hop at a time, only when the caller allows it and its rule accepts the
// hop. Time-outs bound the connection, every wait for data and, optionally, the whole call;
// a size cap is enforced on the bytes that actually arrive; a cancel predicate is polled while
// the transfer runs, stalls included. TLS is always verified. Cookies are never stored or sent
// by the client itself: a caller that needs one sets the "Cookie" header, and it is dropped
// when a redirect leaves the host.
//
// Transport failures never throw: they come back in Response::error, and a body cut short is
// never reported as complete. Exceptions thrown by the caller's callbacks (sink, head check,
// rules, cancel predicate) end the transfer and are rethrown unchanged from perform().
//
// Text is UTF-8 bytes in std::string here: this is the boundary where the program's texts meet
// the wire. Thread-safe: each thread uses its own curl handles.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalen::http {

// Header fields in their order, names as written; lookups ignore letter case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one (appended when there was none).
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool iequals(std::string_view a, std::string_view b);

enum class ErrorKind {
  BadUrl,             // the address cannot form a request (no scheme, bad port, spaces, controls, non-ASCII)
  UnsupportedScheme,  // a scheme other than http or https; nothing was sent
  BadHeader,          // a header name that is not a token, or a name or value holding CR, LF or NUL
  ConnectTimeout,     // no connection (TCP and TLS) within connect_timeout_s; the request was not sent
  Timeout,            // the request was sent, then no data within read_timeout_s, or total_timeout_s passed
  Network,            // refused, reset, unreachable, name not resolved...; os_errno and its text when known
  Tls,                // handshake or certificate verification failed
  AddressRefused,     // the address rule refused every address of a hop; nothing was sent
  RedirectRefused,    // the redirect rule (or the http/https-only rule) refused a hop
  TooManyRedirects,   // more than max_redirects hops
  TooLarge,           // the body passed max_bytes (the transfer stopped at max_bytes + 1)
  Partial,            // the connection ended before the announced end of the body
  GotNothing,         // the server closed the connection without any answer
  WriteError,         // the sink failed; os_errno holds its errno
  Stopped,            // the sink or the head check asked to stop
  Cancelled,          // the cancel predicate answered true
  Protocol,           // any other failure (malformed answer, internal error of the library)
};

// The kind's name, such as "Timeout" (for logs and tests).
const char* kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Protocol;
  // A short reason: the operating system's text for an OS error ("Connection refused",
  // "Connection reset by peer"), else libcurl's description. Never holds the request's query.
  std::string message{};
  int os_errno = 0;   // errno of a socket or sink failure, 0 when none
  int curl_code = 0;  // CURLcode, 0 when the failure was found by the client itself
};

// One answer on the way: a redirect hop or the final answer.
struct Hop {
  std::string url{};         // address asked
  int status = 0;            // 0 when no answer came
  std::string primary_ip{};  // address connected to, empty when none
  std::string location{};    // redirect target resolved against url; empty when none
};

struct Redirect {
  int status = 0;      // 301, 302, 303, 307 or 308
  std::string from{};  // address that answered with the redirect
  std::string to{};    // absolute target (its scheme is http or https)
  int number = 0;      // 1 for the first redirect of the call
};

// Answers nullopt to follow the redirect, or a reason to refuse it (the call then ends with
// ErrorKind::RedirectRefused and that reason as message; the response keeps the 3xx answer).
using RedirectRule = std::function<std::optional<std::string>(const Redirect&)>;

// Called with each address a connection is about to be opened to (IPv4 or IPv6 text form),
// on every hop, before any byte is sent; false refuses it (ErrorKind::AddressRefused when no
// address of the hop is left). A request with this rule never reuses a connection.
// When the environment names a proxy for the hop's scheme (http_proxy, https_proxy, all_proxy,
// no_proxy, read as libcurl reads them), the client connects to the proxy, whose address is the
// user's choice and is not judged; the target's name is looked up first (within
// connect_timeout_s) and every one of its addresses must pass, else nothing is sent. Every hop
// then goes to the address judged, so that the proxy has no name to look up again: a SOCKS proxy
// is handed the address, an HTTP proxy a CONNECT tunnel to it (plain http too), and an HTTP proxy
// that refuses that tunnel a request whose request line names the address and whose Host field
// names the target. A hop that no_proxy sends direct connects to the address judged.
using AddressRule = std::function<bool(const std::string& ip)>;

// The final answer's status line and headers, before its first body byte (also for an empty
// body). False stops the transfer: ErrorKind::Stopped, the status and headers kept.
using HeadCheck = std::function<bool(int status, const Headers& headers)>;

// Receives the final answer's body in order. Return 0 to go on, an errno value to stop with
// ErrorKind::WriteError carrying it, or SINK_STOP to stop with ErrorKind::Stopped.
using BodySink = std::function<int(std::string_view chunk)>;
inline constexpr int SINK_STOP = -1;

// A sink writing every byte to fd (short writes and EINTR handled); a failed write answers its errno.
BodySink fd_sink(int fd);

struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last{};  // inclusive; absent for an open range "bytes=first-"
};
// "bytes=first-" or "bytes=first-last".
std::string range_header(const ByteRange& range);

struct ContentRange {
  std::optional<std::uint64_t> first{}, last{};  // absent for "bytes */total"
  std::optional<std::uint64_t> total{};          // absent for "/*"
};
// Reads a Content-Range value ("bytes 0-499/1234", "bytes 0-499/*", "bytes */1234");
// nullopt when it is not of that form or last < first.
std::optional<ContentRange> parse_content_range(std::string_view value);

// What a request that sets nothing else gets: an answer of an API is far below this cap, and a
// transfer slower than this floor for its whole read time-out is a stalled one.
inline constexpr std::uint64_t DEFAULT_MAX_BYTES = std::uint64_t{8} << 20;
inline constexpr long DEFAULT_LOW_SPEED_BYTES = 1024;

struct Request {
  std::string method = "GET";  // "GET", "POST", "HEAD", "PUT", "DELETE"...
  std::string url{};
  Headers headers{};                  // sent as given (a "Cookie" among them only to the first hop's host)
  std::optional<std::string> body{};  // raw request body (POST); absent sends none
  std::string content_type{};         // sets "Content-Type" when not empty
  std::optional<ByteRange> range{};   // sets "Range"

  // Whatever the server does, a call ends within about total_timeout_s, a name lookup that never
  // answers included. What a request leaves unset is filled in one place, perform(), by
  // effective_limits().
  double connect_timeout_s = 10.0;  // name lookup, TCP and TLS
  double read_timeout_s = 30.0;     // longest wait for data once the request is sent; 0 for none
  // Below this many bytes per second for read_timeout_s (whole seconds, rounded up, at least 1)
  // the transfer times out, even when a trickle of data keeps coming.
  long low_speed_bytes = DEFAULT_LOW_SPEED_BYTES;
  // The whole call, redirects included; 0: the longer of connect_timeout_s and read_timeout_s.
  // A transfer that may take longer (a song, a package) sets its own.
  double total_timeout_s = 0;

  // Cap on the final body, whatever Content-Length says; absent: DEFAULT_MAX_BYTES. A transfer
  // into a sink that may be larger sets its own.
  std::optional<std::uint64_t> max_bytes{};

  BodySink sink{};                    // absent: the body is collected in Response::body
  HeadCheck on_head{};                // absent: every answer is read
  std::function<bool()> cancelled{};  // polled at least every 100 ms while the transfer runs

  bool follow_redirects = false;  // false: a 3xx answer is the final answer
  int max_redirects = 10;
  RedirectRule redirect_rule{};  // absent: every http/https hop is followed
  AddressRule address_rule{};    // absent: every address is allowed

  // "host:port:address" entries answering the name lookup of every hop (tests point names at
  // the loopback stand-in, or at an address an address rule must refuse); forgotten afterwards.
  std::vector<std::string> resolve{};
  std::string ca_bundle{};  // PEM file trusted instead of the system store; empty or missing: the system store
  bool path_as_is = false;  // send "/../" and "/./" in the path unchanged
};

// The limits perform() applies to a request: its own, else the defaults above.
struct Limits {
  double total_timeout_s = 0;
  std::uint64_t max_bytes = 0;
  long low_speed_bytes = 0;
};
Limits effective_limits(const Request& request);

struct Response {
  int status = 0;                // the final answer's status; 0 when none came
  Headers headers{};             // the final answer's headers (reset at each hop)
  std::string body{};            // the body when no sink was given; bytes of a failed body are kept, never complete
  std::uint64_t body_bytes = 0;  // body bytes received (max_bytes + 1 after TooLarge)
  std::string url{};             // the final address
  std::vector<Hop> hops{};       // every answer, redirects first
  std::optional<Error> error{};

  bool ok() const { return !error.has_value(); }
  // No error and a 2xx status.
  bool success() const { return ok() && status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

// Sends the request; never throws for a transport failure (see the head of this file).
Response perform(const Request& request);

// A request function; perform() is the real one, tests may hand in their own.
using Fetch = std::function<Response(const Request&)>;

// The address as it may be logged: query and fragment cut, then passed through redact_url.
std::string loggable_url(const std::string& url);

}  // namespace corvalen::http
