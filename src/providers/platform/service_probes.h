#pragma once
// The questions asked before a local API server is reused or started: whether an address lies on
// this computer and which port it names, whether a port can be held by a server of our own,
// whether the server at an address is alive and is the right server, and what else answers at an
// address that will not be used. None of them keeps state; probes never throw for network, HTTP
// or format failures (they answer false).
#include "util/json.h"

#include <QString>
#include <functional>
#include <optional>
#include <utility>

namespace corvalen::providers::platform {

// Ports for a started server: first included, second excluded (40000-48999).
inline constexpr std::pair<int, int> PORT_RANGE{40000, 49000};
inline constexpr int PORT_DRAWS = 200;
inline constexpr double PROBE_TIMEOUT_S = 2.0;
// The fallback routes ask the upstream platform and never get less than this.
inline constexpr double FALLBACK_TIMEOUT_S = 5.0;

// The explicit port of an address whose host is "127.0.0.1" or "localhost" (any case); absent for
// any other host, no port, a port that is not 0-65535 in digits, or an address that cannot be split.
std::optional<int> local_port(const QString& base_url);
// True when nothing answers a connection to 127.0.0.1:port (0.3 s) and a bind there succeeds
// (SO_REUSEADDR with `reuse_addr`). Throws std::invalid_argument for a port outside 0-65535 and
// std::system_error when a socket cannot be made.
bool port_free(int port, bool reuse_addr = false);
// Up to PORT_DRAWS independent draws from the secure random source in [first, second); the first
// port `is_free` accepts, else absent.
std::optional<int> choose_port(std::pair<int, int> range, const std::function<bool(int)>& is_free);
// A short text for a log line saying what answers at the address.
QString describe_occupant(const QString& base_url);
// GET and decode: the JSON object of the answer, else absent.
std::optional<Json> json_get(const QString& url, double timeout);
// A live NetEase API server (api-enhanced) answers at the address.
bool probe(const QString& base_url, double timeout = PROBE_TIMEOUT_S);
// A live QQ Music API server answers there (an api-enhanced server is refused).
bool probe_qq(const QString& base_url, double timeout = PROBE_TIMEOUT_S);

}  // namespace corvalen::providers::platform
