/*
 * Tests the preview and the deletion of a playlist kept on a device, where songs may be visible or
 * parked under a name ending in ".off". The preview sorts each member into lists by comparing the
 * target backup with the other backups, the manifest and the files on disk; the deletion previews
 * again and acts on that fresh plan. Files, manifest rows, the backup, the cover, parking records
 * and scene memory have to stay consistent with one another. Many tests therefore stop a run at
 * one point and check what is left for a retry. Removal and rename faults are injected through
 * global hooks, which must be cleared before the next test.
 */
#include "application/device_playlists/device_playlist_delete.h"

#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "devices/layout_record.h"
#include "domain/device_data.h"
#include "storage/manifest.h"
#include "support/case_blind_medium.h"
#include "support/device_io_support.h"
#include "support/visibility_device.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using test::VisibilityDevice;

const QString LOGGER = QStringLiteral("corvalen.application.device_playlist_delete");

// A device with playlist backups, a manifest and song files. Music root = the device folder.
class DeleteDevice : public VisibilityDevice {
 public:
  // Backup "<id>.json" whose members are (device name, sha256) pairs.
  void backup_with(const std::string& id, const std::vector<std::pair<std::string, std::string>>& members,
                   const std::string& cover = {}, const std::string& updated_at = "2026-01-01T00:00:00+00:00") const {
    // Each track gets status "done" and its fingerprint, which is an empty string where a test
    // does not care about it.
    Json tracks = Json::array();
    for (const auto& [n, sha] : members)
      tracks.push_back(Json{{"device_name", n}, {"sha256", sha}, {"status", "done"}});
    Json doc = {{"schema", 1}, {"id", id}, {"name", "歌单" + id}, {"updated_at", updated_at}, {"tracks", tracks}};
    // Without a cover the field is left out altogether instead of being written empty.
    if (!cover.empty()) doc["cover"] = cover;
    write_data("playlists/" + id + ".json", dump_json(doc));
  }
  void manifest(const std::vector<domain::DeviceFile>& files) const {
    // Starts from an empty manifest on each call, so a test has to list all the rows it wants, not
    // just additional ones.
    storage::DeviceManifest m;
    for (const auto& f : files) m.record(f);
    storage::save_manifest(io(), data(), m, QString(), 1);
  }
  // Loaded from disk each time, so tests see what was really saved and not a copy in memory.
  storage::DeviceManifest manifest_now() const { return storage::load_manifest(data()); }
  QStringList warnings() const {
    QStringList out;
    for (const LogRecord& r : log.of(LOGGER, WARNING)) out << r.message;
    return out;
  }
};

// An empty fingerprint leaves the size to decide: keep.mp3 has none on either side and passes with
// 5 bytes against a recorded 5.
domain::DeviceFile df(const QString& name, int64_t size, const QString& sha = {}) {
  domain::DeviceFile f;
  f.device_name = name;
  f.size = size;
  f.sha256 = sha;
  return f;
}

// Keeps the order of the plan, which the tests compare along with the names.
QStringList names_of(const std::vector<FileTarget>& targets) {
  QStringList out;
  for (const auto& t : targets) out << t.device_name;
  return out;
}

// A character without a one-character upper case stays as it is: "ß" is not widened to "SS", since
// that would make two different files look like one.
TEST(DevicePlaylistDeleteNames, FoldAndSafeSegments) {
  // As the medium compares names: its upcase of each character where it ignores case, exactly elsewhere.
  EXPECT_EQ(detail::fold(QStringLiteral("Music\\Straße.mp3"), true), QStringLiteral("MUSIC/STRAßE.MP3"));
  // Backslashes turn into slashes even where case is kept; only the change of letters depends on
  // the flag.
  EXPECT_EQ(detail::fold(QStringLiteral("Music\\Straße.mp3"), false), QStringLiteral("Music/Straße.mp3"));
  struct Case {
    QString name;
    // No value means the name is refused; otherwise these are the path segments below the music
    // root.
    std::optional<QStringList> parts;
  };
  // Refused are an absolute path in either slash style, a drive prefix, ".." anywhere, and names
  // with nothing left in them. Empty and "." segments are merely dropped, so "a/./b.mp3" gives a
  // and b.mp3. Spaces inside a real name are part of it and stay.
  const std::vector<Case> cases = {
      {"../a.mp3", std::nullopt},
      {"/a.mp3", std::nullopt},
      {"\\a.mp3", std::nullopt},
      {"C:a.mp3", std::nullopt},
      {"C:/a.mp3", std::nullopt},
      {"a/../b.mp3", std::nullopt},
      {".", std::nullopt},
      {"  ", std::nullopt},
      {"a/./b.mp3", QStringList{"a", "b.mp3"}},
      {"a//b.mp3", QStringList{"a", "b.mp3"}},
      {"a\\b.mp3", QStringList{"a", "b.mp3"}},
      {" x .mp3", QStringList{" x .mp3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::rel_parts(c.name), c.parts) << c.name.toStdString();
}

TEST(DevicePlaylistDeleteNames, ManifestIndexDropsFoldedRepeats) {
  storage::DeviceManifest m;
  m.record(df("A.mp3", 1));
  m.record(df("a.mp3", 1));
  m.record(df("Music\\X.mp3", 1));
  m.record(df("Music/X.mp3", 1));
  m.record(df("Straße.mp3", 1));
  m.record(df("Strasse.mp3", 1));
  // The same six rows are indexed twice with only this flag changed, so the differences below come
  // from the comparison rule alone.
  m.folds_case = true;
  // The index leads from a folded name to the spelling in the manifest. Names that more than one
  // row folds to are returned in a set of their own.
  const auto [index, ambiguous] = detail::manifest_index(m);
  EXPECT_EQ(ambiguous, (std::set<QString>{QStringLiteral("A.MP3"), QStringLiteral("MUSIC/X.MP3")}));
  // Neither row of a clashing pair is kept. Choosing one would tie a file to a record that may
  // belong to the other.
  EXPECT_FALSE(index.count(QStringLiteral("A.MP3")));
  EXPECT_EQ(index.at(QStringLiteral("STRAßE.MP3")), QStringLiteral("Straße.mp3"));
  EXPECT_EQ(index.at(QStringLiteral("STRASSE.MP3")), QStringLiteral("Strasse.mp3"));
  // On a medium that keeps case only the spellings of one path share a name.
  m.folds_case = false;
  const auto [exact, repeated] = detail::manifest_index(m);
  // "A.mp3" and "a.mp3" are separate here, but the two slash styles still mean one path and remain
  // a repeat.
  EXPECT_EQ(repeated, std::set<QString>{QStringLiteral("Music/X.mp3")});
  EXPECT_EQ(exact.at(QStringLiteral("A.mp3")), QStringLiteral("A.mp3"));
  EXPECT_EQ(exact.at(QStringLiteral("a.mp3")), QStringLiteral("a.mp3"));
}

// Every member of one backup, with the list it must land in, on a medium that ignores letter case
// (another backup's "SHARED.mp3" is the member's file there).
TEST(DevicePlaylistDeletePreview, ClassifiesEveryMember) {
  DeleteDevice dev;
  QTemporaryDir outside;
  stdfs::create_directories(stdfs::path(outside.path().toStdString()));
  fs::write_file_atomic(stdfs::path(outside.path().toStdString()) / "x.mp3", "outside");
  // A folder link inside the device that leads out of it. The member "link/x.mp3" has a harmless
  // name and a manifest row, so only following the path shows where it ends.
  stdfs::create_directory_symlink(outside.path().toStdString(), dev.at("link"));

  dev.write("keep.mp3", "12345");
  dev.write("Song.mp3", "abc");
  dev.write("shared.mp3.off", "sh");
  dev.write("parked.mp3.off", "pppp");
  dev.write("both.mp3", "11");
  // Visible and parked copies together form one target. Both have the 2 bytes recorded in the
  // manifest, so they pass, and they count 4 bytes together.
  dev.write("both.mp3.off", "22");
  dev.write("unmanaged.mp3", "u");
  dev.write("big.mp3", "too big");
  dev.write("sha.mp3", "s");
  // The manifest has this fingerprint as "ABCD" and the backup as "abcd"; letter case must not
  // make them differ.
  dev.write("shacase.mp3", "s");
  // The manifest gives size 0 for this 2-byte file. It is refused with the fingerprint text, "ff"
  // against "00", not with the size text.
  dev.write("zero.mp3", "zz");
  dev.write("music/x.mp3", "xx");
  // The manifest lists both "A2.mp3" and "a2.mp3". Where case is ignored the record is ambiguous,
  // so the file is kept as a conflict.
  dev.write("a2.mp3", "a");
  // The parked copy fits the recorded 2 bytes but the visible one has 3. One unfit copy is enough
  // to make the whole member a conflict.
  dev.write("size-mix.mp3", "123");
  dev.write("size-mix.mp3.off", "12");
  dev.manifest({df("keep.mp3", 5), df("SONG.mp3", 3), df("shared.mp3", 2), df("parked.mp3", 4), df("both.mp3", 2),
                df("missing.mp3", 9), df("big.mp3", 3), df("sha.mp3", 1, "aaaa"), df("shacase.mp3", 1, "ABCD"),
                df("zero.mp3", 0, "ff"), df("Music\\X.mp3", 2), df("A2.mp3", 1), df("a2.mp3", 1), df("size-mix.mp3", 2),
                df("link/x.mp3", 7)});
  // Spelled differently from the member "shared.mp3", so it counts as the same song only on a
  // medium that ignores case.
  dev.backup_with("other", {{"SHARED.mp3", ""}});
  dev.backup_with("p1", {{"keep.mp3", ""},
                         {"Song.mp3", ""},
                         {"song.MP3", ""},
                         {"../a.mp3", ""},
                         {"/a.mp3", ""},
                         {"C:a.mp3", ""},
                         {"link/x.mp3", ""},
                         {"shared.mp3", ""},
                         {"parked.mp3", ""},
                         {"both.mp3", ""},
                         {"unmanaged.mp3", ""},
                         {"missing.mp3", ""},
                         {"big.mp3", ""},
                         {"sha.mp3", "bbbb"},
                         {"shacase.mp3", "abcd"},
                         {"zero.mp3", "00"},
                         {"music/x.mp3", ""},
                         {"a2.mp3", ""},
                         {"size-mix.mp3", ""}});

  // Names compare as the medium compares them, as a sync compares them: on one that keeps case the
  // other backup's spelling is another file.
  EXPECT_EQ(preview_device_playlist_delete(dev.folders(), QStringLiteral("p1")).shared_files, QStringList{});
  // Lookups ignore letter case while this object lives. It is created only now because the preview
  // above needs the case-keeping behaviour on the same files.
  const test::CaseBlindLookups case_blind;
  // The spaces around the id are trimmed, as the plan's backup_id shows.
  const DeviceDeletePlan plan = preview_device_playlist_delete(dev.folders(), QStringLiteral(" p1 "));
  EXPECT_EQ(plan.backup_id, QStringLiteral("p1"));
  EXPECT_EQ(plan.name, QStringLiteral("歌单p1"));
  EXPECT_EQ(plan.blocked_reason, QString());
  // The order is that of the members in the backup. "Song.mp3" and "song.MP3" are one file here,
  // so the second spelling adds no entry.
  EXPECT_EQ(names_of(plan.delete_files),
            (QStringList{"keep.mp3", "Song.mp3", "parked.mp3", "both.mp3", "shacase.mp3", "music/x.mp3"}));
  EXPECT_EQ(plan.shared_files, QStringList{"shared.mp3"});
  EXPECT_EQ(plan.parked_shared, QStringList{"shared.mp3"});
  // both.mp3 has a parked copy too but is not restorable, because its visible name is taken.
  // parked.mp3 stands in this list and among the files to delete.
  EXPECT_EQ(plan.parked_restorable, QStringList{"parked.mp3"});
  EXPECT_EQ(plan.unmanaged_files, QStringList{"unmanaged.mp3"});
  EXPECT_EQ(plan.missing_files, QStringList{"missing.mp3"});
  // The first three are refused by name alone, the link because it leads off the device, and the
  // rest because size, fingerprint or an ambiguous record does not fit.
  EXPECT_EQ(plan.conflict_files, (QStringList{"../a.mp3", "/a.mp3", "C:a.mp3", "link/x.mp3", "big.mp3", "sha.mp3",
                                              "zero.mp3", "a2.mp3", "size-mix.mp3"}));

  std::map<QString, FileTarget> by_name;
  for (const FileTarget& t : plan.delete_files) by_name[t.device_name] = t;
  // The manifest's own spelling is kept beside the member's, since the row can only be removed
  // under the key it was stored with.
  EXPECT_EQ(by_name["Song.mp3"].manifest_key, QStringLiteral("SONG.mp3"));
  EXPECT_EQ(by_name["music/x.mp3"].manifest_key, QStringLiteral("Music\\X.mp3"));
  EXPECT_EQ(by_name["parked.mp3"].size, 4);
  // The target's path is the visible name even when only the ".off" copy exists, so code using it
  // must not assume the file is there.
  EXPECT_FALSE(stdfs::exists(by_name["parked.mp3"].path));
  EXPECT_EQ(by_name["both.mp3"].size, 4);
  // In list order: keep 5, Song 3, parked 4, both 4, shacase 1 and music/x 2, together 19 bytes.
  EXPECT_EQ(plan.bytes_to_delete, 5 + 3 + 4 + 4 + 1 + 2);
  EXPECT_EQ(plan.deletable_count(), 6);

  const QStringList w = dev.warnings();
  EXPECT_TRUE(w.contains(QStringLiteral("设备歌单删除：路径越界，已保留 'link/x.mp3'")));
  EXPECT_TRUE(w.contains(QStringLiteral("设备歌单删除：设备清单同名折叠重复，按冲突保留 'a2.mp3'")));
  EXPECT_TRUE(w.contains(QStringLiteral("设备歌单删除：big.mp3（大小与设备清单不一致），已保留")));
  EXPECT_TRUE(w.contains(QStringLiteral("设备歌单删除：sha.mp3（指纹与歌单记录不一致），已保留")));
  EXPECT_TRUE(w.contains(QStringLiteral("设备歌单删除：zero.mp3（指纹与歌单记录不一致），已保留")));
  EXPECT_TRUE(w.contains(QStringLiteral("设备歌单删除：size-mix.mp3（大小与设备清单不一致），已保留")));
}

// The songs a playlist let go are its own to delete while their files are there: the preview lists
// those beside its songs, and a row whose file is gone not at all (nothing of it is missing).
TEST(DevicePlaylistDeletePreview, SongsItLetGoAreListedWhileTheirFilesAreThere) {
  DeleteDevice dev;
  dev.write("kept.mp3", "kk");
  dev.write("let-go.mp3", "ll");
  // All three rows are in the manifest, so the missing file is the only thing that sets gone.mp3
  // apart from let-go.mp3.
  dev.manifest({df("kept.mp3", 2), df("let-go.mp3", 2), df("gone.mp3", 2)});
  const auto row = [](const char* name) { return Json{{"device_name", name}, {"source_path", "/m/x.mp3"}}; };
  const Json doc = {{"schema", 1},
                    {"id", "p1"},
                    {"name", "歌单p1"},
                    {"tracks", Json::array({{{"device_name", "kept.mp3"}, {"status", "done"}}})},
                    {"removed", Json::array({row("let-go.mp3"), row("gone.mp3")})}};
  dev.write_data("playlists/p1.json", dump_json(doc));
  const DeviceDeletePlan plan = preview_device_playlist_delete(dev.folders(), QStringLiteral("p1"));
  // The songs still in the playlist come first and those it let go follow.
  EXPECT_EQ(names_of(plan.delete_files), (QStringList{"kept.mp3", "let-go.mp3"}));
  EXPECT_EQ(plan.missing_files, QStringList{});
  EXPECT_EQ(plan.conflict_files, QStringList{});
  EXPECT_EQ(plan.unmanaged_files, QStringList{});
  EXPECT_EQ(plan.shared_files, QStringList{});
}

TEST(DevicePlaylistDeletePreview, BlockedReasons) {
  struct Case {
    const char* label;
    std::function<void(DeleteDevice&)> setup;
    QString reason;
    QStringList deletable;
  };
  // A missing or corrupt manifest blocks, as nothing can show which files the program put there.
  // An empty one blocks nothing, yet a.mp3 has no row in it and so is not deletable either.
  const std::vector<Case> cases = {
      {"no manifest", [](DeleteDevice&) {}, QStringLiteral("设备清单（manifest）不存在，无法确认文件归属"), {}},
      {"corrupt manifest",
       [](DeleteDevice& d) { d.write_data("manifest.json", "{nope"); },
       QStringLiteral("设备清单（manifest）损坏，无法确认文件归属"),
       {}},
      {"four corrupt backups",
       [](DeleteDevice& d) {
         d.manifest({df("a.mp3", 1)});
         // Four damaged backups, but the message names only the first three.
         for (const char* n : {"b1", "b2", "b3", "b4"}) d.write_data(std::string("playlists/") + n + ".json", "[");
       },
       QStringLiteral("其它歌单备份损坏（b1.json、b2.json、b3.json），无法确认共享关系"),
       {"a.mp3"}},
      {"empty manifest files", [](DeleteDevice& d) { d.manifest({}); }, QString(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteDevice dev;
    dev.write("a.mp3", "a");
    dev.write("s.mp3.off", "s");
    dev.backup_with("p1", {{"a.mp3", ""}, {"s.mp3", ""}, {"../x.mp3", ""}});
    dev.backup_with("other", {{"s.mp3", ""}});
    // Runs after the common files are written, so a case can add a manifest or damage one without
    // being overwritten.
    c.setup(dev);
    const DeviceDeletePlan plan = preview_device_playlist_delete(dev.folders(), QStringLiteral("p1"));
    EXPECT_EQ(plan.blocked_reason, c.reason);
    // With damaged backups the deletable list is still filled in, so a caller has to look at
    // blocked_reason and not just at whether the list is empty.
    EXPECT_EQ(names_of(plan.delete_files), c.deletable);
    // Shared, parked and unsafe members are listed whatever the manifest says.
    EXPECT_EQ(plan.shared_files, QStringList{"s.mp3"});
    EXPECT_EQ(plan.parked_shared, QStringList{"s.mp3"});
    EXPECT_EQ(plan.conflict_files, QStringList{"../x.mp3"});
  }
}

TEST(DevicePlaylistDeletePreview, BadTargetsAreRefused) {
  struct Case {
    const char* label;
    QString id;
    std::function<void(DeleteDevice&)> setup;
    std::string error;
  };
  // The first two are refused by the id alone, on an empty device. Both are padded with spaces, so
  // the check has to come after trimming.
  const std::vector<Case> cases = {
      {"blank id", QStringLiteral("  "), [](DeleteDevice&) {}, "歌单标识为空"},
      {"device songs", QStringLiteral(" device-songs "), [](DeleteDevice&) {},
       "「设备已有歌曲」不是用户歌单，不能删除"},
      {"unknown id", QStringLiteral("zz"), [](DeleteDevice& d) { d.backup_with("p1", {}); }, "找不到歌单备份：zz"},
      {"no tracks list", QStringLiteral("p1"),
       [](DeleteDevice& d) { d.write_data("playlists/p1.json", R"({"id": "p1", "name": "x"})"); },
       "歌单备份格式无效：缺少曲目列表"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteDevice dev;
    c.setup(dev);
    try {
      preview_device_playlist_delete(dev.folders(), c.id);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  DeleteDevice dev;
  // The data folder is valid but the music root does not exist, and that alone is enough for a
  // refusal.
  EXPECT_THROW(preview_device_playlist_delete({dev.root / "gone", dev.data()}, QStringLiteral("p1")),
               std::invalid_argument);

  // A backup file far beyond any real playlist is never read into memory.
  const stdfs::path huge = dev.write_data("playlists/huge.json", "{}");
  // One byte over the limit. Resizing extends the file without the test having to build that much
  // content.
  stdfs::resize_file(huge, domain::MAX_DEVICE_JSON_BYTES + 1);
  try {
    detail::read_backup(huge);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    // Only the beginning is compared; what follows it is the particular reason.
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("歌单备份无法读取："))) << e.what();
  }
}

TEST(DevicePlaylistDeletePreview, CoverOnlyWhenNoOtherBackupUsesIt) {
  struct Case {
    const char* label;
    std::string other_cover;
    // Writes a target backup whose track list holds a number where an object belongs.
    bool target_flawed;
    bool expect_cover;
    bool folds_case = false;  // the medium ignores letter case
  };
  // The cover goes only if no other backup refers to it, with slashes and letter case compared as
  // for songs. A target that fails the shape check keeps its cover even though no other backup
  // names it.
  const std::vector<Case> cases = {
      {"unshared", "covers/99.jpg", false, true},
      {"shared in another spelling", "covers\\13.jpg", false, false},
      {"another case on a medium that keeps it", "COVERS\\13.JPG", false, true},
      {"another case on a medium that ignores it", "COVERS\\13.JPG", false, false, true},
      {"target fails the shape check", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteDevice dev;
    // Optional, so that case is ignored for this one pass and the normal behaviour returns when
    // the loop body ends.
    std::optional<test::CaseBlindLookups> case_blind;
    if (c.folds_case) case_blind.emplace();
    // An empty manifest is enough here: it keeps blocked_reason empty, and no songs are involved.
    dev.manifest({});
    dev.write_data("covers/13.jpg", "jpg");
    if (c.target_flawed)
      dev.write_data("playlists/p1.json", R"({"id": "p1", "name": "x", "cover": "covers/13.jpg", "tracks": [1]})");
    else
      dev.backup_with("p1", {}, "covers/13.jpg");
    dev.backup_with("other", {}, c.other_cover);
    const DeviceDeletePlan plan = preview_device_playlist_delete(dev.folders(), QStringLiteral("p1"));
    EXPECT_EQ(plan.blocked_reason, QString());
    EXPECT_EQ(plan.cover_path.has_value(), c.expect_cover);
  }
}

// ---- deletion ----

// A device with two playlists sharing one song, a cover, parking records and scene memory.
struct DeviceDeletion {
  DeviceDeletion() {
    dev.write("a.mp3", "aaa");
    dev.write("b.mp3", "bb");
    // The same song in both forms, so a deletion has two files to remove for one member.
    dev.write("b.mp3.off", "bb");
    dev.write("music/song.mp3.off", "ss");
    dev.write("shared.mp3", "x");
    dev.write_data("covers/1.jpg", "jpg");
    // gone.mp3 has a row here and a place in the backup but no file, which gives the deletion a
    // stale row to clear.
    dev.manifest({df("a.mp3", 3), df("b.mp3", 2), df("music/song.mp3", 2), df("gone.mp3", 5), df("shared.mp3", 1)});
    dev.backup_with("p1", {{"a.mp3", ""}, {"b.mp3", ""}, {"music/song.mp3", ""}, {"gone.mp3", ""}, {"shared.mp3", ""}},
                    "covers/1.jpg");
    dev.backup_with("p2", {{"shared.mp3", ""}});
    ParkedLog parked;
    parked.checked = QStringList{"p1", "p2"};
    parked.previous_checked = QStringList{"p1"};
    // Three records to tell apart: one of p2 for a song that p1 also lists and deletes, one of p1
    // for a song outside its backup, and one of p2 that has nothing to do with p1. The backslashes
    // check that the path is compared in either style.
    parked.parked.insert_or_assign(QStringLiteral("music\\song.mp3.off"), ParkedEntry{"p2", "music\\song.mp3", ""});
    parked.parked.insert_or_assign(QStringLiteral("other.mp3.off"), ParkedEntry{"p1", "other.mp3", ""});
    parked.parked.insert_or_assign(QStringLiteral("keep.mp3.off"), ParkedEntry{"p2", "keep.mp3", ""});
    save_parked(dev.io(), dev.data(), parked);
    save_scene_ui(dev.io(), dev.data(), QStringList{"p1", "p2"}, true);
  }
  // The removal hook is global, so a fault left in place would carry over into later tests.
  ~DeviceDeletion() { detail::set_remove_file({}); }

  DeviceDeleteReport run(bool files, DeleteOptions o = {}) {
    // The argument overrides whatever the passed options hold for delete_files.
    o.delete_files = files;
    return delete_device_playlist(dev.folders(), QStringLiteral("p1"), o);
  }
  stdfs::path backup() const { return dev.data() / "playlists" / "p1.json"; }

  DeleteDevice dev;
};

TEST(DeviceDeletion, FileDeletionRemovesSongsRecordAndMemory) {
  DeviceDeletion t;
  DeleteDevice& dev = t.dev;
  std::vector<std::tuple<int, int, QString>> calls;
  DeleteOptions o;
  // This is the time backup_with writes by default, so the check for a changed backup passes.
  o.expected_updated_at = QStringLiteral("2026-01-01T00:00:00+00:00");
  o.on_progress = [&](int d, int t, const QString& n) { calls.emplace_back(d, t, n); };
  const DeviceDeleteReport r = t.run(true, o);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.partial);
  EXPECT_EQ(r.deleted_files, (QStringList{"a.mp3", "b.mp3", "music/song.mp3"}));
  // a.mp3 gives 3 bytes, the two copies of b.mp3 2 each, and the parked song 2: 9 in all.
  EXPECT_EQ(r.bytes_released, 3 + 2 + 2 + 2);
  EXPECT_EQ(r.kept_shared, QStringList{"shared.mp3"});
  // The total is 3, not 5: the missing and the shared member are not counted. A parked song is
  // reported under its visible name.
  EXPECT_EQ(calls,
            (std::vector<std::tuple<int, int, QString>>{{1, 3, "a.mp3"}, {2, 3, "b.mp3"}, {3, 3, "music/song.mp3"}}));
  for (const char* gone :
       {"a.mp3", "b.mp3", "b.mp3.off", "music/song.mp3.off", ".corvalen/playlists/p1.json", ".corvalen/covers/1.jpg"})
    EXPECT_FALSE(dev.exists(gone)) << gone;
  EXPECT_TRUE(dev.exists("shared.mp3"));
  QStringList keys;
  for (const auto& [k, f] : dev.manifest_now().files) keys << k;
  EXPECT_EQ(keys, QStringList{"shared.mp3"});  // the missing member's stale entry went too

  const ParkedLog parked = load_parked(dev.data());
  // The song's record goes although it belongs to p2, because its file is deleted. The record for
  // other.mp3 goes because it belongs to p1. Only p2's unrelated record is left.
  EXPECT_EQ(parked.parked.keys(), QStringList{"keep.mp3.off"});
  EXPECT_EQ(parked.checked, QStringList{"p2"});
  EXPECT_EQ(parked.previous_checked, QStringList{});
  EXPECT_EQ(load_scene_ui(dev.data()).checked, QStringList{"p2"});
  // Taking p1 out of the checked list must not reset the other scene memory.
  EXPECT_TRUE(load_scene_ui(dev.data()).guide_seen);
}

// Two playlists whose files differ in name only where a medium may take them for one: the
// deletion of the first removes its own file and its record, and the second's stays with its record
// and backup, on a medium that keeps case (where "Song" and "SONG" are two files) as on one that
// ignores it by its own upcase of each character (where "Straße" and "Strasse" are two names).
TEST(DeviceDeletion, NamesCompareAsTheMediumComparesThem) {
  struct Case {
    const char* what;
    std::string mine, theirs;
    bool folds_case;
  };
  // In the first case both spellings are written side by side, so the temporary folder must itself
  // be on a filesystem that keeps case.
  for (const Case& c :
       {Case{"case kept", "Song-processed.mp3", "SONG-processed.mp3", false},
        Case{"case ignored, a letter that has no one-letter upper case", "Die Straße.mp3", "Die Strasse.mp3", true}}) {
    SCOPED_TRACE(c.what);
    DeleteDevice dev;
    std::optional<test::CaseBlindLookups> case_blind;
    if (c.folds_case) case_blind.emplace();
    // The contents differ in length, 4 and 7 bytes, so mixing up the two files would also show as
    // a size that does not fit the manifest.
    dev.write(c.mine, "mine");
    dev.write(c.theirs, "theirs!");
    dev.manifest({df(QString::fromStdString(c.mine), 4), df(QString::fromStdString(c.theirs), 7)});
    dev.backup_with("p1", {{c.mine, ""}});
    dev.backup_with("p2", {{c.theirs, ""}});
    const DeviceDeletePlan plan = preview_device_playlist_delete(dev.folders(), QStringLiteral("p1"));
    // The plan carries the comparison rule it was made with.
    EXPECT_EQ(plan.folds_case, c.folds_case);
    EXPECT_EQ(names_of(plan.delete_files), QStringList{QString::fromStdString(c.mine)});
    EXPECT_EQ(plan.conflict_files, QStringList{});
    const DeviceDeleteReport r = delete_device_playlist(dev.folders(), QStringLiteral("p1"), {.delete_files = true});
    EXPECT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.deleted_files, QStringList{QString::fromStdString(c.mine)});
    EXPECT_FALSE(dev.exists(c.mine));
    // The content is read as well, since the other playlist's file has to be untouched and not
    // merely present.
    EXPECT_EQ(DeleteDevice::read(dev.at(c.theirs)), "theirs!");
    QStringList keys;
    for (const auto& [k, f] : dev.manifest_now().files) keys << k;
    EXPECT_EQ(keys, QStringList{QString::fromStdString(c.theirs)});
    EXPECT_TRUE(dev.exists(".corvalen/playlists/p2.json"));
  }
}

TEST(DeviceDeletion, PartialFailures) {
  struct Case {
    const char* label;
    std::function<void(DeviceDeletion&)> inject;
    bool files;
    bool ok, partial, backup_removed;
    QString error_prefix;
    QStringList deleted;
    // Tells whether the manifest on disk still lists b.mp3 after the run, whatever happened to its
    // files.
    bool manifest_keeps_b;
  };
  // Builds a fault for one file: a path ending in the suffix fails as busy, and other paths are
  // really removed, so the run can go on past the failure.
  const auto fail_on = [](std::string suffix) {
    return [suffix](DeviceDeletion&) {
      detail::set_remove_file([suffix](const stdfs::path& p) {
        // The length is compared first because the subtraction is unsigned and would wrap for a
        // path shorter than the suffix.
        if (p.string().size() >= suffix.size() &&
            p.string().compare(p.string().size() - suffix.size(), suffix.size(), suffix) == 0)
          throw std::system_error(EBUSY, std::generic_category(), p.string());
        stdfs::remove(p);
      });
    };
  };
  // "/b.mp3" does not match "b.mp3.off", so the parked copy goes while the visible one stays: the
  // song is reported as deleted, yet its row is kept. A failed record-only deletion has changed
  // nothing and is not partial; one that fails at the parking record has already removed the
  // backup and is.
  const std::vector<Case> cases = {
      {"visible copy cannot be unlinked",
       fail_on("/b.mp3"),
       true,
       false,
       true,
       false,
       QStringLiteral("b.mp3: Device or resource busy"),
       {"a.mp3", "b.mp3", "music/song.mp3"},
       true},
      {"manifest cannot be saved",
       [](DeviceDeletion&) { fs::set_atomic_rename_fault(test::fail_rename_of("manifest.json")); },
       true,
       false,
       true,
       false,
       QStringLiteral("设备清单保存失败："),
       {"a.mp3", "b.mp3", "music/song.mp3"},
       true},
      {"backup cannot be removed, file deletion",
       fail_on("p1.json"),
       true,
       false,
       true,
       false,
       QStringLiteral("歌单记录删除失败：Device or resource busy"),
       {"a.mp3", "b.mp3", "music/song.mp3"},
       false},
      {"backup cannot be removed, record only",
       fail_on("p1.json"),
       false,
       false,
       false,
       false,
       QStringLiteral("歌单记录删除失败："),
       {},
       true},
      {"parking record cannot be saved",
       [](DeviceDeletion&) { fs::set_atomic_rename_fault(test::fail_rename_of("parked.json")); },
       false,
       false,
       true,
       true,
       QStringLiteral("停放记录保存失败："),
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeviceDeletion t;
    // Injected only after the fixture is built, because building it saves the manifest and the
    // parking record that some of these faults block.
    c.inject(t);
    const DeviceDeleteReport r = t.run(c.files);
    // Cleared before the checks so that the next fixture can save its files again; the removal
    // hook is cleared by the fixture's destructor.
    fs::set_atomic_rename_fault({});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.partial, c.partial);
    EXPECT_EQ(r.backup_removed, c.backup_removed);
    EXPECT_TRUE(r.error.startsWith(c.error_prefix)) << r.error.toStdString();
    // The single error text is the first entry of the list, so the cause that came first is the
    // one shown.
    EXPECT_EQ(r.error, r.errors.value(0));
    EXPECT_EQ(r.deleted_files, c.deleted);
    EXPECT_EQ(stdfs::exists(t.backup()), !c.backup_removed);
    const storage::DeviceManifest m = t.dev.manifest_now();
    EXPECT_EQ(m.files.count(QStringLiteral("b.mp3")) == 1, c.manifest_keeps_b);
    if (c.files && !c.backup_removed) {
      // A retry finds what is left; the record of a deleted parked copy is gone already.
      EXPECT_FALSE(load_parked(t.dev.data()).parked.contains(QStringLiteral("music\\song.mp3.off")));
      // The backup is still there, so the playlist stays checked; the scene lists may drop it only
      // together with its backup. The same holds for the cover.
      EXPECT_EQ(load_parked(t.dev.data()).checked, (QStringList{"p1", "p2"}));
      EXPECT_TRUE(t.dev.exists(".corvalen/covers/1.jpg"));
    }
  }
}

TEST(DeviceDeletion, AbortsTouchNothing) {
  struct Case {
    const char* label;
    std::function<void(DeleteDevice&)> setup;
    bool files;
    QString expected;
    QString error;
  };
  // The first case deletes only the record, which shows that the check for a changed backup
  // applies there too. The other two ask for files, where a blocked plan or an empty list of songs
  // ends the run.
  const std::vector<Case> cases = {
      {"backup changed", [](DeleteDevice&) {}, false, QStringLiteral("older"),
       QStringLiteral("设备歌单已更新，请刷新后重试")},
      {"blocked by a corrupt backup",
       [](DeleteDevice& d) { d.write_data("playlists/bad.json", "{"); },
       true,
       {},
       QStringLiteral("其它歌单备份损坏（bad.json），无法确认共享关系")},
      {"nothing deletable",
       [](DeleteDevice& d) {
         // Replaces the fixture's backup with one that holds only a missing song and a shared one.
         d.backup_with("p1", {{"gone.mp3", ""}, {"shared.mp3", ""}});
       },
       true,
       {},
       QStringLiteral("没有可删除的歌曲文件")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeviceDeletion t;
    c.setup(t.dev);
    // The raw bytes are compared, so even saving the same rows again in another form would be
    // noticed.
    const std::string manifest_before = fs::read_file(storage::manifest_path(t.dev.data()));
    DeleteOptions o;
    // Left empty in the last two cases, which turns the comparison off and lets the run reach the
    // refusal meant there.
    o.expected_updated_at = c.expected;
    const DeviceDeleteReport r = t.run(c.files, o);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.partial);
    EXPECT_EQ(r.errors, QStringList{c.error});
    EXPECT_TRUE(stdfs::exists(t.backup()));
    EXPECT_TRUE(t.dev.exists("a.mp3"));
    EXPECT_EQ(fs::read_file(storage::manifest_path(t.dev.data())), manifest_before);
  }
}

TEST(DeviceDeletion, FailingProgressStillSavesTheManifest) {
  DeviceDeletion t;
  DeleteDevice& dev = t.dev;
  DeleteOptions o;
  o.on_progress = [](int done, int, const QString&) {
    // Progress is reported after a song is gone, so at 2 both a.mp3 and b.mp3 have been deleted
    // and the parked song has not.
    if (done == 2) throw std::runtime_error("stop");
  };
  // The exception reaches the caller, but the manifest has to be saved on the way out; otherwise
  // it would still list two songs whose files no longer exist.
  EXPECT_THROW(t.run(true, o), std::runtime_error);
  const storage::DeviceManifest m = dev.manifest_now();
  EXPECT_FALSE(m.files.count(QStringLiteral("a.mp3")));
  EXPECT_FALSE(m.files.count(QStringLiteral("b.mp3")));
  EXPECT_TRUE(m.files.count(QStringLiteral("music/song.mp3")));
  // With the backup in place the deletion can be run again for the remaining song.
  EXPECT_TRUE(stdfs::exists(t.backup()));
}

TEST(DeviceDeletion, LinkInASongsPlaceIsNotRemoved) {
  DeviceDeletion t;
  DeleteDevice& dev = t.dev;
  // Three bytes, the size recorded for a.mp3, so the size seen through the link fits and the
  // refusal has to come from its being a link.
  dev.write("real.mp3", "rrr");
  stdfs::remove(dev.at("a.mp3"));
  stdfs::create_symlink(dev.at("real.mp3"), dev.at("a.mp3"));
  const DeviceDeleteReport r = t.run(true);
  // The other songs are still deleted, so the run is partial and not a plain failure.
  EXPECT_TRUE(r.partial);
  EXPECT_TRUE(r.errors.value(0).startsWith(QStringLiteral("a.mp3: "))) << r.errors.value(0).toStdString();
  EXPECT_TRUE(dev.exists("a.mp3"));
  EXPECT_EQ(VisibilityDevice::read(dev.at("real.mp3")), "rrr");
  // The row stays because nothing was removed under that name.
  EXPECT_TRUE(dev.manifest_now().files.count(QStringLiteral("a.mp3")));
}

TEST(DeviceDeletion, FolderSwappedForALinkDuringTheRunIsNotFollowed) {
  DeleteDevice dev;
  QTemporaryDir outside_dir;
  const stdfs::path outside(outside_dir.path().toStdString());
  // Same name and size as the device's own file, so neither would give the swap away.
  fs::write_file_atomic(outside / "b.mp3", "bb");
  dev.write("a.mp3", "a");
  dev.write("sub/b.mp3", "bb");
  dev.manifest({df("a.mp3", 1), df("sub/b.mp3", 2)});
  dev.backup_with("p1", {{"a.mp3", ""}, {"sub/b.mp3", ""}});
  DeleteOptions o;
  o.delete_files = true;
  o.on_progress = [&](int done, int, const QString&) {
    // Swaps the folder once, after a.mp3 is deleted. By then the plan has accepted sub/b.mp3, so
    // the path must be examined again right before that file is removed.
    if (done != 1) return;
    stdfs::remove_all(dev.at("sub"));
    stdfs::create_directory_symlink(outside, dev.at("sub"));
  };
  const DeviceDeleteReport r = delete_device_playlist(dev.folders(), QStringLiteral("p1"), o);
  EXPECT_TRUE(r.partial);
  EXPECT_EQ(r.deleted_files, QStringList{"a.mp3"});
  EXPECT_TRUE(r.errors.value(0).startsWith(QStringLiteral("sub/b.mp3: "))) << r.errors.value(0).toStdString();
  // The file behind the link has to be unchanged; deleting through the swapped folder would have
  // removed it.
  EXPECT_EQ(VisibilityDevice::read(outside / "b.mp3"), "bb");
}

TEST(DeviceDeletion, RecordOnlyWithUnparkingNeverOverwrites) {
  DeviceDeletion t;
  DeleteDevice& dev = t.dev;
  dev.write("parked2.mp3.off", "p2");
  dev.write("clash.mp3.off", "old");
  dev.manifest({df("parked2.mp3", 2), df("clash.mp3", 3)});
  // Replaces the fixture's p1, so only these two parked songs are concerned.
  dev.backup_with("p1", {{"clash.mp3", ""}, {"parked2.mp3", ""}});
  // The visible name is taken after the preview listed the parked copy as restorable.
  const DeviceDeletePlan plan = preview_device_playlist_delete(dev.folders(), QStringLiteral("p1"));
  ASSERT_EQ(plan.parked_restorable, (QStringList{"clash.mp3", "parked2.mp3"}));
  // Takes the visible name, so restoring the parked copy now would have to overwrite this file.
  dev.write("clash.mp3", "new");
  DeleteOptions o;
  o.unpark_parked = true;
  // The deletion previews again: "clash.mp3" is visible now and no longer restorable.
  const DeviceDeleteReport r = t.run(false, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.restored_parked, QStringList{"parked2.mp3"});
  EXPECT_EQ(VisibilityDevice::read(dev.at("clash.mp3")), "new");
  // Both versions are still there: the new file under the visible name and the old one parked.
  EXPECT_TRUE(dev.exists("clash.mp3.off"));
  EXPECT_EQ(VisibilityDevice::read(dev.at("parked2.mp3")), "p2");
}

TEST(DeviceDeletion, RecordOnlyProceedsWhenBlockedAndKeepsSongs) {
  DeviceDeletion t;
  DeleteDevice& dev = t.dev;
  // Without a manifest the plan is blocked, which stops the deletion of files but not of the
  // record alone.
  stdfs::remove(storage::manifest_path(dev.data()));
  const DeviceDeleteReport r = t.run(false);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(stdfs::exists(t.backup()));
  EXPECT_TRUE(dev.exists("a.mp3"));
  // The file is still parked, so p2's record of it must survive too; in a deletion with files that
  // record goes together with the song.
  EXPECT_TRUE(dev.exists("music/song.mp3.off"));
  // This playlist's parking records go; the parked files stay.
  EXPECT_EQ(load_parked(dev.data()).parked.keys(), (QStringList{"keep.mp3.off", "music\\song.mp3.off"}));
}

}  // namespace
}  // namespace corvalen::application
