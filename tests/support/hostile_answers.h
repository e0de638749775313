#pragma once
// Hostile answers and the readers of platform answers they are tried on, shared by the test that
// checks each reader's outcome and the benchmark that measures its time and memory: a value nested
// 100,000 levels deep, a body that never ends, a trickle of one byte every 0.4 s, a name cut inside
// an emoji (a lone surrogate escape) and a name that carries a forged log line.
#include "support/http_stand_in.h"

#include <QString>
#include <functional>
#include <string>
#include <vector>

namespace corvalen::test {

// A display name holding a line break and a whole forged log line after it.
extern const char* const FORGED_NAME;

struct HostileCase {
  const char* name;
  // The answer for a reader whose well-formed page shows `name` (see Reader::page).
  std::function<StandInAnswer(const std::function<std::string(const std::string& name)>& page)> answer;
  bool loads;  // the reader succeeds (the text is mended or escaped), else it fails with its own error
};
const std::vector<HostileCase>& hostile_cases();

struct Reader {
  const char* name;
  // A well-formed answer whose first name is `name` (a JSON string's content, escapes allowed).
  std::function<std::string(const std::string& name)> page;
  // Reads from the stand-in at `base_url` with `timeout_s`, every path answered with `answer`;
  // the first name read, or throws the reader's error. A reader that reports a failure as a value
  // (the downloader's look-up) throws it as std::runtime_error with the failure code.
  std::function<QString(const std::string& base_url, double timeout_s)> read;
};
// NetEase tracks and playlists, QQ Music tracks, Xiaoyuzhou, the downloader's look-up and the
// share import. Needs a temporary data folder (TempAppData) for the credential store.
std::vector<Reader> platform_readers();

// Serves `answer` for every path of `server`.
void answer_everything(HttpStandIn& server, const StandInAnswer& answer);

}  // namespace corvalen::test
