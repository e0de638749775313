/*
 * Accepts connections on a loopback port with one acceptor thread and gives each accepted
 * connection its own worker thread. A worker reads a request head, then either refuses it or
 * connects through the route table and the resolver, logs the outcome and copies bytes both ways.
 * A connection carries one parsed request; whatever follows the head is passed on unread. The
 * threads share the stop flag, which the polling loops look at about every 50 ms, and the log and
 * worker list, which the mutex guards.
 */
#include "support/proxy_stand_in.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>

namespace corvalen::test {

namespace {

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could end
// the whole test process. A short send loops: of 10 bytes with 4 taken, the other 6 go next. Empty
// data succeeds without touching the socket.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return false;
}

// Any family but AF_INET is read as IPv6, so the address must have passed is_loopback() first, as
// it has in connect_to().
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

// "host:port", "[v6]:port" or "host" split, brackets removed; the port is `default_port` when absent.
std::pair<std::string, std::string> split_authority(std::string_view authority, const char* default_port) {
  std::string_view host = authority, port = default_port;
  if (!authority.empty() && authority.front() == '[') {
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1 and the
    // port starts at 6.
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? close : close - 1);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits, so an IPv6 address without brackets would be cut inside: "::1" gives
    // host ":" and port "1".
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return {std::string(host), std::string(port)};
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(int client, int upstream, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    const int ready = ::poll(p, 2, 50);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // The sign of n is tested before the cast, which would turn -1 into a huge length. Index 1 -
      // i is the opposite socket.
      if (n <= 0 || !send_all(p[1 - i].fd, std::string_view(buf, std::size_t(n)))) return;
    }
  }
}

}  // namespace

ProxyStandIn::ProxyStandIn() : ProxyStandIn(Options{}) {}

ProxyStandIn::ProxyStandIn(Options options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one and getsockname() reads it back into `at`.
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    // The destructor does not run for a constructor that throws, so the socket is closed here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error(std::string("proxy stand-in on 127.0.0.1: ") + std::strerror(errno));
  }
  port_ = ntohs(at.sin_port);
  // Started last, because the thread uses listen_fd_ at once, and the mutex and worker list,
  // declared after acceptor_, must already exist.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ProxyStandIn::~ProxyStandIn() { stop(); }

void ProxyStandIn::stop() {
  // The first call does the work; a later one, such as the destructor's after an explicit stop(),
  // returns here and cannot close the descriptor twice.
  if (stopping_.exchange(true)) return;
  // Joined before the workers are collected, so that no worker can be added after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The lock covers just the swap: a worker may still need mutex_ in record(), and joining it
    // with the lock held would deadlock.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
}

std::vector<ProxiedRequest> ProxyStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::string ProxyStandIn::asked() const {
  std::string out;
  for (const ProxiedRequest& r : requests()) {
    out += (out.empty() ? "" : "; ") + r.method + " " + r.target;
    if (r.method != "CONNECT") out += " (Host " + r.host_header + ")";
  }
  return out.empty() ? "nothing" : out;
}

void ProxyStandIn::record(ProxiedRequest request) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(request));
}

void ProxyStandIn::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until stop() joins them.
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

int ProxyStandIn::connect_to(const std::string& host, const std::string& port, std::string* where) const {
  std::string name = host, service = port;
  // Route keys carry IPv6 hosts in brackets, so "::1" and "80" look up "[::1]:80". A route written
  // without a port leads to port 80, also for a tunnel asked on 443.
  const std::string asked = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (const auto route = options_.routes.find(asked); route != options_.routes.end())
    std::tie(name, service) = split_authority(route->second, "80");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (!is_loopback(a->ai_addr)) continue;  // nothing of a test leaves this machine
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      *where = address_text(a->ai_addr) + ":" + service;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

void ProxyStandIn::serve(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[16384];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can reach 65536 + 16384 = 81920 bytes. Giving up
    // here sends no answer and logs nothing.
    if (stopping_ || data.size() > (64 << 10)) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, std::size_t(n));
  }
  const std::string_view head(data.data(), head_end);
  // Bytes that arrived together with the head, such as the start of a body or of the tunnel's
  // traffic; they must go upstream before relay() begins.
  const std::string leftover = data.substr(head_end + 4);
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  ProxiedRequest r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);

  // The fields of a forwarded request, less those that speak to the proxy or about this connection.
  std::string fields;
  for (std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2); !rest.empty();) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    std::string name(field.substr(0, field.find(':')));
    // Lowered for comparison alone; the field is forwarded in its own spelling.
    for (char& c : name) c = char(std::tolower((unsigned char)c));
    if (name == "host") {
      std::string_view value = field.substr(field.find(':') + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.host_header = std::string(value);
    }
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive")
      continue;
    fields += std::string(field) + "\r\n";
  }
  const auto refuse = [&](int status, const char* reason) {
    // Logged before the answer is sent, so a test that has read the answer finds the request in
    // the log.
    record(r);
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };

  if (r.method == "CONNECT") {
    r.host_header.clear();
    if (!options_.tunnels) return refuse(403, "Forbidden");
    const auto [host, port] = split_authority(r.target, "443");
    const int upstream = connect_to(host, port, &r.connected_to);
    if (upstream < 0) return refuse(502, "Bad Gateway");
    record(r);
    if (send_all(fd, "HTTP/1.1 200 Connection established\r\nProxy-Agent: corvalen-test-proxy\r\n\r\n") &&
        send_all(upstream, leftover))
      relay(fd, upstream, stopping_);
    ::close(upstream);
    return;
  }
  constexpr std::string_view scheme = "http://";
  if (r.target.compare(0, scheme.size(), scheme) != 0) return refuse(400, "Bad Request");
  const std::string_view rest = std::string_view(r.target).substr(scheme.size());
  const auto slash = rest.find('/');
  const auto [host, port] = split_authority(rest.substr(0, slash), "80");
  const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const int upstream = connect_to(host, port, &r.connected_to);
  if (upstream < 0) return refuse(502, "Bad Gateway");
  record(r);
  if (send_all(upstream, r.method + " " + path + " " + std::string(version) + "\r\n" + fields +
                             "Connection: close\r\n\r\n" + leftover))
    relay(fd, upstream, stopping_);
  ::close(upstream);
}

}  // namespace corvalen::test
