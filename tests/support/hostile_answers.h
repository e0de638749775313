#pragma once
// Hostile answers and the readers of platform answers they are tried on, shared by the test that
// checks each reader's outcome and the benchmark that measures its time and memory: a value nested
// 100,000 levels deep, a body that never ends, a trickle of one byte every 0.4 s, a name cut inside
// an emoji (a lone surrogate escape) and a name that carries a forged log line.
#include "support/http_stand_in.h"
#include "util/json.h"

#include <QString>
#include <functional>
#include <optional>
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

// `count` keys (`prefix` and a number: "c0", "c17", ...) that a hash of the JSON index as an
// outsider can compute (`seen`, a fresh index's) sends to the first `run` slots of a table of
// `slots` (a power of two), the table an object of about `count` members gets. Against a fixed hash they pile up in
// one run of every such table, and each insertion probes through all that came before; a table
// hashed under a key of its own scatters them like any others.
std::vector<std::string> clustered_keys(std::size_t count, std::size_t slots, std::size_t run,
                                        const json_detail::IndexHash& seen = {}, const std::string& prefix = "c");
// An object of the keys, each with the value 0.
std::string object_of(const std::vector<std::string>& keys);

// VmRSS or VmHWM of this process, in MiB; and the peak reset, so that VmHWM measures from here on.
double status_mib(const char* field);
void reset_peak_memory();

// The call a child process measures: its outcome as a short text.
using MeasuredCall = std::function<std::string()>;

// What one call did in a child process of its own.
struct ChildCall {
  bool reported = false;       // false: the child ended without a report (a crash, a kill)
  std::string outcome{};       // what the call answered, or "threw: <what>"
  double seconds = 0;          // how long the call took
  double peak_growth_mib = 0;  // how far the child's peak memory rose above where the call began
};

// Forks a child that runs `prepare` (servers, environment, namespaces; not measured) and then
// the call it gives, measured from a reset peak. The child ends with _exit, so nothing of the
// parent's is torn down twice; it is killed when it has not reported after `kill_after_s`.
ChildCall run_in_child(const std::function<MeasuredCall()>& prepare, double kill_after_s = 120.0);

// Why no private network namespace can be made here; empty when one can (asked in a short-lived
// child, so the asking process keeps its own).
std::string network_namespace_unavailable();

// The answers at the edges of the network rules: proxies both ways (forward proxies with and
// without tunnels, https through an HTTP proxy for a cover and for 120 songs under a limit of 64
// descriptors, no_proxy), a name that rebinds to loopback behind a forward proxy and a name
// server that never answers (both in a private network namespace), objects of 10^5 and 10^6
// keys, 8 MiB of empty containers, direction controls on their way into the log file, bit rates
// beyond any whole number, a song that trickles below the downloader's low-speed floor. Each call
// runs in a child of its own inside a temporary data folder of the caller's; the stand-in it talks
// to, if any, runs in a process of its own, so that its memory is not the call's.
struct EdgeCase {
  const char* name;
  bool private_network;                 // runs in a private network namespace (made by prepare)
  std::optional<StandInAnswer> served;  // the stand-in's answer to every path; absent, and no scripted: none
  bool shows_asked;                     // the outcome ends with what the stand-in was asked
  // Runs in the child with the stand-in's base address: sets the scene, gives the call.
  std::function<MeasuredCall(const std::string& stand_in)> prepare;
  std::string outcome;    // what the call must answer
  double max_seconds;     // it ends within this (3 s time-outs where it has one; a parse, even unoptimised)
  double max_growth_mib;  // and its peak memory grows by less than this
  // Runs in the stand-in's process once it serves `served` (if any): routes of its own, answers
  // made there (as an outsider makes them, with nothing of the caller's process).
  std::function<void(HttpStandIn&)> scripted{};
};
const std::vector<EdgeCase>& edge_cases();
// The answers at the edges of what the JSON reader holds: keys chosen against the index's hash,
// the platforms' real answers at each call's body cap, pages that are no answer, long texts.
const std::vector<EdgeCase>& json_answer_cases();

// Runs the case: its stand-in in a process of its own, its call in a child (run_in_child).
ChildCall run_edge_case(const EdgeCase& c);

}  // namespace corvalen::test
