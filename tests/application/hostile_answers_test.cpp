// Every reader of platform answers against hostile servers: a deep value, an endless body and a
// trickle end in that reader's own error; a name cut inside an emoji loads with U+FFFD in its place;
// a name carrying a forged log line loads, and no log line it reaches is split by it. How long each
// takes and how much memory it holds are figures of bench/hostile_answers_bench.cpp.
#include "base/logging_setup.h"
#include "support/hostile_answers.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvalen::test
