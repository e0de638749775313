/*
 * Checks how a download batch is reported: the counters of a DownloadSummary become headlines, a
 * rate and log lines, while its per-track results become failure texts and retry lists. The
 * summaries are filled in by hand, with no downloader involved, so counters and results are
 * independent and a case may set one without the other. In the counters, ok includes skipped
 * tracks, and failed includes the unavailable and retryable ones. Blocked tracks are counted apart
 * from both.
 */
#include "application/downloads/downloader.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <vector>

using namespace corvalen;
using namespace corvalen::application;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// The code and the retryable flag are set separately; neither is derived from the other here. The
// detail stays empty unless a test fills it in.
TrackDownload failed(const char* id, const char* title, const char* reason, const char* code, bool retryable) {
  return TrackDownload{
      .track_id = u(id), .title = u(title), .ok = false, .reason = u(reason), .code = u(code), .retryable = retryable};
}

// The id doubles as the title. The level is what quality_line() later lists as actual quality.
TrackDownload done(const char* id, const char* level) {
  return TrackDownload{.track_id = u(id), .title = u(id), .ok = true, .code = QStringLiteral("OK"), .level = u(level)};
}

}  // namespace

TEST(DownloaderSummary, HeadlineAndSummary) {
  struct Case {
    DownloadSummary s;
    const char* headline;
    const char* summary;
  };
  // Successes are shown without the skipped ones: ok 7 with skipped 2 reads as 5. Other failures
  // are what remains of failed: 3 - 1 - 1 = 1. Zero parts are left out, except the success count
  // when nothing was blocked. An abort after some success appears in the summary but not in the
  // headline.
  const std::vector<Case> cases{
      {DownloadSummary{}, "成功 0 首", "成功 0 首"},
      {DownloadSummary{.total = 12, .blocked = 12}, "未发起 12 首（需要先重新登录）", "未发起 12 首（需要先重新登录）"},
      {DownloadSummary{.total = 12, .aborted = u("尚未登录平台账号"), .blocked = 12},
       "未发起 12 首（尚未登录平台账号）", "未发起 12 首（尚未登录平台账号）"},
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
  // The fourth record has an empty reason, so it adds no blank entry to the joined reasons. The
  // third has no id: it still counts as a retryable result but is dropped from the ids.
  s.results = {done("1", "exhigh"), failed("2", "乙", "连接超时", "TIMEOUT", true),
               failed("", "", "尚未登录", "NOT_LOGGED_IN", true), failed("4", "丁", "", "DISK_FULL", false),
               failed("5", "戊", "连接超时", "TIMEOUT", true)};
  EXPECT_EQ(s.failure_reasons(), u("连接超时；尚未登录；连接超时")) << "equal reasons are not merged";
  EXPECT_EQ(s.failure_reasons(1), u("连接超时"));
  // A limit of 0 means no reasons at all, not an unlimited number.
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

TEST(DownloaderSummary, RateAndMetricsLine) {
  const DownloadSummary empty;
  EXPECT_EQ(empty.downloaded(), 0);
  // An empty batch rates 100, with no division by zero; only a batch that was blocked has no rate.
  EXPECT_EQ(empty.rate(), std::optional<double>(100.0));
  EXPECT_EQ(empty.failure_details(), QString());
  EXPECT_TRUE(empty.unavailable_results().empty());
  EXPECT_TRUE(empty.others_results().empty());
  EXPECT_EQ(empty.metrics_line(), u("下载统计: platform=- total=0 ok=0 skipped=0 unavailable=0 retryable=0 blocked=0 "
                                    "fallbacks=0 obtainable_rate=100.0% elapsed=0.0s"));

  struct Case {
    DownloadSummary s;
    std::optional<double> rate;
  };
  // The rate is ok / (ok + retryable), in percent and rounded to one decimal: 1 / (1 + 2) gives
  // 33.3. Unavailable tracks do not lower it, so 2 ok with 3 unavailable is still 100.
  for (const Case& c : std::vector<Case>{{DownloadSummary{.ok = 5, .skipped = 5}, 100.0},
                                         {DownloadSummary{.ok = 5, .skipped = 5, .failed = 5, .retryable = 5}, 50.0},
                                         {DownloadSummary{.ok = 2, .failed = 3, .unavailable = 3}, 100.0},
                                         {DownloadSummary{.ok = 1, .failed = 2, .retryable = 2}, 33.3},
                                         {DownloadSummary{.total = 4, .blocked = 4}, std::nullopt}}) {
    EXPECT_EQ(c.s.rate(), c.rate);
  }

  DownloadSummary blocked{.total = 3, .elapsed_s = 0.25, .blocked = 3, .platform = u("qq")};
  blocked.results = {failed("", "", "尚未登录平台账号", "NOT_LOGGED_IN", true)};
  // A missing rate prints as n/a. The elapsed 0.25 lies exactly halfway between two printed values
  // and goes to the even digit, 0.2.
  EXPECT_EQ(blocked.metrics_line(), u("下载统计: platform=qq total=3 ok=0 skipped=0 unavailable=0 retryable=0 "
                                      "blocked=3 fallbacks=0 obtainable_rate=n/a elapsed=0.2s"));
  EXPECT_EQ(blocked.failure_details(), QString()) << "failed is 0 for a blocked batch";
  // The list is built from the flags on the records, so it finds one entry although the retryable
  // counter is 0.
  EXPECT_EQ(blocked.retryable_results().size(), 1u);
  EXPECT_TRUE(blocked.retryable_ids().isEmpty());

  // One of the three failures is neither unavailable nor retryable and stays out of the rate: 6 /
  // (6 + 1) = 85.7, not 6 / 8. No results are set, as the metrics line needs only the counters.
  DownloadSummary mixed{.total = 9,
                        .ok = 6,
                        .skipped = 1,
                        .failed = 3,
                        .elapsed_s = 12.0,
                        .unavailable = 1,
                        .retryable = 1,
                        .fallbacks = 2,
                        .platform = u("netease")};
  EXPECT_EQ(mixed.metrics_line(), u("下载统计: platform=netease total=9 ok=6 skipped=1 unavailable=1 retryable=1 "
                                    "blocked=0 fallbacks=2 obtainable_rate=85.7% elapsed=12.0s"));
}

TEST(DownloaderSummary, FailureDetailsAndGroupsFollowTheCodes) {
  DownloadSummary s{.total = 5, .ok = 1, .failed = 4, .unavailable = 1, .retryable = 1};
  TrackDownload with_detail = failed("2", "乙", "无版权 / 平台已下架", "NO_SOURCE", false);
  with_detail.detail = u("st=-200");
  // "disk_full" is printed as given but still finds its advice, so that lookup ignores case. The
  // last record has neither reason nor code: it adds nothing to the first line, yet gets its own
  // line with general advice.
  s.results = {done("1", "exhigh"), with_detail, failed("3", "丙", "连接超时", "TIMEOUT", true),
               failed("4", "丁", "磁盘空间不足", "disk_full", false), failed("5", "戊", "", "", false)};
  EXPECT_EQ(s.failure_details(), u("失败原因：无版权 / 平台已下架；连接超时；磁盘空间不足\n"
                                   "乙：无版权 / 平台已下架 | 原始信息：st=-200 | 代码：NO_SOURCE | "
                                   "建议：平台下架或没有授权，换一个版本或删除该曲目\n"
                                   "丙：连接超时 | 代码：TIMEOUT | 建议：检查网络后重试\n"
                                   "丁：磁盘空间不足 | 代码：disk_full | 建议：清理磁盘空间后重试\n"
                                   "戊： | 代码： | 建议：重试一次；持续失败请导出清单"));

  const auto ids = [](const std::vector<TrackDownload>& rs) {
    QStringList out;
    for (const auto& r : rs) out << r.track_id;
    return out;
  };
  // No flag marks a record as unavailable; the code NO_SOURCE decides it.
  EXPECT_EQ(ids(s.unavailable_results()), QStringList{"2"});
  EXPECT_EQ(ids(s.retryable_results()), QStringList{"3"});
  EXPECT_EQ(ids(s.others_results()), (QStringList{"4", "5"})) << "disk full and unflagged failures stay visible";

  DownloadSummary no_advice{.failed = 1};
  // The code OK has no advice, so that part of the line is dropped instead of being printed empty.
  no_advice.results = {failed("9", "己", "x", "OK", false)};
  EXPECT_EQ(no_advice.failure_details(), u("失败原因：x\n己：x | 代码：OK"));
}

TEST(DownloaderSummary, QualityLine) {
  EXPECT_EQ(DownloadSummary{}.quality_line(), u("下载音质: platform=- requested=- actual=- fallbacks=0"));
  DownloadSummary s{.fallbacks = 1, .quality_requested = u("lossless"), .platform = u("netease")};
  // The failed record has no level and is skipped, and the repeated lossless is listed once. The
  // expected order is that of first appearance, not the alphabet.
  s.results = {done("1", "lossless"), failed("2", "乙", "x", "TIMEOUT", true), done("3", "exhigh"),
               done("4", "lossless")};
  EXPECT_EQ(s.quality_line(), u("下载音质: platform=netease requested=lossless actual=lossless/exhigh fallbacks=1"));
}

TEST(DownloaderRecords, NowTextIsLocalTimeToTheSecond) {
  const QString t = now_text();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(t).hasMatch())
      << t.toStdString();
  const QDateTime parsed = QDateTime::fromString(t, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  // The text carries no zone and is parsed as local time, so a UTC text would be off by the zone's
  // offset. The two seconds allow for the dropped fraction and a clock that ticks over in between.
  EXPECT_LE(std::abs(parsed.secsTo(QDateTime::currentDateTime())), 2);
}
