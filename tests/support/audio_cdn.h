#pragma once
// A loopback audio server for the downloader's tests: generated audio by path, whole or by byte
// range (200, 206 with Content-Range, 416), each answer open to a tweak of the test (a cut, a
// stall, a status, a header, a delay), with every request recorded and a meter of how many were
// in progress at once.
#include "support/http_stand_in.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace corvalen::test {

// Bytes that begin like an MP3 and differ from position to position (MPEG frame headers with a
// pseudo-random payload of `seed`), so that any misplaced byte changes their hash.
std::string generated_mp3(std::size_t bytes, unsigned seed = 1);

// The audio stand-ins are loopback servers, which the downloader's address rule refuses. Tests of
// other behaviour fetch through this: `inner` (the real client when empty) with the request's
// address rule lifted.
http::Fetch trusting_loopback(http::Fetch inner = {});

class AudioCdn {
 public:
  // Changes the answer to the n-th request of a path (n from 1), built from the content first.
  using Shape = std::function<void(StandInAnswer& answer, const RecordedRequest& request, int n)>;

  AudioCdn() = default;
  explicit AudioCdn(const TestCertificates& tls) : server(tls) {}

  // Serves `content` at `path`.
  void serve(const std::string& path, std::string content, Shape shape = {}, std::string content_type = "audio/mpeg");
  std::string url(const std::string& path) const { return server.url(path); }
  std::vector<RecordedRequest> requests(const std::string& path) const { return server.requests(path); }
  // Every request to any path.
  std::size_t total_requests() const { return server.requests().size(); }

  HttpStandIn server;
};

}  // namespace corvalen::test
