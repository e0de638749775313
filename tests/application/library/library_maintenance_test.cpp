#include "application/library/library_maintenance.h"

#include "application/library/import_files.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "support/audio_fixtures.h"
#include "support/file_times.h"
#include "support/library_db_support.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "util/errors.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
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
