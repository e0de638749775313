// The preview and sync commands, run as the built program on a user-added device folder (the
// drive source and mount table come from an empty fixture tree, never from the host) over a
// library filled directly in a temporary APPDATA.
#include "cli/sync_commands.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_mode.h"
#include "util/file_stamp.h"
#include "storage/playlist_repo.h"
#include "storage/library_repo.h"
#include "application/sync/product_records.h"
#include "application/sync/sync_postprocess.h"
#include "storage/db.h"
#include "support/audio_fixtures.h"
#include "support/device_io_support.h"
#include "support/file_times.h"
#include "support/library_fixture.h"
#include "support/run_program.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <mutex>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

std::string sha_of(const std::string& bytes) { return hash::sha256_hex(bytes); }

class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (QTemporaryDir* d : {&system_, &devices_, &library_}) ASSERT_TRUE(d->isValid());
    const stdfs::path sys = fs::to_path(system_.path());
    stdfs::create_directories(sys / "proc" / "self");
    std::ofstream(sys / "proc" / "self" / "mountinfo").flush();
    stdfs::create_directories(sys / "sys" / "class" / "block");
    stdfs::create_directories(sys / "dev");
    dev_ = stdfs::canonical(fs::to_path(devices_.path())) / "Swim";
    stdfs::create_directories(dev_);
    lib_ = stdfs::canonical(fs::to_path(library_.path()));

    const RunResult added = run({"device", "add", dev_.string()});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;

    library_db_.emplace(appdata_.data_dir() / "corvalen.db", lib_, QStringLiteral("晨泳"));
    playlist_id_ = library_db_->playlist_id;
  }

  RunOptions options(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"APPDATA", appdata_.path().toStdString()}, {"CORVALEN_TEST_SYSTEM_ROOT", system_.path().toStdString()}};
    return o;
  }
  RunResult run(std::vector<std::string> args, std::optional<std::string> interrupt_on = std::nullopt) {
    RunOptions o = options(std::move(args));
    o.interrupt_on_output = std::move(interrupt_on);
    return run_program(o);
  }
  // The same, started in `dir` as a shell started there would (PWD says where).
  RunResult run_in(const stdfs::path& dir, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"APPDATA", appdata_.path().toStdString()},
             {"CORVALEN_TEST_SYSTEM_ROOT", system_.path().toStdString()},
             {"PWD", dir.string()}};
    o.working_dir = dir.string();
    return run_program(o);
  }
  std::vector<std::string> stored_paths() const {
    std::vector<std::string> out;
    auto conn = library_db_->open();
    for (const auto& row : conn->query("SELECT path FROM tracks ORDER BY path"))
      out.push_back(row["path"].to_text().toStdString());
    return out;
  }
  RunResult sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"sync", "--playlist", std::to_string(playlist_id_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // A library file, catalogued as a scan would do it, and added to the playlist.
  int64_t add(const std::string& name, const std::string& bytes) {
    sources_[name] = bytes;
    return library_db_->add(name, bytes);
  }
  void remove(int64_t track_id) { library_db_->remove(track_id); }

  // Every file and folder below the device folder with its bytes.
  std::map<std::string, std::string> device_tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dev_))
      out[stdfs::relative(e.path(), dev_).generic_string()] =
          e.is_regular_file() ? fs::read_file(e.path()) : std::string("<dir>");
    return out;
  }
  bool has_part_file() const {
    for (const auto& e : stdfs::recursive_directory_iterator(dev_))
      if (e.path().filename().string().ends_with(".part")) return true;
    return false;
  }
  Json data_json(const std::string& rel) const { return parse_json(fs::read_file(dev_ / ".corvalen" / rel)); }
  // The names the manifest records.
  std::set<std::string> manifest_names() const {
    std::set<std::string> names;
    const Json manifest = data_json("manifest.json");
    for (const auto& entry : manifest.at("files").items()) names.insert(entry.key());
    return names;
  }
  // The song files on the device (outside the data folder).
  std::set<std::string> songs_on_device() const {
    std::set<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(dev_)) {
      const std::string rel = stdfs::relative(e.path(), dev_).generic_string();
      if (e.is_regular_file() && !rel.starts_with(".corvalen")) names.insert(rel);
    }
    return names;
  }
  // Each recorded file is on the device with the source's bytes, as the manifest says.
  void expect_manifest_matches_device() const {
    const Json files = data_json("manifest.json").at("files");
    for (const auto& [name, entry] : files.items()) {
      SCOPED_TRACE(name);
      const std::string bytes = fs::read_file(dev_ / name);
      EXPECT_EQ(sha_of(bytes), sha_of(sources_.at(name)));
      EXPECT_EQ(entry.at("sha256"), sha_of(bytes));
      EXPECT_EQ(entry.at("size"), bytes.size());
      EXPECT_EQ(entry.at("source_path"), (lib_ / name).string());
    }
  }

  TempAppData appdata_;
  QTemporaryDir system_, devices_, library_;
  std::optional<LibraryFixture> library_db_;
  stdfs::path dev_, lib_;
  int64_t playlist_id_ = 0;
  std::map<std::string, std::string> sources_;
};

TEST_F(SyncCommands, PreviewPrintsThePlanAndLeavesTheDeviceAlone) {
  add("a.ogg", "aaaa");
  add("b.ogg", "bb");
  std::ofstream(dev_ / "b.ogg", std::ios::binary) << "mine";  // a user's own file of the same name
  const auto before = device_tree();

  const RunResult r = run({"preview", "--playlist", std::to_string(playlist_id_)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const QStringList lines = r.out_text().split('\n');
  ASSERT_GE(lines.size(), 4) << r.out;
  EXPECT_EQ(lines[0], QStringLiteral("选曲 2 首，预览动作: {'add': 1, 'conflict': 1}"));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^待传输 4 字节，设备可用 \\d+$")).match(lines[1]).hasMatch())
      << lines[1].toStdString();
  EXPECT_EQ(lines[2], QStringLiteral("  + [add          ] a.ogg "));
  EXPECT_TRUE(lines[3].startsWith(QStringLiteral("  ? [conflict     ] b.ogg "))) << lines[3].toStdString();
  EXPECT_EQ(device_tree(), before);
}

TEST_F(SyncCommands, APreviewLineOfAFailedPostProcessingNamesItsSource) {
  add("a.ogg", "aaaa");
  add("broken.mp3", "plain text named like a song");
  const RunResult r = run({"preview", "--playlist", std::to_string(playlist_id_)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out_text().contains(QStringLiteral(
      "\n    [failed       ] broken.mp3 音频后处理失败: 输出不是可播放音频（容器/流校验失败）（not_playable）\n")))
      << r.out;
}

TEST_F(SyncCommands, HelpShowsNoDefaultForTheRequiredPlaylist) {
  for (const char* command : {"preview", "sync"}) {
    const RunResult help = run({command, "--help"});
    EXPECT_EQ(help.exit_code, 0) << command;
    EXPECT_NE(help.out.find("歌单 ID"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("整数=0"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("文本=auto"), std::string::npos) << help.out;
  }
}

TEST_F(SyncCommands, PreviewOfAnUnknownPlaylistFails) {
  const RunResult r = run({"preview", "--playlist", "999"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err_text().contains(QStringLiteral("ERROR: 歌单为空或不存在: id=999"))) << r.err;
}

TEST_F(SyncCommands, SyncCopiesThePlaylistOnceAndKeepsAUsersFile) {
  add("a.ogg", std::string(3000, 'a'));
  add("b.ogg", std::string(2000, 'b'));
  add("c.ogg", "the library's c");
  std::ofstream(dev_ / "c.ogg", std::ios::binary) << "the user's c";

  const RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const QStringList lines = r.out_untimed().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 4) << r.out;
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^预览: \\{'add': 2, 'conflict': 1\\}，待传输 5000B / 可用 \\d+B$"))
                  .match(lines[0])
                  .hasMatch())
      << lines[0].toStdString();
  EXPECT_EQ(lines[1], QStringLiteral("  [sync] 1/2 a.ogg"));
  EXPECT_EQ(lines[2], QStringLiteral("  [sync] 2/2 b.ogg"));
  EXPECT_EQ(lines[3], QStringLiteral("结果: 已传输 2 首 · 冲突 1 首 ok=True"));

  EXPECT_EQ(fs::read_file(dev_ / "c.ogg"), "the user's c");
  EXPECT_EQ(manifest_names(), (std::set<std::string>{"a.ogg", "b.ogg"}));
  sources_.erase("c.ogg");
  expect_manifest_matches_device();
  EXPECT_FALSE(has_part_file());
  const Json backup = data_json("playlists/" + std::to_string(playlist_id_) + ".json");
  EXPECT_EQ(backup.at("id"), std::to_string(playlist_id_));
  EXPECT_EQ(backup.at("name"), "晨泳");
  ASSERT_EQ(backup.at("tracks").size(), 3u);
  EXPECT_EQ(backup["tracks"][0]["device_name"], "a.ogg");

  // Nothing changed: the second run transfers nothing and reports no progress.
  const auto after_first = device_tree();
  const RunResult again = sync();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_FALSE(again.out_text().contains(QStringLiteral("[sync]"))) << again.out;
  EXPECT_TRUE(again.out_untimed().endsWith(QStringLiteral("结果: 2 首已在设备 · 冲突 1 首 ok=True\n"))) << again.out;
  EXPECT_EQ(fs::read_file(dev_ / "a.ogg"), after_first.at("a.ogg"));
  EXPECT_EQ(fs::read_file(dev_ / "c.ogg"), "the user's c");
}

TEST_F(SyncCommands, ARelativeScanSyncsFromAnyFolderAndARescanDuplicatesNothing) {
  write_audio(lib_ / "流行" / "a.mp3", AudioKind::MP3, {{"TITLE", {"晨光"}}});
  write_audio(lib_ / "流行" / "b.mp3", AudioKind::MP3, {{"TITLE", {"暮色"}}});
  const RunResult scanned = run_in(lib_, {"scan", "流行"});
  ASSERT_EQ(scanned.exit_code, 0) << scanned.out << scanned.err;
  const std::vector<std::string> absolute = {(lib_ / "流行" / "a.mp3").string(), (lib_ / "流行" / "b.mp3").string()};
  EXPECT_EQ(stored_paths(), absolute);

  const std::string pl = std::to_string(playlist_id_);
  ASSERT_EQ(run({"playlist", "add", pl, "晨光", "暮色"}).exit_code, 0);
  const RunResult synced = run_in("/", {"sync", "--playlist", pl});
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  EXPECT_NE(synced.out.find("结果: 已传输 2 首"), std::string::npos) << synced.out;
  EXPECT_EQ(songs_on_device().size(), 2u);

  // The same folder by its absolute path is the same folder.
  ASSERT_EQ(run({"scan", (lib_ / "流行").string()}).exit_code, 0);
  EXPECT_EQ(stored_paths(), absolute);

  // Through a link the path stays as the user went, not where the link leads.
  const stdfs::path link = lib_.parent_path() / (lib_.filename().string() + "-link");
  stdfs::create_directory_symlink(lib_, link);
  const RunResult linked = run_in(link, {"scan", "流行"});
  stdfs::remove(link);
  ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;
  auto conn = library_db_->open();
  EXPECT_TRUE(
      conn->query_one("SELECT id FROM music_sources WHERE root_path = ?", {fs::from_path(link / "流行")}).has_value());
}

TEST_F(SyncCommands, ListingPreviewingAndAnUnchangedSyncWriteNothingOnTheDevice) {
  add("a.ogg", std::string(3000, 'a'));
  add("b.ogg", "bb");
  ASSERT_EQ(sync().exit_code, 0);
  // Every entry of the device with its times: a file made and deleted again in a folder moves the
  // folder's modification and change times.
  const auto stamps = [this] {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const stdfs::path& p : {dev_, dev_ / ".corvalen"}) {
      struct stat st {};
      EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
      out[p.string()] = {st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
                         st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
    }
    return out;
  };
  const auto tree = device_tree();
  const auto before = stamps();
  const RunResult listed = run({"device", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_TRUE(listed.out_text().contains(QStringLiteral("[自定义] ok "))) << listed.out;
  const RunResult previewed = run({"preview", "--playlist", std::to_string(playlist_id_)});
  ASSERT_EQ(previewed.exit_code, 0) << previewed.out << previewed.err;
  const RunResult again = sync();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(again.out_untimed().endsWith(QStringLiteral("结果: 2 首已在设备 ok=True\n"))) << again.out;
  EXPECT_EQ(device_tree(), tree);
  EXPECT_EQ(stamps(), before);
}

TEST_F(SyncCommands, TracksThatShareAFileNameKeepTheirDeviceNamesWhenReordered) {
  const int64_t a = add("a/song.ogg", "from folder a");
  const int64_t b = add("b/song.ogg", "from folder b");
  ASSERT_EQ(sync().exit_code, 0);
  EXPECT_EQ(fs::read_file(dev_ / "song.ogg"), "from folder a");
  EXPECT_EQ(fs::read_file(dev_ / "song-2.ogg"), "from folder b");

  // Each reorder (adding a member again moves it to the end) changes no name.
  const std::string pl = std::to_string(playlist_id_);
  for (int64_t moved : {a, b, a}) {
    ASSERT_EQ(run({"playlist", "add", pl, std::to_string(moved)}).exit_code, 0);
    const RunResult r = sync();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out_text().startsWith(QStringLiteral("预览: {'skip': 2}"))) << r.out;
    EXPECT_TRUE(r.out_untimed().endsWith(QStringLiteral("结果: 2 首已在设备 ok=True\n"))) << r.out;
  }
  EXPECT_EQ(fs::read_file(dev_ / "song.ogg"), "from folder a");
  EXPECT_EQ(fs::read_file(dev_ / "song-2.ogg"), "from folder b");
  const Json files = data_json("manifest.json").at("files");
  EXPECT_EQ(files.at("song.ogg").at("source_path"), (lib_ / "a" / "song.ogg").string());
  EXPECT_EQ(files.at("song-2.ogg").at("source_path"), (lib_ / "b" / "song.ogg").string());
  // The backup lists each track under the name of its own file.
  const Json backup = data_json("playlists/" + pl + ".json");
  for (const Json& t : backup.at("tracks"))
    EXPECT_EQ(files.at(t.at("device_name").get<std::string>()).at("source_path"), t.at("source_path"));
}

TEST_F(SyncCommands, DeletionsNeedAllowDelete) {
  add("keep.ogg", "keep");
  const int64_t gone = add("gone.ogg", "gone");
  ASSERT_EQ(sync().exit_code, 0);
  remove(gone);
  const std::string deletion_line = "将删除（需 --allow-delete 确认）:\n  ! gone.ogg  ";

  // Neither flag: the list, the abort and nothing written.
  const auto before = device_tree();
  const RunResult refused = sync();
  EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
  EXPECT_NE(refused.out.find(deletion_line), std::string::npos) << refused.out;
  EXPECT_TRUE(refused.out_text().endsWith(QStringLiteral("未确认，中止。加 --allow-delete 执行删除。\n")))
      << refused.out;
  EXPECT_EQ(device_tree(), before);

  // --yes: the run goes on and deletes nothing.
  const RunResult kept = sync({"--yes"});
  EXPECT_EQ(kept.exit_code, 0) << kept.out << kept.err;
  EXPECT_NE(kept.out.find(deletion_line), std::string::npos) << kept.out;
  EXPECT_EQ(fs::read_file(dev_ / "gone.ogg"), "gone");
  EXPECT_TRUE(manifest_names().contains("gone.ogg"));
  EXPECT_FALSE(kept.out_text().contains(QStringLiteral("清理"))) << kept.out;

  // --allow-delete (with or without --yes): no list, the deletion counts in the progress.
  const RunResult deleted = sync({"--allow-delete", "--yes"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_EQ(deleted.out.find("将删除"), std::string::npos) << deleted.out;
  EXPECT_NE(deleted.out.find("  [sync] 1/1 gone.ogg\n"), std::string::npos) << deleted.out;
  EXPECT_NE(deleted.out.find("清理 1 个旧文件"), std::string::npos) << deleted.out;
  EXPECT_FALSE(stdfs::exists(dev_ / "gone.ogg"));
  EXPECT_EQ(fs::read_file(dev_ / "keep.ogg"), "keep");
  EXPECT_EQ(manifest_names(), (std::set<std::string>{"keep.ogg"}));
}

// A backup that cannot be written fails the run: the result line says so, the reason follows it
// and the exit code is not 0.
TEST_F(SyncCommands, ABackupThatCannotBeWrittenFailsTheRun) {
  add("a.ogg", "a");
  // A folder where the backup file has to go.
  stdfs::create_directories(dev_ / ".corvalen" / "playlists" / (std::to_string(playlist_id_) + ".json"));
  const RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("结果: 已传输 1 首 · 歌单备份失败 ok=False\n  ERROR: 歌单备份失败: "), std::string::npos)
      << r.out;
  EXPECT_EQ(fs::read_file(dev_ / "a.ogg"), "a");
}

TEST_F(SyncCommands, ADamagedManifestDeletesNothingAndSaysSoOnStandardOutput) {
  add("keep.ogg", "keep");
  const int64_t gone = add("gone.ogg", "gone");
  ASSERT_EQ(sync().exit_code, 0);
  remove(gone);
  std::ofstream(dev_ / ".corvalen" / "manifest.json", std::ios::binary) << "{ damaged";

  // The run rebuilds the records and deletes nothing: asked to delete, it says so and fails.
  const RunResult r = sync({"--allow-delete"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nmanifest 损坏，已按设备上的文件与歌单备份重建记录（2 个文件）：本次不删除任何文件，"
                       "下次同步起照常删除已移出歌单的文件\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fs::read_file(dev_ / "gone.ogg"), "gone");
  // Without --allow-delete the run that mends says so in its result too, and succeeds.
  std::ofstream(dev_ / ".corvalen" / "manifest.json", std::ios::binary) << "{ damaged";
  const RunResult quiet = sync();
  EXPECT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_NE(
      quiet.out.find(" ok=True\n  manifest 损坏，已按设备上的文件与歌单备份重建记录（2 个文件）：本次不删除任何文件，"
                     "下次同步起照常删除已移出歌单的文件\n"),
      std::string::npos)
      << quiet.out;
  // The records are whole again: the file let go goes.
  const RunResult after = sync({"--allow-delete"});
  EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
  EXPECT_FALSE(stdfs::exists(dev_ / "gone.ogg"));
}

// Another playlist's backup cut short: nobody can tell which files it needs, so neither the preview
// nor a sync with --allow-delete deletes one, and both say why; the run that asked for deletions
// has not done what it was asked and fails, its copies made.
TEST_F(SyncCommands, ADamagedBackupOfAnotherPlaylistKeepsEveryFileAndSaysWhy) {
  add("keep.ogg", "keep");
  const int64_t gone = add("gone.ogg", "gone");
  ASSERT_EQ(sync().exit_code, 0);
  remove(gone);
  add("new.ogg", "new");
  std::ofstream(dev_ / ".corvalen" / "playlists" / "999.json", std::ios::binary) << "{\"id\": 999, \"tracks\": [";
  const std::string why =
      "歌单备份损坏（999.json），无法确认共享关系：本次不删除任何文件，1 个待删除的文件等备份修复后再删除";
  const std::string kept = "已移出歌单的 1 个文件仍在设备上（等待歌单备份修复 1 个）";

  const RunResult preview = run({"preview", "--playlist", std::to_string(playlist_id_)});
  EXPECT_EQ(preview.exit_code, 0) << preview.out << preview.err;
  EXPECT_NE(preview.out.find("\n" + why + "\n" + kept + "\n"), std::string::npos) << preview.out;
  EXPECT_EQ(preview.out.find("gone.ogg"), std::string::npos) << preview.out;

  const RunResult r = sync({"--allow-delete"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("1 个已移出的文件仍在设备上 ok=False\n  " + kept + "\n  ERROR: " + why + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fs::read_file(dev_ / "gone.ogg"), "gone");
  EXPECT_EQ(fs::read_file(dev_ / "new.ogg"), "new");
}

TEST_F(SyncCommands, SubdirIsHonouredOnAFreshDeviceAndRefusedAgainstTheRecordedFolder) {
  add("a.ogg", "aaaa");
  add("b.ogg", "bb");
  // A folder that does not exist yet: made, used, and recorded for the syncs after.
  const RunResult first = sync({"--subdir", "Songs"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(fs::read_file(dev_ / "Songs" / "a.ogg"), "aaaa");
  EXPECT_EQ(fs::read_file(dev_ / "Songs" / "b.ogg"), "bb");
  const RunResult again = sync();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(again.out_untimed().endsWith(QStringLiteral("结果: 2 首已在设备 ok=True\n"))) << again.out;

  // Another folder, or an absolute one, is refused with a reason and nothing is written.
  const auto before = device_tree();
  const std::pair<std::string, std::string> refused[] = {
      {"Other", "ERROR: 设备已记录音乐目录 " + (dev_ / "Songs").string() + "，不能改用目标子目录 'Other'\n"},
      {"/Other", "ERROR: 布局路径不能是绝对路径: '/Other'\n"},
  };
  for (const auto& [subdir, error] : refused) {
    for (const char* command : {"preview", "sync"}) {
      const RunResult r = run({command, "--playlist", std::to_string(playlist_id_), "--subdir", subdir});
      EXPECT_EQ(r.exit_code, 1) << command << subdir;
      EXPECT_NE(r.err.find("\n" + error), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(device_tree(), before);
}

TEST_F(SyncCommands, ARootMusicFolderIsKeptWhenAFolderOfAudioAppears) {
  add("a.ogg", "aaaa");
  add("b.ogg", "bb");
  ASSERT_EQ(sync().exit_code, 0);
  EXPECT_EQ(songs_on_device(), (std::set<std::string>{"a.ogg", "b.ogg"}));
  // The user copies an album of their own onto the device.
  for (int i = 0; i < 5; ++i) write_bytes(dev_ / "other" / ("t" + std::to_string(i) + ".mp3"), "mine");

  const RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out_untimed().endsWith(QStringLiteral("结果: 2 首已在设备 ok=True\n"))) << r.out;
  EXPECT_EQ(songs_on_device().size(), 7u);  // the two songs and the user's five, nothing twice
  EXPECT_FALSE(stdfs::exists(dev_ / "other" / "a.ogg"));
}

TEST_F(SyncCommands, DeviceChoiceListsTheCandidates) {
  add("a.ogg", "a");
  const stdfs::path second = dev_.parent_path() / "Second";
  stdfs::create_directories(second);
  ASSERT_EQ(run({"device", "add", second.string()}).exit_code, 0);

  const RunResult many = run({"preview", "--playlist", std::to_string(playlist_id_)});
  EXPECT_EQ(many.exit_code, 1);
  EXPECT_TRUE(many.out_text().startsWith(QStringLiteral("发现多台设备，请用 --device 指定：\n  --device ")))
      << many.out;
  EXPECT_EQ(many.out_text().count(QStringLiteral("  --device ")), 2);

  const RunResult none = run({"sync", "--playlist", std::to_string(playlist_id_), "--device", "F:\\"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.out_text().startsWith(QStringLiteral("未找到设备 'F:\\\\'，可选：\n  "))) << none.out;

  // A relative folder names the device folder it leads to.
  const RunResult relative =
      run_in(dev_.parent_path(), {"preview", "--playlist", std::to_string(playlist_id_), "--device", "./Swim/"});
  EXPECT_EQ(relative.exit_code, 0) << relative.out << relative.err;

  const RunResult chosen = run({"sync", "--playlist", std::to_string(playlist_id_), "--device", second.string()});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.out << chosen.err;
  EXPECT_EQ(fs::read_file(second / "a.ogg"), "a");
  EXPECT_FALSE(stdfs::exists(dev_ / "a.ogg"));
}

// Ctrl-C, a polite kill and a closed terminal all stop the sync at its next safe point.
struct StopSignal {
  const char* name;
  int signal;
  int exit_code;
};

class SyncStopSignals : public SyncCommands, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(SyncStopSignals, LeaveAValidManifestOfTheFilesThatLanded) {
  // Large enough that the copy is still running when the signal arrives.
  constexpr size_t SIZE = 48u << 20;
  constexpr int COUNT = 6;
  for (int i = 0; i < COUNT; ++i)
    add("big" + std::to_string(i) + ".ogg", std::string(SIZE, static_cast<char>('a' + i)));

  RunOptions o;
  o.args = {"sync", "--playlist", std::to_string(playlist_id_)};
  o.env = {{"APPDATA", appdata_.path().toStdString()}, {"CORVALEN_TEST_SYSTEM_ROOT", system_.path().toStdString()}};
  o.interrupt_on_output = "  [sync] 1/";
  o.interrupt_signal = GetParam().signal;
  const RunResult r = run_program(o);
  ASSERT_TRUE(r.interrupted) << r.out << r.err;
  EXPECT_EQ(r.term_signal, 0) << "the signal ended the process before the closing save";
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.out << r.err;
  EXPECT_TRUE(r.out_text().endsWith(QStringLiteral("已取消\n"))) << r.out;
  EXPECT_FALSE(r.out_text().contains(QStringLiteral("结果:"))) << r.out;

  const std::set<std::string> landed = songs_on_device();
  EXPECT_GE(landed.size(), 1u);
  EXPECT_LT(landed.size(), static_cast<size_t>(COUNT)) << "the signal came too late to show anything";
  EXPECT_EQ(manifest_names(), landed);
  expect_manifest_matches_device();
  EXPECT_FALSE(has_part_file());
  // The stopped run recorded for its playlist what it copied.
  std::set<std::string> done;
  const Json backup = data_json("playlists/" + std::to_string(playlist_id_) + ".json");
  for (const Json& t : backup.at("tracks"))
    if (t.at("status") == "done") done.insert(t.at("device_name").get<std::string>());
  EXPECT_EQ(done, landed);
}

INSTANTIATE_TEST_SUITE_P(CtrlCTermAndHangUp, SyncStopSignals,
                         ::testing::Values(StopSignal{"SIGINT", SIGINT, 130}, StopSignal{"SIGTERM", SIGTERM, 143},
                                           StopSignal{"SIGHUP", SIGHUP, 129}),
                         [](const ::testing::TestParamInfo<StopSignal>& info) { return std::string(info.param.name); });

// ---- products made by several runs, and a run stopped while it makes them ----

// `count` small songs in the library and the playlist, catalogued in one go; returns their paths.
std::vector<stdfs::path> add_songs(const LibraryFixture& library, const stdfs::path& folder, int count, bool distinct) {
  std::vector<stdfs::path> paths;
  std::vector<domain::Track> tracks;
  const std::string same = audio_bytes(AudioKind::WAV, 0.01);
  for (int i = 0; i < count; ++i) {
    const stdfs::path p = folder / ("song" + std::to_string(i) + ".wav");
    if (distinct)
      write_audio(p, AudioKind::WAV, {{"TITLE", {"song " + std::to_string(i)}}}, 0.02);
    else
      write_bytes(p, same);
    const std::string bytes = fs::read_file(p);
    tracks.push_back(domain::Track{.path = fs::from_path(p),
                                   .size = static_cast<int64_t>(bytes.size()),
                                   .sha256 = QString::fromStdString(sha_of(bytes)),
                                   .title = QString::fromStdString(p.stem().string()),
                                   .artist = QStringLiteral("歌手"),
                                   .ext = QStringLiteral(".wav"),
                                   .stamp = file_stamp(fs::from_path(p))});
    paths.push_back(p);
  }
  auto conn = library.open();
  storage::LibraryRepo(*conn).upsert_tracks(library.source_id, tracks);
  std::vector<int64_t> ids;
  for (const stdfs::path& p : paths)
    ids.push_back(conn->query_one("SELECT id FROM tracks WHERE path = ?", {fs::from_path(p)})->at(0).to_int());
  storage::PlaylistRepo(*conn).add_tracks(library.playlist_id, ids);
  return paths;
}

// Two first syncs of one playlist started at once, to two devices or to one device twice, make
// the same products side by side: each waits for what the other is making and takes it, and both
// complete with every device file holding its source's bytes.
TEST_F(SyncCommands, TwoSyncsStartedAtOnceBothComplete) {
  const std::vector<stdfs::path> songs = add_songs(*library_db_, lib_, 2000, true);
  std::map<std::string, std::string> source_sha;  // product path -> its source's digest
  for (const stdfs::path& p : songs)
    source_sha[application::planned_output_path(fs::from_path(p)).toStdString()] = sha_of(fs::read_file(p));
  const stdfs::path second = dev_.parent_path() / "Second";
  stdfs::create_directories(second);
  ASSERT_EQ(run({"device", "add", second.string()}).exit_code, 0);
  struct Case {
    const char* label;
    stdfs::path first, then;
  };
  for (const Case& c : {Case{"two devices", dev_, second}, Case{"one device twice", dev_, dev_}}) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(lib_ / ".corvalen-postprocess");
    for (const stdfs::path& d : {dev_, second})
      for (const auto& e : stdfs::directory_iterator(d)) stdfs::remove_all(e.path());
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    RunResult results[2];
    const auto start = [&](int k, const stdfs::path& device) {
      return std::thread([&, k, device] {
        {
          std::unique_lock lock(m);
          ++ready;
          cv.notify_all();
          cv.wait(lock, [&] { return ready == 2; });
        }
        results[k] = run({"sync", "--playlist", std::to_string(playlist_id_), "--device", device.string()});
      });
    };
    std::thread a = start(0, c.first), b = start(1, c.then);
    a.join();
    b.join();
    for (const RunResult& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(r.out_text().contains(QStringLiteral(" ok=True"))) << r.out;
    }
    for (const stdfs::path& d : std::set<stdfs::path>{c.first, c.then}) {
      const Json files = parse_json(fs::read_file(d / ".corvalen" / "manifest.json")).at("files");
      EXPECT_EQ(files.size(), songs.size());
      for (const auto& [name, entry] : files.items()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sha_of(fs::read_file(d / name)), source_sha.at(entry.at("source_path").get<std::string>()));
      }
    }
  }
}

// Ctrl-C while the products are made ends the run at once (the next product is not begun), with
// "已取消" and 130; the products made stay valid, and the next sync makes only the rest.
TEST_F(SyncCommands, CtrlCWhileProductsAreMadeEndsTheRunAtOnce) {
  constexpr int SONGS = 4000;
  add_songs(*library_db_, lib_, SONGS, false);
  const stdfs::path records = lib_ / ".corvalen-postprocess" / "records.jsonl";
  RunOptions o;
  o.args = {"sync", "--playlist", std::to_string(playlist_id_)};
  o.env = {{"APPDATA", appdata_.path().toStdString()}, {"CORVALEN_TEST_SYSTEM_ROOT", system_.path().toStdString()}};
  // The first product's record is on the disk: the products are being made.
  o.interrupt_when = [&] { return stdfs::exists(records); };
  const RunResult r = run_program(o);
  ASSERT_TRUE(r.interrupted) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_TRUE(r.out_text().endsWith(QStringLiteral("已取消\n"))) << r.out;
  int made = 0;
  for (const auto& e : stdfs::directory_iterator(lib_ / ".corvalen-postprocess"))
    made += e.path().filename().string().ends_with("-processed.wav");
  EXPECT_LT(made, SONGS) << "every product was made before the run stopped";
  EXPECT_TRUE(songs_on_device().empty());

  const RunResult rest = sync();
  EXPECT_EQ(rest.exit_code, 0) << rest.out << rest.err;
  EXPECT_EQ(songs_on_device().size(), static_cast<size_t>(SONGS));
}

// ---- product folders reached through links, a run that waits for another, a grown record log ----

// What a run prints while another run holds the lock of a music folder's products.
std::string waiting_line(const stdfs::path& music_folder) {
  return "另一个任务正在此文件夹生成后处理产物，等待其完成: " + music_folder.string();
}

// A run of the program on a thread of its own, whose output the test can wait for while it runs.
// The run's own time-out bounds every wait and the end.
class BackgroundRun {
 public:
  explicit BackgroundRun(RunOptions o) {
    o.on_output = [this](const std::string& out, const std::string&) {
      const std::lock_guard lock(m_);
      out_ = out;
      cv_.notify_all();
    };
    thread_ = std::thread([this, o] {
      RunResult r = run_program(o);
      const std::lock_guard lock(m_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  ~BackgroundRun() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until standard output holds `text` or the run has ended; whether the text came.
  bool says(const std::string& text) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return out_.find(text) != std::string::npos || result_; });
    return out_.find(text) != std::string::npos;
  }
  RunResult result() {
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string out_;
  std::optional<RunResult> result_;
  std::thread thread_;
};

// The product folder of a music folder, made, so that a test can hold its lock.
QString product_folder_of(const stdfs::path& music_folder) {
  const QString folder = application::outputs_dir(fs::from_path(music_folder / "x.wav"));
  stdfs::create_directories(fs::to_path(folder));
  return folder;
}

// One products folder reached by two path texts (a music folder and a link to it, a track of the
// playlist through each) has one lock: the run takes it once and does not wait for itself.
TEST_F(SyncCommands, AFolderReachedAlsoThroughALinkIsLockedOnceByTheRun) {
  stdfs::create_directories(lib_ / "real");
  stdfs::create_directory_symlink("real", lib_ / "zlink");
  write_audio(lib_ / "real" / "x.wav", AudioKind::WAV, {}, 0.02);
  write_audio(lib_ / "real" / "y.wav", AudioKind::WAV, {}, 0.03);
  library_db_->add_file(lib_ / "real" / "x.wav");
  library_db_->add_file(lib_ / "zlink" / "y.wav");
  RunOptions o = options({"sync", "--playlist", std::to_string(playlist_id_)});
  o.timeout = std::chrono::seconds(30);
  const RunResult r = run_program(o);
  ASSERT_FALSE(r.timed_out) << "the run waited for the lock it holds\n" << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out_text().contains(QStringLiteral(" ok=True"))) << r.out;
  EXPECT_FALSE(r.out.find("等待其完成") != std::string::npos) << r.out;
  EXPECT_EQ(songs_on_device(), (std::set<std::string>{"x-processed.wav", "y-processed.wav"}));
}

// Two runs whose folders cross through a link (A: a and m; B: m, p and z, z being a link to a)
// lock them in one order, so neither waits for the other in a circle. The test holds p until B
// waits for it and A has begun, which is where locking by path text deadlocks: B holds m, A holds
// a, and each then waits for the other. Each run that waits says so once, and goes on once the
// lock is free.
TEST_F(SyncCommands, RunsWhoseFoldersCrossThroughALinkBothComplete) {
  for (const char* d : {"a", "m", "p"}) stdfs::create_directories(lib_ / d);
  stdfs::create_directory_symlink("a", lib_ / "z");
  const std::vector<std::string> files = {"a/x.wav", "m/y.wav", "p/v.wav", "a/w.wav"};
  for (size_t i = 0; i < files.size(); ++i)
    write_audio(lib_ / files[i], AudioKind::WAV, {}, 0.02 + 0.01 * static_cast<double>(i));
  int64_t playlist_b = 0;
  {
    auto conn = library_db_->open();
    playlist_b = storage::PlaylistRepo(*conn).create(QStringLiteral("午跑"));
  }
  const auto in_playlist = [&](const stdfs::path& file, int64_t playlist) {
    const int64_t id = library_db_->add_file(file, true);
    auto conn = library_db_->open();
    storage::PlaylistRepo(*conn).add_track(playlist, id);
  };
  in_playlist(lib_ / "a" / "x.wav", playlist_id_);
  in_playlist(lib_ / "m" / "y.wav", playlist_id_);
  in_playlist(lib_ / "m" / "y.wav", playlist_b);
  in_playlist(lib_ / "p" / "v.wav", playlist_b);
  in_playlist(lib_ / "z" / "w.wav", playlist_b);
  const stdfs::path second = dev_.parent_path() / "Second";
  stdfs::create_directories(second);
  ASSERT_EQ(run({"device", "add", second.string()}).exit_code, 0);
  const auto sync_of = [&](int64_t playlist, const stdfs::path& device) {
    RunOptions o = options({"sync", "--playlist", std::to_string(playlist), "--device", device.string()});
    o.timeout = std::chrono::seconds(40);
    return o;
  };

  std::optional<application::product_records::FolderLock> held(std::in_place, product_folder_of(lib_ / "p"));
  BackgroundRun b(sync_of(playlist_b, second));
  const bool b_waited = b.says(waiting_line(lib_ / "p"));
  BackgroundRun a(sync_of(playlist_id_, dev_));
  // A either waits for what B holds, or has nothing to wait for and ends.
  a.says("等待其完成");
  held.reset();
  const RunResult ra = a.result(), rb = b.result();

  EXPECT_TRUE(b_waited) << rb.out;
  for (const RunResult* r : {&ra, &rb}) {
    EXPECT_FALSE(r->timed_out) << "the runs waited for each other\n" << r->out;
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    EXPECT_TRUE(r->out_text().contains(QStringLiteral(" ok=True"))) << r->out;
    // One line per wait, however long it lasts.
    EXPECT_LE(r->out_text().count(QStringLiteral("等待其完成")), 1) << r->out;
  }
  EXPECT_EQ(songs_on_device(), (std::set<std::string>{"x-processed.wav", "y-processed.wav"}));
}

// While another run holds the products folder's lock the run says so in one line, and Ctrl-C
// still ends it at once, having made nothing.
TEST_F(SyncCommands, ARunWaitingForAnotherSaysSoAndStillStopsOnCtrlC) {
  add("a.wav", audio_bytes(AudioKind::WAV, 0.02));
  const QString folder = product_folder_of(lib_);
  const application::product_records::FolderLock held(folder);
  RunOptions o = options({"sync", "--playlist", std::to_string(playlist_id_)});
  o.interrupt_on_output = waiting_line(lib_);
  o.timeout = std::chrono::seconds(30);
  const RunResult r = run_program(o);
  ASSERT_TRUE(r.interrupted) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_EQ(r.out_text().count(QStringLiteral("等待其完成")), 1) << r.out;
  EXPECT_TRUE(r.out_text().endsWith(QStringLiteral("已取消\n"))) << r.out;
  EXPECT_FALSE(stdfs::exists(lib_ / ".corvalen-postprocess" / "a-processed.wav"));
  EXPECT_TRUE(songs_on_device().empty());
}

// A sync that finds another run on its device (its lock held) waits its turn instead of giving
// up after a few seconds: it says so once, goes on as soon as the other lets go, and still ends
// on Ctrl-C while it waits.
TEST_F(SyncCommands, ASyncWaitsItsTurnForADeviceAnotherRunHolds) {
  add("a.wav", audio_bytes(AudioKind::WAV, 0.02));
  ASSERT_EQ(sync().exit_code, 0);
  const stdfs::path lock_file = dev_ / ".corvalen" / "device.lock";
  ASSERT_TRUE(stdfs::exists(lock_file));
  const std::string line = devices::waiting_text(dev_).toStdString();
  int n = 0;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "Ctrl-C while waiting" : "the other run lets go");
    add("b" + std::to_string(n++) + ".wav", audio_bytes(AudioKind::WAV, 0.02));
    const std::set<std::string> before = songs_on_device();
    RunOptions o = options({"sync", "--playlist", std::to_string(playlist_id_)});
    o.timeout = std::chrono::seconds(60);
    const RunResult r = run_while_locked(o, lock_file, line, cancel);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out_text().count(QString::fromStdString(line)), 1) << r.out;
    if (cancel) {
      EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
      EXPECT_EQ(songs_on_device(), before) << "nothing is written while the other run holds the device";
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(r.out_text().contains(QStringLiteral(" ok=True"))) << r.out;
      EXPECT_EQ(songs_on_device().size(), before.size() + 1);
    }
  }
}

// A record log grown past its read limit by dead lines (records of the products replaced since)
// is still read: the next sync reuses every product, and writes the log anew with the live
// records alone, which the sync after that reads as well.
TEST_F(SyncCommands, ARecordLogPastItsReadLimitIsReadCompactedAndItsProductsReused) {
  constexpr int SONGS = 30;
  const std::vector<stdfs::path> songs = add_songs(*library_db_, lib_, SONGS, true);
  ASSERT_EQ(sync().exit_code, 0);
  const stdfs::path folder = lib_ / ".corvalen-postprocess";
  const stdfs::path log = folder / "records.jsonl";
  std::map<std::string, std::optional<FileStamp>> made;
  for (const stdfs::path& p : songs) {
    const QString product = application::planned_output_path(fs::from_path(p));
    made[product.toStdString()] = file_stamp(product);
  }
  // Older records of the same products before their live ones, each line of an odd length so
  // that lines cross the reader's chunks: more than 64 MiB in all.
  const std::string live = fs::read_file(log);
  std::string dead;
  const std::string padding(1001, 'x');
  for (int i = 0; dead.size() <= (size_t(64) << 20); ++i)
    dead += Json{{"product", "song" + std::to_string(i % SONGS) + "-processed.wav"},
                 {"record", Json{{"source_size", i}, {"note", padding}}}}
                .dump() +
            '\n';
  write_bytes(log, dead + live);

  for (const char* pass : {"past the limit", "written anew"}) {
    SCOPED_TRACE(pass);
    const RunResult r = sync();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out_text().contains(QStringLiteral("预览: {'skip': 30}"))) << r.out;
    for (const auto& [product, stamp] : made)
      EXPECT_EQ(file_stamp(QString::fromStdString(product)), stamp) << product << " was made again";
    EXPECT_LT(stdfs::file_size(log), live.size() * 2) << "the log was not written anew";
  }
}

// ---- a device that others reach too: planted links, a second writer, special files ----

TEST_F(SyncCommands, PlantedLinksNeverLeadAWriteOutOfTheDevice) {
  add("a.ogg", "aaaa");
  add("b.ogg", "bb");
  QTemporaryDir outside_dir;
  const stdfs::path victim = stdfs::canonical(fs::to_path(outside_dir.path()));
  std::ofstream(victim / "manifest.json", std::ios::binary) << R"({"files": {}})";
  std::ofstream(victim / "a.ogg", std::ios::binary) << "the outside a";
  stdfs::create_directories(victim / "inner");
  std::ofstream(victim / "inner" / "note.txt", std::ios::binary) << "outside";
  const auto untouched = entry_listing(victim);

  // Each case ends with a clear failure, or with the link left alone and the run done.
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // sync arguments
    std::function<void()> plant;
    int exit_code;
    const char* text;  // in the output when the run fails
  };
  const auto data_link = [&](const char* name, const stdfs::path& to) {
    stdfs::create_directories(dev_ / ".corvalen");
    stdfs::create_symlink(to, dev_ / ".corvalen" / name);
  };
  const Case cases[] = {
      {"the data folder", {}, [&] { stdfs::create_directory_symlink(victim, dev_ / ".corvalen"); }, 1, "已拒绝"},
      // Without its backup the run has failed: its files would be nobody's on the device.
      {"the backups folder", {}, [&] { data_link("playlists", victim); }, 1, "歌单备份失败"},
      {"an older fixed temporary name", {}, [&] { data_link("manifest.json.tmp", victim / "manifest.json"); }, 0, ""},
      {"the manifest itself", {}, [&] { data_link("manifest.json", victim / "manifest.json"); }, 0, ""},
      {"the music folder",
       {"--subdir", "Music"},
       [&] { stdfs::create_directory_symlink(victim, dev_ / "Music"); },
       1,
       "符号链接"},
      {"a track's name in the music folder",
       {},
       [&] { stdfs::create_symlink(victim / "a.ogg", dev_ / "a.ogg"); },
       1,
       "a.ogg: 设备文件名不安全，拒绝处理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : stdfs::directory_iterator(dev_)) stdfs::remove_all(e.path());
    c.plant();
    const RunResult r = sync(c.extra);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(entry_listing(victim), untouched) << r.out << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

TEST_F(SyncCommands, TwoSyncsAtOnceLeaveEveryFileRecorded) {
  for (int i = 0; i < 12; ++i)
    add("t" + std::to_string(i) + ".ogg", std::string(200000 + i, static_cast<char>('a' + i)));
  RunResult first, second;
  std::thread other([&] { second = sync(); });
  first = sync();
  other.join();
  for (const RunResult* r : {&first, &second}) {
    // Either run finished, or it waited and then refused with a text that names the device.
    if (r->exit_code != 0) {
      EXPECT_TRUE(r->err_text().contains(QStringLiteral("设备正被另一个任务使用"))) << r->out << r->err;
    }
  }
  EXPECT_TRUE(first.exit_code == 0 || second.exit_code == 0) << first.err << second.err;
  EXPECT_EQ(manifest_names(), songs_on_device());
  expect_manifest_matches_device();
}

TEST_F(SyncCommands, AKilledHolderOfTheDeviceLockBlocksNothing) {
  add("a.ogg", "aaaa");
  ASSERT_EQ(sync().exit_code, 0);
  add("b.ogg", "bb");
  // A process that took the lock (as a migration does) and was killed with SIGKILL; the lock
  // file an older version's migration left names it too.
  const stdfs::path data = dev_ / ".corvalen";
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open((data / "device.lock").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  std::ofstream(data / ".migrate.lock") << holder;
  ::usleep(100000);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  const RunResult r = sync();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(manifest_names(), (std::set<std::string>{"a.ogg", "b.ogg"}));
  EXPECT_FALSE(stdfs::exists(data / ".migrate.lock"));
}

TEST_F(SyncCommands, SpecialFilesEndEveryCommandAtOnce) {
  add("a.ogg", "aaaa");
  add("b.ogg", "bb");
  ASSERT_EQ(sync().exit_code, 0);
  add("c.ogg", "cc");  // not on the device yet: its source is read
  const stdfs::path data = dev_ / ".corvalen";
  const std::string backup = "playlists/" + std::to_string(playlist_id_) + ".json";
  struct Case {
    const char* what;
    stdfs::path fifo;
    bool preview_reads;  // the preview reads it too (a library source is read by the sync only)
  };
  const Case cases[] = {
      {"a library track", lib_ / "c.ogg", false},
      {"the manifest", data / "manifest.json", true},
      {"a backup", data / fs::to_path(QString::fromStdString(backup)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kept = stdfs::is_regular_file(c.fifo) ? fs::read_file(c.fifo) : std::string();
    stdfs::remove(c.fifo);
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0644), 0);
    for (const char* command : {"preview", "sync"}) {
      RunOptions o;
      o.args = {command, "--playlist", std::to_string(playlist_id_)};
      o.env = {{"APPDATA", appdata_.path().toStdString()}, {"CORVALEN_TEST_SYSTEM_ROOT", system_.path().toStdString()}};
      o.timeout = std::chrono::seconds(20);
      const RunResult r = run_program(o);
      EXPECT_FALSE(r.timed_out) << command;
      if (std::string(command) == "preview" && !c.preview_reads) continue;
      EXPECT_TRUE(r.out_text().contains(QStringLiteral("不是普通文件")) ||
                  r.err_text().contains(QStringLiteral("不是普通文件")))
          << command << "\n"
          << r.out << r.err;
    }
    stdfs::remove(c.fifo);
    std::ofstream(c.fifo, std::ios::binary) << kept;
  }
}

TEST_F(SyncCommands, ATrackWithALongFileNameSyncsBesideTheOthers) {
  const std::string long_name = std::string(236, 'x') + ".ogg";  // 240 bytes: legal, but no room for more
  add("a.ogg", "aaaa");
  add(long_name, "the long one");
  add("b.ogg", "bb");
  const RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The device name follows the naming rule (it may be shorter); every copy holds its source.
  EXPECT_EQ(manifest_names().size(), 3u);
  EXPECT_EQ(manifest_names(), songs_on_device());
  std::set<std::string> on_device, in_library;
  const Json files = data_json("manifest.json").at("files");
  for (const auto& entry : files.items()) on_device.insert(sha_of(fs::read_file(dev_ / entry.key())));
  for (const auto& [name, bytes] : sources_) in_library.insert(sha_of(bytes));
  EXPECT_EQ(on_device, in_library);
  EXPECT_FALSE(has_part_file());
}

TEST_F(SyncCommands, ManyStaleRecordsLogTheFirstLinesAndACount) {
  add("keep.ogg", "keep");
  ASSERT_EQ(sync().exit_code, 0);
  // Records of files the playlist wrote once, which its backup still lists.
  Json manifest = data_json("manifest.json");
  const std::string backup_file = "playlists/" + std::to_string(playlist_id_) + ".json";
  Json backup = data_json(backup_file);
  for (int i = 0; i < 25; ++i) {
    const std::string name = "old" + std::to_string(i) + ".ogg";
    manifest["files"][name] = {{"sha256", sha_of("x")}, {"size", 1}, {"source_path", "/gone"}};
    backup["removed"].push_back({{"device_name", name}, {"source_path", "/gone"}, {"sha256", sha_of("x")}});
  }
  std::ofstream(dev_ / ".corvalen" / "manifest.json", std::ios::binary) << manifest.dump();
  std::ofstream(dev_ / ".corvalen" / backup_file, std::ios::binary) << backup.dump();
  ASSERT_EQ(run({"preview", "--playlist", std::to_string(playlist_id_)}).exit_code, 0);
  const std::string log = fs::read_file(appdata_.root() / "corvalen" / "logs" / "corvalen.log");
  int lines = 0;
  for (size_t at = log.find("需注意: action=delete"); at != std::string::npos;
       at = log.find("需注意: action=delete", at + 1))
    ++lines;
  EXPECT_EQ(lines, 20);
  EXPECT_NE(log.find("需注意: 另有 5 项未逐条记录（共 25 项）"), std::string::npos);
}

TEST_F(SyncCommands, TwoDeviceAddsAtOnceKeepBoth) {
  for (int round = 0; round < 4; ++round) {
    const stdfs::path a = devices_.path().toStdString() + "/A" + std::to_string(round);
    const stdfs::path b = devices_.path().toStdString() + "/B" + std::to_string(round);
    stdfs::create_directories(a);
    stdfs::create_directories(b);
    RunResult ra, rb;
    std::thread other([&] { rb = run({"device", "add", b.string()}); });
    ra = run({"device", "add", a.string()});
    other.join();
    ASSERT_EQ(ra.exit_code, 0) << ra.err;
    ASSERT_EQ(rb.exit_code, 0) << rb.err;
    const std::string config = appdata_.read_config();
    EXPECT_NE(config.find(stdfs::canonical(a).string()), std::string::npos) << round;
    EXPECT_NE(config.find(stdfs::canonical(b).string()), std::string::npos) << round;
  }
}

TEST_F(SyncCommands, ASourceEditedInPlaceWithItsSizeKeptIsScannedAndSyncedAgain) {
  const stdfs::path song = lib_ / "a.wav";
  write_audio(song, AudioKind::WAV, {{"TITLE", {"晨光"}}});
  ASSERT_EQ(run({"scan", lib_.string()}).exit_code, 0);
  ASSERT_EQ(run({"playlist", "add", std::to_string(playlist_id_), "晨光"}).exit_code, 0);
  RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::set<std::string> names = songs_on_device();
  ASSERT_EQ(names.size(), 1u) << r.out;
  const stdfs::path copy = dev_ / *names.begin();
  EXPECT_EQ(fs::read_file(copy), fs::read_file(song));

  // New samples, same length, a later time: what the library knew of the file is stale.
  std::string bytes = fs::read_file(song);
  const int64_t before = mtime_ns(song);
  bytes.back() = char(bytes.back() ^ 0x5A);
  write_bytes(song, bytes);
  set_mtime_ns(song, before + 2'000'000'000);
  ASSERT_EQ(run({"scan", lib_.string()}).exit_code, 0);
  r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(fs::read_file(copy), bytes);
}

// A device in scene mode that shows 晨泳 and hides 夜跑: a sync from the command line leaves it as
// the window's sync would. A song 晨泳 takes over from the hidden playlist becomes playable (its
// parked copy counts as on the device), and a song new to the hidden playlist is parked; the
// output says how many it parked and why.
TEST_F(SyncCommands, ASyncOfADeviceInSceneModeFollowsTheTicksAndSaysWhatItParked) {
  add("a.ogg", "aaaa");
  const int64_t shared = library_db_->add("c.ogg", "cccc", true);
  const int64_t night = [&] {
    auto conn = library_db_->open();
    storage::PlaylistRepo playlists(*conn);
    const int64_t id = playlists.create(QStringLiteral("夜跑"));
    playlists.add_track(id, shared);
    return id;
  }();
  const auto sync_of = [&](int64_t playlist) { return run({"sync", "--playlist", std::to_string(playlist)}); };
  ASSERT_EQ(sync_of(playlist_id_).exit_code, 0);
  ASSERT_EQ(sync_of(night).exit_code, 0);
  const devices::DeviceFolders folders{dev_, dev_ / ".corvalen", dev_};
  const QString shown = QString::number(playlist_id_);
  ASSERT_TRUE(application::apply_visibility(folders, QStringList{shown}).ok);
  ASSERT_EQ(songs_on_device(), (std::set<std::string>{"a.ogg", "c.ogg.off"}));

  {
    auto conn = library_db_->open();
    storage::PlaylistRepo(*conn).add_track(playlist_id_, shared);
  }
  const RunResult taken = sync_of(playlist_id_);
  ASSERT_EQ(taken.exit_code, 0) << taken.out << taken.err;
  EXPECT_TRUE(taken.out_text().contains(QStringLiteral("结果: 2 首已在设备 ok=True\n"))) << taken.out;
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\n  已显示「晨泳」：可见 2 首 · 停放 0 首 · 耗时 [0-9.]+ 秒\n$"))
                  .match(taken.out_text())
                  .hasMatch())
      << taken.out;
  EXPECT_EQ(songs_on_device(), (std::set<std::string>{"a.ogg", "c.ogg"}));

  {
    auto conn = library_db_->open();
    storage::PlaylistRepo(*conn).add_track(night, library_db_->add("d.ogg", "dddd", true));
  }
  const RunResult hidden = sync_of(night);
  ASSERT_EQ(hidden.exit_code, 0) << hidden.out << hidden.err;
  EXPECT_TRUE(
      QRegularExpression(
          QStringLiteral("结果: 已传输 1 首 · 1 首已在设备 ok=True\n"
                         "  停放隐藏 1 首（「夜跑」未勾选显示）\n"
                         "  「夜跑」未勾选显示，本次同步的歌已停放隐藏（不删除）；在左栏勾选「夜跑」即可在设备上播放\n"
                         "  已显示「晨泳」：可见 2 首 · 停放 1 首 · 耗时 [0-9.]+ 秒\n$"))
          .match(hidden.out_untimed())
          .hasMatch())
      << hidden.out;
  EXPECT_EQ(songs_on_device(), (std::set<std::string>{"a.ogg", "c.ogg", "d.ogg.off"}));
  EXPECT_EQ(application::resolve_checked_ids(folders), QSet<QString>{shown});

  // Nothing new: the run leaves every record on the device as it is, not even written again.
  const auto records = [&] {
    std::map<std::string, std::pair<ino_t, std::string>> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dev_ / ".corvalen")) {
      struct stat st {};
      if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
        out[stdfs::relative(e.path(), dev_).generic_string()] = {st.st_ino, fs::read_file(e.path())};
    }
    return out;
  };
  const auto before = records();
  ASSERT_TRUE(before.count(".corvalen/parked.json") && before.count(".corvalen/playlists/scene-ui.json"));
  for (const int64_t playlist : {night, playlist_id_}) {
    const RunResult unchanged = sync_of(playlist);
    ASSERT_EQ(unchanged.exit_code, 0) << unchanged.out << unchanged.err;
  }
  EXPECT_EQ(records(), before);
}

// A device whose last scene change did not finish is not linked: the new songs stay visible, and
// the command says so and where the change is finished.
TEST_F(SyncCommands, ASyncOfADeviceWithAnUnfinishedSceneChangeSaysItIsNotLinked) {
  add("a.ogg", "aaaa");
  ASSERT_EQ(sync().exit_code, 0);
  add("b.ogg", "bbbb");
  write_bytes(dev_ / ".corvalen" / "parked.json",
              R"({"state": "applying", "checked": [], "previous_checked": null, "done": 1})");
  const RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out_text().contains(cli::TEXT_SCENE_CHANGE_UNFINISHED + QStringLiteral("\n"))) << r.out;
  EXPECT_EQ(songs_on_device(), (std::set<std::string>{"a.ogg", "b.ogg"}));
  EXPECT_EQ(parse_json(fs::read_file(dev_ / ".corvalen" / "parked.json"))["state"], "applying");
}

}  // namespace
}  // namespace corvalen::test
