#pragma once
// A forward proxy on 127.0.0.1 for tests, as a company or desktop proxy behaves: it takes requests
// in absolute form ("GET http://host:port/path") and CONNECT tunnels, looks the target's name up
// itself and connects where that lookup leads. Its own table of routes comes first (so a test can
// give it a view of the network: a public address that leads to a loopback stand-in, a name that
// leads somewhere else than the client was told); anything else goes through the system's
// resolver. It only ever connects to loopback: any other address is answered 502 without a
// connection attempt. Every request is recorded with where it was carried.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalen::test {

struct ProxiedRequest {
  std::string method{};        // "CONNECT", "GET"...
  std::string target{};        // as asked: "host:port" for CONNECT, the absolute address otherwise
  std::string host_header{};   // the Host field of a forwarded request; empty for CONNECT
  std::string connected_to{};  // "address:port" the proxy reached; empty when it reached nothing
};

class ProxyStandIn {
 public:
  struct Options {
    bool tunnels = true;  // false: every CONNECT is answered 403, as a proxy that allows none
    // "host:port" as the proxy is asked (a name or an address) -> "127.0.0.1:port" it connects to.
    std::map<std::string, std::string> routes{};
  };

  ProxyStandIn();
  explicit ProxyStandIn(Options options);
  ~ProxyStandIn();
  ProxyStandIn(const ProxyStandIn&) = delete;
  ProxyStandIn& operator=(const ProxyStandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ProxiedRequest> requests() const;
  // "CONNECT 203.0.113.7:443; GET http://a.example/x (Host a.example)", or "nothing".
  std::string asked() const;

  void stop();  // also done by the destructor

 private:
  void accept_loop();
  void serve(int fd);
  // A connected socket to where `host:port` leads, or -1; `where` gets "address:port".
  int connect_to(const std::string& host, const std::string& port, std::string* where) const;
  void record(ProxiedRequest request);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<ProxiedRequest> log_;
  std::vector<std::thread> workers_;
};

}  // namespace corvalen::test
