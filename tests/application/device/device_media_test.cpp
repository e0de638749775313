/*
 * Checks which audio and parked files a walk over a device folder yields, in what order, and what
 * it passes over. The fixture lays out one tree that mixes wanted, hidden and skipped entries, and
 * rel_paths runs a walk to its end so the relative paths can be compared. The lazy tests swap the
 * folder lister through ListerGuard to count listings or make one fail, and hand the remaining
 * work to the real detail::list_dir.
 */
#include "application/device/device_media.h"

#include "support/device_setup_support.h"
#include "support/devices_support.h"
#include "util/fs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using test::device_touch;

QStringList rel_paths(DeviceFileWalk walk) {
  QStringList out;
  for (const auto& [rel, full] : walk) out.push_back(rel);
  return out;
}

// Restores the real folder lister when a test has replaced it.
struct ListerGuard {
  detail::ListDirFn previous;
  // set_list_dir returns the lister it replaces, so one call both installs the new one and
  // remembers the old.
  explicit ListerGuard(detail::ListDirFn fn) : previous(detail::set_list_dir(std::move(fn))) {}
  ~ListerGuard() { detail::set_list_dir(previous); }
};

TEST(DeviceMediaNames, AudioAndParkedTests) {
  struct Case {
    const char* name;
    bool audio;
    bool parked;
  };
  // Audio extensions match in any case, but the .off ending just in lower case: song.mp3.OFF is
  // neither audio nor parked. A parked name needs no audio extension before .off, and a leading
  // dot rules out both.
  const Case cases[] = {
      {"Song.MP3", true, false},      {"Song.mp3.off", false, true},   {"song.mp3.OFF", false, false},
      {"notes.txt.off", false, true}, {"somethingoff", false, false},  {".hidden.mp3", false, false},
      {".mp3", false, false},         {"mp3", false, false},           {"song.", false, false},
      {"a.ncm", true, false},         {"a.FlAc", true, false},         {"cover.jpg", false, false},
      {".x.mp3.off", false, false},   {"a.mp3.off.bak", false, false},
  };
  for (const Case& c : cases) {
    const QString name = QString::fromUtf8(c.name);
    EXPECT_EQ(detail::is_audio_name(name), c.audio) << c.name;
    EXPECT_EQ(detail::is_parked_name(name), c.parked) << c.name;
  }
}

class DeviceMediaWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = fs::to_path(dir_.path());
    // $Recycle.Bin and Corvalen differ from skipped folders in case alone and must be walked. The
    // tree therefore needs a file system that tells corvalen from Corvalen.
    for (const char* f :
         {"a.mp3", "B.mp3", "c.txt", ".h.mp3", "x.flac.off", "A/x.mp3", "A/sub/z.wav", "A/p.mp3.off", "b/y.flac",
          "System Volume Information/s.mp3", "$RECYCLE.BIN/r.mp3", "$Recycle.Bin/ok.mp3", ".corvalen/c.mp3",
          "corvalen/c.mp3", ".hidden/h.mp3", ".hidden/h.mp3.off", "Corvalen/k.m4a"}) {
      device_touch(root_ / f);
    }
  }
  QTemporaryDir dir_;
  stdfs::path root_;
};

TEST_F(DeviceMediaWalk, AudioInCodePointOrderFolderFilesFirst) {
  // The folder's own files first, then its sub-folders in order, each completely.
  const QStringList expected = {"B.mp3",          "a.mp3",   "$Recycle.Bin/ok.mp3", "A/x.mp3", "A/sub/z.wav",
                                "Corvalen/k.m4a", "b/y.flac"};
  EXPECT_EQ(rel_paths(iter_audio_files(root_)), expected);
  EXPECT_EQ(rel_paths(iter_audio_files(dir_.path())), expected);
}

TEST_F(DeviceMediaWalk, ParkedFilesUnderTheSameSkipRules) {
  EXPECT_EQ(rel_paths(iter_off_files(dir_.path())), (QStringList{"x.flac.off", "A/p.mp3.off"}));
}

TEST_F(DeviceMediaWalk, FullPathIsTheFoundFolderJoinedWithTheName) {
  std::vector<DeviceFileEntry> all;
  for (const auto& e : iter_audio_files(root_)) all.push_back(e);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[4].first, "A/sub/z.wav");
  EXPECT_EQ(all[4].second, fs::from_path(root_ / "A" / "sub" / "z.wav"));
}

TEST_F(DeviceMediaWalk, SymbolicLinksAreNeverFollowed) {
  // L would list the files of A a second time, and M below leads out of the tree.
  stdfs::create_directory_symlink(root_ / "A", root_ / "L");
  stdfs::create_symlink(root_ / "a.mp3", root_ / "link.mp3");
  const stdfs::path outside = fs::to_path(dir_.path() + "-outside");
  device_touch(outside / "secret.mp3");
  stdfs::create_directory_symlink(outside, root_ / "M");
  const QStringList got = rel_paths(iter_audio_files(root_));
  // This folder lies beside the temporary directory, which therefore does not remove it.
  stdfs::remove_all(outside);
  for (const QString& rel : got) {
    EXPECT_FALSE(rel.startsWith("L/") || rel.startsWith("M/") || rel == "link.mp3") << rel.toStdString();
  }
  // The fixture has seven audio files outside skipped folders, so the count also shows that no
  // real file was lost along with the links.
  EXPECT_EQ(got.size(), 7);
}

// The rule on hidden names applies to entries found during the walk, not to the folder it starts
// from.
TEST_F(DeviceMediaWalk, WalkMayStartInsideAHiddenFolder) {
  EXPECT_EQ(rel_paths(iter_audio_files(root_ / ".hidden")), QStringList{"h.mp3"});
  EXPECT_EQ(rel_paths(iter_off_files(dir_.path() + "/.hidden")), QStringList{"h.mp3.off"});
}

TEST_F(DeviceMediaWalk, NamesThatCannotBeUsedAgainArePassedOver) {
  device_touch(root_ / "..\\up.mp3");             // a Windows-style parent step inside one name
  device_touch(root_ / std::string("\xff.mp3"));  // bytes that are not UTF-8
  EXPECT_EQ(rel_paths(iter_audio_files(root_)).size(), 7);
  stdfs::remove(root_ / std::string("\xff.mp3"));  // QTemporaryDir cannot remove it by its text
}

TEST(DeviceMediaRoot, MissingOrFileRootGivesNothing) {
  QTemporaryDir dir;
  const stdfs::path root = fs::to_path(dir.path());
  device_touch(root / "f.mp3");
  EXPECT_TRUE(rel_paths(iter_audio_files(root / "missing")).isEmpty());
  EXPECT_TRUE(rel_paths(iter_audio_files(root / "f.mp3")).isEmpty());
  EXPECT_TRUE(rel_paths(iter_off_files(QString())).isEmpty());
}

TEST(DeviceMediaLazy, StoppingEarlyStopsListing) {
  QTemporaryDir dir;
  const stdfs::path root = fs::to_path(dir.path());
  for (const char* f : {"1.mp3", "d1/a.mp3", "d2/b.mp3", "d3/c.mp3"}) device_touch(root / f);
  int listings = 0;
  ListerGuard guard([&](const stdfs::path& p) {
    ++listings;
    return detail::list_dir(p);
  });
  DeviceFileWalk walk = iter_audio_files(root);
  EXPECT_EQ(listings, 0);  // nothing is read before the caller asks
  // Listing the root is enough for its own file; d1 is listed when the next entry is asked for,
  // which brings the count to 2.
  ASSERT_EQ(walk.next()->first, "1.mp3");
  EXPECT_EQ(listings, 1);
  ASSERT_EQ(walk.next()->first, "d1/a.mp3");
  EXPECT_EQ(listings, 2);
  // Draining the same walk lists d2 and d3, so 2 becomes 4 and nothing is listed again.
  for (const auto& e : walk) (void)e;
  EXPECT_EQ(listings, 4);  // each folder listed once
}

TEST(DeviceMediaLazy, UnreadableFolderIsPassedOverWithItsSubtree) {
  QTemporaryDir dir;
  const stdfs::path root = fs::to_path(dir.path());
  for (const char* f : {"a/1.mp3", "a/deep/2.mp3", "b/3.mp3"}) device_touch(root / f);
  ListerGuard guard([&](const stdfs::path& p) -> std::vector<detail::DirEntry> {
    // The listing of a fails before deep is known, so its subtree drops out too, while the walk
    // goes on with b.
    if (p.filename() == "a") throw stdfs::filesystem_error("list", p, std::make_error_code(std::errc::io_error));
    return detail::list_dir(p);
  });
  EXPECT_EQ(rel_paths(iter_audio_files(root)), QStringList{"b/3.mp3"});
}

}  // namespace
}  // namespace corvalen::application
