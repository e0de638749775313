#include "application/library/library_maintenance.h"

#include "application/library/import_files.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_entry_repo.h"
#include "storage/playlist_repo.h"
#include "support/audio_fixtures.h"
#include "support/file_times.h"
#include "support/library_db_support.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/renumbering_medium.h"
#include "support/seam_scope.h"
#include "support/temp_appdata.h"
#include "util/drive_identity.h"
#include "util/errors.h"
#include "util/fs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

struct Call {
  QString phase;
  int64_t done, total;
  QString detail;
  bool operator==(const Call&) const = default;
};

class LibraryScanTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString db() const { return dir_.filePath(QStringLiteral("library.db")); }
  QString folder(const QString& name) const { return dir_.filePath(name); }
  stdfs::path file(const QString& folder_name, const QString& name) const {
    return stdfs::path(folder(folder_name).toStdString()) / name.toStdString();
  }
  void wav(const QString& folder_name, const QString& name) {
    static const std::string bytes = test::audio_bytes(test::AudioKind::WAV, 0.02);
    test::write_bytes(file(folder_name, name), bytes);
  }
  std::unique_ptr<storage::Connection> open() { return storage::connect(db()); }

  // (source root, path) of every track, sorted.
  std::vector<std::pair<QString, QString>> rows() {
    auto c = open();
    std::vector<std::pair<QString, QString>> out;
    for (const auto& r : c->query("SELECT s.root_path AS root, t.path AS path FROM tracks t "
                                  "JOIN music_sources s ON s.id = t.source_id ORDER BY t.path"))
      out.emplace_back(r["root"].to_text(), r["path"].to_text());
    return out;
  }
  QString stamp(const QString& root) {
    auto c = open();
    auto r = c->query_one("SELECT last_scan_at FROM music_sources WHERE provider = 'local' AND root_path = ?", {root});
    return r ? (*r)["last_scan_at"].to_text() : QStringLiteral("<none>");
  }
  void exec(const char* sql, const storage::Params& params = {}) {
    auto c = open();
    c->execute(sql, params);
    c->commit();
  }
  void set_old_stamps() { exec("UPDATE music_sources SET last_scan_at = '2000-01-01 00:00:00'"); }

  test::TempAppData appdata_;
  QTemporaryDir dir_;
};

ScanLibraryOptions frozen(int batch_files = 100, double batch_seconds = 1.0) {
  ScanLibraryOptions o;
  o.clock = [] { return 0.0; };
  o.read_threads = 1;
  o.batch_files = batch_files;
  o.batch_seconds = batch_seconds;
  return o;
}

}  // namespace

TEST_F(LibraryScanTest, BatchesAndHeartbeatsFollowFileCountsAndTheClock) {
  for (int i = 0; i < 250; ++i) wav(QStringLiteral("m"), QStringLiteral("t%1.wav").arg(i, 3, 10, QLatin1Char('0')));
  const QString root = folder(QStringLiteral("m"));
  struct Case {
    int batch_files, heartbeat_files;
    double seconds;  // for batches and heartbeats alike, against a clock that never moves
    std::vector<int64_t> stored, beats;
  };
  std::vector<int64_t> every;
  for (int i = 1; i <= 250; ++i) every.push_back(i);
  std::vector<int64_t> beats_every = every;
  beats_every.push_back(250);  // the closing heartbeat of the folder scan
  const std::vector<Case> cases = {
      {100, 100, 5.0, {100, 200, 250}, {100, 200, 250}},
      {1000, 1000, 0.0, every, beats_every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch_files);
    std::vector<Call> calls;
    ScanLibraryOptions o = frozen(c.batch_files, c.seconds);
    o.heartbeat_files = c.heartbeat_files;
    o.heartbeat_seconds = c.seconds;
    o.on_progress = [&](const QString& p, int64_t d, int64_t t, const QString& x) { calls.push_back({p, d, t, x}); };
    test::LogCapture logs(QStringLiteral("corvalen.orchestrator"));
    EXPECT_EQ(scan_library(db(), QStringList{root}, o), 250);
    std::vector<int64_t> stored, beats;
    for (const Call& call : calls) {
      EXPECT_EQ(call.total, 0);
      EXPECT_EQ(call.phase, QStringLiteral("扫描"));
      (call.detail == root ? stored : beats).push_back(call.done);
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(beats, c.beats);
    EXPECT_TRUE(logs.lines()
                    .filter(QStringLiteral("INFO 扫描完成: root=%1 曲目=250 落库批次=%2 清理消失=0 耗时=0.00s")
                                .arg(root)
                                .arg(c.stored.size()))
                    .size() == 1)
        << logs.lines().join('\n').toStdString();
  }
  EXPECT_EQ(rows().size(), 250u);
}

TEST_F(LibraryScanTest, PrunesVanishedFilesAndDroppedCopiesOfItsOwnRootOnly) {
  wav(QStringLiteral("a"), QStringLiteral("keep.wav"));
  wav(QStringLiteral("a"), QStringLiteral("gone.wav"));
  wav(QStringLiteral("b"), QStringLiteral("other.wav"));
  const QString a = folder(QStringLiteral("a")), b = folder(QStringLiteral("b"));
  ASSERT_EQ(scan_library(db(), QStringList{a, b}, frozen()), 3);
  stdfs::remove(file(QStringLiteral("a"), QStringLiteral("gone.wav")));
  stdfs::remove(file(QStringLiteral("b"), QStringLiteral("other.wav")));
  // A copy with a copy suffix is stored by a batch, then dropped by de-duplication and pruned
  // (one of the two rows pruned).
  wav(QStringLiteral("a"), QStringLiteral("keep (1).wav"));
  test::LogCapture logs(QStringLiteral("corvalen.orchestrator"));
  EXPECT_EQ(scan_library(db(), QStringList{a}, frozen(1)), 1);
  EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{{a, a + "/keep.wav"}, {b, b + "/other.wav"}}));
  EXPECT_EQ(logs.lines().filter(QStringLiteral("清理消失=2")).size(), 1);
}

TEST_F(LibraryScanTest, NamesDifferingOnlyInCaseStayTwoTracks) {
  wav(QStringLiteral("m"), QStringLiteral("Song.wav"));
  wav(QStringLiteral("m"), QStringLiteral("song.wav"));
  const QString m = folder(QStringLiteral("m"));
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(scan_library(db(), QStringList{m}, frozen()), 2);
    EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{{m, m + "/Song.wav"}, {m, m + "/song.wav"}}));
  }
}

TEST_F(LibraryScanTest, RootsDefaultToActiveMusicFoldersAndAreRegistered) {
  test::LogCapture logs(QStringLiteral("corvalen.orchestrator"));
  int progress = 0;
  ScanLibraryOptions o = frozen();
  o.on_progress = [&](const QString&, int64_t, int64_t, const QString&) { ++progress; };
  EXPECT_EQ(scan_library(db(), std::nullopt, o), 0);
  EXPECT_EQ(scan_library(db(), QStringList{}, o), 0);
  EXPECT_EQ(logs.lines().filter(QStringLiteral("WARNING 无扫描根：先添加音乐文件夹")).size(), 2);
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(open()->query_one("SELECT COUNT(*) AS n FROM music_sources")->operator[]("n").to_int(), 0);

  wav(QStringLiteral("a"), QStringLiteral("x.wav"));
  wav(QStringLiteral("b"), QStringLiteral("y.wav"));
  const QString a = folder(QStringLiteral("a")), b = folder(QStringLiteral("b"));
  EXPECT_EQ(scan_library(db(), QStringList{a, b}, o), 2);  // unknown roots become active sources
  EXPECT_EQ(logs.lines().filter(QStringLiteral("扫描开始")),
            QStringList{QStringLiteral("INFO 扫描开始: 扫描根=2 库内现有=0 首 根=['%1', '%2']").arg(a, b)});
  EXPECT_EQ(logs.lines().filter(QStringLiteral("扫描总计")),
            QStringList{QStringLiteral("INFO 扫描总计: 2 曲目, 2 个扫描根, 总耗时 0.00s")});
  exec("UPDATE music_sources SET status = 'inactive' WHERE root_path = ?", {b});
  stdfs::remove(file(QStringLiteral("a"), QStringLiteral("x.wav")));
  wav(QStringLiteral("a"), QStringLiteral("z.wav"));
  EXPECT_EQ(scan_library(db(), QStringList{}, o), 1);  // the empty list scans the active one only
  EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{{a, a + "/z.wav"}, {b, b + "/y.wav"}}));
  EXPECT_EQ(scan_library(db(), QStringList{b}, o), 1);  // a given inactive root is active again
  auto c = open();
  EXPECT_EQ(storage::LibraryRepo(*c).sources().size(), 2u);
}

TEST_F(LibraryScanTest, CancelInSecondRootKeepsFirstCompleteAndSecondsOldRows) {
  wav(QStringLiteral("a"), QStringLiteral("a1.wav"));
  wav(QStringLiteral("a"), QStringLiteral("a2.wav"));
  wav(QStringLiteral("b"), QStringLiteral("b1.wav"));
  wav(QStringLiteral("b"), QStringLiteral("b2.wav"));
  const QString a = folder(QStringLiteral("a")), b = folder(QStringLiteral("b"));
  ASSERT_EQ(scan_library(db(), QStringList{a, b}, frozen()), 4);
  set_old_stamps();
  stdfs::remove(file(QStringLiteral("a"), QStringLiteral("a2.wav")));
  stdfs::remove(file(QStringLiteral("b"), QStringLiteral("b1.wav")));
  wav(QStringLiteral("b"), QStringLiteral("b0.wav"));

  int stored_in_b = 0;
  ScanLibraryOptions o = frozen(1);
  o.on_progress = [&](const QString&, int64_t done, int64_t, const QString& detail) {
    if (detail == b) stored_in_b = static_cast<int>(done);
  };
  o.check_cancelled = [&] {
    if (stored_in_b >= 1) throw CancelledError();
  };
  EXPECT_THROW(scan_library(db(), std::nullopt, o), CancelledError);
  EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{
                        {a, a + "/a1.wav"}, {b, b + "/b0.wav"}, {b, b + "/b1.wav"}, {b, b + "/b2.wav"}}));
  EXPECT_NE(stamp(a), QStringLiteral("2000-01-01 00:00:00"));
  EXPECT_EQ(stamp(b), QStringLiteral("2000-01-01 00:00:00"));
}

TEST_F(LibraryScanTest, UnavailableRootKeepsItsTracksPlaylistsAndStamp) {
  wav(QStringLiteral("drive"), QStringLiteral("x.wav"));
  wav(QStringLiteral("other"), QStringLiteral("y.wav"));
  const QString drive = folder(QStringLiteral("drive")), other = folder(QStringLiteral("other"));
  ASSERT_EQ(scan_library(db(), QStringList{drive, other}, frozen()), 2);
  int64_t playlist = 0;
  {
    auto c = open();
    storage::PlaylistRepo playlists(*c);
    playlist = playlists.create(QStringLiteral("晨泳"));
    for (const auto& r : c->query("SELECT id FROM tracks")) playlists.add_track(playlist, r["id"].to_int());
  }
  set_old_stamps();
  const auto before = rows();
  // Unplugged, then a plain file where the folder was.
  stdfs::rename(folder(QStringLiteral("drive")).toStdString(), folder(QStringLiteral("away")).toStdString());
  for (bool file_in_place : {false, true}) {
    SCOPED_TRACE(file_in_place);
    if (file_in_place) test::write_bytes(drive.toStdString(), "not a folder");
    test::LogCapture logs(QStringLiteral("corvalen.orchestrator"));
    EXPECT_EQ(scan_library(db(), std::nullopt, frozen()), 1);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(stamp(drive), QStringLiteral("2000-01-01 00:00:00"));
    EXPECT_EQ(logs.lines().filter(QStringLiteral("WARNING 扫描根不可用")).size(), 1);
    auto c = open();
    EXPECT_EQ(storage::PlaylistRepo(*c).count_tracks(playlist), 2);
  }
}

TEST_F(LibraryScanTest, FilesAddedByHandWithOtherExtensionsSurviveTheScan) {
  const QString m = folder(QStringLiteral("m"));
  wav(QStringLiteral("m"), QStringLiteral("scanned.wav"));
  test::write_audio(file(QStringLiteral("m"), QStringLiteral("added.ogg")), test::AudioKind::OGG, {{"TITLE", {"o"}}});
  ASSERT_EQ(scan_library(db(), QStringList{m}, frozen()), 1);
  int64_t playlist = 0;
  {
    auto c = open();
    playlist = storage::PlaylistRepo(*c).create(QStringLiteral("p"));
  }
  ImportFilesResult added = import_files(db(), {m + "/added.ogg"}, playlist);
  ASSERT_EQ(added.imported, 1);
  EXPECT_EQ(scan_library(db(), QStringList{m}, frozen()), 1);
  EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{{m, m + "/added.ogg"}, {m, m + "/scanned.wav"}}));
  {
    auto c = open();
    EXPECT_EQ(storage::PlaylistRepo(*c).count_tracks(playlist), 1);
  }
  // Once the file itself is gone, its row goes like any other.
  stdfs::remove(file(QStringLiteral("m"), QStringLiteral("added.ogg")));
  scan_library(db(), QStringList{m}, frozen());
  EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{{m, m + "/scanned.wav"}}));
}

// One file can be two rows: a music folder inside another, or a file added by hand before its
// folder. A scan that reads the file brings every row of it up to date, whichever folder it scans.
TEST_F(LibraryScanTest, AFileReadAgainUpdatesEveryRowOfIt) {
  struct Case {
    const char* name;
    bool added_by_hand;  // else the file's folder lies inside another music folder
  };
  for (const Case& c : {Case{"folder inside another", false}, Case{"file added before its folder", true}}) {
    SCOPED_TRACE(c.name);
    const QString outer = folder(QString::fromUtf8(c.name)), inner = outer + QStringLiteral("/sub");
    const stdfs::path song = file(QString::fromUtf8(c.name), QStringLiteral("sub/song.wav"));
    const QString path = inner + QStringLiteral("/song.wav");
    test::write_bytes(song, test::audio_bytes(test::AudioKind::WAV, 0.5));
    if (c.added_by_hand) {
      auto conn = open();
      const int64_t playlist = storage::PlaylistRepo(*conn).create(QString::fromUtf8(c.name));
      conn.reset();
      ASSERT_EQ(import_files(db(), {path}, playlist).imported, 1);
      ASSERT_EQ(scan_library(db(), QStringList{inner}, frozen()), 1);
    } else {
      ASSERT_EQ(scan_library(db(), QStringList{outer, inner}, frozen()), 2);
    }
    const auto rows_of_song = [&] {
      std::vector<std::pair<QString, int64_t>> out;
      auto conn = open();
      for (const auto& r : conn->query("SELECT sha256, duration_ms FROM tracks WHERE path = ?", {path}))
        out.emplace_back(r.at(0).to_text(), r.at(1).to_int());
      return out;
    };
    ASSERT_EQ(rows_of_song().size(), 2u);

    test::write_bytes(song, test::audio_bytes(test::AudioKind::WAV, 3.0));
    test::set_mtime_ns(song, test::mtime_ns(song) + 2'000'000'000);
    scan_library(db(), QStringList{inner}, frozen());
    const QString sha = providers::sha256_file(path);
    EXPECT_EQ(rows_of_song(), (std::vector<std::pair<QString, int64_t>>{{sha, 3000}, {sha, 3000}}));
  }
}

// --- conversion run ---------------------------------------------------------------------------

namespace {

domain::Track ncm(const QString& path) {
  domain::Track t = test::library_track(path);
  t.ext = QStringLiteral(".ncm");
  t.sha256 = path.toUtf8().toHex().left(64).leftJustified(64, '0');
  return t;
}

}  // namespace

TEST_F(LibraryScanTest, ConversionRunRecordsEveryOutcome) {
  {
    test::LogCapture logs(QStringLiteral("corvalen.orchestrator"));
    std::vector<Call> calls;
    EXPECT_EQ(convert_pending_library(db(),
                                      [&](const QString& p, int64_t d, int64_t t, const QString& x) {
                                        calls.push_back({p, d, t, x});
                                      }),
              0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(logs.lines(), QStringList{QStringLiteral("INFO NCM 转换: 无待处理")});
  }
  {
    auto c = open();
    storage::LibraryRepo library(*c);
    int64_t s = library.add_source(QStringLiteral("local"), QStringLiteral("/m"));
    library.upsert_tracks(s, {ncm("/m/a.ncm"), ncm("/m/b.ncm"), ncm("/m/c.ncm"), ncm("/m/done.ncm")});
    auto done = c->query_one("SELECT id FROM tracks WHERE path = '/m/done.ncm'");
    library.set_convert_status((*done)["id"].to_int(), QStringLiteral("done"), QStringLiteral("/m/gone.flac"));
    auto failed_before = c->query_one("SELECT id FROM tracks WHERE path = '/m/b.ncm'");
    library.set_convert_status((*failed_before)["id"].to_int(), QStringLiteral("failed"),
                               QStringLiteral("/m/old.flac"));
  }
  QStringList converted;
  PendingConverter converter = [&](const QString& source) {
    converted.push_back(source);
    conversion::ConversionResult r{source, {}, false, {}};
    if (source.endsWith(QStringLiteral("b.ncm")))
      r.error = QStringLiteral("转换器退出码 1");
    else
      r = {source, QString(source).replace(QStringLiteral(".ncm"), QStringLiteral(".flac")), true, {}};
    return r;
  };
  std::vector<Call> calls;
  test::LogCapture logs(QStringLiteral("corvalen.orchestrator"));
  EXPECT_EQ(convert_pending_library(
                db(),
                [&](const QString& p, int64_t d, int64_t t, const QString& x) {
                  calls.push_back({p, d, t, x});
                },
                converter),
            2);
  EXPECT_EQ(converted, (QStringList{"/m/a.ncm", "/m/b.ncm", "/m/c.ncm"}));
  EXPECT_EQ(calls,
            (std::vector<Call>{{"convert", 1, 3, "a.ncm"}, {"convert", 2, 3, "b.ncm"}, {"convert", 3, 3, "c.ncm"}}));
  EXPECT_EQ(logs.lines(), (QStringList{"INFO NCM 转换开始: 待处理 3", "INFO NCM 转换成功: a.ncm -> a.flac",
                                       "ERROR NCM 转换失败: /m/b.ncm 原因: 转换器退出码 1",
                                       "INFO NCM 转换成功: c.ncm -> c.flac", "INFO NCM 转换结束: 成功 2 / 共 3"}));
  auto c = open();
  std::vector<std::tuple<QString, QString, QString>> status;
  for (const auto& r :
       c->query("SELECT path, convert_status, COALESCE(converted_path, '') AS out FROM tracks ORDER BY path"))
    status.emplace_back(r["path"].to_text(), r["convert_status"].to_text(), r["out"].to_text());
  EXPECT_EQ(status, (std::vector<std::tuple<QString, QString, QString>>{{"/m/a.ncm", "done", "/m/a.flac"},
                                                                        {"/m/b.ncm", "failed", ""},
                                                                        {"/m/c.ncm", "done", "/m/c.flac"},
                                                                        {"/m/done.ncm", "done", "/m/gone.flac"}}));
}

namespace {

// Records the paths whose content the folder scan reads, from any reader thread.
class ContentReads {
 public:
  ContentReads() {
    previous_ = providers::detail::on_content_read.set([this](const QString& path) {
      std::lock_guard lock(mutex_);
      paths_ << path;
    });
  }
  ~ContentReads() { providers::detail::on_content_read.set(previous_); }
  // The paths read since the last call, sorted.
  QStringList take() {
    std::lock_guard lock(mutex_);
    QStringList out = paths_;
    paths_.clear();
    out.sort();
    return out;
  }

 private:
  std::function<void(const QString&)> previous_;
  std::mutex mutex_;
  QStringList paths_;
};

// Every track row of the library at `db_path` in id order, each column as text, without the
// time it was scanned (which every scan moves).
std::vector<QStringList> track_table(const QString& db_path) {
  auto conn = storage::connect(db_path);
  std::vector<QStringList> out;
  for (const storage::Row& row : conn->query("SELECT * FROM tracks ORDER BY id")) {
    QStringList cells;
    for (int i = 0; i < row.size(); ++i) {
      if (row.keys()[i] == QStringLiteral("scanned_at")) continue;
      cells << row.keys()[i] + QLatin1Char('=') +
                   (row.at(i).is_null() ? QStringLiteral("<null>") : row.at(i).to_text());
    }
    out.push_back(cells);
  }
  return out;
}

// The same bytes with the last one changed: same size, same format, other content.
std::string flip_last_byte(std::string bytes) {
  bytes.back() = char(bytes.back() ^ 0x5A);
  return bytes;
}

}  // namespace

TEST_F(LibraryScanTest, UnchangedRescanReadsNoFileAndStoresTheSameRowsAndLogs) {
  test::write_audio(file("m", "a.flac"), test::AudioKind::FLAC, {{"TITLE", {"晴天"}}, {"ARTIST", {"甲", "乙"}}});
  test::write_audio(file("m", "sub/b.mp3"), test::AudioKind::MP3, {{"DATE", {"2003"}}, {"TRACKNUMBER", {"3/9"}}});
  wav("m", "c - 标题.wav");
  const QString root = folder("m");
  const QStringList all = {root + "/a.flac", root + "/c - 标题.wav", root + "/sub/b.mp3"};
  ContentReads reads;
  auto scan = [&] {
    test::LogCapture logs;
    EXPECT_EQ(scan_library(db(), QStringList{root}, frozen()), 3);
    return logs.lines();
  };

  scan();
  EXPECT_EQ(reads.take(), all);
  const std::vector<QStringList> rows = track_table(db());

  // The rows it only confirms are not written at all: their scan time stays the time they were read.
  exec("UPDATE tracks SET scanned_at = '2000-01-01 00:00:00'");
  const QStringList unchanged_logs = scan();
  EXPECT_EQ(reads.take(), QStringList());
  EXPECT_EQ(track_table(db()), rows);
  EXPECT_EQ(open()->query_one("SELECT COUNT(*) FROM tracks WHERE scanned_at = '2000-01-01 00:00:00'")->at(0).to_int(),
            3);

  // Rows as a library from before file stamps holds them: each file is read once more, and that
  // rescan stores and says what the one that read nothing did.
  exec("UPDATE tracks SET mtime_ns = NULL, inode = NULL, ctime_ns = NULL");
  EXPECT_EQ(scan(), unchanged_logs);
  EXPECT_EQ(reads.take(), all);
  EXPECT_EQ(track_table(db()), rows);
  scan();
  EXPECT_EQ(reads.take(), QStringList());
}

// On a medium whose driver numbers its files anew at each mount the numbers are no part of the
// stamps, so a rescan after a remount reads nothing again; where the type keeps numbers, a file
// shown under another number is another file and is read again. With the readers taking the
// statuses and with the caller's thread alone.
TEST_F(LibraryScanTest, ARescanAfterARemountTrustsTheStampsAsTheMediumsTypeSays) {
  const QString root = folder("m");
  const QStringList names = {"a.wav", "x/b.wav", "x/c.wav", "y/d.wav"};
  QStringList all;
  for (const QString& name : names) {
    wav("m", name);
    all << root + "/" + name;
  }
  ContentReads reads;
  struct Case {
    const char* type;
    bool read_again;
  };
  for (const Case& c : {Case{"fuseblk", false}, Case{"ext4", true}}) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.type) + " threads=" + std::to_string(threads));
      test::RenumberingMedium medium(stdfs::path(root.toStdString()), QString::fromUtf8(c.type));
      ScanLibraryOptions o = frozen();
      o.read_threads = threads;
      ASSERT_EQ(scan_library(db(), QStringList{root}, o), 4);
      reads.take();
      medium.remount();
      ASSERT_EQ(scan_library(db(), QStringList{root}, o), 4);
      EXPECT_EQ(reads.take(), c.read_again ? all : QStringList());
    }
  }
}

TEST_F(LibraryScanTest, FileChangedWithItsSizeKeptIsReadAgain) {
  const std::string bytes = test::audio_bytes(test::AudioKind::WAV, 0.02);
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&, int64_t old_mtime_ns)> change;
  };
  const std::vector<Case> cases = {
      {"edited in place, new modification time",
       [&](const stdfs::path& p, int64_t old) {
         test::write_bytes(p, flip_last_byte(bytes));
         test::set_mtime_ns(p, old + 2'000'000'000);
       }},
      {"edited in place, modification time put back",
       [&](const stdfs::path& p, int64_t old) {
         test::write_bytes(p, flip_last_byte(bytes));
         test::set_mtime_ns(p, old);
       }},
      {"replaced by another file of the same size and time",
       [&](const stdfs::path& p, int64_t old) {
         const stdfs::path other = p.parent_path() / "other.tmp";
         test::write_bytes(other, flip_last_byte(bytes));
         test::set_mtime_ns(other, old);
         stdfs::rename(other, p);
       }},
  };
  const QString root = folder("m");
  ContentReads reads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path song = file("m", "song.wav");
    test::write_bytes(song, bytes);
    wav("m", "other.wav");
    scan_library(db(), QStringList{root}, frozen());
    reads.take();

    c.change(song, test::mtime_ns(song));
    scan_library(db(), QStringList{root}, frozen());
    EXPECT_EQ(reads.take(), QStringList{root + "/song.wav"});
    auto conn = open();
    EXPECT_EQ(conn->query_one("SELECT sha256 FROM tracks WHERE path = ?", {root + "/song.wav"})->at(0).to_text(),
              providers::sha256_file(root + "/song.wav"));
    EXPECT_NE(providers::sha256_file(root + "/song.wav"), providers::sha256_file(root + "/other.wav"));

    // What the read found is trusted from now on.
    scan_library(db(), QStringList{root}, frozen());
    EXPECT_EQ(reads.take(), QStringList());
  }
}

TEST_F(LibraryScanTest, ParallelScanStoresWhatTheSequentialScanStores) {
  // Tags of several formats, a file the tag reader does not recognise, a copy dropped by the
  // dedupe, a named pipe and a dangling link (both skipped with a warning), a name that is not
  // UTF-8, a post-processing folder, and enough plain files for the readers to overlap.
  test::write_audio(file("m", "a.flac"), test::AudioKind::FLAC, {{"TITLE", {"晴天"}}, {"ARTIST", {"甲", "乙"}}});
  test::write_audio(file("m", "x/b.mp3"), test::AudioKind::MP3, {{"DATE", {"2003"}}, {"TRACKNUMBER", {"3/9"}}});
  test::write_audio(file("m", "x/c.wav"), test::AudioKind::WAV, {{"ALBUM", {"专辑"}}, {"ALBUMARTIST", {"丙"}}});
  test::write_audio(file("m", "x/d.m4a"), test::AudioKind::M4A, {{"TITLE", {"标题"}}});
  test::write_bytes(file("m", "x/not audio.mp3"), "just some text");
  wav("m", "Song.wav");
  wav("m", "Song (1).wav");
  ASSERT_EQ(::mkfifo(file("m", "pipe.mp3").c_str(), 0600), 0);
  stdfs::create_symlink(file("m", "missing.flac"), file("m", "dead.flac"));
  const stdfs::path bad_name = stdfs::path(folder("m").toStdString()) / "bad\xff.wav";
  test::write_bytes(bad_name, "x");
  wav("m", ".corvalen-postprocess/p.wav");
  for (int i = 0; i < 40; ++i) wav(QStringLiteral("m/y%1").arg(i % 5), QStringLiteral("t%1.wav").arg(i));
  const QString root = folder("m");

  auto run = [&](int threads, const QString& db_path) {
    ScanLibraryOptions o = frozen(7);
    o.read_threads = threads;
    test::LogCapture logs;
    scan_library(db_path, QStringList{root}, o);
    return logs.lines();
  };
  const QString sequential = dir_.filePath("sequential.db"), parallel = dir_.filePath("parallel.db");
  const QStringList sequential_logs = run(1, sequential);
  EXPECT_EQ(run(8, parallel), sequential_logs);
  const std::vector<QStringList> rows = track_table(sequential);
  EXPECT_EQ(rows.size(), 46u);
  EXPECT_EQ(track_table(parallel), rows);
  // A rescan takes the unchanged files from the rows, in either form.
  EXPECT_EQ(run(8, parallel), run(1, sequential));
  EXPECT_EQ(track_table(parallel), rows);
  EXPECT_EQ(track_table(sequential), rows);
  stdfs::remove(bad_name);  // a name the temporary folder cannot spell
}

// --- what a scan could not read, and files that moved -----------------------------------------

namespace {

// A library of songs of their own content each, in one music folder, held by the playlist "own".
class KeptScanTest : public LibraryScanTest {
 public:
  using LibraryScanTest::folder;
  using LibraryScanTest::open;
  // A WAV whose content (and size) is its own: `n` varies its length.
  void song(const QString& rel, int n) {
    test::write_bytes(stdfs::path(m().toStdString()) / rel.toStdString(),
                      test::audio_bytes(test::AudioKind::WAV, 0.02 + 0.001 * n));
  }
  QString m() const { return folder(QStringLiteral("m")); }
  QString at(const QString& rel) const { return m() + QLatin1Char('/') + rel; }
  // Scans, then puts every track into the playlist "own".
  void library_of(const QStringList& songs) {
    for (int i = 0; i < songs.size(); ++i) song(songs[i], i);
    ASSERT_EQ(scan_library(db(), QStringList{m()}, frozen()), songs.size());
    auto c = open();
    storage::PlaylistRepo playlists(*c);
    own_ = playlists.create(QStringLiteral("own"));
    for (const auto& r : c->query("SELECT id FROM tracks ORDER BY path")) playlists.add_track(own_, r["id"].to_int());
  }
  ScanLibraryReport scan(const ScanLibraryOptions& base = frozen()) {
    ScanLibraryReport report;
    ScanLibraryOptions o = base;
    o.report = &report;
    scan_library(db(), QStringList{m()}, o);
    return report;
  }
  // The paths of the tracks, relative to the music folder, sorted.
  QStringList paths() {
    QStringList out;
    for (const auto& [root, path] : rows()) out << path.mid(m().size() + 1);
    return out;
  }
  // The paths of the playlist's members, in their order.
  QStringList own() {
    QStringList out;
    auto c = open();
    for (const storage::Row& r : storage::PlaylistRepo(*c).tracks(own_)) out << r["path"].to_text().mid(m().size() + 1);
    return out;
  }
  int64_t id_of(const QString& rel) {
    return open()->query_one("SELECT id FROM tracks WHERE path = ?", {at(rel)})->at(0).to_int();
  }
  int64_t own_ = 0;
};

const QStringList FOUR = {"a.wav", "d.wav", "sub/b.wav", "sub/c.wav"};

// The heading of the folders that hold songs seen gone back, which names the step that lets them go.
const QString HOLDING_HEADING = QStringLiteral(
    "无法读取、其中可能有已不在的歌曲的文件夹（歌曲确已删除时，可用「文件 → 清理不可访问的扫描根」移除这些歌曲）：");

}  // namespace

// A listing that fails, a file that cannot be read, a folder replaced by a dead link: what the
// scan could not see keeps its tracks and their places, a song deleted meanwhile stays while what
// could not be read may hold it (a dead link is no place a song moved to), and the run says which
// folders and how many songs it could not read, new files among them. Once readable again, the
// next scan is complete, the deleted song goes and nothing else was lost.
TEST_F(KeptScanTest, WhatItCouldNotReadKeepsItsTracksAndPlaylistsAndIsSaid) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(KeptScanTest&)> fault;  // gives the repair
    QString unread_folder;                                      // relative; "" is the music folder
    int64_t unread_songs;
    QStringList kept;  // what stays of FOUR, d.wav deleted
    int64_t held = 1;  // d.wav, kept while what could not be read may hold it
  };
  using Listing = std::function<int(const QString&, size_t)>;
  auto failing_listing = [](const QString& dir, size_t after) {
    return [dir, after](KeptScanTest&) {
      auto scope = std::make_shared<test::SeamScope<Seam<Listing>, Listing>>(
          providers::detail::listing_fault,
          Listing([dir, after](const QString& d, size_t n) { return d == dir && n >= after ? EIO : 0; }));
      return std::function<void()>([scope]() mutable { scope.reset(); });
    };
  };
  const std::vector<Case> cases = {
      {"a listing that fails after its first name", failing_listing(folder("m/sub"), 1), "sub", 1, FOUR},
      {"a folder that cannot be listed", failing_listing(folder("m/sub"), 0), "sub", 2, FOUR},
      {"a folder that cannot be opened",
       [](KeptScanTest& t) {
         using Open = std::function<int(const QString&)>;
         auto scope = std::make_shared<test::SeamScope<Seam<Open>, Open>>(
             providers::detail::open_fault,
             Open([sub = t.at("sub")](const QString& d) { return d == sub ? EACCES : 0; }));
         return std::function<void()>([scope]() mutable { scope.reset(); });
       },
       "sub", 2, FOUR},
      {"a music folder whose listing fails", failing_listing(folder("m"), 0), "", 4, FOUR, 0},
      {"a file whose read fails",
       [](KeptScanTest& t) {
         const stdfs::path b = stdfs::path(t.at("sub/b.wav").toStdString());
         test::set_mtime_ns(b, test::mtime_ns(b) + 2'000'000'000);  // read again, not confirmed
         using Read = std::function<void(const QString&)>;
         auto scope = std::make_shared<test::SeamScope<Seam<Read>, Read>>(
             providers::detail::on_content_read, Read([b = t.at("sub/b.wav")](const QString& path) {
               if (path == b) throw std::system_error(EIO, std::generic_category(), "read");
             }));
         return std::function<void()>([scope]() mutable { scope.reset(); });
       },
       "sub", 1, FOUR},
      {"a new file whose read fails",
       [](KeptScanTest& t) {
         t.song("sub/new.wav", 9);
         using Read = std::function<void(const QString&)>;
         auto scope = std::make_shared<test::SeamScope<Seam<Read>, Read>>(
             providers::detail::on_content_read, Read([n = t.at("sub/new.wav")](const QString& path) {
               if (path == n) throw std::system_error(EIO, std::generic_category(), "read");
             }));
         return std::function<void()>([scope, n = t.at("sub/new.wav")]() mutable {
           scope.reset();
           stdfs::remove(n.toStdString());
         });
       },
       "sub", 1, FOUR},
      {"a folder replaced by a dead link",
       [](KeptScanTest& t) {
         const stdfs::path sub = stdfs::path(t.at("sub").toStdString());
         const stdfs::path away = stdfs::path(t.folder("away").toStdString());
         stdfs::rename(sub, away);
         stdfs::create_directory_symlink(away.string() + ".unplugged", sub);
         return std::function<void()>([sub, away] {
           stdfs::remove(sub);
           stdfs::rename(away, sub);
         });
       },
       "sub",
       2,
       {"a.wav", "sub/b.wav", "sub/c.wav"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(m().toStdString());
    for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove((db() + suffix).toStdString());
    library_of(FOUR);
    const int64_t b = id_of("sub/b.wav");
    stdfs::remove(stdfs::path(at("d.wav").toStdString()));
    std::function<void()> repair = c.fault(*this);
    test::LogCapture logs(QStringLiteral("corvalen"));
    const ScanLibraryReport report = scan();
    repair();
    EXPECT_EQ(paths(), c.kept);
    EXPECT_EQ(own(), c.kept);
    EXPECT_EQ(id_of("sub/b.wav"), b);
    EXPECT_EQ(report.unread_folders, QStringList{c.unread_folder.isEmpty() ? m() : at(c.unread_folder)});
    EXPECT_EQ(report.unread_songs, c.unread_songs);
    EXPECT_EQ(report.held_songs, c.held);
    // A song seen gone that stays is said with the folder that keeps it.
    EXPECT_EQ(unread_summary(report),
              QStringLiteral("（1 个文件夹无法读取，%1 首歌曲未能读取；库中已有的记录保持不变）").arg(c.unread_songs) +
                  (c.held ? QStringLiteral("（因文件夹「%1」无法读取，1 首已不在的歌曲暂时保留）").arg(at("sub"))
                          : QString()));
    // The folder that holds the song back is named again with the step that lets the song go.
    EXPECT_EQ(unread_lines(report), (QStringList{QStringLiteral("无法读取的文件夹："),
                                                 QStringLiteral("  - ") + report.unread_folders.value(0)} +
                                     (c.held ? QStringList{HOLDING_HEADING, "  - " + at("sub")} : QStringList{})));
    EXPECT_FALSE(logs.messages(WARNING).isEmpty());

    const ScanLibraryReport again = scan();
    EXPECT_TRUE(again.complete());
    EXPECT_EQ(paths(), (QStringList{"a.wav", "sub/b.wav", "sub/c.wav"}));
    EXPECT_EQ(own(), (QStringList{"a.wav", "sub/b.wav", "sub/c.wav"}));
    EXPECT_EQ(id_of("sub/b.wav"), b);
  }
}

// A dead link that keeps no song (a cover picture on a drive not attached) may be anything, and
// the scan says nothing of it.
TEST_F(KeptScanTest, ADeadLinkOfNoSongIsNotWarnedAbout) {
  library_of({"a.wav", "sub/b.wav"});
  stdfs::create_symlink(folder("away").toStdString() + "/cover.jpg", at("sub/cover.jpg").toStdString());
  for (int i = 0; i < 2; ++i) {
    test::LogCapture logs(QStringLiteral("corvalen"));
    EXPECT_TRUE(scan().complete());
    EXPECT_EQ(logs.messages(WARNING), QStringList{});
    EXPECT_EQ(paths(), (QStringList{"a.wav", "sub/b.wav"}));
  }
}

// Run as root, a folder of mode 000 can be read all the same: there the seams above stand in.
TEST_F(KeptScanTest, FoldersOfMode000KeepTheirTracks) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, who reads a folder of mode 000 all the same";
  library_of(FOUR);
  for (const QString& locked : {at("sub"), m()}) {
    SCOPED_TRACE(locked.toStdString());
    ASSERT_EQ(::chmod(locked.toUtf8().constData(), 0), 0);
    const ScanLibraryReport report = scan();
    ::chmod(locked.toUtf8().constData(), 0755);
    EXPECT_EQ(paths(), FOUR);
    EXPECT_EQ(own(), FOUR);
    EXPECT_EQ(report.unread_folders, QStringList{locked});
    EXPECT_EQ(report.unread_songs, locked == m() ? 4 : 2);
  }
}

namespace {

// Stand-in drives for the folder scan: a folder answers with the drive given for the nearest
// folder at or above it, every other with "uuid:HOME".
class StandInDrives {
 public:
  StandInDrives()
      : scope_(mounts::detail::set_drive_query([this](const QString& folder) -> std::optional<QString> {
          std::lock_guard lock(mutex_);
          for (QString dir = folder;; dir = fs::parent_of(dir)) {
            if (const auto it = drives_.find(dir); it != drives_.end()) return it->second;
            if (dir == fs::parent_of(dir)) return QStringLiteral("uuid:HOME");
          }
        })) {}
  ~StandInDrives() { mounts::detail::set_drive_query(scope_); }
  void at(const QString& folder, const QString& drive) {
    std::lock_guard lock(mutex_);
    drives_[folder] = drive;
  }

 private:
  std::mutex mutex_;
  std::map<QString, QString> drives_;
  mounts::detail::DriveQuery scope_;
};

// The folder emptied, its content kept at `away` (a drive pulled out, its mount point left).
void pull_out(const stdfs::path& folder, const stdfs::path& away) {
  stdfs::rename(folder, away);
  stdfs::create_directory(folder);
}
void plug_in(const stdfs::path& folder, const stdfs::path& away) {
  stdfs::remove_all(folder);
  stdfs::rename(away, folder);
}

}  // namespace

// A drive that is not attached leaves its mount point: an empty folder, or one that holds other
// things than the songs. Its songs stay, said as on a drive not attached; another drive mounted
// there is read as what it is, whatever device number it was given.
TEST_F(KeptScanTest, AMountPointWithoutItsDriveKeepsItsTracks) {
  StandInDrives drives;
  drives.at(m(), QStringLiteral("uuid:A"));
  library_of(FOUR);
  const stdfs::path drive = stdfs::path(m().toStdString()), away = drive.string() + ".drive";
  pull_out(drive, away);
  drives.at(m(), QStringLiteral("uuid:HOME"));
  ScanLibraryReport report = scan();
  EXPECT_EQ(paths(), FOUR);
  EXPECT_EQ(own(), FOUR);
  EXPECT_EQ(report.detached_folders, QStringList{m()});
  EXPECT_EQ(report.detached_songs, 4);
  EXPECT_TRUE(report.unread_folders.isEmpty());
  EXPECT_EQ(unread_summary(report), QStringLiteral("（4 首歌曲所在的磁盘未连接，库中记录保留）"));
  EXPECT_EQ(
      unread_lines(report),
      (QStringList{
          QStringLiteral(
              "歌曲所在的磁盘未连接的文件夹（不再用那块磁盘时，可用「文件 → 清理不可访问的扫描根」移除这些歌曲）："),
          "  - " + m()}));

  // Something else in it, on the drive the songs were read from, is the user's own doing.
  test::write_bytes(drive / "readme.txt", "not music");
  drives.at(m(), QStringLiteral("uuid:A"));
  EXPECT_TRUE(scan().complete());
  EXPECT_TRUE(paths().isEmpty());
  plug_in(drive, away);
  ASSERT_TRUE(scan().complete());
  auto c = open();
  storage::PlaylistRepo(*c).add_tracks(own_, {id_of("a.wav"), id_of("d.wav")});

  // Another drive at the mount point (the same device number or not: the stand-in names the
  // drive) with other songs: they are songs of their own, and the first drive's stay with their
  // places. Scanned again, it is still so; the run counts what it stored.
  pull_out(drive, away);
  test::write_bytes(drive / "readme.txt", "not music");
  song("other.wav", 20);
  song("sub/other.wav", 21);
  drives.at(m(), QStringLiteral("uuid:B"));
  const QStringList both = {"a.wav", "d.wav", "other.wav", "sub/b.wav", "sub/c.wav", "sub/other.wav"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    report = {};
    ScanLibraryOptions o = frozen();
    o.report = &report;
    EXPECT_EQ(scan_library(db(), QStringList{m()}, o), 2);
    EXPECT_EQ(paths(), both);
    EXPECT_EQ(own(), (QStringList{"a.wav", "d.wav"}));
    // Named by the deepest folder that holds them all, not by the folders the other drive has.
    EXPECT_EQ(report.detached_folders, QStringList{m()});
    EXPECT_EQ(report.detached_songs, 4);
  }

  // The first drive back: its songs are there (a song deleted meanwhile goes), the other drive's
  // stay, as on a drive not attached.
  const stdfs::path second = drive.string() + ".second";
  stdfs::rename(drive, second);
  plug_in(drive, away);
  stdfs::remove(drive / "d.wav");
  drives.at(m(), QStringLiteral("uuid:A"));
  report = scan();
  EXPECT_EQ(paths(), (QStringList{"a.wav", "other.wav", "sub/b.wav", "sub/c.wav", "sub/other.wav"}));
  EXPECT_EQ(own(), QStringList{"a.wav"});
  EXPECT_EQ(report.detached_songs, 2);
  EXPECT_TRUE(report.unread_folders.isEmpty());
}

// A drive that shares a path with the one its songs came from: the file there is not taken for
// the song (which keeps its file's digest and its places), and the run says so; the rest of the
// first drive's songs stay too.
TEST_F(KeptScanTest, AFileOfAnotherDriveAtASongsPathIsNotTakenForIt) {
  StandInDrives drives;
  drives.at(m(), QStringLiteral("uuid:A"));
  library_of(FOUR);
  const int64_t a = id_of("a.wav");
  const QString digest = providers::sha256_file(at("a.wav"));
  const stdfs::path drive = stdfs::path(m().toStdString());
  pull_out(drive, drive.string() + ".drive");
  song("a.wav", 30);  // the same path, another song
  song("new.wav", 31);
  drives.at(m(), QStringLiteral("uuid:B"));
  ScanLibraryReport report;
  ScanLibraryOptions o = frozen();
  o.report = &report;
  EXPECT_EQ(scan_library(db(), QStringList{m()}, o), 1);
  EXPECT_EQ(paths(), (QStringList{"a.wav", "d.wav", "new.wav", "sub/b.wav", "sub/c.wav"}));
  EXPECT_EQ(own(), FOUR);
  EXPECT_EQ(id_of("a.wav"), a);
  EXPECT_EQ(open()->query_one("SELECT sha256 FROM tracks WHERE id = ?", {a})->at(0).to_text(), digest);
  EXPECT_EQ(report.other_drive_files, QStringList{at("a.wav")});
  EXPECT_EQ(report.detached_songs, 4);
  EXPECT_EQ(unread_summary(report), QStringLiteral("（4 首歌曲所在的磁盘未连接，库中记录保留）"
                                                   "（1 个文件与另一磁盘上的歌曲同路径，未入库）"));
  EXPECT_EQ(unread_lines(report).mid(2),
            (QStringList{QStringLiteral("与另一磁盘上的歌曲同路径、未入库的文件："), "  - " + at("a.wav")}));
}

// A drive mounted on a folder below a music folder answers for the songs read from it: pulled
// out, they stay with their places while the rest of the music folder is scanned as ever.
TEST_F(KeptScanTest, SongsOfADriveMountedBelowTheMusicFolderStayWhenItIsPulledOut) {
  StandInDrives drives;
  drives.at(at("usb"), QStringLiteral("uuid:USB"));
  library_of({"a.wav", "gone.wav", "usb/x.wav", "usb/album/y.wav"});
  const stdfs::path usb = stdfs::path(at("usb").toStdString()), away = folder("usb.drive").toStdString();
  pull_out(usb, away);
  stdfs::remove(stdfs::path(at("gone.wav").toStdString()));
  drives.at(at("usb"), QStringLiteral("uuid:HOME"));
  const ScanLibraryReport report = scan();
  EXPECT_EQ(paths(), (QStringList{"a.wav", "usb/album/y.wav", "usb/x.wav"}));
  EXPECT_EQ(own(), (QStringList{"a.wav", "usb/album/y.wav", "usb/x.wav"}));
  EXPECT_EQ(report.detached_folders, QStringList{at("usb")});
  EXPECT_EQ(report.detached_songs, 2);
  plug_in(usb, away);
  drives.at(at("usb"), QStringLiteral("uuid:USB"));
  EXPECT_TRUE(scan().complete());
  EXPECT_EQ(own(), (QStringList{"a.wav", "usb/album/y.wav", "usb/x.wav"}));
}

// The names a folder's listing gave are there: a drive that leaves after its folder was listed
// (unmounted lazily, its mount point left empty) answers "no such file" for every one of them,
// which leaves them unread, not gone.
TEST_F(KeptScanTest, ANameListedAndThenGoneIsUnreadNotGone) {
  library_of(FOUR);
  const stdfs::path drive = stdfs::path(m().toStdString()), away = drive.string() + ".drive";
  // On the caller's thread alone (which opens each file first) and with readers (which take each
  // file's status by its path first).
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    bool left = false;
    using Listing = std::function<int(const QString&, size_t)>;
    // The drive leaves once the music folder's three names are listed, before its files are read.
    const test::SeamScope<Seam<Listing>, Listing> leaves(providers::detail::listing_fault,
                                                         Listing([&](const QString& dir, size_t listed) {
                                                           if (dir == m() && listed == 3 && !std::exchange(left, true))
                                                             pull_out(drive, away);
                                                           return 0;
                                                         }));
    ScanLibraryOptions o = frozen();
    o.read_threads = threads;
    const ScanLibraryReport report = scan(o);
    ASSERT_TRUE(left);
    plug_in(drive, away);
    EXPECT_EQ(paths(), FOUR);
    EXPECT_EQ(own(), FOUR);
    EXPECT_EQ(report.unread_folders, (QStringList{m(), at("sub")}));
    EXPECT_EQ(report.unread_songs, 4);
  }
}

// A song moved into a folder the scan cannot read may be in there: it stays, among what the scan
// could not read, and is the same track once the folder can be read. A folder that cannot be
// read with no song of the library below it, and nothing gone, is a note; the run is complete.
TEST_F(KeptScanTest, ASongMovedIntoAFolderThatCannotBeReadStays) {
  library_of({"a.wav", "b.wav"});
  const int64_t b = id_of("b.wav");
  const stdfs::path base = stdfs::path(m().toStdString());
  stdfs::create_directories(base / "locked");
  using Open = std::function<int(const QString&)>;
  auto scope = std::make_unique<test::SeamScope<Seam<Open>, Open>>(
      providers::detail::open_fault,
      Open([locked = at("locked")](const QString& dir) { return dir == locked ? EACCES : 0; }));
  ScanLibraryReport report = scan();
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(report.noted_folders, QStringList{at("locked")});
  EXPECT_EQ(unread_summary(report), QString());
  EXPECT_EQ(unread_lines(report),
            (QStringList{QStringLiteral("未能读取的文件夹（其中没有库中的歌曲）："), "  - " + at("locked")}));

  stdfs::rename(base / "b.wav", base / "locked" / "b.wav");
  report = scan();
  EXPECT_EQ(paths(), (QStringList{"a.wav", "b.wav"}));
  EXPECT_EQ(own(), (QStringList{"a.wav", "b.wav"}));
  EXPECT_FALSE(report.complete());
  EXPECT_TRUE(report.unread_folders.isEmpty());
  EXPECT_EQ(report.holding_folders, QStringList{at("locked")});
  EXPECT_EQ(report.held_songs, 1);
  EXPECT_TRUE(report.noted_folders.isEmpty());
  EXPECT_EQ(unread_summary(report),
            QStringLiteral("（因文件夹「%1」无法读取，1 首已不在的歌曲暂时保留）").arg(at("locked")));
  EXPECT_EQ(unread_lines(report), (QStringList{HOLDING_HEADING, "  - " + at("locked")}));
  // Two such folders: the first named, with how many.
  stdfs::create_directories(base / "locked2");
  auto two = std::make_unique<test::SeamScope<Seam<Open>, Open>>(
      providers::detail::open_fault, Open([locked = at("locked"), locked2 = at("locked2")](const QString& dir) {
        return dir == locked || dir == locked2 ? EACCES : 0;
      }));
  report = scan();
  EXPECT_EQ(unread_summary(report),
            QStringLiteral("（因文件夹「%1」等 2 个文件夹无法读取，1 首已不在的歌曲暂时保留）").arg(at("locked")));
  EXPECT_EQ(unread_lines(report), (QStringList{HOLDING_HEADING, "  - " + at("locked"), "  - " + at("locked2")}));
  two.reset();
  stdfs::remove(base / "locked2");

  scope.reset();
  EXPECT_TRUE(scan().complete());
  EXPECT_EQ(own(), (QStringList{"a.wav", "locked/b.wav"}));
  EXPECT_EQ(id_of("locked/b.wav"), b);
}

// Songs the user deleted while a folder that cannot be read lies in the music folder stay (they
// may have been moved in there), said with the step that lets them go, and 「清理不可访问的扫描根」
// offers them by that folder with their places in playlists, the music folder itself staying. A
// held song back at its path is not offered, nor is any while the folder opens again (the next
// scan judges them); once they are let go, the scan is complete and offers nothing.
TEST_F(KeptScanTest, TheCleanUpOffersSongsHeldForAFolderThatCannotBeRead) {
  library_of({"a.wav", "b.wav", "c.wav", "sub/d.wav"});
  const stdfs::path base = stdfs::path(m().toStdString());
  stdfs::create_directories(base / "locked");
  using Open = std::function<int(const QString&)>;
  auto locked = std::make_unique<test::SeamScope<Seam<Open>, Open>>(
      providers::detail::open_fault, Open([l = at("locked")](const QString& dir) { return dir == l ? EACCES : 0; }));
  EXPECT_TRUE(scan().complete());
  EXPECT_TRUE(roots_to_purge(*open()).empty()) << "a folder that cannot be read holds nothing back by itself";

  const int64_t b = id_of("b.wav"), d = id_of("sub/d.wav");
  stdfs::remove(base / "b.wav");
  stdfs::remove(base / "sub" / "d.wav");
  ScanLibraryReport report = scan();
  EXPECT_EQ(report.held_songs, 2);
  EXPECT_EQ(own(), (QStringList{"a.wav", "b.wav", "c.wav", "sub/d.wav"}));
  EXPECT_EQ(unread_summary(report),
            QStringLiteral("（因文件夹「%1」无法读取，2 首已不在的歌曲暂时保留）").arg(at("locked")));
  EXPECT_EQ(unread_lines(report), (QStringList{HOLDING_HEADING, "  - " + at("locked")}));
  RootsToPurge offered = roots_to_purge(*open());
  EXPECT_TRUE(offered.unreachable.isEmpty());
  EXPECT_TRUE(offered.emptied.isEmpty());
  EXPECT_TRUE(offered.detached.empty());
  ASSERT_EQ(offered.held.size(), 1u);
  EXPECT_EQ(offered.held[0].root, m());
  EXPECT_EQ(offered.held[0].tracks, (std::vector<int64_t>{b, d}));
  EXPECT_EQ(offered_line(offered.held[0]), at("locked") + QStringLiteral("（2 首，2 个歌单位置）"));
  EXPECT_TRUE(roots_to_purge(*open(), false).empty()) << "the songs are asked for only when wanted";

  // One back at its path is the scan's again; none is offered while the folder opens.
  song("b.wav", 1);
  offered = roots_to_purge(*open());
  ASSERT_EQ(offered.held.size(), 1u);
  EXPECT_EQ(offered.held[0].tracks, std::vector<int64_t>{d});
  EXPECT_EQ(offered_line(offered.held[0]), at("locked") + QStringLiteral("（1 首，1 个歌单位置）"));
  locked.reset();
  EXPECT_TRUE(roots_to_purge(*open()).empty());
  locked = std::make_unique<test::SeamScope<Seam<Open>, Open>>(
      providers::detail::open_fault, Open([l = at("locked")](const QString& dir) { return dir == l ? EACCES : 0; }));

  // Let go as the clean-up lets them go: the scan holds nothing back any more.
  storage::LibraryRepo(*open()).delete_tracks(roots_to_purge(*open()).held[0].tracks);
  report = scan();
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(report.noted_folders, QStringList{at("locked")});
  EXPECT_EQ(paths(), (QStringList{"a.wav", "b.wav", "c.wav"}));
  EXPECT_EQ(own(), (QStringList{"a.wav", "b.wav", "c.wav"}));
  EXPECT_EQ(id_of("b.wav"), b);
  EXPECT_TRUE(roots_to_purge(*open()).empty());
}

// A music folder the user emptied is said to be empty, keeps its songs until the user lets them go,
// and is offered to 「清理不可访问的扫描根」 (a folder that opens, whose songs are all gone); an
// empty folder of no songs and a folder that holds its songs are not.
TEST_F(KeptScanTest, AnEmptiedMusicFolderIsSaidEmptyAndOfferedToTheCleanUp) {
  library_of(FOUR);
  const QString spare = folder("spare");
  stdfs::create_directories(spare.toStdString());
  wav("full", "song.wav");
  scan_library(db(), QStringList{spare, folder("full")}, frozen());
  for (const stdfs::directory_entry& e : stdfs::directory_iterator(m().toStdString())) stdfs::remove_all(e.path());
  const ScanLibraryReport report = scan();
  EXPECT_EQ(own(), FOUR);
  EXPECT_EQ(report.empty_roots, QStringList{m()});
  EXPECT_EQ(report.empty_root_songs, 4);
  EXPECT_TRUE(report.unread_folders.isEmpty());
  EXPECT_EQ(unread_summary(report), QStringLiteral("（1 个音乐文件夹是空的，其中的 4 首歌曲保留）"));
  EXPECT_EQ(unread_lines(report),
            (QStringList{QStringLiteral("空的音乐文件夹（歌曲已不在时，可用「文件 → 清理不可访问的扫描根」移除）："),
                         "  - " + m()}));
  auto c = open();
  const RootsToPurge offered = roots_to_purge(*c);
  EXPECT_EQ(offered.emptied, QStringList{m()});
  EXPECT_TRUE(offered.unreachable.isEmpty());
}

namespace {

// A music folder on a drive of its own (a tmpfs bind-mounted, at the music folder or at a folder
// below it), pulled out: its mount point is left, empty, on the drive above it. The real drives'
// identities tell them apart.
void an_unplugged_drive(bool below) {
  test::enter_mount_namespace();
  QTemporaryDir dir;
  test::TempAppData appdata;
  const stdfs::path base = stdfs::path(dir.path().toStdString()), store = base / "store", music = base / "music",
                    drive = below ? music / "usb" : music;
  const QString db = dir.filePath(QStringLiteral("library.db")), root = fs::from_path(music);
  stdfs::create_directories(store);
  stdfs::create_directories(drive);
  test::Mounts mounts;
  mounts.tmpfs(store);
  if (below) test::write_bytes(music / "home.wav", test::audio_bytes(test::AudioKind::WAV, 0.04));
  for (const char* name : {"a.wav", "b.wav"})
    test::write_bytes(store / name, test::audio_bytes(test::AudioKind::WAV, name[0] == 'a' ? 0.02 : 0.03));
  // lost+found at the drive's root, which only its owner may list: passed over without a word.
  stdfs::create_directories(store / "lost+found");
  using Open = std::function<int(const QString&)>;
  const test::SeamScope<Seam<Open>, Open> locked(
      providers::detail::open_fault,
      Open([](const QString& dir) { return fs::file_name_of(dir) == QLatin1String("lost+found") ? EACCES : 0; }));
  mounts.bind(store, drive);
  const int64_t songs = below ? 3 : 2;
  ScanLibraryReport report;
  ScanLibraryOptions o = frozen();
  o.report = &report;
  NS_EXPECT(scan_library(db, QStringList{root}, o) == songs);
  NS_EXPECT(report.complete());
  NS_EXPECT(report.noted_folders.isEmpty());
  int64_t own = 0;
  {
    auto c = storage::connect(db);
    storage::PlaylistRepo playlists(*c);
    own = playlists.create(QStringLiteral("外置"));
    for (const auto& r : c->query("SELECT id FROM tracks")) playlists.add_track(own, r["id"].to_int());
  }
  test::Mounts::unplug(drive);
  NS_EXPECT(stdfs::is_empty(drive));
  report = {};
  NS_EXPECT(scan_library(db, QStringList{root}, o) == songs - 2);
  NS_EXPECT(report.detached_folders == QStringList{fs::from_path(drive)});
  NS_EXPECT(report.detached_songs == 2);
  {
    auto c = storage::connect(db);
    NS_EXPECT(storage::PlaylistRepo(*c).count_tracks(own) == songs);
  }
  mounts.bind(store, drive);
  report = {};
  NS_EXPECT(scan_library(db, QStringList{root}, o) == songs);
  NS_EXPECT(report.complete());
  auto c = storage::connect(db);
  NS_EXPECT(storage::PlaylistRepo(*c).count_tracks(own) == songs);
}

void an_unplugged_drive_at_the_music_folder() { an_unplugged_drive(false); }
void an_unplugged_drive_below_the_music_folder() { an_unplugged_drive(true); }

}  // namespace

TEST(LibraryScanDeathTest, AnUnpluggedDrivesEmptyMountPointKeepsItsTracks) {
  RUN_IN_MOUNT_NAMESPACE(an_unplugged_drive_at_the_music_folder);
}

TEST(LibraryScanDeathTest, AnUnpluggedDriveBelowTheMusicFolderKeepsItsTracks) {
  RUN_IN_MOUNT_NAMESPACE(an_unplugged_drive_below_the_music_folder);
}

// The window adds a new file of a music folder to a playlist while the folder is scanned: the
// scan, which never listed it, leaves the row and its place alone.
TEST_F(KeptScanTest, ARowStoredDuringTheScanStays) {
  library_of({"a.wav", "b.wav"});
  bool added = false;
  ScanLibraryOptions o = frozen();
  o.check_cancelled = [&] {
    if (std::exchange(added, true)) return;
    song("late.wav", 9);  // the folder has been listed already
    ASSERT_EQ(import_files(db(), {at("late.wav")}, own_).imported, 1);
  };
  EXPECT_TRUE(scan(o).complete());
  EXPECT_TRUE(added);
  EXPECT_EQ(own(), (QStringList{"a.wav", "b.wav", "late.wav"}));
  scan();  // the next scan sees it like any other file
  EXPECT_EQ(paths(), (QStringList{"a.wav", "b.wav", "late.wav"}));
}

// A file renamed, or moved into a sub-folder, is the same track: its id, its places and the
// imported entries matched to it stay. Where two new files could be it, nothing is guessed.
TEST_F(KeptScanTest, RenamedAndMovedSongsKeepTheirTracks) {
  library_of({"alpha.wav", "beta.wav", "gamma.wav"});
  const int64_t alpha = id_of("alpha.wav"), beta = id_of("beta.wav");
  int64_t imported = 0;
  {
    auto c = open();
    imported = storage::PlaylistRepo(*c).create(
        QStringLiteral("imported"), {.source_type = QStringLiteral("netease"), .external_id = QStringLiteral("1")});
    storage::PlaylistEntryRepo entries(*c);
    storage::EntryPayload entry;
    entry.external_track_id = QStringLiteral("x1");
    entry.title = QStringLiteral("Alpha");
    entries.replace(imported, {entry});
    entries.set_matches(imported, {{QStringLiteral("x1"), alpha}});
    entries.sync_tracks(imported);
  }
  const stdfs::path base = stdfs::path(m().toStdString());
  stdfs::rename(base / "alpha.wav", base / "Alpha (remastered).wav");
  stdfs::create_directories(base / "sub");
  stdfs::rename(base / "beta.wav", base / "sub" / "beta.wav");
  stdfs::copy_file(base / "gamma.wav", base / "g1.wav");
  stdfs::rename(base / "gamma.wav", base / "g2.wav");
  test::LogCapture logs(QStringLiteral("corvalen.orchestrator"));
  EXPECT_TRUE(scan().complete());
  EXPECT_EQ(paths(), (QStringList{"Alpha (remastered).wav", "g1.wav", "g2.wav", "sub/beta.wav"}));
  EXPECT_EQ(own(), (QStringList{"Alpha (remastered).wav", "sub/beta.wav"}));
  EXPECT_EQ(id_of("Alpha (remastered).wav"), alpha);
  EXPECT_EQ(id_of("sub/beta.wav"), beta);
  auto c = open();
  const std::vector<storage::PlaylistEntry> entries = storage::PlaylistEntryRepo(*c).list(imported);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].track_id, alpha);
  EXPECT_EQ(storage::PlaylistRepo(*c).count_tracks(imported), 1);
  const auto row = c->query_one("SELECT sha256, size FROM tracks WHERE id = ?", {alpha});
  EXPECT_EQ(row->at(0).to_text(), providers::sha256_file(at("Alpha (remastered).wav")));
  EXPECT_EQ(logs.lines().filter(QStringLiteral("文件改名或移动")).size(), 2);
  EXPECT_EQ(logs.lines().filter(QStringLiteral("清理消失=1")).size(), 1);  // gamma's old row
}

// A file seen gone whose content the library holds at another path too simply went: the file it
// shares its content with was a track of its own already, and keeps its id and its places, also
// when the scan reads it again.
TEST_F(KeptScanTest, AGoneFileIsNotTakenForAFileTheLibraryHeldAlready) {
  library_of({"x.wav"});
  const stdfs::path base = stdfs::path(m().toStdString());
  stdfs::copy_file(base / "x.wav", base / "y.wav");
  ASSERT_TRUE(scan().complete());
  const int64_t y = id_of("y.wav");
  storage::PlaylistRepo(*open()).add_track(own_, y);
  stdfs::remove(base / "x.wav");
  // Read again (its stamp moved), so that the scan has its digest in hand.
  test::set_mtime_ns(base / "y.wav", test::mtime_ns(base / "y.wav") + 2'000'000'000);
  EXPECT_TRUE(scan().complete());
  EXPECT_EQ(paths(), QStringList{"y.wav"});
  EXPECT_EQ(id_of("y.wav"), y);
  EXPECT_EQ(own(), QStringList{"y.wav"});
}

// The copy filter drops a file only when it holds the kept file's content, and a dropped copy
// leaves its places to the file kept.
TEST_F(KeptScanTest, TheCopyFilterDropsOnlyTheSameContentAndMovesItsPlaces) {
  const stdfs::path base = stdfs::path(m().toStdString());
  song("song.wav", 1);
  std::string other = test::audio_bytes(test::AudioKind::WAV, 0.021);
  other.back() = char(other.back() ^ 0x5A);  // same size as song.wav, other audio
  test::write_bytes(base / "song (1).wav", other);
  song("x.wav", 2);
  stdfs::copy_file(base / "x.wav", base / "x (1).wav");
  stdfs::copy_file(base / "x.wav", base / "x - 副本.wav");
  ScanLibraryOptions keep_all = frozen();
  keep_all.dedupe = false;
  scan(keep_all);
  auto c = open();
  storage::PlaylistRepo playlists(*c);
  own_ = playlists.create(QStringLiteral("own"));
  playlists.add_tracks(own_, {id_of("x (1).wav"), id_of("song (1).wav")});
  const int64_t both = playlists.create(QStringLiteral("both"));
  playlists.add_tracks(both, {id_of("x.wav"), id_of("x - 副本.wav")});
  const int64_t x = id_of("x.wav");
  // An imported playlist's entry matched to a copy follows it to the file kept.
  const int64_t imported = playlists.create(
      QStringLiteral("imported"), {.source_type = QStringLiteral("netease"), .external_id = QStringLiteral("7")});
  storage::PlaylistEntryRepo entries(*c);
  storage::EntryPayload entry;
  entry.external_track_id = QStringLiteral("e1");
  entries.replace(imported, {entry});
  entries.set_matches(imported, {{QStringLiteral("e1"), id_of("x (1).wav")}});

  const ScanLibraryReport report = scan();
  EXPECT_EQ(report.copies_dropped, 2);
  EXPECT_EQ(copies_text(report), QStringLiteral("已过滤 2 个重复副本"));
  EXPECT_EQ(paths(), (QStringList{"song (1).wav", "song.wav", "x.wav"}));
  EXPECT_EQ(own(), (QStringList{"x.wav", "song (1).wav"}));
  EXPECT_EQ(playlists.track_ids(both), std::vector<int64_t>{x});
  EXPECT_EQ(id_of("x.wav"), x);
  const std::vector<storage::PlaylistEntry> matched = entries.list(imported);
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].track_id, x);
}

// ---- a drive is the songs' drive when it shows them ----

namespace {

// The drive each track records, by its path relative to the music folder.
std::map<QString, QString> drives_of(KeptScanTest& t) {
  std::map<QString, QString> out;
  for (const storage::Row& r : t.open()->query("SELECT path, drive FROM tracks"))
    out[r.at(0).to_text().mid(t.m().size() + 1)] = r.at(1).to_text();
  return out;
}
std::map<QString, QString> all_on(const QStringList& paths, const QString& drive) {
  std::map<QString, QString> out;
  for (const QString& p : paths) out[p] = drive;
  return out;
}

// Copies the music folder's tree to `to` (new files, new inodes, new times: the same bytes).
void copy_tree(const stdfs::path& from, const stdfs::path& to, const QStringList& only = {}) {
  for (const stdfs::directory_entry& e : stdfs::recursive_directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    const stdfs::path rel = stdfs::relative(e.path(), from);
    if (!only.isEmpty() && !only.contains(fs::from_path(rel))) continue;
    stdfs::create_directories((to / rel).parent_path());
    stdfs::copy_file(e.path(), to / rel);
  }
}

}  // namespace

// The music copied to a new drive (another identity, the same bytes) mounted where the old one
// was: the songs take the new drive, keep their ids and places, a song changed on it is read as
// such, and from then on the scan is an ordinary one, which follows a deletion.
TEST_F(KeptScanTest, ACopiedDriveIsAnOrdinaryRescanThatFollowsADeletion) {
  StandInDrives drives;
  drives.at(m(), QStringLiteral("uuid:A"));
  library_of(FOUR);
  const int64_t b = id_of("sub/b.wav");
  const stdfs::path drive = stdfs::path(m().toStdString()), old = drive.string() + ".old";
  stdfs::rename(drive, old);
  copy_tree(old, drive);
  drives.at(m(), QStringLiteral("uuid:B"));
  song("sub/c.wav", 9);  // re-tagged on the new drive
  const QString changed = providers::sha256_file(at("sub/c.wav"));
  ScanLibraryReport report = scan();
  EXPECT_TRUE(report.complete()) << unread_summary(report).toStdString();
  EXPECT_EQ(unread_summary(report), QString());
  EXPECT_EQ(paths(), FOUR);
  EXPECT_EQ(own(), FOUR);
  EXPECT_EQ(id_of("sub/b.wav"), b);
  EXPECT_EQ(drives_of(*this), all_on(FOUR, QStringLiteral("uuid:B")));
  EXPECT_EQ(open()->query_one("SELECT sha256 FROM tracks WHERE path = ?", {at("sub/c.wav")})->at(0).to_text(), changed);

  stdfs::remove(drive / "d.wav");
  report = scan();
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(paths(), (QStringList{"a.wav", "sub/b.wav", "sub/c.wav"}));
  EXPECT_EQ(own(), (QStringList{"a.wav", "sub/b.wav", "sub/c.wav"}));

  // The same after the drive is formatted and the songs copied back: another identity again.
  const stdfs::path kept = drive.string() + ".kept";
  stdfs::rename(drive, kept);
  copy_tree(kept, drive);
  drives.at(m(), QStringLiteral("uuid:C"));
  EXPECT_TRUE(scan().complete());
  EXPECT_EQ(own(), (QStringList{"a.wav", "sub/b.wav", "sub/c.wav"}));
  EXPECT_EQ(drives_of(*this), all_on({"a.wav", "sub/b.wav", "sub/c.wav"}, QStringLiteral("uuid:C")));
}

// A drive that holds part of the songs (a travel copy) loses none: the songs it shows take it,
// the others stay, said as on a drive not attached, run after run; the full drive back is an
// ordinary rescan, which takes back the songs the copy showed.
TEST_F(KeptScanTest, ADriveHoldingPartOfTheSongsLosesNoneAndTheFullDriveBackIsAnOrdinaryRescan) {
  StandInDrives drives;
  drives.at(m(), QStringLiteral("uuid:A"));
  library_of(FOUR);
  const stdfs::path drive = stdfs::path(m().toStdString()), away = drive.string() + ".drive";
  stdfs::rename(drive, away);
  copy_tree(away, drive, {"a.wav", "sub/b.wav"});
  drives.at(m(), QStringLiteral("uuid:TRAVEL"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ScanLibraryReport report = scan();
    EXPECT_EQ(paths(), FOUR);
    EXPECT_EQ(own(), FOUR);
    EXPECT_EQ(report.detached_songs, 2);
    EXPECT_EQ(report.detached_folders, QStringList{m()});  // d.wav and sub/c.wav
    EXPECT_TRUE(report.other_drive_files.isEmpty());
    EXPECT_EQ(unread_summary(report), QStringLiteral("（2 首歌曲所在的磁盘未连接，库中记录保留）"));
  }
  EXPECT_EQ(drives_of(*this),
            (std::map<QString, QString>{
                {"a.wav", "uuid:TRAVEL"}, {"d.wav", "uuid:A"}, {"sub/b.wav", "uuid:TRAVEL"}, {"sub/c.wav", "uuid:A"}}));
  stdfs::remove_all(drive);
  stdfs::rename(away, drive);
  drives.at(m(), QStringLiteral("uuid:A"));
  EXPECT_TRUE(scan().complete());
  EXPECT_EQ(own(), FOUR);
  EXPECT_EQ(drives_of(*this), all_on(FOUR, QStringLiteral("uuid:A")));
  stdfs::remove(drive / "d.wav");
  EXPECT_TRUE(scan().complete());
  EXPECT_EQ(own(), (QStringList{"a.wav", "sub/b.wav", "sub/c.wav"}));
}

// Drives told by their device number alone (a FUSE share, whose f_fsid is 0). Another share that
// got the same number and holds none of the songs is another drive: the songs stay with their
// places, its file at a song's path is not taken for it, its own files come in. The share whose
// number moved, with the same files, is the songs' drive: nothing is read, nothing is lost, and a
// deletion is followed from then on.
TEST_F(KeptScanTest, ADriveAtTheSameNumberWithNoneOfTheSongsKeepsThem) {
  StandInDrives drives;
  drives.at(m(), QStringLiteral("dev:0:45"));
  library_of(FOUR);
  const QString digest = providers::sha256_file(at("a.wav"));
  const stdfs::path drive = stdfs::path(m().toStdString()), away = drive.string() + ".share";
  pull_out(drive, away);
  song("a.wav", 30);
  song("new.wav", 31);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ScanLibraryReport report = scan();
    EXPECT_EQ(paths(), (QStringList{"a.wav", "d.wav", "new.wav", "sub/b.wav", "sub/c.wav"}));
    EXPECT_EQ(own(), FOUR);
    EXPECT_EQ(report.detached_songs, 4);
    EXPECT_EQ(report.other_drive_files, QStringList{at("a.wav")});
    EXPECT_EQ(open()->query_one("SELECT sha256 FROM tracks WHERE path = ?", {at("a.wav")})->at(0).to_text(), digest);
  }
  // No drive has that number for them now: whatever lies at their paths is not theirs.
  auto c = open();
  mounts::SongDrives now;
  const QString recorded = drives_of(*this)["d.wav"];
  EXPECT_EQ(recorded, QStringLiteral("lost:dev:0:45"));
  EXPECT_FALSE(now.attached(recorded, at("d.wav")));
  EXPECT_TRUE(now.attached(QStringLiteral("dev:0:45"), at("new.wav")));

  // The first share back, at another number (or the same): its files are the songs as they were.
  for (const char* number : {"dev:0:50", "dev:0:45"}) {
    SCOPED_TRACE(number);
    const stdfs::path other = drive.string() + ".other";
    stdfs::rename(drive, other);
    stdfs::rename(away, drive);
    drives.at(m(), QString::fromLatin1(number));
    ContentReads reads;
    ScanLibraryReport report = scan();
    EXPECT_EQ(report.detached_songs, 1) << "new.wav, of the other share";
    EXPECT_TRUE(report.other_drive_files.isEmpty());
    EXPECT_EQ(reads.take(), QStringList{});
    EXPECT_EQ(own(), FOUR);
    std::map<QString, QString> expected = all_on(FOUR, QString::fromLatin1(number));
    expected["new.wav"] = drives_of(*this)["new.wav"];
    EXPECT_EQ(drives_of(*this), expected);
    stdfs::rename(drive, away);
    stdfs::rename(other, drive);
  }
}

TEST_F(KeptScanTest, ANumberThatMovedWithTheSameBytesKeepsThem) {
  StandInDrives drives;
  drives.at(m(), QStringLiteral("dev:0:45"));
  library_of(FOUR);
  drives.at(m(), QStringLiteral("dev:0:46"));
  ContentReads reads;
  ScanLibraryReport report = scan();
  EXPECT_TRUE(report.complete()) << unread_summary(report).toStdString();
  EXPECT_EQ(reads.take(), QStringList{});
  EXPECT_EQ(own(), FOUR);
  EXPECT_EQ(drives_of(*this), all_on(FOUR, QStringLiteral("dev:0:46")));
  stdfs::remove(stdfs::path(at("d.wav").toStdString()));
  report = scan();
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(own(), (QStringList{"a.wav", "sub/b.wav", "sub/c.wav"}));
}

namespace {

// The library as a build from before drives were recorded left it: no drive on any row, the
// device number of the music folder's drive recorded for the folder.
void as_before_drives(KeptScanTest& t, uint64_t device) {
  auto c = t.open();
  c->execute("UPDATE tracks SET drive = NULL");
  for (const storage::Source& s : storage::LibraryRepo(*c).sources())
    c->execute("INSERT OR REPLACE INTO library_settings (key, value) VALUES (?, ?)",
               {QStringLiteral("root_device:%1").arg(s.id), QString::number(device)});
  c->commit();
}

}  // namespace

// An upgraded library whose drive came back on another number: the rows that record no drive
// and are found at their paths are that drive's, and record it; a song deleted before the upgrade
// leaves.
TEST_F(KeptScanTest, AnUpgradedLibraryWhoseDriveCameBackOnAnotherNumberFollowsADeletion) {
  StandInDrives drives;
  drives.at(m(), QStringLiteral("dev:8:1"));
  library_of(FOUR);
  as_before_drives(*this, ::makedev(8, 1));
  stdfs::remove(stdfs::path(at("d.wav").toStdString()));
  drives.at(m(), QStringLiteral("dev:8:17"));
  ScanLibraryReport report = scan();
  EXPECT_TRUE(report.complete()) << unread_summary(report).toStdString();
  EXPECT_EQ(own(), (QStringList{"a.wav", "sub/b.wav", "sub/c.wav"}));
  EXPECT_EQ(drives_of(*this), all_on({"a.wav", "sub/b.wav", "sub/c.wav"}, QStringLiteral("dev:8:17")));
  // A copy on a drive of a lasting identity: the same.
  const stdfs::path drive = stdfs::path(m().toStdString()), old = drive.string() + ".old";
  as_before_drives(*this, ::makedev(8, 17));
  stdfs::rename(drive, old);
  copy_tree(old, drive);
  stdfs::remove(drive / "sub" / "c.wav");
  drives.at(m(), QStringLiteral("uuid:NEW"));
  report = scan();
  EXPECT_TRUE(report.complete()) << unread_summary(report).toStdString();
  EXPECT_EQ(own(), (QStringList{"a.wav", "sub/b.wav"}));
  EXPECT_EQ(drives_of(*this), all_on({"a.wav", "sub/b.wav"}, QStringLiteral("uuid:NEW")));
}

// Rows that record no drive, on a drive that shows none of them, whether it has the number
// recorded for their music folder or another: they stay with their places, said as on a drive not
// attached; the drive's own files come in. Their drive back shows them, and they are its.
TEST_F(KeptScanTest, RowsWithoutADriveStayOnADriveThatShowsNoneOfThem) {
  for (const char* number : {"dev:7:0", "dev:7:1"}) {
    SCOPED_TRACE(number);
    stdfs::remove_all(m().toStdString());
    for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove((db() + suffix).toStdString());
    StandInDrives drives;
    drives.at(m(), QStringLiteral("dev:7:0"));
    library_of(FOUR);
    as_before_drives(*this, ::makedev(7, 0));
    const stdfs::path drive = stdfs::path(m().toStdString()), away = drive.string() + ".drive";
    pull_out(drive, away);
    song("other.wav", 20);
    song("sub/b.wav", 21);  // at a song's path, another song
    drives.at(m(), QString::fromLatin1(number));
    const ScanLibraryReport report = scan();
    EXPECT_EQ(paths(), (QStringList{"a.wav", "d.wav", "other.wav", "sub/b.wav", "sub/c.wav"}));
    EXPECT_EQ(own(), FOUR);
    EXPECT_EQ(report.detached_songs, 4);
    EXPECT_EQ(report.other_drive_files, QStringList{at("sub/b.wav")});
    stdfs::remove_all(drive);
    stdfs::rename(away, drive);
    drives.at(m(), QStringLiteral("dev:7:0"));
    const ScanLibraryReport back = scan();
    EXPECT_EQ(back.detached_songs, 1) << "other.wav, of the other drive";
    EXPECT_TRUE(back.other_drive_files.isEmpty());
    EXPECT_EQ(own(), FOUR);
    std::map<QString, QString> recorded = drives_of(*this);
    recorded.erase(QStringLiteral("other.wav"));
    EXPECT_EQ(recorded, all_on(FOUR, QStringLiteral("dev:7:0")));
  }
}

// A music folder whose listing fails before its first name is unread, not empty: its songs stay
// as unread, and the clean-up does not offer it as emptied.
TEST_F(KeptScanTest, AFolderWhoseListingFailsAtOnceIsNoEmptyFolder) {
  library_of(FOUR);
  using Listing = std::function<int(const QString&, size_t)>;
  const test::SeamScope<Seam<Listing>, Listing> failing(
      providers::detail::listing_fault, Listing([m = m()](const QString& d, size_t) { return d == m ? EIO : 0; }));
  const ScanLibraryReport report = scan();
  EXPECT_EQ(report.unread_folders, QStringList{m()});
  EXPECT_TRUE(report.empty_roots.isEmpty());
  EXPECT_EQ(own(), FOUR);
  // The clean-up's own look at the folder fails the same way: no emptied folder either.
  auto c = open();
  const RootsToPurge offered = roots_to_purge(*c);
  EXPECT_TRUE(offered.empty());
}

// A drive below a music folder retired, its mount point removed: its songs stay, said as on a
// drive not attached, and 「清理不可访问的扫描根」 offers them by folder with their places in
// playlists, while the music folder itself stays. An unplugged drive's empty mount point at the
// music folder is offered as such, not as a folder whose songs are gone.
TEST_F(KeptScanTest, TheCleanUpOffersARetiredDrivesSongsWithTheRightWords) {
  StandInDrives drives;
  drives.at(at("usb"), QStringLiteral("uuid:USB"));
  library_of({"a.wav", "usb/x.wav", "usb/album/y.wav"});
  stdfs::remove_all(stdfs::path(at("usb").toStdString()));
  const ScanLibraryReport report = scan();
  EXPECT_EQ(report.detached_songs, 2);
  EXPECT_EQ(own(), (QStringList{"a.wav", "usb/album/y.wav", "usb/x.wav"}));
  EXPECT_EQ(
      unread_lines(report),
      (QStringList{
          QStringLiteral(
              "歌曲所在的磁盘未连接的文件夹（不再用那块磁盘时，可用「文件 → 清理不可访问的扫描根」移除这些歌曲）："),
          "  - " + at("usb")}));
  auto c = open();
  RootsToPurge offered = roots_to_purge(*c);
  EXPECT_TRUE(offered.unreachable.isEmpty());
  EXPECT_TRUE(offered.emptied.isEmpty());
  ASSERT_EQ(offered.detached.size(), 1u);
  EXPECT_EQ(offered.detached[0].root, m());
  EXPECT_EQ(offered.detached[0].folder, at("usb"));
  EXPECT_EQ(report.detached_folders, QStringList{offered.detached[0].folder}) << "the scan names what is offered";
  EXPECT_EQ(offered.detached[0].tracks.size(), 2u);
  EXPECT_EQ(offered.detached[0].places, 2);
  EXPECT_EQ(offered_line(offered.detached[0]), at("usb") + QStringLiteral("（2 首，2 个歌单位置）"));
  EXPECT_TRUE(roots_to_purge(*c, false).empty()) << "the songs are asked for only when wanted";

  // Unplugged at the music folder: its empty mount point holds songs of a drive not attached.
  c.reset();
  storage::LibraryRepo(*open()).delete_tracks(offered.detached[0].tracks);
  drives.at(m(), QStringLiteral("uuid:A"));
  drives.at(at("usb"), QStringLiteral("uuid:A"));
  EXPECT_TRUE(scan().complete());  // a.wav read again from drive A
  const stdfs::path drive = stdfs::path(m().toStdString());
  pull_out(drive, drive.string() + ".drive");
  drives.at(m(), QStringLiteral("uuid:HOME"));
  EXPECT_EQ(scan().detached_songs, 1);
  offered = roots_to_purge(*open());
  EXPECT_TRUE(offered.emptied.isEmpty()) << "not said to be a folder whose songs are gone";
  ASSERT_EQ(offered.detached.size(), 1u);
  EXPECT_EQ(offered.detached[0].folder, m());
  // The same folder emptied on the drive its songs were read from is an emptied one.
  drives.at(m(), QStringLiteral("uuid:A"));
  offered = roots_to_purge(*open());
  EXPECT_EQ(offered.emptied, QStringList{m()});
  EXPECT_TRUE(offered.detached.empty());
}
