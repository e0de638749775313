#pragma once
// Scripts for the tests of the platform API providers: a hand-moved clock, a recorder of
// pauses, an in-memory fetch that answers from a queue and records every request, a small PNG
// made at test time and the route scripts of the local API servers' login, playlist and play
// address answers on the loopback stand-in.
#include "providers/http_client.h"
#include "support/http_stand_in.h"

#include <QString>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvalen::test {

// A monotonic clock that moves only when told.
class ManualClock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  std::function<double()> fn();
  void advance(double seconds);
  double now() const;

 private:
  mutable std::mutex mutex_;
  double now_;
};

// The pauses a provider asked for; it returns at once.
class RecordedSleeps {
 public:
  std::function<void(double)> fn();
  std::vector<double> values() const;

 private:
  mutable std::mutex mutex_;
  std::vector<double> values_;
};

// Answers in the order pushed, each once; a call with nothing queued fails with a Protocol
// error that names the request's path. Every request is recorded.
class ScriptedFetch {
 public:
  static http::Response json(std::string body, int status = 200);
  static http::Response body(std::string body, int status = 200);
  static http::Response failure(http::ErrorKind kind, std::string message = {}, int os_errno = 0);

  void push(http::Response response);
  void push(const std::vector<http::Response>& responses);
  http::Fetch fn();
  std::vector<http::Request> requests() const;
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<http::Response> queue_;
  std::vector<http::Request> requests_;
};

// A valid PNG of gray pixels.
std::string tiny_png(int width = 4, int height = 4);
// Standard Base64 with padding.
std::string base64(const std::string& bytes);

// Answers of the NetEase API server.
namespace netease_routes {
// /login/status of a logged-in account.
StandInAnswer profile(const std::string& user_id, const std::string& nickname);
// /login/status of a cookie that belongs to nobody.
StandInAnswer no_profile();
// /login/qr/key, /login/qr/create (a data address of tiny_png) and /login/qr/check codes in order;
// the 803 answer carries `cookie`.
void qr_login(HttpStandIn& server, const std::vector<int>& codes, const std::string& cookie,
              const std::string& key = "unikey-0001");
}  // namespace netease_routes

// Answers of the QQ Music API server.
namespace qq_routes {
StandInAnswer profile(const std::string& uin, const std::string& nick);
// /login/qr/key and /login/qr/create (a data address of tiny_png).
void qr_start(HttpStandIn& server, const std::string& key = "qqkey-0123456789abcdef");
}  // namespace qq_routes

}  // namespace corvalen::test
