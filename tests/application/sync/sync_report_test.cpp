#include "application/sync/sync_report.h"

#include <gtest/gtest.h>

#include <vector>

using namespace corvalen;
using namespace corvalen::application;

namespace {

using Planned = std::vector<std::pair<QString, int>>;

QString u(const char* s) { return QString::fromUtf8(s); }

TrackDownload failure(const char* title, std::optional<QString> reason) {
  return TrackDownload{
      .track_id = QStringLiteral("1"), .title = u(title), .ok = false, .reason = reason.value_or(QString())};
}

TrackDownload success(const char* title) {
  return TrackDownload{.track_id = QStringLiteral("2"), .title = u(title), .ok = true};
}

}  // namespace

TEST(SyncReportCleanReason, StripsInternalFragments) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : std::vector<Case>{
           {"", "下载失败"},
           {"链接已失效（quality=exhigh, result=403）", "链接已失效"},
           {"无版权 (code 404, subcode=2)", "无版权"},
           {"超时 quality=exhigh", "超时"},
           {"quality=lossless", "下载失败"},
           {"失败；result=404；", "失败"},
           {"版权受限 result=1, 请稍后", "版权受限, 请稍后"},
           {"VIP 专享（Quality = HIRES）", "VIP 专享"},
           {"超时\u3000RESULT\u3000=\u30009", "超时"},                  // ideographic spaces count as white space
           {"需要会员（SubCode=\uFF11）；请登录", "需要会员；请登录"},  // full-width digit inside brackets
           {"网络错误（连接被重置）", "网络错误（连接被重置）"},        // ordinary brackets stay
           {"\t无音源，", "\t无音源"},                                  // only blanks and commas are trimmed
           {" ；, ", "下载失败"},
           // White space is the program's one set: the separator controls are in it, U+180E is not.
           {"超时\x1fresult = 9", "超时"},
           {"超时\u180eresult=9", "超时\u180e"},
       }) {
    EXPECT_EQ(clean_download_reason(u(c.in)), u(c.out)) << c.in;
  }
  EXPECT_EQ(clean_download_reason(std::nullopt), u("下载失败"));
}

TEST(SyncReportFormat, HeadlineParts) {
  struct Case {
    SyncReport report;
    std::optional<DownloadSummary> download;
    const char* headline;
    const char* scene_parked = "";
  };
  const std::vector<Case> cases{
      {SyncReport{.elapsed_s = 0.4}, std::nullopt, "同步完成: 没有需要传输的文件"},
      {SyncReport{.planned = Planned{{"add", 3}, {"skip", 2}}, .transferred = 3, .elapsed_s = 12.34}, std::nullopt,
       "同步完成: 已传输 3 首，已存在 2，用时 12.3 秒"},
      {SyncReport{.elapsed_s = 1.0}, std::nullopt, "同步完成: 用时 1.0 秒"},
      {SyncReport{.transferred = 1, .elapsed_s = 0.99}, std::nullopt, "同步完成: 已传输 1 首"},
      {SyncReport{}, DownloadSummary{.ok = 4, .skipped = 4}, "同步完成: 已存在 4"},
      {SyncReport{.planned = Planned{{"skip", 1}}}, DownloadSummary{.ok = 4, .skipped = 4}, "同步完成: 已存在 1"},
      {SyncReport{}, DownloadSummary{.failed = 5, .unavailable = 2}, "同步完成: 不可下载 2，失败 5 首"},
      {SyncReport{}, DownloadSummary{.failed = 2, .unavailable = 2}, "同步完成: 不可下载 2"},
      {SyncReport{.failed = 1}, DownloadSummary{.failed = 3}, "同步完成: 失败 1 首"},
      // A backup that could not be written leaves files that belong to no playlist.
      {SyncReport{.transferred = 2, .failed = 1, .backup_failed = true}, std::nullopt,
       "同步完成: 已传输 2 首，失败 1 首，歌单备份失败"},
      // Tracks the plan kept off the device are counted, not hidden behind "nothing to transfer".
      {SyncReport{.planned = Planned{{"add", 1}, {"over_capacity", 2}, {"conflict", 1}}, .transferred = 1},
       std::nullopt, "同步完成: 已传输 1 首，超容量 2 首，冲突 1 首"},
      {SyncReport{.planned = Planned{{"conflict", 3}}, .elapsed_s = 2.0}, std::nullopt,
       "同步完成: 冲突 3 首，用时 2.0 秒"},
      // Songs the scene link parked stand beside what was copied: they are not on the headphones.
      {SyncReport{.planned = Planned{{"add", 7000}, {"skip", 3000}}, .transferred = 7000}, std::nullopt,
       "同步完成: 已传输 7000 首，停放隐藏 7000 首（「夜跑」未勾选显示），已存在 3000",
       "停放隐藏 7000 首（「夜跑」未勾选显示）"},
      {SyncReport{.planned = Planned{{"skip", 2}}}, std::nullopt, "同步完成: 停放隐藏 2 首（只显示「夜跑」），已存在 2",
       "停放隐藏 2 首（只显示「夜跑」）"},
      // The files the playlist let go that stay, and why; a damaged backup says its reason.
      {SyncReport{.transferred = 1, .elapsed_s = 1.5, .kept_for_others = 1, .declined = 2}, std::nullopt,
       "同步完成: 已传输 1 首，3 个已移出的文件仍在设备上（其它歌单仍在使用 1 个，本次未允许删除 2 个），用时 1.5 秒"},
      // Files of another library, and files whose record names none, are said apart from this
      // library's other playlists.
      {SyncReport{.kept_for_others = 1, .foreign = 2, .unwritten = 3}, std::nullopt,
       "同步完成: 6 个已移出的文件仍在设备上（其它歌单仍在使用 1 个，其它音乐库写入或仍在使用 2 个，3 "
       "个文件没有记录是哪个库写的，未自动删除）"},
      {SyncReport{.planned = Planned{{"skip", 1}},
                  .held_back = 1,
                  .deletions_blocked = u("歌单备份损坏（999.json），无法确认共享关系：本次不删除任何文件，1 "
                                         "个待删除的文件等备份修复后再删除")},
       std::nullopt,
       "同步完成: 已存在 1，1 个已移出的文件仍在设备上（等待歌单备份修复 1 "
       "个），歌单备份损坏（999.json），无法确认共享关"
       "系：本次不删除任何文件，1 个待删除的文件等备份修复后再删除"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_sync_result(c.report, {.download = c.download, .scene_parked = u(c.scene_parked)}).first,
              u(c.headline));
  }
}

TEST(SyncReportFormat, NothingToSayGivesEmptyDetails) {
  const auto [headline, details] = format_sync_result(SyncReport{.elapsed_s = 0.4});
  EXPECT_EQ(headline, u("同步完成: 没有需要传输的文件"));
  EXPECT_EQ(details, QString());
  // A download summary with nothing in it adds nothing either.
  EXPECT_EQ(format_sync_result(SyncReport{}, {.download = DownloadSummary{}}).second, QString());
}

TEST(SyncReportFormat, DetailsAreLayeredInOrder) {
  SyncReport report{.failed = 1, .layout_migrated = true};
  report.errors << u("a.mp3: 校验失败");
  DownloadSummary download{.total = 4, .ok = 1, .failed = 3, .unavailable = 1, .retryable = 2};
  download.results = {success("甲"), failure("乙", u("无版权 / 平台已下架（result=404）")),
                      failure("丙", u("无版权 / 平台已下架（subcode=9）")), failure("丁", std::nullopt)};
  const QString receipt = u("已切换到场景「通勤」");

  const QString details =
      format_sync_result(report, {.download = download, .scene_receipt = receipt, .scene_first_time = false}).second;
  EXPECT_EQ(details,
            u("已整理设备数据：旧 corvalen 已合并到 .corvalen\n"
              "缺歌处理：成功 1 首，不可下载 1，可重试 2\n"
              "有 3 首未下载成功（无版权 / 平台已下架）；可再次点「同步当前歌单到设备」重试，已完成的歌曲会自动跳过\n"
              "乙：无版权 / 平台已下架\n丙：无版权 / 平台已下架\n丁：下载失败\n"
              "失败 1 项，详情见日志或以下清单：\na.mp3: 校验失败\n"
              "已切换到场景「通勤」"));

  const QString first =
      format_sync_result(report, {.download = download, .scene_receipt = receipt, .scene_first_time = true}).second;
  EXPECT_TRUE(first.startsWith(receipt + u("\n已整理设备数据"))) << first.toStdString();
  EXPECT_FALSE(first.endsWith(receipt));
}

TEST(SyncReportFormat, DownloadEntries) {
  // Failures without any reason: the reason list falls back.
  DownloadSummary no_reason{.failed = 1};
  no_reason.results = {failure("乙", std::nullopt)};
  EXPECT_EQ(format_sync_result(SyncReport{}, {.download = no_reason}).second,
            u("缺歌处理：成功 0 首，其他失败 1\n"
              "有 1 首未下载成功（未知原因）；可再次点「同步当前歌单到设备」重试，已完成的歌曲会自动跳过\n"
              "乙：下载失败"));

  // An aborted batch shows its reason; failed results are listed even when `failed` says 0.
  DownloadSummary aborted{.aborted = u("尚未登录平台账号")};
  aborted.results = {failure("丙", u("登录已过期"))};
  EXPECT_EQ(format_sync_result(SyncReport{}, {.download = aborted}).second,
            u("缺歌处理：成功 0 首，中断：尚未登录平台账号\n丙：登录已过期"));
}

TEST(SyncReportFormat, ErrorListShowsTheFirstTwenty) {
  SyncReport report;
  for (int i = 1; i <= 25; ++i) report.errors << QStringLiteral("e%1").arg(i);
  const QStringList lines = format_sync_result(report).second.split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 21);
  EXPECT_EQ(lines[0], u("失败 25 项，详情见日志或以下清单："));
  EXPECT_EQ(lines[1], QStringLiteral("e1"));
  EXPECT_EQ(lines[20], QStringLiteral("e20"));
}

TEST(SyncReportFormat, TracksLeftOffTheDeviceAreExplained) {
  SyncReport report{.planned = Planned{{"over_capacity", 2}, {"conflict", 1}}};
  EXPECT_EQ(format_sync_result(report).second,
            u("有 2 首超出设备剩余容量，未传输；可调整选曲后重试\n"
              "有 1 首与设备上同名但内容不同的文件冲突，未传输；设备上的文件保持不变"));
}

TEST(SyncReportTone, FirstRuleThatApplies) {
  SyncReport broken;
  broken.errors << u("设备剩余容量为 0 或无法读取");
  struct Case {
    SyncReport report;
    SyncToneOptions options;
    const char* tone;
  };
  const std::vector<Case> cases{
      {SyncReport{}, {}, "ok"},
      {SyncReport{}, {.download = DownloadSummary{.ok = 3}}, "ok"},
      {broken, {.download = DownloadSummary{.ok = 3}, .scene_failed = false}, "danger"},
      {SyncReport{.failed = 1}, {}, "danger"},
      {SyncReport{}, {.download = DownloadSummary{.failed = 1}}, "warn"},
      {SyncReport{}, {.download = DownloadSummary{.aborted = u("尚未登录")}}, "warn"},
      {SyncReport{}, {.scene_failed = true}, "warn"},
      {SyncReport{.transferred = 3}, {.scene_hid_synced = true}, "warn"},
      {broken, {.scene_hid_synced = true}, "danger"},
      {SyncReport{.planned = Planned{{"over_capacity", 1}}}, {}, "warn"},
      {SyncReport{.planned = Planned{{"add", 2}, {"conflict", 1}}, .transferred = 2}, {}, "warn"},
      {SyncReport{.planned = Planned{{"skip", 4}}}, {}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(result_tone(c.report, c.options), u(c.tone)) << c.tone;
}
