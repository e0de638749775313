// The local platform service: a warm ensure_running (the managed server answers), cold starts of a
// stand-in server and of the real NetEase server, and the worst case of the identity probe (a port
// that accepts connections and never answers, so both requests run into their time-outs).
//
// The real server asks the outside world for things when it starts; run this program in a network
// namespace of its own so that it reaches nothing:
//   unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' build/bench/local_service_bench
#include "providers/platform/local_service.h"
#include "support/http_stand_in.h"
#include "support/service_stand_ins.h"
#include "support/temp_appdata.h"

#include <benchmark/benchmark.h>

using namespace corvalen;
using namespace corvalen::providers::platform;

namespace {

void BM_WarmEnsureRunning(benchmark::State& state) {
  test::TempAppData app;
  test::ServiceStandIns runtime;
  LocalApiService svc;
  if (!svc.ensure_running(QString(), 20.0).first) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(svc.ensure_running());
}
BENCHMARK(BM_WarmEnsureRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColdStartStandIn(benchmark::State& state) {
  test::TempAppData app;
  test::ServiceStandIns runtime;
  for (auto _ : state) {
    LocalApiService svc;
    if (!svc.ensure_running(QString(), 20.0).first) state.SkipWithError("the stand-in did not start");
    state.PauseTiming();
    svc.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartStandIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ColdStartRealServer(benchmark::State& state) {
  test::TempAppData app;
  if (!find_app()) {
    state.SkipWithError("runtime/api-enhanced is not installed: run scripts/setup");
    return;
  }
  for (auto _ : state) {
    LocalApiService svc;
    const auto [ok, why] = svc.ensure_running(QString(), START_TIMEOUT_S);
    if (!ok) state.SkipWithError(why.toStdString().c_str());
    state.PauseTiming();
    svc.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartRealServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ProbeWorstCase(benchmark::State& state) {
  test::BlackHole silent;
  const QString url = QString::fromStdString(silent.base_url());
  for (auto _ : state) benchmark::DoNotOptimize(probe(url));
}
BENCHMARK(BM_ProbeWorstCase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ProbeQqWorstCase(benchmark::State& state) {
  test::BlackHole silent;
  const QString url = QString::fromStdString(silent.base_url());
  for (auto _ : state) benchmark::DoNotOptimize(probe_qq(url));
}
BENCHMARK(BM_ProbeQqWorstCase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
