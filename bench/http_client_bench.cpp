// Throughput of the HTTP client over loopback: a body streamed to /dev/null through fd_sink,
// and the same body collected in memory, against the stand-in server.
#include "providers/http_client.h"
#include "support/http_stand_in.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

using namespace corvalen;

namespace {

// Measures http::perform() on large transfers, with and without a sink, and on a tiny JSON answer
// where the cost per request dominates. The two transfer benchmarks share this server and its
// loaded body; the body is rebuilt only when another size is asked for, so repeated entries with
// the same size reuse it.
test::HttpStandIn& server(std::size_t bytes) {
  static test::HttpStandIn s;
  static std::size_t loaded = 0;
  if (loaded != bytes) {
    s.set("/blob", test::StandInAnswer::text(std::string(bytes, 'x'), 200, "application/octet-stream"));
    loaded = bytes;
  }
  return s;
}

void BM_StreamToDevNull(benchmark::State& state) {
  // The argument counts MiB: 64 << 20 is 67,108,864 bytes.
  const auto bytes = std::size_t(state.range(0)) << 20;
  auto& s = server(bytes);
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    http::Response r = http::perform(http::Request{.url = s.url("/blob"), .sink = http::fd_sink(fd)});
    // The body went to the sink, so its length is checked through body_bytes; BM_CollectInMemory
    // checks body.size() instead.
    if (!r.success() || r.body_bytes != bytes) state.SkipWithError("transfer failed");
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_StreamToDevNull)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectInMemory(benchmark::State& state) {
  const auto bytes = std::size_t(state.range(0)) << 20;
  auto& s = server(bytes);
  for (auto _ : state) {
    http::Response r = http::perform(http::Request{.url = s.url("/blob")});
    if (!r.success() || r.body.size() != bytes) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CollectInMemory)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallJsonRequest(benchmark::State& state) {
  // A server of its own, so this route and the shared blob stay apart.
  static test::HttpStandIn s;
  s.set("/api", test::StandInAnswer::json(R"({"code":200})"));
  for (auto _ : state) {
    http::Response r = http::perform(http::Request{.url = s.url("/api?timestamp=1")});
    if (!r.success()) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_SmallJsonRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
