// The source labels and list texts of computer playlists; the texts of device playlist records:
// counts and states, local times, the one-line text and the capped hover text; the overview of
// a device's first-level folders.
#include "support/log_capture.h"
#include "support/time_zone.h"
#include "support/ui/qt_print.h"
#include "ui/playlists/playlist_panel.h"
#include "util/fs.h"

#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

Json parse(const char* text) { return Json::parse(text); }

// Known sources are matched without regard to case or outer blanks, and an empty or blank source
// means local. An unknown source is quoted exactly as given, so " Radio X " keeps its blanks
// inside the brackets.
TEST(PlaylistBadge, KnowsLocalDeviceAndPlatformsAndNamesEveryOtherSource) {
  const struct {
    const char* source;
    const char* badge;
  } cases[] = {
      {"", "本地"},
      {"local", "本地"},
      {"LOCAL", "本地"},
      {"   ", "本地"},
      {"Device", "设备"},
      {" QQ ", "QQ音乐"},
      {"NetEase", "网易云"},
      {"xiaoyuzhou", "小宇宙"},
      {"radio", "其他来源（radio）"},
      {" Radio X ", "其他来源（ Radio X ）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(playlist_badge(QString::fromUtf8(c.source)), QString::fromUtf8(c.badge)) << c.source;
  EXPECT_EQ(computer_playlist_text(QStringLiteral("晨泳"), 12, QStringLiteral("qq")),
            QStringLiteral("晨泳 (12) · QQ音乐"));
  // With the source argument left out, the text gets the local badge. A count of 0 is still shown.
  EXPECT_EQ(computer_playlist_text(QStringLiteral("晨泳"), 0), QStringLiteral("晨泳 (0) · 本地"));
}

// A record without a track list, or with one that is not an array, counts as 0/0. Entries that are
// not objects are skipped, so the list with "text" and 7 in it gives 2 and not 4.
TEST(SummarizeBackup, CountsOnlyObjectEntriesAndDoneStates) {
  const struct {
    const char* record;
    // Holds the entries counted, the entries done, and a flag that changes the state text. In
    // these cases the flag is true just when there are entries and none is done: {3, 0} sets it,
    // {3, 1} and {0, 0} do not.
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
    // The text is built from the summary alone, so one record checks both the counting and the
    // wording.
    EXPECT_EQ(s.state_text(), QString::fromUtf8(c.state)) << c.record;
  }
}

TEST(FormatBackupTime, ShowsLocalTimeOrTheCutText) {
  // Pins local time to UTC+8, so that the expected texts do not depend on the machine running the
  // test.
  test::ScopedTimeZone zone("Asia/Shanghai");
  // A time with an offset is converted: 10:30 at -02:00 is 12:30 UTC and so 20:30 here. Without an
  // offset it is taken as local already. Text that does not parse is cut to its first 16
  // characters with "T" turned into a blank, so "2024-13-45T10:20:30" gives "2024-13-45 10:20" and
  // "Tuesday" gives " uesday". An hour of 24 or an offset of +24:00 takes this path too.
  const struct {
    Json raw;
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
      {Json("2024-05-01T24:00:00"), "2024-05-01 24:00"},
      {Json("2024-05-01T10:20:30+24:00"), "2024-05-01 10:20"},
      {Json("2024-05-01T10:20+01:00"), "2024-05-01 17:20"},
      {Json("20240501T102030"), "20240501 102030"},
      {Json("2024-05-01T10"), "2024-05-01 10"},
      {Json("Tuesday"), " uesday"},
      {Json(12), "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_backup_time(c.raw), QString::fromUtf8(c.shown)) << c.raw.dump();
}

TEST(BackupLine, NameCountsStateAndTime) {
  // Needed for the first record, whose 00:30 UTC is expected as 08:30.
  test::ScopedTimeZone zone("Asia/Shanghai");
  // An empty name falls back to the id, and a missing id to "?". The check is for empty and not
  // for blank: the name of two spaces is kept, which with the separator gives the three leading
  // spaces expected.
  const struct {
    const char* record;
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
  // A track without a title shows its device_name, and one with neither shows "?". The artist
  // follows only where there is one, and a track without a status counts as planned.
  const struct {
    const char* record;
    const char* tooltip;
  } cases[] = {
      {R"({"name": ""})", "设备歌单"},
      {R"({"name": "晨泳", "tracks": [{"device_name": "a.mp3"}, {}, {"title": "A", "artist": "X", "status": "done"}]})",
       "晨泳\n· a.mp3 [计划]\n· ? [计划]\n· A — X [已传输]"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_tooltip(parse(c.record)), QString::fromUtf8(c.tooltip)) << c.record;

  // Builds n tracks titled t0 to t(n-1) under a one-letter name, so neither text length nor
  // fallbacks affect the line counts below.
  auto record_of = [](int n) {
    Json r = {{"name", "n"}, {"tracks", Json::array()}};
    for (int i = 0; i < n; ++i) r["tracks"].push_back({{"title", "t" + std::to_string(i)}});
    return r;
  };
  const QStringList twelve = backup_tooltip(record_of(12)).split('\n');
  // The name plus 12 tracks makes 13 lines, with no closing line because nothing was left out.
  EXPECT_EQ(twelve.size(), 13);
  EXPECT_EQ(twelve.last(), QStringLiteral("· t11 [计划]"));
  const QStringList thirteen = backup_tooltip(record_of(13)).split('\n');
  // One track more still shows 12 of them; the 14th line tells how many were dropped, 13 - 12 = 1.
  EXPECT_EQ(thirteen.size(), 14);
  EXPECT_EQ(thirteen.last(), QStringLiteral("…还有 1 首"));

  // A 2000-character title (astral characters count once) fills the budget on its own.
  Json long_first = record_of(3);
  std::string title;
  for (int i = 0; i < 2000; ++i) title += "😀";
  long_first["tracks"][0]["title"] = title;
  const QStringList cut = backup_tooltip(long_first).split('\n');
  // Name, cut track and closing line. The two later tracks get no line of their own once the
  // budget is used up, so the closing line counts 2.
  ASSERT_EQ(cut.size(), 3);
  // Counted in code points, since QString::size() would count each emoji as two UTF-16 units. The
  // 1200 include the leading "· " and the closing ellipsis.
  EXPECT_EQ(cut[1].toUcs4().size(), 1200);
  // The last character before the ellipsis is a whole emoji, so the cut did not split a surrogate
  // pair.
  EXPECT_TRUE(cut[1].endsWith(QStringLiteral("😀…")));
  EXPECT_EQ(cut[2], QStringLiteral("…还有 2 首"));
}

// ---- the device folder overview ----

class DeviceFolders : public ::testing::Test {
 protected:
  stdfs::path root() const { return fs::to_path(tmp_.path()); }
  // Creates the folder first, so an empty list of names makes an empty folder.
  void files(const stdfs::path& folder, std::initializer_list<const char*> names) const {
    stdfs::create_directories(folder);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before any scan.
    for (const char* name : names) std::ofstream(folder / name) << "x";
  }
  // Names are padded to three digits, from 000.mp3 on, and all count as audio. Unlike files(), it
  // suits tests where only the number matters.
  void audio(const stdfs::path& folder, int n) const {
    stdfs::create_directories(folder);
    for (int i = 0; i < n; ++i)
      std::ofstream(folder / QStringLiteral("%1.mp3").arg(i, 3, 10, QLatin1Char('0')).toStdString());
  }
  static QStringList labels(const std::vector<DeviceFolder>& found) {
    QStringList out;
    for (const DeviceFolder& f : found) out << f.label();
    return out;
  }
  // Each test gets its own fixture object and thus a new folder, which is deleted with all its
  // contents afterwards.
  QTemporaryDir tmp_;
};

TEST_F(DeviceFolders, RootGroupFirstThenFoldersWithoutRegardToCase) {
  // Only b.MP3 and a.flac count. Letter case in the extension does not matter, "parked.mp3.off"
  // ends in another extension, ".mp3" is a bare name without one, and "end." has an empty one.
  files(root(), {"b.MP3", "a.flac", "parked.mp3.off", ".mp3", "notes.txt", "end."});
  files(root() / "B", {});
  files(root() / "a", {"x.m4a", "y.wav", "z.ncm"});
  // Lies one level too deep: folder "a" still reports 3 files, and "deeper" gets no entry.
  files(root() / "a" / "deeper", {"w.mp3"});
  files(root() / ".corvalen", {"q.mp3"});
  // Only the exact name ".corvalen" is left out, so this spelling is listed. The two can exist
  // side by side only on a file system that tells letter case apart.
  files(root() / ".CORVALEN", {});
  files(root() / "System Volume Information", {});
  const std::vector<DeviceFolder> found = scan_device_folders(root());
  // "a" comes before "B", where a plain comparison of bytes would put the capital first. Folders
  // without audio are listed too, with a count of 0.
  EXPECT_EQ(labels(found), (QStringList{QStringLiteral("（根目录 · 未分组）  ·  2 个音频文件"),
                                        QStringLiteral(".CORVALEN  ·  0 个音频文件"),
                                        QStringLiteral("a  ·  3 个音频文件"), QStringLiteral("B  ·  0 个音频文件"),
                                        QStringLiteral("System Volume Information  ·  0 个音频文件")}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].path, root());
  // The names come out in order, although b.MP3 was created first.
  EXPECT_EQ(found[0].files, (std::vector<QString>{QStringLiteral("a.flac"), QStringLiteral("b.MP3")}));
  EXPECT_EQ(found[2].path, root() / "a");
  // A text root gives the same answer.
  EXPECT_EQ(scan_device_folders(tmp_.path()), found);
}

// The default limit is 100. Exactly 100 files show as a plain number, and the 101st turns the
// label into "100+". The root holds no audio at that point and so has no group.
TEST_F(DeviceFolders, LimitCapsEachFolder) {
  audio(root() / "hundred", 100);
  audio(root() / "more", 101);
  EXPECT_EQ(labels(scan_device_folders(root())),
            (QStringList{QStringLiteral("hundred  ·  100 个音频文件"), QStringLiteral("more  ·  100+ 个音频文件")}));
  // Limit 0 counts nothing and caps every folder with audio; the root group then never shows.
  audio(root(), 1);
  const std::vector<DeviceFolder> none = scan_device_folders(root(), 0);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(none[0].capped);
  // A capped folder can therefore report 0 files, so the count alone does not prove a folder
  // empty.
  EXPECT_EQ(none[0].audio_count, 0);
}

TEST_F(DeviceFolders, MissingRootsAndUnreadableFolders) {
  files(root(), {"file.mp3"});
  // No root, a root that does not exist and a root that is a file all give an empty list, not an
  // error.
  EXPECT_TRUE(scan_device_folders(std::nullopt).empty());
  EXPECT_TRUE(scan_device_folders(root() / "gone").empty());
  EXPECT_TRUE(scan_device_folders(root() / "file.mp3").empty());

  // A dangling link is no folder; a link that loops cannot be tested at all, which stops the
  // listing after the root group.
  stdfs::create_directory_symlink(root() / "nowhere", root() / "lost");
  // A real folder beside the dangling link shows that the link is merely skipped and the listing
  // goes on.
  stdfs::create_directory(root() / "kept");
  EXPECT_EQ(labels(scan_device_folders(root())), (QStringList{QStringLiteral("（根目录 · 未分组）  ·  1 个音频文件"),
                                                              QStringLiteral("kept  ·  0 个音频文件")}));
  stdfs::create_directory_symlink(root() / "loop", root() / "loop");
  // Installed before the scan below, since the warning is written during it.
  test::LogCapture logs(QStringLiteral("corvalen.ui"));
  // "kept" disappears as well, although it is readable: a failed listing gives up all folders and
  // keeps just the root group.
  EXPECT_EQ(labels(scan_device_folders(root())), QStringList{QStringLiteral("（根目录 · 未分组）  ·  1 个音频文件")});
  const QStringList warnings = logs.messages(WARNING);
  ASSERT_EQ(warnings.size(), 1);
  // Compared up to the opening bracket only; the reason that follows is not part of the check.
  EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("设备目录列举失败（只显示根目录分组）: ") + tmp_.path() + " ("))
      << warnings[0].toStdString();
}

}  // namespace
}  // namespace corvalen::ui
