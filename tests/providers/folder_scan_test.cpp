/*
 * Runs folder scans over real trees in a temporary directory and checks what is read, in which
 * order, and what is reported along the way. scan_roots takes its limits and callbacks from
 * ScanOptions; the tests watch it through batches, progress beats, reports of unread paths and
 * captured log lines, and inject faults through seams where the file system cannot be made to fail
 * at will. The order of reading and the order of the result are two different things and are
 * checked apart. The last tests call the naming, copy-dropping and path-ordering helpers directly,
 * without any files.
 */
#include "providers/local.h"

#include "support/log_capture.h"
#include "support/seam_scope.h"
#include "support/audio_fixtures.h"
#include "util/errors.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <filesystem>
#include <sys/stat.h>

using namespace corvalen;
using namespace corvalen::providers;
using corvalen::domain::Track;
using corvalen::test::AudioKind;
namespace stdfs = std::filesystem;

namespace {

// Gives each test a temporary tree of its own, with paths written relative to its root. What
// recording() collects stays in the fixture from one scan to the next, so a test that scans more
// than once has to clear `batches` and `reading` in between.
class FolderScan : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path(); }
  QString at(const QString& rel) const { return root() + "/" + rel; }
  // A tiny WAV; `seconds` varies the size.
  void put(const QString& rel, double seconds = 0.01) {
    // The bytes are WAV whatever the name says, so the extension in `rel` only decides how the
    // scan treats the name. Files put with the same `seconds` count as equal content, which the
    // tests about copies build on.
    test::write_bytes(fs::to_path(at(rel)), test::audio_bytes(AudioKind::WAV, seconds));
  }
  // Strips the base folder to keep expectations short. A path outside the base is left whole, so a
  // stray track stands out in a failed comparison instead of being cut at the wrong place.
  QStringList rel(const std::vector<Track>& tracks, const QString& base = {}) const {
    QString b = (base.isEmpty() ? root() : base) + "/";
    QStringList out;
    for (const auto& t : tracks) out.push_back(t.path.startsWith(b) ? t.path.mid(b.size()) : t.path);
    return out;
  }
  // Options that record every batch (one track each unless told otherwise) under a frozen clock.
  ScanOptions recording(int batch_files = 1) {
    ScanOptions o;
    o.batch_files = batch_files;
    // Time never advances, so no batch or heartbeat can fall due by seconds and only the file
    // counts decide. Tests about time replace this clock.
    o.clock = [] { return 100.0; };
    // The callback holds `this`, so the options must not be used after the fixture is gone.
    // `reading` gets the paths in the order they are handed over, which with one track per batch
    // shows the order file by file.
    o.on_batch = [this](const std::vector<Track>& batch, const QString& phase) {
      batches.push_back({phase, batch});
      for (const auto& t : batch) reading.push_back(t.path.mid(root().size() + 1));
    };
    return o;
  }
  std::vector<std::pair<QString, std::vector<Track>>> batches;
  QStringList reading;
};

}  // namespace

TEST_F(FolderScan, NoRootsDoesNothing) {
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  int calls = 0;
  ScanOptions o;
  o.on_batch = [&](const std::vector<Track>&, const QString&) { ++calls; };
  o.on_progress = [&](const QString&, int64_t, int64_t, const QString&) { ++calls; };
  EXPECT_TRUE(scan_roots({}, o).empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(logs.lines().isEmpty());
}

TEST_F(FolderScan, WalkOrderAndWhatIsRead) {
  // The names sit on both sides of each rule: extensions in two cases, files that are not read as
  // audio (a.aac among them), dot names, and special folders beside look-alikes. A.mp3 next to
  // a.mp3 needs a file system that tells case apart.
  for (const char* f :
       {"z.mp3", "a.mp3", "A.mp3", "song.MP3", ".hidden.mp3", "cover.jpg", "notes.txt", "a.aac", "noext", "A/x.mp3",
        "A B/y.mp3", "A/deep/w.flac", ".dotdir/d.wav", ".corvalen-postprocess/p.mp3", "A/.corvalen-postprocess/p.mp3",
        ".Corvalen-Postprocess/q.mp3", ".corvalen-ncm-a1B2c3/left.mp3", "elsewhere/e.mp3"})
    put(QString::fromLatin1(f));
  stdfs::path r = fs::to_path(root());
  // The target is also reached by its own name, so following this link would make e.mp3 show up
  // twice.
  stdfs::create_directory_symlink(r / "elsewhere", r / "linkdir");
  stdfs::create_symlink(r / "z.mp3", r / "zlink.mp3");

  int hook_calls = 0;
  ScanOptions o = recording();
  o.check_cancelled = [&] { ++hook_calls; };
  std::vector<Track> result = scan_roots({root()}, o);

  // A folder's files before its sub-folders, names in case-folded order, ties by code point;
  // dot names are ordinary names; the post-processing folder (exact name), conversion work
  // folders and links to folders are not entered; a link to a file is a file.
  EXPECT_EQ(reading, QStringList({".hidden.mp3", "A.mp3", "a.mp3", "song.MP3", "z.mp3", "zlink.mp3",
                                  ".Corvalen-Postprocess/q.mp3", ".dotdir/d.wav", "A/x.mp3", "A/deep/w.flac",
                                  "A B/y.mp3", "elsewhere/e.mp3"}));
  // The cancellation hook runs once for each of the twelve files read; names passed over do not
  // call it.
  EXPECT_EQ(hook_calls, 12);
  // The result in path order: component by component, so "A/x" before "A B/y".
  EXPECT_EQ(rel(result),
            QStringList({".Corvalen-Postprocess/q.mp3", ".dotdir/d.wav", ".hidden.mp3", "A/deep/w.flac", "A/x.mp3",
                         "A B/y.mp3", "A.mp3", "a.mp3", "elsewhere/e.mp3", "song.MP3", "z.mp3", "zlink.mp3"}));
  // Index 1 is .dotdir/d.wav, whose album is the name of its folder.
  EXPECT_EQ(result[1].ext, ".wav");
  EXPECT_EQ(result[1].album, ".dotdir");
}

TEST_F(FolderScan, BatchesAndHeartbeats) {
  // The numbers are padded to three digits so that name order is number order: the 120th file read
  // is f119.mp3.
  for (int i = 0; i < 250; ++i) put(QStringLiteral("f%1.mp3").arg(i, 3, 10, QLatin1Char('0')));
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  std::vector<std::tuple<QString, int64_t, int64_t, QString>> beats;
  ScanOptions o = recording(100);
  // Deliberately no multiple of the batch size, so beats and batches fall at different files:
  // beats at 120 and 240, batches after 100 and 200, and then the remaining 50 files with a
  // closing beat at 250.
  o.heartbeat_files = 120;
  o.on_progress = [&](const QString& phase, int64_t done, int64_t total, const QString& detail) {
    beats.emplace_back(phase, done, total, detail);
  };
  EXPECT_EQ(scan_roots({root()}, o).size(), 250u);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].second.size(), 100u);
  EXPECT_EQ(batches[1].second.size(), 100u);
  EXPECT_EQ(batches[2].second.size(), 50u);
  EXPECT_EQ(batches[2].first, PHASE_SCAN);
  ASSERT_EQ(beats.size(), 3u);
  // The third value, the total, is 0 in these beats. The closing beat differs by its empty detail,
  // which the log line shows as "-".
  EXPECT_EQ(beats[0], std::make_tuple(PHASE_SCAN, int64_t(120), int64_t(0), at("f119.mp3")));
  EXPECT_EQ(beats[1], std::make_tuple(PHASE_SCAN, int64_t(240), int64_t(0), at("f239.mp3")));
  EXPECT_EQ(beats[2], std::make_tuple(PHASE_SCAN, int64_t(250), int64_t(0), QString()));
  QStringList info = logs.messages(INFO);
  EXPECT_TRUE(info.contains("扫描心跳: 已扫 120 首 当前=f119.mp3 耗时=0.0s"));
  EXPECT_EQ(info.last(), "扫描心跳: 已扫 250 首 当前=- 耗时=0.0s");
}

TEST_F(FolderScan, TimeThresholds) {
  for (int i = 0; i < 3; ++i) put(QStringLiteral("f%1.mp3").arg(i));
  double now = 0;
  int64_t beats = 0;
  ScanOptions o = recording(100);
  // Each call moves the clock, so the expected numbers depend on how often the scan reads it. An
  // added or removed reading can change them even when the thresholds still work.
  o.clock = [&] { return now += 2.0; };  // every reading two seconds later
  // The limit of 100 files is out of reach with three files, which leaves the seconds as the
  // reason for an early flush. The third file comes in the second batch.
  o.batch_seconds = 3.0;
  o.heartbeat_seconds = 3.0;
  o.on_progress = [&](const QString&, int64_t, int64_t, const QString&) { ++beats; };
  scan_roots({root()}, o);
  // Clock readings 2, 4, 6, ...: the first file's flush is early, later flushes and every beat
  // come three seconds or more after the previous one.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].second.size(), 2u);
  EXPECT_EQ(beats, 4);
}

TEST_F(FolderScan, NoFinalHeartbeatWithoutAudio) {
  put("cover.jpg");
  int beats = 0;
  ScanOptions o;
  o.on_progress = [&](const QString&, int64_t, int64_t, const QString&) { ++beats; };
  EXPECT_TRUE(scan_roots({root()}, o).empty());
  EXPECT_EQ(beats, 0);
}

TEST_F(FolderScan, PlatformFoldersFirst) {
  for (const char* f : {"A/netease/n.mp3", "A Kugou/k.mp3", "A/a.mp3", "other/o.mp3", "top.mp3"})
    put(QString::fromLatin1(f));
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  ScanOptions o = recording(100);
  std::vector<Track> result = scan_roots({root()}, o);
  // The log lists the platform folders in path order, with A/netease first, while the quick batch
  // below begins with A Kugou. Both orders are fixed here.
  EXPECT_EQ(logs.messages(INFO).value(0),
            "快速扫描: root=" + root() + " 平台目录=2 个 ['" + at("A/netease") + "', '" + at("A Kugou") + "']");
  // Five files are far below the limit of 100, so the split comes from the change of phase: a
  // batch does not mix tracks of the two passes.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].first, PHASE_QUICK);
  EXPECT_EQ(rel(batches[0].second), QStringList({"A Kugou/k.mp3", "A/netease/n.mp3"}));
  EXPECT_EQ(batches[1].first, PHASE_SCAN);
  // The second pass leaves out the two files the quick pass has read, so no track is handed over
  // twice.
  EXPECT_EQ(rel(batches[1].second), QStringList({"top.mp3", "A/a.mp3", "other/o.mp3"}));
  EXPECT_EQ(result.size(), 5u);

  batches.clear();
  reading.clear();
  // Without the quick pass the same five files arrive in a single batch under the ordinary phase.
  o.platform_first = false;
  scan_roots({root()}, o);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].first, PHASE_SCAN);
  EXPECT_EQ(batches[0].second.size(), 5u);
}

TEST_F(FolderScan, RootNamedAfterPlatformHasOnlyTheQuickPass) {
  put("CloudMusic/s.mp3");
  put("CloudMusic/sub/t.mp3");
  std::vector<QString> phases;
  ScanOptions o = recording(100);
  o.on_progress = [&](const QString& phase, int64_t, int64_t, const QString&) { phases.push_back(phase); };
  // The root itself is the platform folder, so the quick pass covers the whole tree, sub-folder
  // included, and nothing is left for a second batch.
  EXPECT_EQ(scan_roots({at("CloudMusic")}, o).size(), 2u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].first, PHASE_QUICK);
  EXPECT_EQ(phases, std::vector<QString>({PHASE_SCAN}));  // the final heartbeat
}

TEST_F(FolderScan, MissingNonFolderAndLockedRootsAreSkippedAndReported) {
  put("music/a.mp3");
  put("file.mp3");
  put("locked/b.mp3");
  // The test may run as root, whom no folder mode keeps out: the refusal is injected.
  test::SeamScope refused(detail::open_fault, std::function<int(const QString&)>([&](const QString& dir) {
                            return dir == at("locked") ? EACCES : 0;
                          }));
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  QStringList skipped;
  ScanOptions o;
  o.on_root_skipped = [&](const QString& r) { skipped.push_back(r); };
  std::vector<Track> result =
      scan_roots({at("gone"), at("file.mp3"), at("file.mp3/sub"), at("locked"), at("music")}, o);
  // Roots that cannot be used do not end the scan: the last one is still read. The skipped ones
  // are reported in the order in which they were given.
  EXPECT_EQ(rel(result), QStringList({"music/a.mp3"}));
  EXPECT_EQ(skipped, QStringList({at("gone"), at("file.mp3"), at("file.mp3/sub"), at("locked")}));
  QStringList warnings = logs.messages(WARNING);
  ASSERT_EQ(warnings.size(), 4);
  EXPECT_EQ(warnings[0], "扫描根不存在或非目录，跳过：" + at("gone"));
  // A plain file given as a root gets the same message as a path that does not exist. A refused
  // folder gets one of its own, which points to owner and permissions.
  EXPECT_EQ(warnings[1], "扫描根不存在或非目录，跳过：" + at("file.mp3"));
  EXPECT_EQ(warnings[3],
            "扫描根无访问权限（请检查该文件夹的所有者与权限，当前用户需可读、可进入），跳过：" + at("locked"));
}

TEST_F(FolderScan, RootVanishingDuringTheScanFailsTheScan) {
  put("m/a.mp3");
  put("m/b.mp3");
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  ScanOptions o = recording(1);
  QString m = at("m");
  // Batches hold one track, so the root is moved away as soon as a.mp3 is handed over and b.mp3 is
  // still to come. The error code is taken and ignored, because a later call would find nothing
  // left to move.
  o.on_batch = [&](const std::vector<Track>&, const QString&) {
    std::error_code ec;
    stdfs::rename(fs::to_path(m), fs::to_path(at("moved")), ec);
  };
  // With more threads b.mp3 could be read before the folder moves, and the failure would not come
  // reliably.
  o.read_threads = 1;
  try {
    scan_roots({m}, o);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // The whole text is compared: nothing such as an error description may follow the path,
    // although the exception is a std::system_error.
    EXPECT_EQ(std::string(e.what()), "扫描根在扫描期间消失或失联: " + m.toStdString());
  }
  auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, ERROR);
  EXPECT_EQ(records.back().message, "扫描根失败（根级失败）: " + m);
  EXPECT_FALSE(records.back().traceback.isEmpty());
}

// The listing gave the name, so the file was there when it was listed: removed before its read, it
// is an unread file (a drive that leaves mid-scan answers so for every name), never seen gone.
TEST_F(FolderScan, AFileRemovedAfterItsFolderWasListedIsUnreadAndNotCounted) {
  put("a.mp3");
  put("b.mp3");
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  ScanOptions o;
  o.read_threads = 1;
  bool first = true;
  // The cancellation hook serves as the moment between listing and reading: at its first call both
  // names are known and b.mp3 has not been read. The flag keeps the removal to that one call.
  o.check_cancelled = [&] {
    if (first) stdfs::remove(fs::to_path(at("b.mp3")));
    first = false;
  };
  int64_t done = 0;
  o.on_progress = [&](const QString&, int64_t d, int64_t, const QString&) { done = d; };
  int unread = 0;
  o.on_unread = [&](const QString& path, Unread why) {
    EXPECT_EQ(path, at("b.mp3"));
    EXPECT_EQ(why, Unread::FILE);
    ++unread;
  };
  EXPECT_EQ(rel(scan_roots({root()}, o)), QStringList({"a.mp3"}));
  // Two names were listed, but progress counts only the file that was read.
  EXPECT_EQ(done, 1);
  EXPECT_EQ(unread, 1);
  QStringList warnings = logs.messages(WARNING);
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("无法读取 " + at("b.mp3") + ": "));
}

TEST_F(FolderScan, WhatCannotBeReadIsSaidAndNeverTakenForGone) {
  put("a.mp3");
  for (const char* f : {"half/1.mp3", "half/2.mp3", "half/3.mp3", "half/4.mp3", "shut/5.mp3", "bad.mp3"})
    put(QString::fromLatin1(f));
  const stdfs::path r = fs::to_path(root());
  // The three links lead nowhere, and the name decides how each is reported. "dead.mp3" has an
  // audio name and is an unread file; "linked" and "cover.jpg" could have been anything, so they
  // are unread entries.
  stdfs::create_directory_symlink(r / "unplugged" / "folder", r / "linked");  // a folder once, maybe
  stdfs::create_symlink(r / "unplugged" / "x.mp3", r / "dead.mp3");
  stdfs::create_symlink(r / "unplugged" / "cover.jpg", r / "cover.jpg");
  // "half" fails after two of its four names, "shut" at once; "bad.mp3" cannot be read.
  test::SeamScope listing(detail::listing_fault,
                          std::function<int(const QString&, size_t)>([&](const QString& dir, size_t n) {
                            // `n` is the number of names the listing has given so far. "half"
                            // fails once two are out; "shut" fails at its first question, with n
                            // at 0.
                            if (dir == at("half") && n == 2) return EIO;
                            return dir == at("shut") ? EIO : 0;
                          }));
  test::SeamScope reads(detail::on_content_read, std::function<void(const QString&)>([&](const QString& path) {
                          if (path == at("bad.mp3")) throw std::system_error(EIO, std::generic_category(), "read");
                        }));
  // One thread and four must give the same findings, reports and warnings.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
    std::vector<std::pair<QString, Unread>> unread;
    ScanOptions o;
    o.read_threads = threads;
    o.on_unread = [&](const QString& path, Unread why) { unread.emplace_back(path, why); };
    const QStringList found = rel(scan_roots({root()}, o));
    // Only the number is checked, since the order in which a folder yields its names is up to the
    // file system and any two of the four may come first.
    EXPECT_EQ(found.filter("half/").size(), 2);  // what was listed before the failure is read
    // The pattern has no slash and so picks out files directly under the root: neither bad.mp3 nor
    // dead.mp3 may have become a track.
    EXPECT_EQ(found.filter(QRegularExpression("^[a-z]+\\.mp3$")), QStringList{"a.mp3"});
    // Sorted because the order of the reports is not part of what is checked.
    std::sort(unread.begin(), unread.end());
    EXPECT_EQ(unread, (std::vector<std::pair<QString, Unread>>{{at("bad.mp3"), Unread::FILE},
                                                               {at("cover.jpg"), Unread::ENTRY},
                                                               {at("dead.mp3"), Unread::FILE},
                                                               {at("half"), Unread::FOLDER},
                                                               {at("linked"), Unread::ENTRY},
                                                               {at("shut"), Unread::FOLDER}}));
    const QStringList warnings = logs.messages(WARNING);
    EXPECT_TRUE(warnings.contains("无法遍历子目录（跳过）: [Errno 5] Input/output error: '" + at("half") + "'"))
        << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.contains("无法遍历子目录（跳过）: [Errno 5] Input/output error: '" + at("shut") + "'"));
    // One for each path reported as Unread::FILE; the two unread entries get no such line.
    EXPECT_EQ(warnings.filter("无法读取 ").size(), 2);
  }
}

// A root is called empty only when it holds no name at all. "covers" yields no track either, but
// its picture proves that the folder is there and filled, and the outer root holds folders;
// neither is reported.
TEST_F(FolderScan, ARootThatHoldsNothingAtAllIsSaid) {
  stdfs::create_directories(fs::to_path(at("empty")));
  put("covers/cover.jpg");
  for (const auto& [folder, expected] :
       std::vector<std::pair<QString, bool>>{{at("empty"), true}, {at("covers"), false}, {root(), false}}) {
    std::vector<Unread> unread;
    ScanOptions o;
    o.on_unread = [&](const QString& path, Unread why) {
      EXPECT_EQ(path, folder);
      unread.push_back(why);
    };
    scan_roots({folder}, o);
    EXPECT_EQ(unread, expected ? std::vector<Unread>{Unread::EMPTY_ROOT} : std::vector<Unread>{})
        << folder.toStdString();
  }
}

// A root whose listing fails before its first name gave nothing, which says nothing of what it
// holds: it is unread, never a root that holds nothing at all. An empty root whose listing fails
// is the same.
TEST_F(FolderScan, ARootWhoseListingFailsAtOnceIsNoEmptyRoot) {
  stdfs::create_directories(fs::to_path(at("empty")));
  put("full/a.mp3");
  for (const QString& folder : {at("empty"), at("full")}) {
    // Fails each listing at its first question, so the scan cannot tell the empty folder from the
    // full one and has to give the same answer for both: no tracks, no exception, and a single
    // report of an unread folder.
    test::SeamScope listing(detail::listing_fault,
                            std::function<int(const QString&, size_t)>([](const QString&, size_t) { return EIO; }));
    std::vector<Unread> unread;
    ScanOptions o;
    o.on_unread = [&](const QString& path, Unread why) {
      EXPECT_EQ(path, folder);
      unread.push_back(why);
    };
    EXPECT_TRUE(scan_roots({folder}, o).empty());
    EXPECT_EQ(unread, std::vector<Unread>{Unread::FOLDER}) << folder.toStdString();
  }
}

TEST_F(FolderScan, NamedPipeIsPassedOverNotWaitedOn) {
  put("a.mp3");
  // Opening a pipe for reading normally blocks until something opens it for writing. Nothing does
  // here, so a scan that opened it that way would hang instead of failing.
  ASSERT_EQ(::mkfifo(fs::to_path(at("pipe.mp3")).c_str(), 0600), 0);
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  EXPECT_EQ(rel(scan_roots({root()})), QStringList({"a.mp3"}));
  EXPECT_EQ(logs.messages(WARNING), QStringList({"无法读取 " + at("pipe.mp3") + ": 不是普通文件"}));
}

TEST_F(FolderScan, CancellationKeepsHandedOverBatchesOnly) {
  for (int i = 0; i < 160; ++i) put(QStringLiteral("f%1.mp3").arg(i, 3, 10, QLatin1Char('0')));
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    batches.clear();
    ScanOptions o = recording(100);
    o.read_threads = threads;
    int calls = 0;
    o.check_cancelled = [&] {
      // The 151st call throws. By then the first 100 files have gone out as a full batch, and the
      // 50 after them are waiting for the next one, which is never handed over.
      if (++calls > 150) throw CancelledError();
    };
    EXPECT_THROW(scan_roots({root()}, o), CancelledError);
    // A scan with several threads must not hand over more than the serial one, whatever it has
    // read ahead.
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].second.size(), 100u);
  }
}

TEST_F(FolderScan, OverlappingRootsReadTwiceListedOnce) {
  put("a.mp3");
  put("sub/b.mp3");
  ScanOptions o = recording(100);
  int64_t last_done = 0;
  o.on_progress = [&](const QString&, int64_t d, int64_t, const QString&) { last_done = d; };
  // The second root lies inside the first. sub/b.mp3 is therefore read and counted for each of
  // them, which gives three reads, but it stands only once in the result.
  std::vector<Track> result = scan_roots({root(), at("sub")}, o);
  EXPECT_EQ(rel(result), QStringList({"a.mp3", "sub/b.mp3"}));
  EXPECT_EQ(reading, QStringList({"a.mp3", "sub/b.mp3", "sub/b.mp3"}));
  EXPECT_EQ(last_done, 3);
}

TEST_F(FolderScan, ParallelReadingKeepsEveryOrder) {
  // Six folders of 15 files in three sub-folders each make 90 files. Their lengths vary, so
  // parallel reads may finish in another order than they began.
  for (int d = 0; d < 6; ++d)
    for (int i = 0; i < 15; ++i) put(QStringLiteral("d%1/s%2/f%3.mp3").arg(d).arg(i % 3).arg(i), 0.01 * (1 + i % 4));
  auto run = [&](int threads) {
    batches.clear();
    reading.clear();
    ScanOptions o = recording(7);
    o.read_threads = threads;
    std::vector<Track> result = scan_roots({root()}, o);
    // The pair takes copies, which is needed because the next run clears `reading`.
    return std::make_pair(result, reading);
  };
  auto [serial, serial_order] = run(1);
  auto [parallel, parallel_order] = run(6);
  // Makes sure that the comparison below is not between two empty or shortened lists.
  EXPECT_EQ(serial_order.size(), 90);
  EXPECT_EQ(parallel_order, serial_order);
  EXPECT_EQ(parallel, serial);
}

TEST_F(FolderScan, DedupeThroughTheScan) {
  put("Song.mp3");
  put("Song (1).mp3");
  put("Other.mp3");
  put("Other (1).mp3", 0.02);  // other content size: a different song
  put("Same.mp3");
  // Same size, other audio: a different song under a copy's name.
  std::string other = test::audio_bytes(AudioKind::WAV, 0.01);
  // Flipping bits in the last byte changes the content but not the size, so a check by size alone
  // would wrongly drop this file.
  other.back() = char(other.back() ^ 0x5A);
  test::write_bytes(fs::to_path(at("Same (1).mp3")), other);
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  std::vector<std::pair<QString, QString>> dropped;
  ScanOptions o;
  o.on_copy_dropped = [&](const QString& copy, const QString& kept) { dropped.emplace_back(copy, kept); };
  // Only "Song (1).mp3" goes: its name is that of a copy and its content equals that of Song.mp3.
  // Both "Other" files and both "Same" files stay because their contents differ.
  EXPECT_EQ(rel(scan_roots({root()}, o)),
            QStringList({"Other (1).mp3", "Other.mp3", "Same (1).mp3", "Same.mp3", "Song.mp3"}));
  EXPECT_EQ(dropped, (std::vector<std::pair<QString, QString>>{{at("Song (1).mp3"), at("Song.mp3")}}));
  QStringList info = logs.messages(INFO);
  EXPECT_TRUE(info.contains("去重: 跳过 Song (1).mp3（与 Song.mp3 重复）"));
  EXPECT_EQ(info.last(), "去重完成: 过滤 1 条副本条目");
  ScanOptions keep;
  keep.dedupe = false;
  // With the option off, all six files stay, the real copy included.
  EXPECT_EQ(scan_roots({root()}, keep).size(), 6u);
}

TEST_F(FolderScan, NamesThatDifferOnlyInCaseAreTwoTracksAndACopyBesideThemGoes) {
  // Two real files of one size whose names differ only in letter case, and a copy of one.
  put("Song.WAV");
  put("Song.wav");
  put("Song (1).wav");
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  // All three files have equal bytes, so the names decide. Neither of the first two has a copy's
  // suffix and both stay; the third goes, and the log names the kept file whose extension has the
  // same letter case.
  EXPECT_EQ(rel(scan_roots({root()})), QStringList({"Song.WAV", "Song.wav"}));
  EXPECT_EQ(logs.messages(INFO).filter("去重").join('\n'),
            "去重: 跳过 Song (1).wav（与 Song.wav 重复）\n去重完成: 过滤 1 条副本条目");
}

TEST(NormStem, CopySuffixes) {
  struct Case {
    QString in, out;
  };
  // A number after a copy word goes together with it ("Song - 副本 (2)" becomes "Song"), but a
  // number before one stays ("Song (1) - Copy" becomes "Song (1)"). A bare number needs brackets
  // or a hyphen, so "Track 01" is untouched, and the minus sign U+2212 is no hyphen. "Live - 1999"
  // loses its year, and "(1)" leaves an empty stem.
  for (const auto& c : std::vector<Case>{{"Song (1)", "Song"},
                                         {"Song（2）", "Song"},
                                         {"Song (２)", "Song"},
                                         {"Song_(3)", "Song"},
                                         {"Song（4)", "Song"},
                                         {"Song - 副本", "Song"},
                                         {"Song - Copy", "Song"},
                                         {"Song-2", "Song"},
                                         {"Song copy", "Song"},
                                         {"Song - 副本 (2)", "Song"},
                                         {"Song (1) - Copy", "Song (1)"},
                                         {QString::fromUtf8("Song\u3000(5)"), "Song"},
                                         {"Live - 1999", "Live"},
                                         {"Track 01", "Track 01"},
                                         {"Song -\t12", "Song"},
                                         {QString::fromUtf8("Song - \u0663"), "Song"},
                                         {QString::fromUtf8("Song\u22122"), QString::fromUtf8("Song\u22122")},
                                         {"Song", "Song"},
                                         {"Songcopy", "Songcopy"},
                                         {"(1)", ""},
                                         // The separator controls are white space, U+180E is not.
                                         {QString::fromUtf8("Song\x1f(1)"), "Song"},
                                         {QString::fromUtf8("Song\x1c-\x1d副本"), "Song"},
                                         {QString::fromUtf8("Song\u180e(1)"), QString::fromUtf8("Song\u180e")}})
    EXPECT_EQ(detail::norm_stem(c.in), c.out) << c.in.toStdString();
}

TEST(DedupeTracks, Groups) {
  // A track's content is its digest; the size goes with it.
  auto track = [](const QString& path, int content = 10) {
    Track t;
    t.path = path;
    t.size = content;
    // Equal content numbers give equal digests: 10 becomes "10" eight times over. Leaving the
    // number out therefore makes tracks of the same content.
    t.sha256 = QString::number(content).repeated(8);
    return t;
  };
  struct Case {
    std::vector<Track> in;
    QStringList kept;
  };
  // What is kept stays in the order it came in. A name without a suffix wins even when it comes
  // later; without one, the first copy stays, and a lone "Song (1)" is never dropped. Another
  // folder, another extension or another letter case in the stem makes a separate group.
  const std::vector<Case> cases = {
      {{track("/m/Song (1).mp3"), track("/m/Song.mp3")}, {"/m/Song.mp3"}},
      {{track("/m/Song (1).mp3"), track("/m/Song (2).mp3")}, {"/m/Song (1).mp3"}},
      {{track("/m/Song (1).mp3")}, {"/m/Song (1).mp3"}},
      {{track("/m/Song.mp3"), track("/m/Song (1).flac")}, {"/m/Song.mp3", "/m/Song (1).flac"}},
      {{track("/m/Song.mp3"), track("/n/Song (1).mp3")}, {"/m/Song.mp3", "/n/Song (1).mp3"}},
      {{track("/m/Song.mp3"), track("/m/song (1).mp3")}, {"/m/Song.mp3", "/m/song (1).mp3"}},
      {{track("/m/Live.mp3"), track("/m/Live - 1999.mp3")}, {"/m/Live.mp3"}},
      // The extension's case and white space at the end of the name do not make another song.
      {{track("/m/Song (1).mp3"), track("/m/Song.MP3")}, {"/m/Song.MP3"}},
      {{track("/m/Song .mp3"), track("/m/Song.mp3")}, {"/m/Song.mp3"}},
      // Only a copy of the kept file's content goes; other content is another recording.
      {{track("/m/Song.mp3", 10), track("/m/Song (1).mp3", 11), track("/m/Song (2).mp3", 10)},
       {"/m/Song.mp3", "/m/Song (1).mp3"}},
      // Names that differ only in letter case are two files, whatever their sizes; a copy goes
      // when it has the size of either of them.
      {{track("/m/Song.wav"), track("/m/Song.WAV")}, {"/m/Song.wav", "/m/Song.WAV"}},
      {{track("/m/Song.wav", 10), track("/m/Song.WAV", 11), track("/m/Song (1).wav", 10)},
       {"/m/Song.wav", "/m/Song.WAV"}},
      {{track("/m/Song (1).wav"), track("/m/Song (1).WAV"), track("/m/Song (2).wav")},
       {"/m/Song (1).wav", "/m/Song (1).WAV"}},
      {{track("/m/Song - Copy.mp3"), track("/m/Song - copy.mp3"), track("/m/Song.mp3")}, {"/m/Song.mp3"}},
      // Folders without a copy-like name are passed by as they are, beside one that has one; a
      // path without a folder and one at the top of the tree group as their folders do.
      {{track("/m/a.mp3"), track("/n/Song.mp3"), track("/n/Song (1).mp3"), track("/m/b.mp3")},
       {"/m/a.mp3", "/n/Song.mp3", "/m/b.mp3"}},
      {{track("Song (1).mp3"), track("Song.mp3"), track("/Song (1).mp3"), track("/Song.mp3")},
       {"Song.mp3", "/Song.mp3"}},
  };
  for (const auto& c : cases) {
    QStringList kept;
    for (const auto& t : detail::dedupe_tracks(c.in)) kept.push_back(t.path);
    EXPECT_EQ(kept, c.kept) << c.in.front().path.toStdString();
  }
}

TEST(DedupeTracks, SameSizeIsNotSameContentAndDigestsComeFromTheCallerWhereTracksHaveNone) {
  auto track = [](const QString& path, const QString& digest) {
    Track t;
    t.path = path;
    t.size = 10;
    t.sha256 = digest;
    return t;
  };
  const QString a = QString(64, QLatin1Char('a')), b = QString(64, QLatin1Char('b'));
  // Confirmed by their stamps: no digest of their own.
  const std::vector<Track> in = {track("/m/Song.mp3", {}), track("/m/Song (1).mp3", {}), track("/m/Song (2).mp3", b),
                                 track("/m/Song - 副本.mp3", {})};
  // Stands for the digests a caller already has. It knows the first two paths but not the "副本"
  // one, for which value() returns an empty string.
  const QHash<QString, QString> stored = {{"/m/Song.mp3", a}, {"/m/Song (1).mp3", a}};
  QStringList asked;
  std::vector<std::pair<QString, QString>> dropped;
  QStringList kept;
  for (const Track& t : detail::dedupe_tracks(
           in,
           [&](const QString& path) {
             // Records each question, so that the test can also check which paths were looked up.
             asked << path;
             return stored.value(path);
           },
           &dropped))
    kept << t.path;
  // Another content of the same size stays, and so does a copy whose digest nobody knows.
  EXPECT_EQ(kept, (QStringList{"/m/Song.mp3", "/m/Song (2).mp3", "/m/Song - 副本.mp3"}));
  EXPECT_EQ(dropped, (std::vector<std::pair<QString, QString>>{{"/m/Song (1).mp3", "/m/Song.mp3"}}));
  asked.sort();
  // "Song (2)" carries its own digest and is not asked about; the other three are asked about once
  // each. The list is sorted first because the order of the questions does not matter.
  EXPECT_EQ(asked, (QStringList{"/m/Song (1).mp3", "/m/Song - 副本.mp3", "/m/Song.mp3"}));
  // Without digests at all nothing is taken for a copy.
  EXPECT_EQ(detail::dedupe_tracks({track("/m/x.mp3", {}), track("/m/x (1).mp3", {})}).size(), 2u);
}

// Compares folder by folder, ignoring case, and uses case only to break ties. As plain text "A
// B/y" would come before "A/x", because a space sorts below a slash, and "B" before "a".
TEST(PathOrder, ComponentsThenCase) {
  EXPECT_TRUE(detail::path_less("/m/A/x.mp3", "/m/A B/y.mp3"));
  EXPECT_TRUE(detail::path_less("/m/a.mp3", "/m/B.mp3"));
  EXPECT_TRUE(detail::path_less("/m/A.mp3", "/m/a.mp3"));
  EXPECT_FALSE(detail::path_less("/m/a.mp3", "/m/A.mp3"));
  // A path is not less than itself, as a strict ordering for sorting requires.
  EXPECT_FALSE(detail::path_less("/m/a.mp3", "/m/a.mp3"));
  // Full case folding turns "ß" into "ss", so "strasse" is compared with "strasse2" and comes
  // first as the shorter one. Mere lower-casing would keep "ß", which sorts after "s", and turn
  // the answer round.
  EXPECT_TRUE(detail::path_less("/m/Straße/x", "/m/strasse2/x"));
}
