// The sync of a playlist whose songs' drive is not attached while another drive, mounted where it
// was, holds files at their paths: nothing of those files is read, copied or made into a product.
#include "application/sync/orchestrator.h"

#include "devices/layout_test_support.h"
#include "storage/db.h"
#include "support/audio_fixtures.h"
#include "support/library_fixture.h"
#include "support/temp_appdata.h"
#include "util/drive_identity.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::DeviceTree;
using domain::PreviewAction;
namespace stdfs = std::filesystem;

namespace {

// Every file and folder below `root` with its bytes (folders with none), the data folder of a
// device aside (its backup names what each song's copy is).
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).generic_string();
    if (rel.starts_with(".corvalen/") || rel == ".corvalen") continue;
    out[rel] = e.is_regular_file() ? fs::read_file(e.path()) : std::string("<dir>");
  }
  return out;
}

}  // namespace

// Drive A holds the playlist's songs; drive C, mounted where A was, holds other songs at their
// paths. The sync says each song is on a drive not attached, copies nothing (no product is made
// from C's file either), deletes nothing and keeps the device's copies; A back, they are the
// songs' copies as before and the song never copied arrives.
TEST(DetachedSongSync, ASongOfADriveNotAttachedIsNotSyncedFromAnotherDrivesFile) {
  test::TempAppData appdata;
  DeviceTree tree;
  test::LibraryFixture library{appdata.file("corvalen.db"), DeviceTree::dir(tree.root / "lib")};
  const stdfs::path lib = library.music, dev = tree.volume("vol");
  QString drive = QStringLiteral("uuid:A");
  const mounts::detail::DriveQuery previous =
      mounts::detail::set_drive_query([&](const QString&) -> std::optional<QString> { return drive; });
  library.add("a.ogg", "song of A");
  test::write_audio(lib / "b.mp3", test::AudioKind::MP3, {{"TITLE", {"b"}}});
  library.add_file(lib / "b.mp3");
  {
    auto c = library.open();
    c->execute("UPDATE tracks SET drive = 'uuid:A'");
    c->commit();
  }
  devices::DiscoveredDevice d;
  d.mount_path = fs::from_path(dev);
  d.free_bytes = int64_t(1) << 30;
  d.writable = true;
  const SyncRequest req{.device = d, .playlist_id = library.playlist_id, .db_path = library.db_path()};
  const SyncOrchestrator orch(library.db_path());
  const auto sync = [&] {
    auto [plan, selected] = orch.preview(req);
    return std::make_pair(plan, orch.execute(req, plan, selected));
  };
  ASSERT_TRUE(sync().second.ok());
  library.add("d.ogg", "never copied");
  {
    auto c = library.open();
    c->execute("UPDATE tracks SET drive = 'uuid:A'");
    c->commit();
  }
  const auto copies = tree_of(dev);

  const stdfs::path away = tree.root / "lib.A";
  stdfs::rename(lib, away);
  DeviceTree::write(lib / "a.ogg", "song of C");
  test::write_audio(lib / "b.mp3", test::AudioKind::MP3, {{"TITLE", {"C's b"}}});
  DeviceTree::write(lib / "d.ogg", "C's d");
  const auto drive_c = tree_of(lib);
  drive = QStringLiteral("uuid:C");
  const auto why = [&](const char* name, bool copy) {
    return QStringLiteral("歌曲所在的磁盘未连接（此路径上现在不是它的磁盘），") +
           (copy ? QStringLiteral("未复制，设备上已有的副本保留: ") : QStringLiteral("未复制: ")) +
           fs::from_path(lib / name);
  };
  auto [plan, report] = sync();
  ASSERT_EQ(plan.items.size(), 3u);
  for (const auto& item : plan.items) EXPECT_EQ(item.action, PreviewAction::FAILED);
  EXPECT_EQ(plan.items[0].reason, why("a.ogg", true));
  EXPECT_EQ(plan.items[1].reason, why("b.mp3", true));
  EXPECT_EQ(plan.items[2].reason, why("d.ogg", false));
  EXPECT_EQ(report.transferred, 0);
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(report.failed, 3);
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(tree_of(dev), copies) << "the device's copies stay as they were";
  EXPECT_EQ(tree_of(lib), drive_c) << "nothing is made of the other drive's files";

  stdfs::rename(lib, tree.root / "lib.C");
  stdfs::rename(away, lib);
  drive = QStringLiteral("uuid:A");
  const auto [again_plan, again] = sync();
  EXPECT_TRUE(again.ok()) << again.errors.join('\n').toStdString();
  EXPECT_EQ(again.planned, (std::vector<std::pair<QString, int>>{{"skip", 2}, {"add", 1}}));
  EXPECT_EQ(fs::read_file(dev / "d.ogg"), "never copied");
  mounts::detail::set_drive_query(previous);
}
