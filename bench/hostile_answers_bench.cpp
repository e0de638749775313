// Each reader of platform answers against each hostile answer of tests/support/hostile_answers.h,
// given a 3 s time-out: how long the read takes (goal: within the time-out plus about 1 s) and how
// far the process's peak memory grows above where it started (goal: below about 64 MiB). One run
// per pair; the counters carry the figures.
//   scripts/bench hostile_answers
#include "support/hostile_answers.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace corvalen;

namespace {

constexpr double TIMEOUT_S = 3.0;

// VmRSS or VmHWM of this process, in MiB.
double status_mib(const char* field) {
  const std::string status = fs::read_file("/proc/self/status");
  const std::size_t at = status.find(field);
  return at == std::string::npos ? 0.0 : std::atof(status.c_str() + at + std::strlen(field)) / 1024.0;
}

// Resets the peak so that VmHWM measures from here on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_HostileAnswer(benchmark::State& state, std::size_t reader_index, std::size_t case_index) {
  test::TempAppData app;
  const test::Reader reader = test::platform_readers()[reader_index];
  const test::HostileCase& c = test::hostile_cases()[case_index];
  double seconds = 0, growth = 0;
  bool failed = false;
  for (auto _ : state) {
    test::HttpStandIn server;
    test::answer_everything(server, c.answer(reader.page));
    const double start_rss = status_mib("VmRSS:");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    try {
      reader.read(server.base_url(), TIMEOUT_S);
    } catch (const std::exception&) {
      failed = true;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    growth = status_mib("VmHWM:") - start_rss;
  }
  state.counters["seconds"] = seconds;
  state.counters["peak_growth_MiB"] = growth;
  state.counters["failed"] = failed ? 1 : 0;
  state.counters["expected_failure"] = c.loads ? 0 : 1;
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
  return true;
}();

}  // namespace
