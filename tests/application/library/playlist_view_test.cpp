/*
 * Checks how stored playlists are loaded into rows with a status, a title, an artist and counts.
 * The fixture writes through one open connection to a database file in a temporary directory,
 * while the loaders under test receive that file's path, so a change has to be committed before
 * they are called. A local playlist lists library tracks as members; the others hold entries with
 * texts of their own that may be matched to a track.
 */
#include "application/library/playlist_view.h"

#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_entry_repo.h"
#include "storage/playlist_repo.h"
#include "support/library_db_support.h"
#include "util/fs.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;

class PlaylistViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    db_ = stdfs::path(dir_.filePath(QStringLiteral("corvalen.db")).toStdString());
    conn_ = storage::connect(db_);
    storage::LibraryRepo library(*conn_);
    source_ = library.add_source(QStringLiteral("local"), dir_.path());
  }
  // A track whose file exists (or not), with the given stored tags.
  int64_t track(const QString& name, bool file, const QString& title = {},
                const QString& artists_json = QStringLiteral("[]"), const QString& album_artist = {},
                const QString& artist = {}) {
    const QString path = dir_.filePath(name);
    if (file) {
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));  // 0 bytes counts as available
    }
    storage::LibraryRepo(*conn_).upsert_tracks(source_, {test::library_track(path, title, artist)});
    const int64_t id = conn_->query_one("SELECT id FROM tracks WHERE path = ?", {path})->at(0).to_int();
    // The upsert got just path, title and artist, so the rest is set here. An entry without a
    // duration is expected to take over these 1000 ms.
    conn_->execute("UPDATE tracks SET artists_json = ?, album_artist = ?, duration_ms = 1000 WHERE id = ?",
                   {artists_json, album_artist, id});
    conn_->commit();
    return id;
  }
  int64_t playlist(const QString& name, const QString& source, const QString& external = {}) {
    storage::CreatePlaylistOptions o;
    o.source_type = source;
    if (!external.isEmpty()) o.external_id = external;
    return storage::PlaylistRepo(*conn_).create(name, o);
  }
  // The match keys are entry ids exactly as given in the list, spaces included, so " m2 " must be
  // spelled the same in both arguments. Matches are set after the entries they refer to are
  // stored.
  void entries(int64_t pid, const std::vector<storage::EntryPayload>& list, const QHash<QString, int64_t>& matches) {
    storage::PlaylistEntryRepo repo(*conn_);
    repo.replace(pid, list);
    repo.set_matches(pid, matches);
  }

  // Members are destroyed in reverse order, so the connection closes before the directory and the
  // database in it are removed.
  QTemporaryDir dir_;
  stdfs::path db_;
  std::unique_ptr<storage::Connection> conn_;
  int64_t source_ = 0;
};

TEST_F(PlaylistViewTest, LocalMembersStatusTitleArtistAndCounts) {
  // The names are trimmed before duplicates are dropped: " A ", "B", "A" becomes A, B and is shown
  // as "A / B".
  const int64_t ok = track("ok.mp3", true, "Ok", R"([" A ", "B", "A"])");
  // With no title the file name without its last extension is shown, and an empty artist list
  // falls back to the trimmed album artist.
  const int64_t gone = track("song.remix.flac", false, "", "[]", "  Band  ");
  const int64_t folder = track("dir.mp3", false, "", "[]", "", " Solo ");
  stdfs::create_directory(dir_.filePath("dir.mp3").toStdString());
  const int64_t pid = playlist("晨跑", "");
  conn_->execute("UPDATE playlists SET source_type = '' WHERE id = ?", {pid});
  conn_->commit();
  storage::PlaylistRepo repo(*conn_);
  repo.add_track(pid, folder, 0);
  repo.add_track(pid, gone, 0);  // equal positions: by track id
  repo.add_track(pid, ok, 5);

  const auto view = load_playlist_view(db_, pid);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->source_type, QStringLiteral("local"));
  ASSERT_EQ(view->rows.size(), 3u);
  EXPECT_EQ(view->rows[0].title, QStringLiteral("song.remix"));
  EXPECT_EQ(view->rows[0].artist, QStringLiteral("Band"));
  EXPECT_EQ(view->rows[0].status, STATUS_MISSING);
  EXPECT_EQ(view->rows[1].artist, QStringLiteral(" Solo "));  // the artist column as stored
  EXPECT_EQ(view->rows[1].status, STATUS_MISSING);            // a folder is no file
  EXPECT_EQ(view->rows[2].title, QStringLiteral("Ok"));
  EXPECT_EQ(view->rows[2].artist, QStringLiteral("A / B"));
  EXPECT_EQ(view->rows[2].status, STATUS_LOCAL_OK);
  EXPECT_EQ(view->rows[2].track_id, ok);
  EXPECT_FALSE(view->rows[2].external_track_id);
  EXPECT_EQ(std::tuple(view->total, view->available, view->missing), std::tuple(3, 1, 2));
  EXPECT_TRUE(load_playlist_brief(db_, pid)->is_local());
}

TEST_F(PlaylistViewTest, EntryStatusFollowsTheSourceType) {
  const int64_t present = track("p.mp3", true, "Track title");
  const int64_t vanished = track("v.mp3", false, "Vanished");
  // The status of an unavailable entry depends on the source: pending for the first three
  // platforms, device-only for a device. A type such as "oldsite" still counts as a platform but
  // gives plain missing.
  struct Case {
    const char* source;
    QString unavailable;
    bool platform;
  };
  for (const Case& c : {Case{"netease", STATUS_PENDING, true}, Case{"qq", STATUS_PENDING, true},
                        Case{"xiaoyuzhou", STATUS_PENDING, true}, Case{"device", STATUS_DEVICE_ONLY, false},
                        Case{"oldsite", STATUS_MISSING, true}}) {
    const int64_t pid = playlist(QString::fromLatin1(c.source), QString::fromLatin1(c.source), "ext");
    // The entries cover no match, a match with a file, and a match whose file is gone. The first
    // two have blank texts and duration 0; the third has its own values, which must win over the
    // track's title "Vanished".
    entries(pid, {{"m1", "", "", "", 0, ""}, {" m2 ", "", "", "", 0, " 42 "}, {"m3", "E", "EA", "EB", 7, ""}},
            {{" m2 ", present}, {"m3", vanished}});
    const auto view = load_playlist_view(db_, pid);
    ASSERT_TRUE(view) << c.source;
    ASSERT_EQ(view->rows.size(), 3u);
    const PlaylistRow& unlinked = view->rows[0];
    EXPECT_EQ(unlinked.status, c.unavailable) << c.source;
    EXPECT_EQ(unlinked.title, QString());
    EXPECT_EQ(unlinked.artist, QStringLiteral("未知艺术家"));
    EXPECT_FALSE(unlinked.track_id);
    EXPECT_FALSE(unlinked.external_numeric_id);
    const PlaylistRow& linked = view->rows[1];
    EXPECT_EQ(linked.status, STATUS_LOCAL_OK);
    EXPECT_EQ(linked.title, QStringLiteral("Track title"));  // blank entry texts filled from the track
    EXPECT_EQ(linked.duration_ms, 1000);
    EXPECT_EQ(linked.external_track_id, QStringLiteral("m2"));
    EXPECT_EQ(linked.external_numeric_id, QStringLiteral("42"));
    const PlaylistRow& gone = view->rows[2];
    EXPECT_EQ(gone.status, c.unavailable);
    EXPECT_EQ(gone.track_id, vanished);
    EXPECT_EQ(std::tuple(gone.title, gone.artist, gone.album, gone.duration_ms), std::tuple("E", "EA", "EB", 7));
    // The missing count does not depend on the status name: the unlinked and the vanished entry
    // make 2, whether shown as pending, device-only or missing.
    EXPECT_EQ(std::tuple(view->total, view->available, view->missing), std::tuple(3, 1, 2));
    EXPECT_EQ(load_playlist_brief(db_, pid)->is_platform(), c.platform) << c.source;
  }
}

TEST_F(PlaylistViewTest, EntryOfADeletedTrackCountsAsUnlinked) {
  const int64_t t = track("x.mp3", true);
  const int64_t pid = playlist("P", "netease", "1");
  entries(pid, {{"a", "A", "", "", 0, ""}}, {{"a", t}});
  conn_->execute("PRAGMA foreign_keys = OFF");
  conn_->execute("DELETE FROM tracks WHERE id = ?", {t});
  conn_->commit();
  const auto view = load_playlist_view(db_, pid);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->rows[0].status, STATUS_PENDING);
  EXPECT_FALSE(view->rows[0].track_id);
}

TEST_F(PlaylistViewTest, IdentityNamesAndEmptiness) {
  EXPECT_FALSE(library_has_tracks(db_));
  const int64_t pid = playlist("晨泳", "qq", "99");
  storage::PlaylistRepo(*conn_).set_cover_source(pid, QStringLiteral("https://img/c.jpg"));
  const auto brief = load_playlist_brief(db_, pid);
  ASSERT_TRUE(brief);
  EXPECT_EQ(*brief, (PlaylistBrief{pid, "晨泳", "qq", QStringLiteral("99"), "https://img/c.jpg"}));
  EXPECT_EQ(load_playlist_name(db_, pid), QStringLiteral("晨泳"));
  // An unknown id gives an empty name, while the brief and the view come back without a value.
  EXPECT_EQ(load_playlist_name(db_, 999), QString());
  EXPECT_FALSE(load_playlist_brief(db_, 999));
  EXPECT_FALSE(load_playlist_view(db_, 999));
  const auto empty = load_playlist_view(db_, pid);
  EXPECT_EQ(std::tuple(empty->total, empty->available, empty->missing), std::tuple(0, 0, 0));
  track("t.mp3", false);
  EXPECT_TRUE(library_has_tracks(db_));
}

TEST_F(PlaylistViewTest, MissingDatabaseFailsAndCreatesNothing) {
  const stdfs::path missing = db_.parent_path() / "none.db";
  EXPECT_THROW(load_playlist_view(missing, 1), std::system_error);
  EXPECT_THROW(load_playlist_name(missing, 1), std::system_error);
  EXPECT_THROW(library_has_tracks(missing), std::system_error);
  // SQLite's create flag would leave a new file behind on opening, so this shows that the three
  // failed loads did not use it.
  EXPECT_FALSE(stdfs::exists(missing));
}

TEST(PlaylistViewStem, FileNameStem) {
  // The cut is at the last dot, so "song.remix.flac" keeps "song.remix". A dot that starts or ends
  // the name begins no extension, and a backslash is an ordinary character, not a separator.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/m/song.remix.flac", "song.remix"},
      {"/m/.hidden", ".hidden"},
      {"/m/trail.", "trail."},
      {"/m/plain", "plain"},
      {"a\\b.mp3", "a\\b"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(detail::filename_stem(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

}  // namespace
}  // namespace corvalen::application
