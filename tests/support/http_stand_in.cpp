/*
 * Answers HTTP requests on a loopback port with scripted replies, plain or over TLS, and can spoil
 * them by delay, cut, reset or silence. A polling acceptor thread gives each accepted connection a
 * worker thread, which parses one request, records it, picks its answer and plays that answer out
 * before closing. Routes, the request log, open descriptors and the worker list are shared under
 * one mutex, while the stop flag and the connection counters are atomics. Stopping has to wake
 * blocked workers before joining them. The certificates for the TLS variant are made in memory and
 * handed to OpenSSL as PEM files.
 */
#include "support/http_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <csignal>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace corvalen::test {

namespace {

// A status outside the list still gets a phrase, the placeholder "Status", so a test may script
// any number.
std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Decodes form style: "a+b%21" becomes "a b!". An escape that is cut short or not hexadecimal,
// such as "%4" or "%zz", stays as it was sent. Checking both digits first also keeps std::stoi
// from throwing.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
               std::isxdigit((unsigned char)s[i + 2])) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Binds but does not listen: the caller decides, because a bound port that never listens refuses
// connections. The descriptor returned belongs to the caller.
int loopback_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reports the oldest error in OpenSSL's queue for this thread. Being noreturn, it lets callers go
// on after their check as if it had passed.
[[noreturn]] void openssl_failure(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string(what) + ": " + buf);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) openssl_failure("EC key generation");
  return key;
}

// Takes the extension as configuration text, where a leading "critical," sets the critical flag.
// X509_add_ext stores a copy, so the extension made here is freed afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) openssl_failure("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate signs itself and becomes an authority; issuer_key must then
// be the private half of key. Otherwise it becomes a server certificate under the issuer, and
// alt_names must hold at least one entry.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                  const std::string& alt_names = {}) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates small clock differences; the end is 86400 s, one day, from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The "hash" is taken from the public key, so the key must already be set. The authority needs
  // this identifier too: "keyid:always" below copies it from the issuer and fails without it.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) openssl_failure("certificate signing");
  return cert;
}

// The callback returns 0 on failure, as the PEM_write functions do. The file is closed before the
// result is checked, so a failed write does not leak it.
void write_pem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  int ok = write(f);
  std::fclose(f);
  if (!ok) openssl_failure("PEM output");
}

// Sends everything; false when the peer is gone.
bool send_all(int fd, SSL* ssl, std::string_view data) {
  // One call may take just part of the data, so the view shrinks by what was accepted until
  // nothing is left. MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE on
  // the plain path.
  while (!data.empty()) {
    int n =
        ssl ? SSL_write(ssl, data.data(), int(data.size())) : int(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Zero or less means the stream has ended or failed, over TLS as well as plain; callers treat both
// alike.
long receive(int fd, SSL* ssl, char* buf, size_t size) {
  return ssl ? SSL_read(ssl, buf, int(size)) : long(::recv(fd, buf, size, 0));
}

}  // namespace

StandInAnswer StandInAnswer::json(std::string body, int status) {
  return text(std::move(body), status, "application/json");
}
StandInAnswer StandInAnswer::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}
StandInAnswer StandInAnswer::text(std::string body, int status, std::string content_type) {
  StandInAnswer a;
  a.status = status;
  a.headers.add("Content-Type", std::move(content_type));
  a.body = std::move(body);
  return a;
}
// The body stays empty, so serve announces a Content-Length of 0.
StandInAnswer StandInAnswer::redirect(int status, std::string location) {
  StandInAnswer a;
  a.status = status;
  a.headers.add("Location", std::move(location));
  return a;
}

// For ten bytes of content, "bytes=4-" yields bytes 4 to 9 and "bytes 4-9/10"; "bytes=4-99" is
// trimmed to the same. No range, an unreadable one or one that runs backwards gets the whole
// content with 200.
StandInAnswer StandInAnswer::ranged(const std::string& whole, const RecordedRequest& request,
                                    std::string content_type) {
  auto range = request.headers.get("Range");
  unsigned long long first = 0, last = 0;
  int fields = range ? std::sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) : 0;
  if (fields < 1 || (fields == 2 && last < first)) return text(whole, 200, std::move(content_type));
  // Empty content always ends here once a range was read, so the size() - 1 below cannot wrap
  // around.
  if (first >= whole.size()) {
    StandInAnswer a = text("", 416, std::move(content_type));
    a.headers.add("Content-Range", "bytes */" + std::to_string(whole.size()));
    return a;
  }
  if (fields < 2 || last >= whole.size()) last = whole.size() - 1;
  StandInAnswer a = text(whole.substr(first, last - first + 1), 206, std::move(content_type));
  a.headers.add("Content-Range",
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(whole.size()));
  return a;
}

// The first match wins when a key repeats. A key sent without a value gives an empty string, an
// absent one gives nullopt.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

// The authority's private key is never written out and is gone when the constructor returns, so no
// further certificate can be signed by it. The files last as long as this object's temporary
// folder.
TestCertificates::TestCertificates(const std::vector<std::string>& dns_names) {
  if (!dir_.isValid()) throw std::runtime_error("no temporary folder for the test certificates");
  const std::string dir = dir_.path().toStdString();
  ca_file_ = dir + "/ca.pem";
  cert_file_ = dir + "/server.pem";
  key_file_ = dir + "/server-key.pem";
  KeyPtr ca_key = make_key();
  // The authority passes its own key as the signing key. Serials 1 and 2 differ because a serial
  // must be unique under one issuer.
  CertPtr ca = make_cert(ca_key.get(), "Corvalen Test CA", nullptr, ca_key.get(), 1);
  KeyPtr server_key = make_key();
  std::string alt_names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& name : dns_names) alt_names += ",DNS:" + name;
  CertPtr server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, alt_names);
  write_pem(ca_file_, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(cert_file_, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
  write_pem(key_file_,
            [&](FILE* f) { return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

struct HttpStandIn::Tls {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free accepts null, so this also holds when creating the context failed and the
  // constructor threw.
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpStandIn::HttpStandIn() { start(); }

HttpStandIn::HttpStandIn(const TestCertificates& tls) : tls_(std::make_unique<Tls>()) {
  // OpenSSL writes with plain write(2): a client that hangs up mid-answer (a size cap) must not
  // end the test program with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx) openssl_failure("SSL_CTX_new");
  if (SSL_CTX_use_certificate_file(tls_->ctx, tls.cert_file().c_str(), SSL_FILETYPE_PEM) != 1)
    openssl_failure("server certificate");
  if (SSL_CTX_use_PrivateKey_file(tls_->ctx, tls.key_file().c_str(), SSL_FILETYPE_PEM) != 1)
    openssl_failure("server key");
  start();
}

HttpStandIn::~HttpStandIn() { stop(); }

// The thread starts last: accept_loop reads listen_fd_ and port setup without a lock, so both must
// be finished by then.
void HttpStandIn::start() {
  listen_fd_ = loopback_socket(&port_);
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen() failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

std::string HttpStandIn::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replaces the path's earlier default and leaves its queue and handler alone. Requests already
// answered from the route are unaffected.
void HttpStandIn::set(const std::string& path, StandInAnswer answer) {
  std::lock_guard lock(mutex_);
  routes_[path].fallback = std::move(answer);
}

void HttpStandIn::push(const std::string& path, StandInAnswer answer) {
  std::lock_guard lock(mutex_);
  routes_[path].queue.push_back(std::move(answer));
}

void HttpStandIn::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path].handler = std::move(handler);
}

// Hands out a copy, so requests that arrive later do not change what the caller holds.
std::vector<RecordedRequest> HttpStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> HttpStandIn::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void HttpStandIn::stop() {
  // The first caller does the work; later calls, such as the destructor's after an explicit stop,
  // return at once.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes workers blocked in a read or write but leaves the descriptor open, since
    // serve closes its own. Taking the mutex after setting the flag also means a worker in
    // wait_for has either seen the flag or is already waiting, so the notify below reaches it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // Once the acceptor has ended no new worker can appear, which makes the list taken next
  // complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the mutex, because a finishing worker needs it to remove its descriptor from
  // open_fds_.
  for (auto& w : workers) w.thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

// True when the full pause has passed. The predicate keeps a spurious wake-up from cutting the
// pause short.
bool HttpStandIn::wait_for(double seconds) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
}

void HttpStandIn::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is how the loop notices stopping_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Checked again under the mutex: either this sees the flag and closes the connection, or
    // stop() finds the descriptor in open_fds_ and shuts it down.
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    // Reaps workers that have ended, so threads do not pile up. Joining under the mutex cannot
    // deadlock: done is set after serve has returned, when the thread no longer needs the lock.
    std::erase_if(workers_, [](Worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    // Shared by the thread and its list entry, because entries move when the vector grows and the
    // flag must stay where the thread writes it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          *done = true;
                        }),
                        done});
  }
}

// Counts recorded requests, not finished answers: a request counts before its delay or handler has
// run.
bool HttpStandIn::wait_for_requests(std::string_view path, std::size_t n, double timeout_s) const {
  std::unique_lock lock(mutex_);
  return request_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
    return std::size_t(std::count_if(log_.begin(), log_.end(), [&](const auto& r) { return r.path == path; })) >= n;
  });
}

StandInAnswer HttpStandIn::answer_for(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before a route is looked up, so requests that end in 404 appear in the log too.
    log_.push_back(request);
    request_cv_.notify_all();
    auto it = routes_.find(request.path);
    // "*" is tried just for paths without an entry of their own. A path whose queue has run out,
    // with no handler or default, gives 404 even when "*" is set.
    if (it == routes_.end()) it = routes_.find("*");
    if (it == routes_.end()) return StandInAnswer::text("not found", 404);
    Route& route = it->second;
    if (!route.queue.empty()) {
      StandInAnswer a = std::move(route.queue.front());
      route.queue.pop_front();
      return a;
    }
    if (!route.handler) return route.fallback.value_or(StandInAnswer::text("not found", 404));
    // Copied so that it runs without the mutex: a handler may then call set, push or requests on
    // this server, and a slow one does not hold up other connections.
    handler = route.handler;
  }
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return StandInAnswer::text(std::string("stand-in handler failed: ") + e.what(), 500);
  }
}

// Handles one request on the worker's own thread and owns fd. Every return goes through finish,
// which frees the TLS state and closes the socket.
void HttpStandIn::serve(int fd) {
  SSL* ssl = nullptr;
  bool reset = false;
  auto finish = [&] {
    if (ssl) {
      if (!reset) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (reset) {
      // Lingering for zero seconds makes close send RST instead of the orderly end. The TLS
      // shutdown is skipped in that case, so the client sees no proper ending there either.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    {
      // The descriptor leaves the list before it is closed; otherwise stop() could shut down an
      // unrelated socket that had been given the same number.
      std::lock_guard lock(mutex_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  };
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate ends here, so its attempt never shows up in
    // requests().
    if (SSL_accept(ssl) != 1) return finish();
  }

  // The request: head up to the blank line, then Content-Length bytes of body.
  std::string data;
  size_t head_end = std::string::npos;
  char buf[16384];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = receive(fd, ssl, buf, sizeof buf);
    // A head still unfinished beyond 1 MiB is dropped without an answer.
    if (n <= 0 || data.size() > (1 << 20)) return finish();
    data.append(buf, size_t(n));
  }
  RecordedRequest req;
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The target lies between the first and the last blank: in "GET /a?b=1 HTTP/1.1" they are at 3
  // and 10, giving six characters from 4. A line with fewer than two blanks closes the connection.
  auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return finish();
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto q = req.target.find('?');
  // Left undecoded, so a route must be registered with its percent escapes as the client sends
  // them.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    req.raw_query = req.target.substr(q + 1);
    std::string_view rest = req.raw_query;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      // "a=1&&b&c=d=e" gives a with "1", b with an empty value and c with "d=e"; the empty pair is
      // skipped. Splitting before decoding keeps an escaped "&" or "=" inside its value.
      if (!pair.empty())
        req.query.emplace_back(percent_decode(pair.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  std::string_view fields = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!fields.empty()) {
    auto end = fields.find("\r\n");
    std::string_view line = fields.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      req.headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    if (end == std::string_view::npos) break;
    fields.remove_prefix(end + 2);
  }
  // Must precede reading the body: a client that asked for this may hold the body back until the
  // interim answer arrives.
  if (auto expect = req.headers.get("Expect"); expect && http::iequals(*expect, "100-continue"))
    send_all(fd, ssl, "HTTP/1.1 100 Continue\r\n\r\n");
  size_t body_length = 0;
  if (auto cl = req.headers.get("Content-Length"))
    if (std::from_chars(cl->data(), cl->data() + cl->size(), body_length).ec != std::errc()) return finish();
  // The reads for the head may already have taken in some or all of the body; the loop fetches
  // just the rest.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < body_length) {
    long n = receive(fd, ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    req.body.append(buf, size_t(n));
  }
  req.body.resize(std::min(req.body.size(), body_length));

  int now_active = ++active_;
  // Raises the peak without a lock. A failed exchange reloads peak, so the loop ends once this
  // count is stored or another thread has stored one at least as high.
  for (int peak = peak_; now_active > peak && !peak_.compare_exchange_weak(peak, now_active);) {
  }
  // Lowers the count on each of the returns below.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{active_};

  StandInAnswer a = answer_for(req);
  if (a.delay_s > 0 && !wait_for(a.delay_s)) return finish();
  auto hold_until_client_leaves = [&] {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c;
        // Peeking leaves the data unread; zero or an error means the connection has ended.
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
      }
    }
  };
  if (a.silent) {
    hold_until_client_leaves();
    return finish();
  }
  if (a.drop) return finish();

  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers.items()) out += name + ": " + value + "\r\n";
  // The announced length is that of the full body even when a cut is set: 100 bytes with
  // close_after 40 announce 100 and send 40, which a client can detect. A Content-Length scripted
  // in the headers is sent as given.
  if (a.chunked)
    out += "Transfer-Encoding: chunked\r\n";
  else if (a.content_length && !a.endless && !a.headers.contains("Content-Length") && req.method != "HEAD")
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, ssl, out)) return finish();
  if (req.method == "HEAD") return finish();
  if (a.endless) {
    // An empty body would make this spin without sending, so it closes at once instead.
    while (!stopping_ && !a.body.empty() && send_all(fd, ssl, a.body)) {
    }
    return finish();
  }

  // The body: pieces with pauses, cut where the answer says.
  std::optional<size_t> cut;
  // The smallest limit wins: close_after 50 with stall_after 30 stalls after 30 bytes. A limit
  // beyond the body sends it whole and still takes effect afterwards.
  for (auto limit : {a.close_after, a.reset_after, a.stall_after})
    if (limit) cut = std::min(cut.value_or(*limit), *limit);
  const size_t send_bytes = std::min(a.body.size(), cut.value_or(a.body.size()));
  // Ten bytes in pieces of 4 go out as 4, 4 and 2, with a pause before the second and the third.
  const size_t piece = a.chunk_bytes ? a.chunk_bytes : std::max<size_t>(send_bytes, 1);
  for (size_t at = 0; at < send_bytes; at += piece) {
    if (at > 0 && a.chunk_delay_s > 0 && !wait_for(a.chunk_delay_s)) return finish();
    std::string_view part = std::string_view(a.body).substr(at, std::min(piece, send_bytes - at));
    // Declared outside the branch because part then views it and must stay valid until the send.
    // The size line is hexadecimal: 26 bytes are announced as "1a".
    std::string framed;
    if (a.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      framed = size + std::string(part) + "\r\n";
      part = framed;
    }
    if (!send_all(fd, ssl, part)) return finish();
  }
  // On equal limits a stall goes before a reset, and a reset before a plain close. The closing
  // zero chunk is sent just when no limit was set, so a cut chunked body visibly lacks its end.
  if (cut && a.stall_after && *cut == *a.stall_after) {
    hold_until_client_leaves();
  } else if (cut && a.reset_after && *cut == *a.reset_after) {
    reset = true;
  } else if (!cut && a.chunked) {
    send_all(fd, ssl, "0\r\n\r\n");
  }
  finish();
}

// When listening, the kernel completes handshakes by itself although nothing accepts them.
// Otherwise the bound socket merely keeps the port from being taken, so connecting to it is
// refused.
QuietPort::QuietPort(bool listening) {
  fd_ = loopback_socket(&port_);
  if (listening && ::listen(fd_, 64) != 0) throw std::runtime_error("listen() failed");
}
QuietPort::~QuietPort() { ::close(fd_); }

}  // namespace corvalen::test
