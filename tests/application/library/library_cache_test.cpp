/*
 * Checks a cache of library data against a real database in a temporary folder. The fixture fills
 * the database, and the tests read through the cache, change the library or the cache file, then
 * read again. What happened in between shows in the returned pointers, the public counters, the
 * captured log lines and the files on disk. Held data is tied to a library version, so many tests
 * either count the version reads or replace them with a constant. The snapshot has a copy on disk
 * that a later cache can start from, while row results are held per query in memory, within entry
 * and byte limits.
 */
#include "application/library/library_cache.h"

#include "storage/library_repo.h"
#include "support/audio_fixtures.h"
#include "support/library_db_support.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/json.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

// Known in advance, unlike a version read from the database, so the expected log lines and file
// bytes can be spelled out exactly.
const VersionBase FIXED{3, 12, QStringLiteral("2025-01-02 03:04:05"), 1, 1, 1};

class LibraryCacheTest : public ::testing::Test {
 protected:
  // One root with one song directly in /m and two in /m/Rock. The tests build on these numbers: a
  // total of 3, two folder nodes, and two matches for the search "Rock".
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    conn_ = storage::connect(dir_.filePath(QStringLiteral("library.db")));
    storage::LibraryRepo library(*conn_);
    source_ = library.add_source(QStringLiteral("local"), QStringLiteral("/m"));
    library.upsert_tracks(source_, {test::library_track("/m/a.mp3", "A"), test::library_track("/m/Rock/b.mp3", "B"),
                                    test::library_track("/m/Rock/c.mp3", "C")});
  }
  QString cache_dir() const { return dir_.filePath(QStringLiteral("cache")); }
  stdfs::path snapshot_file() const { return stdfs::path(cache_dir().toStdString()) / "library-snapshot.json"; }
  // The names in the cache folder (none when it is no folder), so that any temporary left
  // beside the snapshot shows by its name.
  std::set<std::string> cache_entries() const {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code overloads keep a missing folder, or a plain file at this path, from throwing;
    // the loop then ends at once and the set stays empty.
    for (stdfs::directory_iterator it(cache_dir().toStdString(), ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  }
  void add_track(const QString& path) {
    storage::LibraryRepo(*conn_).upsert_tracks(source_, {test::library_track(path)});
  }
  // A cache whose version reads and group builds are counted.
  LibraryCacheOptions counted(std::optional<QString> dir = std::nullopt) {
    LibraryCacheOptions o;
    o.cache_dir = std::move(dir);
    // Both hooks still call the real functions, so counting changes no result. They capture this,
    // so a cache made from these options must not outlive the fixture.
    o.version_reader = [this](storage::Connection& c) {
      ++version_reads_;
      return read_library_version(c);
    };
    o.group_builder = [this](const RootMap& roots, const std::vector<PathRow>& rows) {
      ++group_builds_;
      return build_groups_from_paths(roots, rows);
    };
    return o;
  }
  // Such a cache sees the same version whatever is written to the database, so only invalidate()
  // makes it drop a snapshot it holds. The version is captured by value and does not depend on the
  // caller's variable.
  static LibraryCacheOptions fixed_version(const QString& dir, VersionBase v = FIXED) {
    LibraryCacheOptions o;
    o.cache_dir = dir;
    o.version_reader = [v](storage::Connection&) { return v; };
    return o;
  }

  test::TempAppData appdata_;
  QTemporaryDir dir_;
  // Declared after dir_, so it is destroyed first, before the temporary folder that holds its
  // database file is deleted.
  std::unique_ptr<storage::Connection> conn_;
  int64_t source_ = 0;
  int version_reads_ = 0;
  int group_builds_ = 0;
};

}  // namespace

TEST_F(LibraryCacheTest, VersionMovesWithEveryKindOfLibraryWrite) {
  storage::LibraryRepo library(*conn_);
  VersionBase v = read_library_version(*conn_);
  EXPECT_EQ(v.tracks, 3);
  EXPECT_EQ(v.roots, 1);
  EXPECT_EQ(v.active_roots, 1);
  EXPECT_FALSE(v.last_scan.isEmpty());
  const int64_t id = (*conn_->query_one("SELECT MIN(id) AS id FROM tracks"))["id"].to_int();
  // Run in this order on one database. The root is removed last because add_track() files its song
  // under source_.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"track added", [&] { add_track("/m/d.mp3"); }},
      {"conversion done", [&] { library.set_convert_status(id, QStringLiteral("done"), QStringLiteral("/m/a.flac")); }},
      {"conversion failed", [&] { library.set_convert_status(id, QStringLiteral("failed")); }},
      {"root added", [&] { library.add_source(QStringLiteral("local"), QStringLiteral("/n")); }},
      {"root removed", [&] { library.remove_source(source_); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    write();
    VersionBase now = read_library_version(*conn_);
    // Compared with the version after the previous write, not with the first one, so a write that
    // leaves the version alone cannot hide behind an earlier change.
    EXPECT_NE(now, v);
    v = now;
  }
  // Two reads with no write between them must agree, or the cache would rebuild on every call.
  EXPECT_EQ(read_library_version(*conn_), v);
  const VersionBase empty = read_library_version(*storage::connect(dir_.filePath(QStringLiteral("empty.db"))));
  EXPECT_EQ(empty.tuple().repr(), QStringLiteral("(0, 0, '', 0, 0, 0)"));
}

TEST_F(LibraryCacheTest, SnapshotIsHeldPerVersionAndRebuiltAfterInvalidate) {
  LibraryCache cache(counted());
  SnapshotPtr first = cache.snapshot(*conn_);
  EXPECT_EQ(first->total, 3);
  EXPECT_EQ(first->roots, (RootMap{{source_, "/m"}}));
  EXPECT_EQ(first->version.epoch, 0);
  ASSERT_EQ(first->groups.size(), 1u);
  EXPECT_EQ(first->node_count(), 2);
  // Compares the pointers: the second call has to hand out the held object, not an equal copy.
  EXPECT_EQ(cache.snapshot(*conn_), first);
  EXPECT_EQ(cache.snapshot_hits, 1);
  EXPECT_EQ(cache.snapshot_rebuilds, 1);
  EXPECT_EQ(group_builds_, 1);
  // One read per snapshot() call, the hit included: the cache has to read the version to know that
  // what it holds is still current.
  EXPECT_EQ(version_reads_, 2);
  // The library is unchanged here, so its own version stays the same; the epoch going from 0 to 1
  // is what makes the held snapshot stale.
  cache.invalidate();
  SnapshotPtr second = cache.snapshot(*conn_);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->version.epoch, 1);
  EXPECT_EQ(cache.snapshot_rebuilds, 2);
  // No invalidate() this time: the added song moves the version read from the database, and that
  // alone causes the third rebuild.
  add_track("/m/Pop/d.mp3");
  EXPECT_EQ(cache.snapshot(*conn_)->total, 4);
  EXPECT_EQ(cache.snapshot_rebuilds, 3);
  // A failing group builder propagates and keeps what was held.
  LibraryCacheOptions failing = counted();
  failing.group_builder = [](const RootMap&, const std::vector<PathRow>&) -> std::vector<RootGroup> {
    throw std::runtime_error("boom");
  };
  LibraryCache broken(failing);
  EXPECT_THROW(broken.snapshot(*conn_), std::runtime_error);
  // A rebuild counts only once the groups are built, so the throw leaves the count at 0.
  EXPECT_EQ(broken.snapshot_rebuilds, 0);
}

TEST_F(LibraryCacheTest, DiskSnapshotIsWrittenRestoredAndRemoved) {
  test::LogCapture logs(QStringLiteral("corvalen.application.library_cache"));
  SnapshotPtr built;
  {
    LibraryCache cache(fixed_version(cache_dir()));
    built = cache.snapshot(*conn_);
    EXPECT_EQ(cache.disk_writes, 1);
    EXPECT_EQ(cache.disk_misses, 0);  // no file yet: no miss
    EXPECT_TRUE(stdfs::is_regular_file(snapshot_file()));
  }
  // A new process: served from the file, with epoch 0, then from memory.
  LibraryCache cache(fixed_version(cache_dir()));
  // Drops what the first cache logged, so that the exact comparison below sees the lines of the
  // restore alone.
  logs.clear();
  SnapshotPtr restored = cache.snapshot(*conn_);
  EXPECT_EQ(cache.disk_hits, 1);
  EXPECT_EQ(cache.snapshot_rebuilds, 0);
  EXPECT_EQ(restored->version, (LibraryVersion{0, FIXED}));
  EXPECT_EQ(restored->roots, built->roots);
  EXPECT_EQ(restored->paths, built->paths);
  EXPECT_EQ(restored->groups, built->groups);
  EXPECT_EQ(restored->total, 3);
  EXPECT_EQ(logs.lines(),
            QStringList{QStringLiteral(
                "INFO 曲库磁盘缓存命中: 版本=(3, 12, '2025-01-02 03:04:05', 1, 1, 1) 曲目=3 目录节点=2")});
  EXPECT_EQ(cache.snapshot(*conn_), restored);
  EXPECT_EQ(cache.snapshot_hits, 1);
  // Invalidation deletes the file; the rebuild writes it anew; a second delete logs nothing.
  cache.invalidate();
  EXPECT_FALSE(stdfs::exists(snapshot_file()));
  // The file is already gone after invalidate(); deleting it again must stay silent, which the
  // check for warnings below covers.
  cache.remove_disk();
  cache.snapshot(*conn_);
  EXPECT_EQ(cache.snapshot_rebuilds, 1);
  EXPECT_EQ(cache.disk_writes, 1);
  EXPECT_TRUE(stdfs::exists(snapshot_file()));
  EXPECT_TRUE(logs.lines().filter(QStringLiteral("WARNING")).isEmpty());
  EXPECT_TRUE(cache.stats().contains(QStringLiteral("，磁盘 命中1/未命中0/写入1，")));
}

TEST_F(LibraryCacheTest, WithoutCacheFolderNothingTouchesTheDisk) {
  LibraryCache cache;
  EXPECT_EQ(cache.disk_path(), std::nullopt);
  // Called directly, this returns null without counting a miss: with no folder set there is
  // nothing to look up, and disk_misses is still 0 below.
  EXPECT_EQ(cache.load_disk(FIXED, {0, FIXED}), nullptr);
  cache.snapshot(*conn_);
  cache.invalidate();
  EXPECT_EQ(cache.disk_misses, 0);
  EXPECT_EQ(cache.disk_writes, 0);
  EXPECT_FALSE(stdfs::exists(cache_dir().toStdString()));
  EXPECT_TRUE(cache.stats().contains(QStringLiteral("，磁盘 关，")));
}

TEST_F(LibraryCacheTest, VersionMismatchIsAMissThatTheRebuildReplaces) {
  { LibraryCache(fixed_version(cache_dir())).snapshot(*conn_); }
  VersionBase later = FIXED;
  // One second later than the version in the file; a single differing field is enough to refuse
  // it.
  later.last_scan = QStringLiteral("2025-01-02 03:04:06");
  test::LogCapture logs(QStringLiteral("corvalen.application.library_cache"));
  LibraryCache cache(fixed_version(cache_dir(), later));
  // Called ahead of snapshot() so that the miss count and the log hold this one lookup. The first
  // argument is the version the file must carry.
  EXPECT_EQ(cache.load_disk(later, {0, later}), nullptr);
  EXPECT_EQ(cache.disk_misses, 1);
  EXPECT_EQ(logs.lines(), QStringList{QStringLiteral("INFO 曲库磁盘缓存版本不匹配（忽略重建）: 文件=(3, 12, "
                                                     "'2025-01-02 03:04:05', 1, 1, 1) 当前=(3, 12, '2025-01-02 "
                                                     "03:04:06', 1, 1, 1)")});
  // A refused file is left in place; the rebuild below overwrites it with the new version.
  EXPECT_TRUE(stdfs::exists(snapshot_file()));
  cache.snapshot(*conn_);
  EXPECT_EQ(cache.snapshot_rebuilds, 1);
  EXPECT_EQ(parse_json(fs::read_file(snapshot_file()))["version"][2], "2025-01-02 03:04:06");
}

TEST_F(LibraryCacheTest, DamagedFilesAreMissesWithTheirReason) {
  // Complete and of version FIXED, so each case below is refused for the one thing it changes and
  // not for a version mismatch.
  const std::string good =
      R"J({"format":1,"version":[3,12,"2025-01-02 03:04:05",1,1,1],"roots":[[1,"/m"]],)J"
      R"J("paths":[[1,"/m/a.mp3"]],"groups":[{"root":"/m","nodes":[["/m","(根)","exact",1]]}],"total":1})J";
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // the part of the warning after the path, or nullptr for any text
  };
  // Swaps the first occurrence only. If the text is not found, replace() throws out_of_range, so a
  // case that no longer fits the good file fails loudly instead of testing it unchanged.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<Case> cases = {
      {"format 2", replaced("\"format\":1", "\"format\":2"), "格式版本 2 != 1"},
      {"format as text", replaced("\"format\":1", "\"format\":\"2\""), "格式版本 '2' != 1"},
      {"truncated", good.substr(0, good.size() / 2), nullptr},
      {"byte-order mark", "\xEF\xBB\xBF" + good, nullptr},
      {"missing key", replaced("\"roots\":[[1,\"/m\"]],", ""), nullptr},
      {"root of three values", replaced("[1,\"/m\"]]", "[1,\"/m\",3]]"), nullptr},
      {"node of three values", replaced("\"exact\",1]", "\"exact\"]"), nullptr},
      {"count not a number", replaced("\"exact\",1]", "\"exact\",\"x\"]"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_bytes(snapshot_file(), c.bytes);
    test::LogCapture logs(QStringLiteral("corvalen.application.library_cache"));
    LibraryCache cache(fixed_version(cache_dir()));
    EXPECT_EQ(cache.load_disk(FIXED, {0, FIXED}), nullptr);
    EXPECT_EQ(cache.disk_misses, 1);
    QString prefix =
        QStringLiteral("WARNING 曲库磁盘缓存不可用（按未命中处理）: %1 (").arg(fs::from_path(snapshot_file()));
    // An ASSERT, because the next lines index the first entry of this list.
    ASSERT_EQ(logs.lines().size(), 1);
    EXPECT_TRUE(logs.lines()[0].startsWith(prefix)) << logs.lines()[0].toStdString();
    if (c.reason) {
      EXPECT_EQ(logs.lines()[0], prefix + QString::fromUtf8(c.reason) + ")");
    }
  }
  // Converted, not type-tested: texts and fractions that are whole numbers, a missing total.
  std::string text = replaced("[[1,\"/m/a.mp3\"]]", "[[\"1\",\"/m/a.mp3\"],[1.7,\"/m/b.mp3\"]]");
  // Cuts the text before the total, which also removes the closing brace, so that is put back.
  text = text.substr(0, text.find(",\"total\"")) + "}";
  test::write_bytes(snapshot_file(), text);
  LibraryCache cache(fixed_version(cache_dir()));
  SnapshotPtr s = cache.load_disk(FIXED, {7, FIXED});
  ASSERT_NE(s, nullptr) << text;
  // The text "1" and the fraction 1.7 both become source 1.
  EXPECT_EQ(s->paths, (std::vector<PathRow>{{1, "/m/a.mp3"}, {1, "/m/b.mp3"}}));
  // With no total in the file, the number of paths is used: two here, although the group's node
  // still says 1.
  EXPECT_EQ(s->total, 2);
  // The epoch comes from the version passed in, as the file stores none.
  EXPECT_EQ(s->version.epoch, 7);
}

TEST_F(LibraryCacheTest, FileBytesAreCompactUtf8WithEscapedBackslashes) {
  LibrarySnapshot s;
  s.roots = {{2, QStringLiteral("D:\\Music\\歌手")}};
  s.paths = {{2, QStringLiteral("D:\\Music\\歌手\\a.mp3")}};
  s.groups = {RootGroup{QStringLiteral("D:\\Music\\歌手"),
                        {{QStringLiteral("D:\\Music\\歌手"), ROOT_DIR_LABEL, KIND_EXACT, 1}}}};
  s.total = 1;
  LibraryCache cache(fixed_version(cache_dir()));
  // The version written is the argument; the snapshot's own version was never set here.
  cache.write_disk(FIXED, s);
  EXPECT_EQ(fs::read_file(snapshot_file()),
            "{\"format\":1,\"version\":[3,12,\"2025-01-02 03:04:05\",1,1,1],\"roots\":[[2,\"D:\\\\Music\\\\歌手\"]],"
            "\"paths\":[[2,\"D:\\\\Music\\\\歌手\\\\a.mp3\"]],\"groups\":[{\"root\":\"D:\\\\Music\\\\歌手\",\"nodes\":"
            "[[\"D:\\\\Music\\\\歌手\",\"(根)\",\"exact\",1]]}],\"total\":1}");
  EXPECT_EQ(cache_entries(), (std::set<std::string>{"library-snapshot.json"}));
}

TEST_F(LibraryCacheTest, FailedWritesAreLoggedAndLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"cache folder is a file", [&] { test::write_bytes(cache_dir().toStdString(), "x"); }},
      {"snapshot path is a folder", [&] { test::write_bytes(snapshot_file() / "keep", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a plain file where the second needs a folder.
    stdfs::remove_all(cache_dir().toStdString());
    c.arrange();
    test::LogCapture logs(QStringLiteral("corvalen.application.library_cache"));
    LibraryCache cache(fixed_version(cache_dir()));
    SnapshotPtr s = cache.snapshot(*conn_);
    EXPECT_EQ(s->total, 3);  // the refresh goes on
    EXPECT_EQ(cache.disk_writes, 0);
    QStringList warnings = logs.lines().filter(QStringLiteral("WARNING 曲库磁盘缓存写入失败（不影响本次刷新）: "));
    EXPECT_EQ(warnings.size(), 1);
    // The writer's temporary ("library-snapshot.json.tmp-<pid>-<hex>") is gone with the failure.
    EXPECT_EQ(cache_entries(), stdfs::is_directory(cache_dir().toStdString())
                                   ? std::set<std::string>{"library-snapshot.json"}
                                   : std::set<std::string>{});
  }
  // Looks at what the last case left behind, so that case has to stay last: the failed write must
  // not have cleared the folder in its way.
  EXPECT_TRUE(stdfs::is_regular_file(snapshot_file() / "keep"));
}

TEST_F(LibraryCacheTest, RowResultsAreCachedPerQueryKey) {
  LibraryCache cache;
  RowsQuery all;
  RowsPtr rows = cache.rows(*conn_, all);
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(cache.rows(*conn_, all), rows);
  RowsQuery none;
  // An empty list is not the same as an unset one: unset means no filter, empty matches nothing.
  // The empty result is cached like any other, so the second call is a hit.
  none.path_prefixes = QStringList{};
  EXPECT_TRUE(cache.rows(*conn_, none)->empty());
  EXPECT_TRUE(cache.rows(*conn_, none)->empty());
  EXPECT_EQ(cache.row_hits, 2);
  EXPECT_EQ(cache.row_misses, 2);
  // Blanks around a search share the bare word's entry; only blanks share no search at all.
  RowsQuery word, padded, blanks;
  word.search = QStringLiteral("Rock");
  // U+3000 is the full-width space, so the trimming has to cover more than ASCII blanks.
  padded.search = QStringLiteral("\u3000 Rock\t");
  blanks.search = QStringLiteral("  ");
  EXPECT_EQ(cache.rows(*conn_, word)->size(), 2u);
  EXPECT_EQ(cache.rows(*conn_, padded), cache.rows(*conn_, word));
  EXPECT_EQ(cache.rows(*conn_, blanks), rows);
  EXPECT_EQ(cache.row_misses, 3);
  // An unknown sort key raises and counts nothing.
  RowsQuery bad;
  bad.order_by = QStringLiteral("sha256");
  EXPECT_THROW(cache.rows(*conn_, bad), std::invalid_argument);
  EXPECT_EQ(cache.row_misses, 3);
  // Two hits from before, then one each for the padded search, the bare word and the blanks: 2 + 3
  // = 5.
  EXPECT_EQ(cache.row_hits, 5);
  // A write between two calls: queried again, and only entries of the new version remain.
  add_track("/m/new.mp3");
  EXPECT_EQ(cache.rows(*conn_, all)->size(), 4u);
  EXPECT_EQ(cache.row_misses, 4);
  EXPECT_EQ(cache.row_entries(), 1u);
}

TEST_F(LibraryCacheTest, ConversionStatusShowsWithoutInvalidate) {
  LibraryCache cache;
  RowsPtr before = cache.rows(*conn_);
  const int64_t id = before->at(0)["id"].to_int();
  storage::LibraryRepo(*conn_).set_convert_status(id, QStringLiteral("done"), QStringLiteral("/m/a.flac"));
  // Setting the status moves the library version, so this call queries again although the number
  // of songs is the same.
  RowsPtr after = cache.rows(*conn_);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->at(0)["convert_status"].to_text(), QStringLiteral("done"));
}

TEST_F(LibraryCacheTest, RowCacheEvictsLeastRecentlyUsed) {
  auto query = [](int i) {
    RowsQuery q;
    // Gives "a" for 0 up to "i" for 8: nine different keys, one more than the default limit of
    // eight entries.
    q.search = QString(QChar('a' + i));
    return q;
  };
  struct Case {
    bool touch_first;
    int evicted;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.touch_first);
    LibraryCache cache;
    for (int i = 0; i < 8; ++i) cache.rows(*conn_, query(i));
    // Reading the oldest entry again makes it the newest, so the ninth query pushes out number 1
    // instead of number 0.
    if (c.touch_first) cache.rows(*conn_, query(0));
    cache.rows(*conn_, query(8));
    EXPECT_EQ(cache.row_entries(), 8u);
    const int64_t misses = cache.row_misses;
    cache.rows(*conn_, query(c.evicted));
    // One more miss shows that this entry was the one dropped; a hit would leave the count as it
    // was.
    EXPECT_EQ(cache.row_misses, misses + 1);
  }
  // Limits below their floor: one entry, and a byte limit that holds only an empty result.
  struct Limits {
    int64_t entries, bytes;
  };
  for (const Limits& l : {Limits{0, DEFAULT_ROWS_CACHE_BYTES}, Limits{-3, DEFAULT_ROWS_CACHE_BYTES}, Limits{8, -1}}) {
    LibraryCacheOptions o;
    o.max_entries = l.entries;
    o.max_bytes = l.bytes;
    LibraryCache cache(o);
    cache.rows(*conn_, query(0));
    cache.rows(*conn_, query(1));
    EXPECT_EQ(cache.row_entries(), 1u);
    // The line shows the limit in force: 0 and -3 are raised to 1, while 8 stays 8 even though the
    // byte limit leaves room for one entry.
    EXPECT_TRUE(cache.stats().endsWith(QStringLiteral("MB/%1组").arg(std::max<int64_t>(1, l.entries))));
  }
  // A result larger than the byte limit empties the cache and is held alone.
  RowsQuery all;
  LibraryCache probe;
  const int64_t one = estimate_rows_bytes(*probe.rows(*conn_, all));
  LibraryCacheOptions o;
  // One byte short of the full result, so that result cannot fit even in an empty cache.
  o.max_bytes = one - 1;
  LibraryCache small(o);
  RowsQuery nothing;
  nothing.exact_dirs = QStringList{};
  small.rows(*conn_, nothing);
  small.rows(*conn_, all);
  EXPECT_EQ(small.row_entries(), 1u);
  // The held size is one byte over the limit: the newest result is kept regardless, and the empty
  // one before it is gone.
  EXPECT_EQ(small.rows_bytes(), one);
}

TEST_F(LibraryCacheTest, SizeEstimateAndStatsLine) {
  EXPECT_EQ(estimate_rows_bytes({}), 0);
  std::vector<storage::Row> rows = storage::LibraryRepo(*conn_).tracks();
  std::vector<storage::Row> same(200, rows[0]);
  std::vector<storage::Row> half(100, rows[0]);
  // The estimate grows in proportion to the row count when the rows are equal: 200 rows cost twice
  // as much as 100.
  EXPECT_EQ(estimate_rows_bytes(same), 2 * estimate_rows_bytes(half));
  // A lower bound of eight bytes per column, so that the estimate cannot shrink to a bare row
  // count.
  EXPECT_GT(estimate_rows_bytes(half), 100 * rows[0].size() * 8);

  LibraryCache cache;
  EXPECT_EQ(cache.stats(), QStringLiteral("快照 命中0/重建0，行缓存 命中0/未命中0，磁盘 关，占用 0.0MB/8组"));
  // The counters are plain public fields, set by hand here to check the wording without producing
  // real hits.
  cache.snapshot_hits = 3;
  cache.snapshot_rebuilds = 1;
  cache.row_hits = 5;
  cache.row_misses = 2;
  EXPECT_EQ(cache.stats(), QStringLiteral("快照 命中3/重建1，行缓存 命中5/未命中2，磁盘 关，占用 0.0MB/8组"));
  LibraryCacheOptions o;
  o.cache_dir = cache_dir();
  o.max_entries = 3;
  LibraryCache disk(o);
  // Reading rows alone neither builds a snapshot nor touches the disk, so those counters stay 0 in
  // the line below.
  disk.rows(*conn_);
  EXPECT_EQ(disk.stats(),
            QStringLiteral("快照 命中0/重建0，行缓存 命中0/未命中1，磁盘 命中0/未命中0/写入0，占用 %1MB/3组")
                .arg(QString::number(static_cast<double>(disk.rows_bytes()) / 1048576.0, 'f', 1)));
}

TEST(PathRowTest, ReadsItsTwoColumnsByName) {
  PathRow r{4, QStringLiteral("/m/a.mp3")};
  EXPECT_EQ(r[QStringLiteral("source_id")].to_int(), 4);
  EXPECT_EQ(r[QStringLiteral("path")].to_text(), QStringLiteral("/m/a.mp3"));
  try {
    // An unknown column throws, with the requested name as the message; FAIL() is reached only if
    // it does not.
    r[QStringLiteral("title")];
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "title");
  }
}
