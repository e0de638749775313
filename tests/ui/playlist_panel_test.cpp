// The texts of device playlist records: counts and states, local times, the one-line text and
// the capped hover text.
#include "support/time_zone.h"
#include "support/ui/qt_print.h"
#include "ui/playlist_panel.h"

#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// Feeds literal JSON records to the backup text functions and compares their output word for word.
// The counts of summarize_backup and the text of format_backup_time come together in backup_line,
// so its rows rest on the rules of the first two tests. Where a time is shown, the time zone is
// fixed for the test so that the expected hours do not depend on the machine.
Json parse(const char* text) { return Json::parse(text); }

// Status is compared without outer blanks or case, and entries that are not objects drop out of
// both counts: the row with " DONE ", "Done", a string and a number gives 2 of 2. The flag is set
// only when there are tracks and none is done.
TEST(SummarizeBackup, CountsOnlyObjectEntriesAndDoneStates) {
  const struct {
    const char* record;
    BackupSummary summary;
    const char* state;
  } cases[] = {
      {R"({"name": "a"})", {0, 0, false}, "已传输 0/0"},
      {R"({"tracks": []})", {0, 0, false}, "已传输 0/0"},
      {R"({"tracks": "x"})", {0, 0, false}, "已传输 0/0"},
      {R"({"tracks": [{}, {"status": ""}, {"title": "t"}]})", {3, 0, true}, "历史版本·计划（已传输 0/3）"},
      {R"({"tracks": [{"status": "done"}, {"status": "planned"}, {}]})", {3, 1, false}, "已传输 1/3"},
      {R"({"tracks": [{"status": " DONE "}, {"status": "Done"}, "text", 7]})", {2, 2, false}, "已传输 2/2"},
      {R"({"tracks": [{"status": "failed"}, {"status": "x"}]})", {2, 0, true}, "历史版本·计划（已传输 0/2）"},
  };
  for (const auto& c : cases) {
    const BackupSummary s = summarize_backup(parse(c.record));
    EXPECT_EQ(s, c.summary) << c.record;
    EXPECT_EQ(s.state_text(), QString::fromUtf8(c.state)) << c.record;
  }
}

TEST(FormatBackupTime, ShowsLocalTimeOrTheCutText) {
  test::ScopedTimeZone zone("Asia/Shanghai");
  const struct {
    Json raw;
    // Times with an offset move to the local zone: 10:30 at -02:00 is 12:30 UTC and 20:30 in
    // Shanghai. Times without one are taken as local, and seconds are dropped, not rounded. Text
    // that is no date is cut to 16 characters with T turned into a space, hence " uesday".
    const char* shown;
  } cases[] = {
      {Json(), "时间未知"},
      {Json(""), "时间未知"},
      {Json("   "), "时间未知"},
      {Json("2024-05-01T00:30:00Z"), "2024-05-01 08:30"},
      {Json("2024-05-01T00:30:00+00:00"), "2024-05-01 08:30"},
      {Json("2024-05-01T10:30:00-02:00"), "2024-05-01 20:30"},
      {Json("2024-05-01 08:30:59"), "2024-05-01 08:30"},
      {Json(" 2024-05-01T08:30:59.999 "), "2024-05-01 08:30"},
      {Json("2024-05-01"), "2024-05-01 00:00"},
      {Json("2024-13-45T10:20:30"), "2024-13-45 10:20"},
      {Json("Tuesday"), " uesday"},
      {Json(12), "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_backup_time(c.raw), QString::fromUtf8(c.shown)) << c.raw.dump();
}

TEST(BackupLine, NameCountsStateAndTime) {
  test::ScopedTimeZone zone("Asia/Shanghai");
  const struct {
    const char* record;
    // Only an empty name falls back to the id, then to "?"; a name of two blanks is kept as it is.
    const char* line;
  } cases[] = {
      {R"({"name": "晨泳", "updated_at": "2024-05-01T00:30:00+00:00", "tracks": [{"status": "done"},
          {"status": "done"}, {"status": "done"}, {"status": "planned"}, {"status": "planned"}]})",
       "晨泳 · 5 首 · 已传输 3/5 · 备份 2024-05-01 08:30"},
      {R"({"name": "", "id": "abc"})", "歌单 abc · 0 首 · 已传输 0/0 · 备份 时间未知"},
      {R"({"tracks": []})", "歌单 ? · 0 首 · 已传输 0/0 · 备份 时间未知"},
      {R"({"name": "  ", "id": 7})", "   · 0 首 · 已传输 0/0 · 备份 时间未知"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_line(parse(c.record)), QString::fromUtf8(c.line)) << c.record;
}

TEST(BackupTooltip, OneLinePerTrackWithinTheCaps) {
  const struct {
    const char* record;
    const char* tooltip;
  } cases[] = {
      {R"({"name": ""})", "设备歌单"},
      {R"({"name": "晨泳", "tracks": [{"device_name": "a.mp3"}, {}, {"title": "A", "artist": "X", "status": "done"}]})",
       "晨泳\n· a.mp3 [计划]\n· ? [计划]\n· A — X [已传输]"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_tooltip(parse(c.record)), QString::fromUtf8(c.tooltip)) << c.record;

  auto record_of = [](int n) {
    Json r = {{"name", "n"}, {"tracks", Json::array()}};
    for (int i = 0; i < n; ++i) r["tracks"].push_back({{"title", "t" + std::to_string(i)}});
    return r;
  };
  const QStringList twelve = backup_tooltip(record_of(12)).split('\n');
  EXPECT_EQ(twelve.size(), 13);
  EXPECT_EQ(twelve.last(), QStringLiteral("· t11 [计划]"));
  const QStringList thirteen = backup_tooltip(record_of(13)).split('\n');
  // The name, twelve tracks and the line counting the one left over.
  EXPECT_EQ(thirteen.size(), 14);
  EXPECT_EQ(thirteen.last(), QStringLiteral("…还有 1 首"));

  // A 2000-character title (astral characters count once) fills the budget on its own.
  Json long_first = record_of(3);
  std::string title;
  for (int i = 0; i < 2000; ++i) title += "😀";
  long_first["tracks"][0]["title"] = title;
  const QStringList cut = backup_tooltip(long_first).split('\n');
  ASSERT_EQ(cut.size(), 3);
  // toUcs4 counts characters, where QString::size() would count each emoji twice; the limit
  // includes the ellipsis.
  EXPECT_EQ(cut[1].toUcs4().size(), 1200);
  EXPECT_TRUE(cut[1].endsWith(QStringLiteral("😀…")));
  EXPECT_EQ(cut[2], QStringLiteral("…还有 2 首"));
}

}  // namespace
}  // namespace corvalen::ui
