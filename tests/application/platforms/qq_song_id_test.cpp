#include "application/platforms/qq_song_id.h"

#include "support/http_stand_in.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace corvalen::application {
namespace {

using test::HttpStandIn;
using test::LogCapture;
using test::StandInAnswer;

constexpr const char* PATH = "/v8/fcg-bin/fcg_play_single_song.fcg";

class QQSongId : public ::testing::Test {
 protected:
  QString fetch(const std::optional<QString>& mid, double timeout = qq_song_id::DEFAULT_TIMEOUT_S) {
    qq_song_id::Options options;
    options.timeout = timeout;
    options.song_detail_url = QString::fromStdString(server_.url(PATH));
    return fetch_qq_numeric_id(mid, options);
  }
  HttpStandIn server_;
  LogCapture log_{QStringLiteral("corvalen.qq_song_id")};
};

TEST_F(QQSongId, AsksAnonymouslyForOneCleanSongMid) {
  // The id is a JSON number here and must come back as text; a case further down gives it as a
  // padded text.
  server_.set(PATH, StandInAnswer::json(R"({"code":0,"data":[{"id":97773,"mid":"0039MnYb0qxYhV"}]})"));
  EXPECT_EQ(fetch(QStringLiteral(" 0039MnYb0qxYhV ")), QStringLiteral("97773"));
  const auto requests = server_.requests(PATH);
  ASSERT_EQ(requests.size(), 1u);
  // The exact query shows that the spaces around the id were removed before sending.
  EXPECT_EQ(requests[0].raw_query, "songmid=0039MnYb0qxYhV&format=json&platform=yqq");
  EXPECT_EQ(requests[0].headers.get("User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(requests[0].headers.get("Referer"), "https://y.qq.com/");
  EXPECT_FALSE(requests[0].headers.contains("Cookie"));
  EXPECT_EQ(log_.lines(), QStringList{QStringLiteral("INFO QQ 数字 songid 查询成功")});

  // Ids that fail the id rule are never sent, and nothing is logged for them.
  log_.clear();
  // "a&b=1" would add a parameter of its own if it went into the query unchecked.
  for (const std::optional<QString>& mid :
       {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("   "),
        std::optional<QString>("a b"), std::optional<QString>("-abc"), std::optional<QString>("a&b=1")})
    EXPECT_EQ(fetch(mid), QString()) << mid.value_or("<absent>").toStdString();
  // The one request is the successful lookup above, so none of the ids in the loop reached the
  // server.
  EXPECT_EQ(server_.count(PATH), 1u);
  EXPECT_TRUE(log_.lines().isEmpty());
}

// An answer that can be read but holds no usable id is "no result" at INFO level, while transport,
// status and parse failures are a WARNING with the error kind. The caller sees an empty text in
// both cases.
TEST_F(QQSongId, AnswersAndFailures) {
  struct Case {
    const char* name;
    StandInAnswer answer;
    QString numeric;
    QString line;
  };
  const QString found = QStringLiteral("INFO QQ 数字 songid 查询成功");
  const QString none = QStringLiteral("INFO QQ 数字 songid 查询无结果");
  const auto failed = [](const char* kind) { return QStringLiteral("WARNING QQ 数字 songid 查询失败: ") + kind; };
  // The 404 row carries a usable id in its body and must still fail, so the status is judged
  // before the content. In the row with two elements the second has an id, but the search must not
  // move on to it.
  const Case cases[] = {
      {"id as a padded text", StandInAnswer::json(R"({"data":[{"id":" 97773 "}]})"), "97773", found},
      {"empty data", StandInAnswer::json(R"({"data":[]})"), "", none},
      {"data an object", StandInAnswer::json(R"({"data":{"id":1}})"), "", none},
      {"top-level array", StandInAnswer::json(R"([{"id":1}])"), "", none},
      {"first element a text", StandInAnswer::json(R"({"data":["1"]})"), "", none},
      {"id true", StandInAnswer::json(R"({"data":[{"id":true}]})"), "", none},
      {"id null", StandInAnswer::json(R"({"data":[{"id":null}]})"), "", none},
      {"id a fraction", StandInAnswer::json(R"({"data":[{"id":1.5}]})"), "", none},
      {"id with a letter", StandInAnswer::json(R"({"data":[{"id":"97a"}]})"), "", none},
      {"only the first element counts", StandInAnswer::json(R"({"data":[{"mid":"x"},{"id":5}]})"), "", none},
      {"not JSON", StandInAnswer::text("<html>busy</html>"), "", failed("JSONDecodeError")},
      {"empty body", StandInAnswer::text(""), "", failed("JSONDecodeError")},
      {"404", StandInAnswer::json(R"({"data":[{"id":1}]})", 404), "", failed("HTTPError")},
      {"500", StandInAnswer::json("{}", 500), "", failed("HTTPError")},
      {"a redirect off the web", StandInAnswer::redirect(302, "file:///etc/passwd"), "", failed("URLError")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log and adding one answer per round ties each result and log line to its own
    // case.
    log_.clear();
    server_.push(PATH, c.answer);
    EXPECT_EQ(fetch(QStringLiteral("mid1")), c.numeric);
    EXPECT_EQ(log_.lines(), QStringList{c.line});
  }
}

TEST_F(QQSongId, SilentOrMissingServerIsAWarningNotAWait) {
  StandInAnswer silent;
  silent.silent = true;
  server_.push(PATH, silent);
  // The short limit keeps the test quick: the server gives no answer, so the lookup can end only
  // through its timeout.
  EXPECT_EQ(fetch(QStringLiteral("mid1"), 0.3), QString());
  EXPECT_EQ(log_.lines(), QStringList{QStringLiteral("WARNING QQ 数字 songid 查询失败: TimeoutError")});

  log_.clear();
  test::RefusedPort refused;
  qq_song_id::Options options;
  options.song_detail_url = QString::fromStdString(refused.base_url()) + PATH;
  EXPECT_EQ(fetch_qq_numeric_id(QStringLiteral("mid1"), options), QString());
  EXPECT_EQ(log_.lines(), QStringList{QStringLiteral("WARNING QQ 数字 songid 查询失败: ConnectionRefusedError")});
}

}  // namespace
}  // namespace corvalen::application
