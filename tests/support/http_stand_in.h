#pragma once
// Loopback HTTP servers for tests: a scriptable stand-in that records every request and can
// misbehave on request (slow, stalled, cut, reset, silent), a port that refuses connections,
// a black hole that takes connections and never answers, and a throw-away certificate
// authority for the HTTPS variant. Everything listens on 127.0.0.1 on an ephemeral port.
#include "providers/http_client.h"

#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvalen::test {

struct RecordedRequest;

// One scripted answer.
struct StandInAnswer {
  int status = 200;
  http::Headers headers{};  // sent in this order after the status line
  std::string body{};

  double delay_s = 0;  // pause before the status line
  // The body in pieces of this many bytes (0: in one piece), with chunk_delay_s before each
  // piece after the first.
  std::size_t chunk_bytes = 0;
  double chunk_delay_s = 0;
  bool chunked = false;                      // Transfer-Encoding: chunked instead of Content-Length
  bool content_length = true;                // false (and not chunked): no length, the close ends the body
  std::optional<std::size_t> close_after{};  // body bytes sent, then a clean close
  std::optional<std::size_t> reset_after{};  // body bytes sent, then a reset (RST)
  std::optional<std::size_t> stall_after{};  // body bytes sent, then silence until the client leaves
  bool endless = false;                      // no length; the body again and again until the client leaves
  bool silent = false;                       // reads the request and never answers
  bool drop = false;                         // reads the request and closes without a byte

  static StandInAnswer json(std::string body, int status = 200);
  static StandInAnswer html(std::string body, int status = 200);
  static StandInAnswer text(std::string body, int status = 200, std::string content_type = "text/plain");
  static StandInAnswer redirect(int status, std::string location);
  // The whole content, or the part its "Range: bytes=a-" / "bytes=a-b" asks for: 206 with
  // Content-Range, 416 with "bytes */<size>" when the range starts at or past the end.
  static StandInAnswer ranged(const std::string& whole, const RecordedRequest& request,
                              std::string content_type = "application/octet-stream");
};

struct RecordedRequest {
  std::string method{};
  std::string target{};  // the request target as sent: path and query
  std::string path{};    // the target before "?"
  std::string raw_query{};
  std::vector<std::pair<std::string, std::string>> query{};  // decoded ("+" is a blank), in order
  http::Headers headers{};
  std::string body{};

  std::optional<std::string> query_value(std::string_view key) const;
};

// A certificate authority and a server certificate for 127.0.0.1, localhost and the names
// given, made when constructed (EC P-256, valid from an hour ago for a day), as PEM files in a
// temporary folder.
class TestCertificates {
 public:
  explicit TestCertificates(const std::vector<std::string>& dns_names = {});
  std::string ca_file() const { return ca_file_; }      // the authority's certificate: the client's bundle
  std::string cert_file() const { return cert_file_; }  // the server's certificate
  std::string key_file() const { return key_file_; }    // the server's private key

 private:
  QTemporaryDir dir_;
  std::string ca_file_, cert_file_, key_file_;
};

class HttpStandIn {
 public:
  using Handler = std::function<StandInAnswer(const RecordedRequest&)>;

  HttpStandIn();                                      // plain HTTP
  explicit HttpStandIn(const TestCertificates& tls);  // HTTPS with that server certificate
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>" (https for the TLS variant)
  std::string url(std::string_view target) const { return base_url() + std::string(target); }

  // Answers for a path (the target before "?"): the queued answers first, once each, in order;
  // then the handler when one is set (an exception it throws becomes a 500 answer); then the route's default. Unknown
  // paths get 404, or the route "*" when it is set.
  void set(const std::string& path, StandInAnswer answer);
  void push(const std::string& path, StandInAnswer answer);
  void handle(const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const { return requests(path).size(); }
  // Waits until the path has been asked at least n times; false after timeout_s.
  bool wait_for_requests(std::string_view path, std::size_t n, double timeout_s = 5.0) const;
  int peak_connections() const { return peak_; }  // most requests in progress at one time

  void stop();  // also done by the destructor

 private:
  struct Route {
    std::deque<StandInAnswer> queue;
    Handler handler;
    std::optional<StandInAnswer> fallback;
  };
  struct Tls;

  void start();
  void accept_loop();
  void serve(int fd);
  StandInAnswer answer_for(const RecordedRequest& request);
  bool wait_for(double seconds);  // false when the server stops first

  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  mutable std::condition_variable request_cv_;
  std::map<std::string, Route, std::less<>> routes_;
  std::vector<RecordedRequest> log_;
  std::vector<int> open_fds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// A port on 127.0.0.1 that never answers.
class QuietPort {
 public:
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  QuietPort(const QuietPort&) = delete;
  QuietPort& operator=(const QuietPort&) = delete;

 protected:
  explicit QuietPort(bool listening);
  ~QuietPort();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every connection is refused (the port is bound, never listening).
class RefusedPort : public QuietPort {
 public:
  RefusedPort() : QuietPort(false) {}
};

// Connections complete (listening, never accepting) and not a byte comes back.
class BlackHole : public QuietPort {
 public:
  BlackHole() : QuietPort(true) {}
};

}  // namespace corvalen::test
