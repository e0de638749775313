// Every reader of platform answers against hostile servers: a deep value, an endless body and a
// trickle end in that reader's own error; a name cut inside an emoji loads with U+FFFD in its place;
// a name carrying a forged log line loads, and no log line it reaches is split by it. The answers
// at the edges of the network rules (tests/support/hostile_answers.h) each run in a child process
// of their own, which reports the outcome, the seconds and the growth of its peak memory. The
// figures themselves come from bench/hostile_answers_bench.cpp.
#include "base/logging_setup.h"
#include "support/hostile_answers.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace corvalen::test {
namespace {

TEST(HostileAnswers, EveryReaderFailsOrLoadsAndNeverCrashes) {
  TempAppData app;
  LogCapture log;
  for (const Reader& reader : platform_readers()) {
    for (const HostileCase& c : hostile_cases()) {
      SCOPED_TRACE(std::string(reader.name) + " / " + c.name);
      HttpStandIn server;
      answer_everything(server, c.answer(reader.page));
      log.clear();
      QString read;
      std::string failure;
      try {
        read = reader.read(server.base_url(), 2.0);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (c.loads) {
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(read.contains(QStringLiteral("歌单"))) << read.toStdString();
        if (std::string(c.name) == "lone surrogate") {
          EXPECT_TRUE(read.contains(QChar(0xFFFD))) << read.toStdString();
        }
      } else {
        EXPECT_NE(failure, "");
      }
      for (const LogRecord& r : log.records())
        EXPECT_FALSE(format_record(r).contains(QLatin1Char('\n'))) << format_record(r).toStdString();
    }
  }
}

// Sanitizers keep freed memory in quarantine and add shadow memory: their peaks say nothing. Their
// unoptimised, instrumented build parses some twenty to forty times slower, so a row's bound,
// which holds a parse that would grow quadratic or a time-out that would not end, is widened
// there; the optimised build holds every row to its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEMORY_MEASURED = false;
constexpr double TIME_SCALE = 8.0;
#else
constexpr bool MEMORY_MEASURED = true;
constexpr double TIME_SCALE = 1.0;
#endif

}  // namespace

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

namespace {

class EdgeRow : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeRow, EndsBoundedWithItsOutcome) {
  const EdgeCase& c = GetParam();
  if (c.private_network)
    if (const std::string why = network_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempAppData app;
  const ChildCall call = run_edge_case(c);
  ASSERT_TRUE(call.reported) << call.outcome;
  EXPECT_EQ(call.outcome, c.outcome);
  EXPECT_LT(call.seconds, c.max_seconds * TIME_SCALE);
  if (MEMORY_MEASURED) {
    EXPECT_LT(call.peak_growth_mib, c.max_growth_mib);
  }
}

std::string row_name(const ::testing::TestParamInfo<EdgeCase>& info) {
  std::string name;
  for (const char c : std::string(info.param.name)) name += std::isalnum((unsigned char)c) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, EdgeRow, ::testing::ValuesIn(edge_cases()), row_name);

// What the JSON reader holds: keys chosen against the index's hash, the platforms' real answers
// at their body caps, pages that are no answer, long texts.
INSTANTIATE_TEST_SUITE_P(JsonAnswers, EdgeRow, ::testing::ValuesIn(json_answer_cases()), row_name);

}  // namespace
}  // namespace corvalen::test
