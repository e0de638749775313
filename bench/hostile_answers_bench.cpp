// Each reader of platform answers against each hostile answer of tests/support/hostile_answers.h,
// given a 3 s time-out: how long the read takes (goal: within the time-out plus about 1 s) and how
// far the process's peak memory grows above where it started (goal: below about 64 MiB). Then the
// answers at the edges of the network rules (edge_cases()), each call in a child process of its
// own; a case that needs a private network namespace reports skipped=1 where none can be made.
// One run per pair or case; the counters carry the figures.
//   scripts/bench hostile_answers
#include "support/hostile_answers.h"
#include "support/temp_appdata.h"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace corvalen;

namespace {

constexpr double TIMEOUT_S = 3.0;

void BM_HostileAnswer(benchmark::State& state, std::size_t reader_index, std::size_t case_index) {
  test::TempAppData app;
  const test::Reader reader = test::platform_readers()[reader_index];
  const test::HostileCase& c = test::hostile_cases()[case_index];
  double seconds = 0, growth = 0;
  bool failed = false;
  for (auto _ : state) {
    test::HttpStandIn server;
    test::answer_everything(server, c.answer(reader.page));
    const double start_rss = test::status_mib("VmRSS:");
    test::reset_peak_memory();
    const auto t0 = std::chrono::steady_clock::now();
    try {
      reader.read(server.base_url(), TIMEOUT_S);
    } catch (const std::exception&) {
      failed = true;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    growth = test::status_mib("VmHWM:") - start_rss;
  }
  state.counters["seconds"] = seconds;
  state.counters["peak_growth_MiB"] = growth;
  state.counters["failed"] = failed ? 1 : 0;
  state.counters["expected_failure"] = c.loads ? 0 : 1;
}

void BM_EdgeCase(benchmark::State& state, const std::vector<test::EdgeCase>* cases, std::size_t index) {
  test::TempAppData app;
  const test::EdgeCase& c = (*cases)[index];
  const bool skipped = c.private_network && !test::network_namespace_unavailable().empty();
  test::ChildCall call;
  for (auto _ : state)
    if (!skipped) call = test::run_edge_case(c);
  state.counters["seconds"] = call.seconds;
  state.counters["peak_growth_MiB"] = call.peak_growth_mib;
  state.counters["as_expected"] = call.outcome == c.outcome ? 1 : 0;
  state.counters["skipped"] = skipped ? 1 : 0;
}

const bool registered = [] {
  test::TempAppData app;
  const auto readers = test::platform_readers();
  for (std::size_t r = 0; r < readers.size(); ++r)
    for (std::size_t c = 0; c < test::hostile_cases().size(); ++c)
      benchmark::RegisterBenchmark((std::string(readers[r].name) + "/" + test::hostile_cases()[c].name).c_str(),
                                   BM_HostileAnswer, r, c)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  for (const auto* cases : {&test::edge_cases(), &test::json_answer_cases()})
    for (std::size_t c = 0; c < cases->size(); ++c)
      benchmark::RegisterBenchmark((std::string("edge/") + (*cases)[c].name).c_str(), BM_EdgeCase, cases, c)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  return true;
}();

}  // namespace
