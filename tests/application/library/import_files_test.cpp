#include "application/library/import_files.h"

#include "application/library/library_maintenance.h"
#include "storage/playlist_repo.h"
#include "support/audio_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

using Failures = std::vector<std::pair<QString, QString>>;

class ImportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    auto c = open();
    playlist_ = storage::PlaylistRepo(*c).create(QStringLiteral("晨泳"));
  }
  QString db() const { return dir_.filePath(QStringLiteral("library.db")); }
  QString path(const QString& rel) const { return dir_.filePath(rel); }
  std::unique_ptr<storage::Connection> open() { return storage::connect(db()); }
  // A small tagged file; the title makes its content distinct.
  QString song(const QString& rel, const char* title) {
    test::write_audio(path(rel).toStdString(), test::AudioKind::WAV, {{"TITLE", {title}}});
    return path(rel);
  }
  int64_t music_folder(const QString& rel) {
    auto c = open();
    stdfs::create_directories(path(rel).toStdString());
    return storage::LibraryRepo(*c).add_source(QStringLiteral("local"), path(rel));
  }
  ImportFilesResult run(const QStringList& files, const ImportFilesOptions& o = {}) {
    return import_files(db(), files, playlist_, o);
  }
  // (track id, source provider, path) of the playlist's members in order.
  std::vector<std::tuple<int64_t, QString, QString>> members() {
    auto c = open();
    std::vector<std::tuple<int64_t, QString, QString>> out;
    for (const auto& r : c->query("SELECT t.id AS id, s.provider AS provider, t.path AS path FROM playlist_tracks pt "
                                  "JOIN tracks t ON t.id = pt.track_id JOIN music_sources s ON s.id = t.source_id "
                                  "WHERE pt.playlist_id = ? ORDER BY pt.position",
                                  {static_cast<long long>(playlist_)}))
      out.emplace_back(r["id"].to_int(), r["provider"].to_text(), r["path"].to_text());
    return out;
  }
  int64_t count(const char* sql) { return (*open()->query_one(sql))["n"].to_int(); }

  test::TempAppData appdata_;
  QTemporaryDir dir_;
  int64_t playlist_ = 0;
};

}  // namespace

TEST(ImportFilesSummary, ListsNonZeroCountsInOrder) {
  struct Case {
    int added, imported, skipped, failures;
    const char* text;
  };
  const Case cases[] = {
      {3, 2, 0, 0, "已添加 3 首到「晨泳」，新入库 2 首"},
      {0, 0, 4, 0, "已添加 0 首到「晨泳」，跳过 4 首重复"},
      {1, 0, 1, 2, "已添加 1 首到「晨泳」，跳过 1 首重复，失败 2 个"},
      {2, 2, 1, 1, "已添加 2 首到「晨泳」，新入库 2 首，跳过 1 首重复，失败 1 个"},
      {0, 0, 0, 0, "已添加 0 首到「晨泳」"},
  };
  for (const Case& c : cases) {
    ImportFilesResult r;
    r.added = c.added;
    r.imported = c.imported;
    r.skipped_duplicate = c.skipped;
    r.failed.assign(static_cast<size_t>(c.failures), {QStringLiteral("x"), QStringLiteral("y")});
    EXPECT_EQ(r.summary(QStringLiteral("晨泳")), QString::fromUtf8(c.text));
  }
}

TEST(ImportFilesFormat, ExtensionRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.mp3", nullptr},
      {"A.MP3", nullptr},
      {"x.Ogg", nullptr},
      {"y.aac", nullptr},
      {"z.ncm", nullptr},
      {"notes.txt", "不支持的格式（.txt）"},
      {"Song.TXT", "不支持的格式（.TXT）"},
      {"README", "不支持的格式（无扩展名）"},
      {".mp3", "不支持的格式（无扩展名）"},
      {"song.", "不支持的格式（无扩展名）"},
      {"a.mp3.part", "不支持的格式（.part）"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    auto got = detail::format_reason(QString::fromUtf8(name));
    if (reason)
      EXPECT_EQ(got, QString::fromUtf8(reason));
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

TEST_F(ImportFilesTest, ReasonTextsOfFilesThatCannotBeAdded) {
  const QString ok = song(QStringLiteral("ok.wav"), "ok");
  const QString denied = song(QStringLiteral("denied.wav"), "d");
  const QString slow = song(QStringLiteral("slow.wav"), "s");
  const QString broken = song(QStringLiteral("broken.wav"), "b");
  test::write_bytes(path(QStringLiteral("notes.txt")).toStdString(), "x");
  stdfs::create_directories(path(QStringLiteral("folder.mp3")).toStdString());
  ImportFilesOptions o;
  double deadline_seen = 0;
  o.reader = [&](const QString& p, double deadline) {
    deadline_seen = deadline;
    if (p == denied) throw providers::OsError(EACCES, "denied");
    if (p == slow) throw providers::HashTimeoutError("计算 sha256 超时: " + p.toStdString());
    if (p == broken) throw providers::OsError(EIO, "设备 I/O 错误");
    return providers::scan_file(p, deadline);
  };
  test::LogCapture logs(QStringLiteral("corvalen.application.import_files"));
  ImportFilesResult r = run({path(QStringLiteral("notes.txt")), path(QStringLiteral("gone.mp3")),
                             path(QStringLiteral("folder.mp3")), denied, slow, broken, ok},
                            o);
  EXPECT_EQ(deadline_seen, 30.0);
  EXPECT_EQ(r.failed, (Failures{{"notes.txt", "不支持的格式（.txt）"},
                                {"gone.mp3", "文件不存在"},
                                {"folder.mp3", "文件不存在"},
                                {"denied.wav", "无访问权限"},
                                {"slow.wav", "读取超时（>30s）"},
                                {"broken.wav", "读取失败"}}));
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.summary(QStringLiteral("晨泳")), QStringLiteral("已添加 1 首到「晨泳」，新入库 1 首，失败 6 个"));
  QStringList warnings = logs.lines().filter(QStringLiteral("WARNING"));
  EXPECT_EQ(warnings, QStringList{QStringLiteral("WARNING 读取文件失败 %1: 设备 I/O 错误").arg(broken)});
  EXPECT_TRUE(logs.lines().last().startsWith(
      QStringLiteral("INFO 添加歌曲完成: playlist=%1 文件=7 新入库=1 加入=1 跳过=0 失败=6 耗时=").arg(playlist_)));
}

TEST_F(ImportFilesTest, MissingPlaylistFailsAtThePlaylistStepAfterImporting) {
  const QString a = song(QStringLiteral("a.wav"), "a");
  test::LogCapture logs(QStringLiteral("corvalen.application.import_files"));
  ImportFilesResult r = import_files(db(), {a}, playlist_ + 99);
  EXPECT_EQ(r.failed, (Failures{{"a.wav", "读取或入库失败"}}));
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(logs.lines().filter(QStringLiteral("ERROR 添加歌曲失败: ") + a).size(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tracks"), 1);
}

TEST_F(ImportFilesTest, KnownContentIsReusedAndCountsAsDuplicateOnce) {
  const QString a = song(QStringLiteral("a.wav"), "a");
  const QString b = song(QStringLiteral("b.wav"), "b");
  stdfs::copy_file(a.toStdString(), path(QStringLiteral("copy.wav")).toStdString());
  std::vector<std::tuple<QString, int64_t, int64_t, QString>> progress;
  ImportFilesOptions o;
  o.on_progress = [&](const QString& p, int64_t d, int64_t t, const QString& x) { progress.emplace_back(p, d, t, x); };
  ImportFilesResult r = run({a, a, path(QStringLiteral("copy.wav")), b}, o);
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(r.skipped_duplicate, 2);
  EXPECT_TRUE(r.failed.empty());
  auto m = members();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::get<2>(m[0]), a);  // the copy did not replace the known file
  EXPECT_EQ(std::get<1>(m[0]), QStringLiteral("manual"));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM music_sources WHERE provider = 'manual'"), 1);
  EXPECT_EQ(progress, (std::vector<std::tuple<QString, int64_t, int64_t, QString>>{{"已处理", 1, 4, "a.wav"},
                                                                                   {"已处理", 2, 4, "a.wav"},
                                                                                   {"已处理", 3, 4, "copy.wav"},
                                                                                   {"已处理", 4, 4, "b.wav"}}));
  // Already a member before the run: skipped, and it keeps its place.
  ImportFilesResult again = run({b});
  EXPECT_EQ(again.skipped_duplicate, 1);
  EXPECT_EQ(again.added, 0);
  EXPECT_EQ(members(), m);
}

// The database refuses the membership of a track stored under a name: the failure of a file that
// was read but whose playlist step fails when the read files are written.
TEST_F(ImportFilesTest, RefusedMembershipsAreFailuresInProcessingOrder) {
  const QString a = song(QStringLiteral("a.wav"), "a");
  const QString c = song(QStringLiteral("c.wav"), "c");
  const QString b = path(QStringLiteral("b.txt"));
  test::write_bytes(b.toStdString(), "x");
  {
    auto conn = open();
    conn->execute_script(
        "CREATE TRIGGER refuse_a BEFORE INSERT ON playlist_tracks "
        "WHEN (SELECT path FROM tracks WHERE id = NEW.track_id) LIKE '%/a.wav' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  const QString refused = QStringLiteral("读取或入库失败"), txt = QStringLiteral("不支持的格式（.txt）");
  struct Case {
    const char* what;
    QStringList files;
    Failures failed;
    int added, skipped;
  };
  const Case cases[] = {
      {"refused before a file that fails at once", {a, b, c}, {{"a.wav", refused}, {"b.txt", txt}}, 1, 0},
      // A duplicate of a file whose membership was refused is no duplicate: it fails too.
      {"a duplicate of a refused file", {a, a, c}, {{"a.wav", refused}, {"a.wav", refused}}, 1, 0},
      {"a duplicate of a written file", {c, a, b, c}, {{"a.wav", refused}, {"b.txt", txt}}, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    open()->execute_script("DELETE FROM playlist_tracks;");
    ImportFilesResult r = run(k.files);
    EXPECT_EQ(r.failed, k.failed);
    EXPECT_EQ(r.added, k.added);
    EXPECT_EQ(r.skipped_duplicate, k.skipped);
    EXPECT_EQ(r.added + r.skipped_duplicate + static_cast<int>(r.failed.size()), k.files.size());
    auto m = members();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::get<2>(m[0]), c);
  }
}

// Members are written while the run goes on, and a run that stops keeps those of the files it read.
TEST_F(ImportFilesTest, MembersAreWrittenAsTheRunGoesAndKeptWhenItStops) {
  const QString a = song(QStringLiteral("a.wav"), "a");
  const QString b = song(QStringLiteral("b.wav"), "b");
  const QString c = song(QStringLiteral("c.wav"), "c");
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
  };
  // A clock that passes the write interval between two files.
  double t = 0;
  std::vector<size_t> seen;  // members another connection sees at each progress call
  ImportFilesOptions o;
  o.clock = [&] { return t += MEMBERSHIP_WRITE_SECONDS; };
  o.on_progress = [&](const QString&, int64_t done, int64_t, const QString&) {
    seen.push_back(members().size());
    if (done == 2) throw Stop();
  };
  EXPECT_THROW(run({a, b, c}, o), Stop);
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));
  auto m = members();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::get<2>(m[0]), a);
  EXPECT_EQ(std::get<2>(m[1]), b);
}

TEST_F(ImportFilesTest, ReuseByContentPrefersSamePathThenAnExistingFile) {
  const QString a = song(QStringLiteral("a.wav"), "same");
  domain::Track known = providers::scan_file(a);
  const QString other = song(QStringLiteral("other.wav"), "x");
  int64_t missing_id = 0, other_id = 0, a_id = 0;
  {
    auto c = open();
    storage::LibraryRepo library(*c);
    int64_t s = library.add_source(QStringLiteral("manual"), MANUAL_ROOT);
    domain::Track gone = known, elsewhere = known;
    gone.path = path(QStringLiteral("gone.wav"));
    elsewhere.path = other;
    library.upsert_tracks(s, {gone, elsewhere, known});
    for (const auto& row : c->query("SELECT id, path FROM tracks")) {
      QString p = row["path"].to_text();
      (p == a ? a_id : p == other ? other_id : missing_id) = row["id"].to_int();
    }
  }
  // The same path text wins over every other row.
  ImportFilesResult r = run({a});
  EXPECT_EQ(r.imported, 0);
  EXPECT_EQ(std::get<0>(members().at(0)), a_id);
  // A copy elsewhere: the first row whose file still exists, not the missing one.
  stdfs::copy_file(a.toStdString(), path(QStringLiteral("copy.wav")).toStdString());
  {
    auto c = open();
    c->execute("DELETE FROM tracks WHERE id = ?", {static_cast<long long>(a_id)});
    c->commit();
  }
  r = run({path(QStringLiteral("copy.wav"))});
  EXPECT_EQ(r.imported, 0);
  EXPECT_EQ(std::get<0>(members().back()), other_id);
}

TEST_F(ImportFilesTest, ContentKnownOnlyFromMissingFilesIsImportedAsTheChosenFile) {
  const QString a = song(QStringLiteral("a.wav"), "same");
  domain::Track gone = providers::scan_file(a);
  gone.path = path(QStringLiteral("unplugged/a.wav"));
  {
    auto c = open();
    storage::LibraryRepo library(*c);
    library.upsert_tracks(library.add_source(QStringLiteral("manual"), MANUAL_ROOT), {gone});
  }
  ImportFilesResult r = run({a});
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.added, 1);
  ASSERT_EQ(members().size(), 1u);
  EXPECT_EQ(std::get<2>(members()[0]), a);
}

TEST_F(ImportFilesTest, NewContentJoinsItsMusicFolderUnderTheScansPath) {
  int64_t folder = music_folder(QStringLiteral("music"));
  const QString inside = song(QStringLiteral("music/sub/a.wav"), "a");
  stdfs::create_directory_symlink(path(QStringLiteral("music")).toStdString(),
                                  path(QStringLiteral("link")).toStdString());
  // Chosen through a link and a redundant component: stored as the folder scan names it.
  ImportFilesResult r = run({path(QStringLiteral("link/sub/../sub/a.wav"))});
  ASSERT_EQ(r.imported, 1) << (r.failed.empty() ? "" : r.failed[0].second.toStdString());
  auto m = members();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(std::get<1>(m[0]), QStringLiteral("local"));
  EXPECT_EQ(std::get<2>(m[0]), inside);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM music_sources"), 1);
  ScanLibraryOptions o;
  o.read_threads = 1;
  EXPECT_EQ(scan_library(db(), std::nullopt, o), 1);
  EXPECT_EQ(members(), m);  // the same row, still in the playlist
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tracks"), 1);
  (void)folder;
}

TEST_F(ImportFilesTest, ChangedContentAtAKnownPathUpdatesTheRowInPlace) {
  const QString a = song(QStringLiteral("a.wav"), "v1");
  ASSERT_EQ(run({a}).imported, 1);
  const int64_t id = std::get<0>(members().at(0));
  song(QStringLiteral("a.wav"), "version two");
  ImportFilesResult r = run({a});
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.skipped_duplicate, 1);
  EXPECT_EQ(std::get<0>(members().at(0)), id);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tracks"), 1);
}

TEST_F(ImportFilesTest, EmptyListHeartbeatsAndUnhandledErrors) {
  {
    test::LogCapture logs(QStringLiteral("corvalen.application.import_files"));
    int calls = 0;
    ImportFilesOptions o;
    o.on_progress = [&](const QString&, int64_t, int64_t, const QString&) { ++calls; };
    ImportFilesResult r = run({}, o);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.summary(QStringLiteral("晨泳")), QStringLiteral("已添加 0 首到「晨泳」"));
    ASSERT_EQ(logs.lines().size(), 2);
    EXPECT_EQ(logs.lines()[0], QStringLiteral("INFO 添加歌曲开始: playlist=%1 文件=0").arg(playlist_));
  }
  {
    // The clock moves 3 s per reading: a heartbeat after the second and the fourth file.
    test::LogCapture logs(QStringLiteral("corvalen.application.import_files"));
    double t = 0;
    ImportFilesOptions o;
    o.clock = [&] { return t += 3.0; };
    QStringList files;
    for (int i = 1; i <= 4; ++i) files.push_back(path(QStringLiteral("n%1.txt").arg(i)));
    run(files, o);
    EXPECT_EQ(logs.lines().filter(QStringLiteral("心跳")),
              (QStringList{"INFO 添加歌曲心跳: 已处理 2/4 当前=n2.txt", "INFO 添加歌曲心跳: 已处理 4/4 当前=n4.txt"}));
  }
  {
    // An error of another kind ends the run after the file's progress call, without the end line.
    const QString a = song(QStringLiteral("boom.wav"), "boom");
    test::LogCapture logs(QStringLiteral("corvalen.application.import_files"));
    int calls = 0;
    ImportFilesOptions o;
    o.on_progress = [&](const QString&, int64_t, int64_t, const QString&) { ++calls; };
    o.reader = [](const QString&, double) -> domain::Track { throw std::logic_error("boom"); };
    EXPECT_THROW(run({a, a}, o), std::logic_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(logs.lines().filter(QStringLiteral("添加歌曲完成")).isEmpty());
  }
}

TEST_F(ImportFilesTest, MusicFolderOfAFileIsTheFirstThatHoldsIt) {
  const QString outer = path(QStringLiteral("m")), inner = path(QStringLiteral("m/in"));
  const QString deep = song(QStringLiteral("m/in/x.wav"), "x");
  const QString outside = song(QStringLiteral("elsewhere/y.wav"), "y");
  const QString cased = song(QStringLiteral("M/z.wav"), "z");
  const detail::LocalSources sources = {{7, outer + "/"}, {8, inner}, {9, path(QStringLiteral("missing"))}};
  struct Case {
    QString file;
    std::optional<int64_t> source;
    QString scan_path;
  };
  const std::vector<Case> cases = {
      {deep, 7, outer + "/in/x.wav"},  // nested folders: the first listed wins
      {outside, std::nullopt, {}},
      {cased, std::nullopt, {}},  // letter case counts: "M" is not "m"
      {path(QStringLiteral("m/in/gone.wav")), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    auto place = detail::source_for_path(sources, c.file);
    ASSERT_EQ(place.has_value(), c.source.has_value());
    if (place) {
      EXPECT_EQ(place->source_id, *c.source);
      EXPECT_EQ(place->scan_path, c.scan_path);
    }
  }
}
