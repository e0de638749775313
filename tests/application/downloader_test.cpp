/*
 * Checks how a batch's outcome is put into words, and the shape of the text now_text() gives. No
 * download runs: the summary tests fill a DownloadSummary by hand, with u(), failed() and done()
 * building its texts and results. The counters and the results list are set independently, so
 * headline() and summary() are checked from counters alone, while the reasons, the retry ids and
 * the actual quality come from the list.
 */
#include "application/downloader.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <vector>

using namespace corvalen;
using namespace corvalen::application;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

TrackDownload failed(const char* id, const char* title, const char* reason, const char* code, bool retryable) {
  return TrackDownload{.track_id = u(id), .title = u(title), .ok = false, .reason = u(reason), .code = u(code),
                       .retryable = retryable};
}

TrackDownload done(const char* id, const char* level) {
  return TrackDownload{.track_id = u(id), .title = u(id), .ok = true, .code = QStringLiteral("OK"), .level = u(level)};
}

}  // namespace

TEST(DownloaderSummary, HeadlineAndSummary) {
  struct Case { DownloadSummary s; const char* headline; const char* summary; };
  // ok includes the skipped tracks, so the successes shown are ok minus skipped: 7 - 2 = 5.
  // Failures that are neither unavailable nor retryable are the rest, 3 - 1 - 1 = 1, and a group
  // of zero is left out. With blocked tracks the abort reason goes into the brackets; beside a
  // success only summary() adds it.
  const std::vector<Case> cases{
      {DownloadSummary{}, "成功 0 首", "成功 0 首"},
      {DownloadSummary{.total = 12, .blocked = 12}, "未发起 12 首（需要先重新登录）", "未发起 12 首（需要先重新登录）"},
      {DownloadSummary{.total = 12, .aborted = u("尚未登录平台账号"), .blocked = 12}, "未发起 12 首（尚未登录平台账号）",
       "未发起 12 首（尚未登录平台账号）"},
      {DownloadSummary{.ok = 5, .skipped = 5}, "成功 0 首 · 已存在 5", "成功 0 首，已存在 5"},
      {DownloadSummary{.ok = 7, .skipped = 2, .failed = 2, .unavailable = 1, .retryable = 1},
       "成功 5 首 · 已存在 2 · 不可下载 1 · 可重试 1", "成功 5 首，已存在 2，不可下载 1，可重试 1"},
      {DownloadSummary{.failed = 3, .unavailable = 1, .retryable = 1}, "成功 0 首 · 不可下载 1 · 可重试 1 · 其他失败 1",
       "成功 0 首，不可下载 1，可重试 1，其他失败 1"},
      {DownloadSummary{.ok = 1, .aborted = u("已取消")}, "成功 1 首", "成功 1 首，中断：已取消"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.s.headline(), u(c.headline));
    EXPECT_EQ(c.s.summary(), u(c.summary));
  }
}

TEST(DownloaderSummary, FailureGroupsAndRetryIds) {
  DownloadSummary s{.total = 5, .ok = 1, .failed = 4};
  // The third result has no id and the fourth no reason: retryable_results() keeps the empty id,
  // retryable_ids() drops it, and failure_reasons() passes over the empty reason.
  s.results = {done("1", "exhigh"), failed("2", "乙", "连接超时", "TIMEOUT", true),
               failed("", "", "尚未登录", "NOT_LOGGED_IN", true), failed("4", "丁", "", "DISK_FULL", false),
               failed("5", "戊", "连接超时", "TIMEOUT", true)};
  EXPECT_EQ(s.failure_reasons(), u("连接超时；尚未登录；连接超时")) << "equal reasons are not merged";
  EXPECT_EQ(s.failure_reasons(1), u("连接超时"));
  EXPECT_EQ(s.failure_reasons(0), QString());
  std::vector<QString> retry_titles;
  for (const auto& r : s.retryable_results()) retry_titles.push_back(r.track_id);
  EXPECT_EQ(retry_titles, (std::vector<QString>{"2", "", "5"}));
  EXPECT_EQ(s.retryable_ids(), (QStringList{"2", "5"})) << "an empty id never reaches a retry";

  DownloadSummary none;
  EXPECT_EQ(none.failure_reasons(), QString());
  EXPECT_TRUE(none.retryable_results().empty());
  EXPECT_TRUE(none.retryable_ids().isEmpty());
}

TEST(DownloaderSummary, QualityLine) {
  EXPECT_EQ(DownloadSummary{}.quality_line(), u("下载音质: platform=- requested=- actual=- fallbacks=0"));
  DownloadSummary s{.fallbacks = 1, .quality_requested = u("lossless"), .platform = u("netease")};
  // Levels are listed once each, in order of first appearance, and the failed track adds none:
  // lossless, exhigh, lossless becomes lossless/exhigh.
  s.results = {done("1", "lossless"), failed("2", "乙", "x", "TIMEOUT", true), done("3", "exhigh"), done("4", "lossless")};
  EXPECT_EQ(s.quality_line(), u("下载音质: platform=netease requested=lossless actual=lossless/exhigh fallbacks=1"));
}

TEST(DownloaderRecords, NowTextIsLocalTimeToTheSecond) {
  const QString t = now_text();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(t).hasMatch()) << t.toStdString();
  const QDateTime parsed = QDateTime::fromString(t, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  // The text drops fractions of a second and the clock moves on between the two readings, so a
  // small difference is allowed.
  EXPECT_LE(std::abs(parsed.secsTo(QDateTime::currentDateTime())), 2);
}
