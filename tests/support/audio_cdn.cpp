#include "support/audio_cdn.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvalen::test {

std::string generated_mp3(std::size_t bytes, unsigned seed) {
  // MPEG-1 Layer III frames of 417 bytes: a frame sync first, then xorshift noise.
  std::string s;
  s.reserve(bytes);
  std::uint32_t x = 2463534242u ^ seed;
  while (s.size() < bytes) {
    // A header can overshoot the end: for 418 bytes the string grows to 421, and the resize below
    // cuts it back.
    if (s.size() % 417 == 0) {
      s += std::string("\xFF\xFB\x90\xC4", 4);
      continue;
    }
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<char>(x & 0xFF));
  }
  s.resize(bytes);
  return s;
}

void AudioCdn::serve(const std::string& path, std::string content, Shape shape, std::string content_type) {
  auto whole = std::make_shared<const std::string>(std::move(content));
  auto count = std::make_shared<std::atomic<int>>(0);
  server.handle(path, [whole, count, shape, content_type](const RecordedRequest& request) {
    StandInAnswer answer = StandInAnswer::ranged(*whole, request, content_type);
    // The increment comes first, so n starts at 1.
    if (shape) shape(answer, request, ++*count);
    return answer;
  });
}

http::Fetch trusting_loopback(http::Fetch inner) {
  return [inner = std::move(inner)](const http::Request& request) {
    http::Request copy = request;
    copy.address_rule = {};
    return inner ? inner(copy) : http::perform(copy);
  };
}

}  // namespace corvalen::test
