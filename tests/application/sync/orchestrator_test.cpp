/*
 * Checks the value types of a playlist sync and the lookup of the playlist's name, without running
 * a sync. Reports are built field by field and asked for their verdict and one-line summary, which
 * follow different rules: errors decide the verdict but stay out of the summary. The name lookup
 * takes its library reader as a callable, so the tests inject names, blanks and exceptions and
 * watch the result and the log.
 */
#include "application/sync/orchestrator.h"

#include "support/log_capture.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

using namespace corvalen;
using namespace corvalen::application;

namespace {

using Planned = std::vector<std::pair<QString, int>>;

// The default id 7 is what the expected fallback name "playlist-7" is built from, so changing it
// breaks those checks.
SyncRequest request(int64_t id = 7) {
  devices::DiscoveredDevice dev;
  dev.mount_path = QStringLiteral("/media/usb");
  return SyncRequest{.device = dev, .playlist_id = id, .db_path = QStringLiteral("/tmp/library.db")};
}

}  // namespace

TEST(OrchestratorSyncRequest, DefaultsOfTheOptionalFields) {
  const SyncRequest req = request();
  EXPECT_EQ(req.target_subdir, QString());
  EXPECT_FALSE(req.confirm_deletions.has_value()) << "nobody has decided yet";
}

TEST(OrchestratorSyncReport, OkNeedsNoFailuresAndNoErrors) {
  EXPECT_TRUE(SyncReport{}.ok());
  EXPECT_FALSE(SyncReport{.failed = 1}.ok());
  SyncReport aborted;
  aborted.errors << QStringLiteral("设备剩余容量为 0 或无法读取");
  EXPECT_FALSE(aborted.ok()) << "an aborted sync has an error but no failed item";
  EXPECT_EQ(aborted.summary(), QStringLiteral("没有需要传输的文件")) << "the summary never shows errors";
  // Of the planned counts, "over_capacity" 2 and "conflict" 1 make the 3 not transferred; "add" is
  // left out.
  SyncReport held_back{.planned = Planned{{"add", 1}, {"over_capacity", 2}, {"conflict", 1}}};
  EXPECT_TRUE(held_back.ok()) << "tracks the plan kept off the device are no failure";
  EXPECT_EQ(held_back.not_transferred(), 3);
}

TEST(OrchestratorSyncReport, Summary) {
  struct Case {
    SyncReport report;
    const char* text;
  };
  // Elapsed time appears from 1.0 seconds on, judged before rounding: 0.96 would print as 1.0 but
  // is left out. Parts with a zero count vanish, and the "nothing to transfer" text appears only
  // when no other count does. The three reasons for a file staying are summed: 1 + 2 + 3 gives 6.
  const std::vector<Case> cases{
      {SyncReport{}, "没有需要传输的文件"},
      {SyncReport{.planned = Planned{{"add", 3}, {"skip", 2}}, .transferred = 3, .failed = 1, .elapsed_s = 12.34},
       "已传输 3 首 · 2 首已在设备 · 失败 1 首 · 用时 12.3 秒"},
      {SyncReport{.elapsed_s = 2.5}, "没有需要传输的文件 · 用时 2.5 秒"},
      {SyncReport{.elapsed_s = 0.96}, "没有需要传输的文件"},
      {SyncReport{.elapsed_s = 1.0}, "没有需要传输的文件 · 用时 1.0 秒"},
      {SyncReport{.planned = Planned{{"skip", 0}}}, "没有需要传输的文件"},
      {SyncReport{.transferred = 1, .failed = 2, .deleted = 4, .converted = 3},
       "已传输 1 首 · 清理 4 个旧文件 · 转换 3 首 · 失败 2 首"},
      // Tracks that stayed off the device are named, so the line never reads as complete.
      {SyncReport{.planned = Planned{{"add", 2}, {"conflict", 1}, {"over_capacity", 3}}, .transferred = 2},
       "已传输 2 首 · 超容量 3 首 · 冲突 1 首"},
      {SyncReport{.planned = Planned{{"conflict", 2}}}, "冲突 2 首"},
      {SyncReport{.planned = Planned{{"unavailable", 1}}, .elapsed_s = 3.0}, "不可用 1 首 · 用时 3.0 秒"},
      // Every file the playlist let go that stays is counted, whatever keeps it.
      {SyncReport{.kept_for_others = 1, .held_back = 2, .declined = 3}, "6 个已移出的文件仍在设备上"},
      {SyncReport{.transferred = 1, .declined = 2}, "已传输 1 首 · 2 个已移出的文件仍在设备上"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.report.summary(), QString::fromUtf8(c.text));
}

TEST(OrchestratorPlaylistName, StrippedNameOrFallback) {
  test::LogCapture logs;
  auto gives = [](std::optional<QString> name) { return [name](const QString&, int64_t) { return name; }; };
  // The trailing U+3000 is an ideographic space, so stripping has to cover Unicode whitespace and
  // not just ASCII.
  EXPECT_EQ(playlist_name(request(), gives(QStringLiteral("  通勤 \u3000"))), QStringLiteral("通勤"));
  EXPECT_EQ(playlist_name(request(), gives(QStringLiteral("  "))), QStringLiteral("playlist-7"));
  EXPECT_EQ(playlist_name(request(12), gives(std::nullopt)), QStringLiteral("playlist-12"));
  // A blank or absent name is an ordinary case: the fallback is used without a warning.
  EXPECT_TRUE(logs.of(QStringLiteral("corvalen.orchestrator"), WARNING).empty());

  QString seen_db;
  int64_t seen_id = 0;
  playlist_name(request(5), [&](const QString& db, int64_t id) {
    seen_db = db;
    seen_id = id;
    return std::optional<QString>(QStringLiteral("x"));
  });
  EXPECT_EQ(seen_db, QStringLiteral("/tmp/library.db"));
  EXPECT_EQ(seen_id, 5);
}

TEST(OrchestratorPlaylistName, UnreadableLibraryWarnsOnceAndFallsBack) {
  // The last failure is a std::invalid_argument, which derives from std::logic_error. As a plain
  // logic_error must pass through below, the handler cannot simply catch that base class.
  const std::vector<std::function<void()>> failures{
      [] { throw DatabaseError("file is not a database"); },
      [] { throw std::filesystem::filesystem_error("open", std::make_error_code(std::errc::permission_denied)); },
      [] { throw std::invalid_argument("bad id"); },
  };
  for (const auto& fail : failures) {
    // A fresh capture for each failure keeps the count at one warning per call.
    test::LogCapture logs;
    const QString name = playlist_name(request(), [&](const QString&, int64_t) -> std::optional<QString> {
      fail();
      return std::nullopt;
    });
    EXPECT_EQ(name, QStringLiteral("playlist-7"));
    const auto warnings = logs.of(QStringLiteral("corvalen.orchestrator"), WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.startsWith(QStringLiteral("备份歌单名读取失败（用 playlist-7）: ")))
        << warnings[0].message.toStdString();
  }
  EXPECT_THROW(playlist_name(request(),
                             [](const QString&, int64_t) -> std::optional<QString> { throw std::logic_error("bug"); }),
               std::logic_error)
      << "other failures reach the backup writer";
}
