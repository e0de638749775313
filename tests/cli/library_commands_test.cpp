// scan, list and convert, run as the built program on a temporary APPDATA and generated music
// folders; the NCM converter is a shell script named by CORVALEN_NCMDUMP_BIN.
#include "cli/library_commands.h"
#include "base/logging_setup.h"
#include "support/audio_fixtures.h"
#include "support/library_cli_fixture.h"
#include "support/run_program.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

std::string sha256sum(const stdfs::path& file) {
  RunOptions o;
  o.program = "/usr/bin/sha256sum";
  o.args = {file.string()};
  const RunResult r = run_program(o);
  return r.out.substr(0, 64);
}

struct Stored {
  std::string title, artist, format, sha256;
  int64_t duration_ms = 0;
  int64_t size = 0;
};

// Removes a folder by its bytes when the test ends, however it ends.
struct RemovedAtEnd {
  stdfs::path path;
  ~RemovedAtEnd() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.valid()); }

  // Stored tracks by path.
  std::map<std::string, Stored> tracks() const {
    std::map<std::string, Stored> out;
    for (const auto& row : home_.open()->query("SELECT * FROM tracks")) {
      out[row["path"].to_text().toStdString()] = {
          row["title"].to_text().toStdString(),  row["artist"].to_text().toStdString(),
          row["format"].to_text().toStdString(), row["sha256"].to_text().toStdString(),
          row["duration_ms"].to_int(),           row["size"].to_int()};
    }
    return out;
  }
  std::vector<std::string> roots() const {
    std::vector<std::string> out;
    for (const auto& row : home_.open()->query("SELECT root_path FROM music_sources ORDER BY id"))
      out.push_back(row["root_path"].to_text().toStdString());
    return out;
  }
  std::string scanned_line(int count) const {
    return "扫描完成: " + std::to_string(count) + " 首 -> " + home_.db().string() + "\n";
  }

  LibraryCliHome home_;
};

TEST_F(LibraryCommands, ScanStoresTagsDurationsAndHashesAndPrunesDeletedFiles) {
  const stdfs::path music = home_.files() / "music";
  write_audio(music / "a.mp3", AudioKind::MP3, {{"TITLE", {"晨泳"}}, {"ARTIST", {"Ann"}}}, 1.0);
  stdfs::copy_file(music / "a.mp3", music / "a (1).mp3");
  write_audio(music / "sub" / "b.flac", AudioKind::FLAC, {{"TITLE", {"Beta"}}, {"ARTIST", {"Bob"}}}, 0.5);
  write_audio(music / "sub" / "c.wav", AudioKind::WAV, {}, 0.5);

  // Typed with a doubled separator, a "." part and a trailing separator.
  const std::string typed = (home_.files() / "").string() + "./music//";
  RunResult r = home_.run({"scan", typed});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "扫描完成: 3 首 -> " + home_.db().string() + "（已过滤 1 个重复副本）\n");
  EXPECT_EQ(roots(), std::vector<std::string>{music.string()});

  auto stored = tracks();
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_FALSE(stored.count((music / "a (1).mp3").string()));  // the copy is left out
  const Stored& a = stored[(music / "a.mp3").string()];
  EXPECT_EQ(a.title, "晨泳");
  EXPECT_EQ(a.artist, "Ann");
  EXPECT_EQ(a.format, ".mp3");
  EXPECT_NEAR(a.duration_ms, 1000, 100);
  const Stored& b = stored[(music / "sub" / "b.flac").string()];
  EXPECT_EQ(b.title, "Beta");
  EXPECT_EQ(b.format, ".flac");
  EXPECT_NEAR(b.duration_ms, 500, 60);
  EXPECT_EQ(stored[(music / "sub" / "c.wav").string()].format, ".wav");
  for (const auto& [path, t] : stored) {
    EXPECT_EQ(t.sha256, sha256sum(path)) << path;
    EXPECT_EQ(t.size, static_cast<int64_t>(stdfs::file_size(path))) << path;
  }
  const std::map<std::string, int64_t> ids_before = [&] {
    std::map<std::string, int64_t> ids;
    for (const auto& row : home_.open()->query("SELECT id, path FROM tracks"))
      ids[row["path"].to_text().toStdString()] = row["id"].to_int();
    return ids;
  }();

  // Without dedupe the copy is stored too.
  r = home_.run({"scan", music.string(), "--no-dedupe"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, scanned_line(4));
  EXPECT_EQ(tracks().size(), 4u);

  // A rescan after deleting a file removes exactly its row; the others keep their ids.
  stdfs::remove(music / "sub" / "b.flac");
  r = home_.run({"scan", music.string(), "--no-dedupe"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, scanned_line(3));
  std::map<std::string, int64_t> ids_after;
  for (const auto& row : home_.open()->query("SELECT id, path FROM tracks"))
    ids_after[row["path"].to_text().toStdString()] = row["id"].to_int();
  EXPECT_EQ(ids_after.size(), 3u);
  EXPECT_FALSE(ids_after.count((music / "sub" / "b.flac").string()));
  for (const auto& [path, id] : ids_before) {
    if (ids_after.count(path)) {
      EXPECT_EQ(ids_after[path], id) << path;
    }
  }
  EXPECT_EQ(roots().size(), 1u);
}

// A folder that cannot be read (here a folder replaced by a link to a drive that is not there)
// keeps its songs, and the scan says so and fails; a song really deleted goes all the same.
TEST_F(LibraryCommands, ScanThatCouldNotReadAFolderKeepsItsSongsSaysSoAndFails) {
  const stdfs::path music = home_.files() / "music";
  write_audio(music / "a.mp3", AudioKind::MP3, {}, 0.5);
  write_audio(music / "gone.mp3", AudioKind::MP3, {}, 0.6);
  write_audio(music / "drive" / "b.mp3", AudioKind::MP3, {}, 0.7);
  write_audio(music / "drive" / "c.mp3", AudioKind::MP3, {}, 0.8);
  ASSERT_EQ(home_.run({"scan", music.string()}).out, scanned_line(4));
  stdfs::rename(music / "drive", home_.files() / "away");
  stdfs::create_directory_symlink(home_.files() / "unplugged", music / "drive");
  stdfs::remove(music / "gone.mp3");
  const RunResult r = home_.run({"scan", music.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "扫描完成: 1 首 -> " + home_.db().string() +
                       "（1 个文件夹无法读取，2 首歌曲未能读取；库中已有的记录保持不变）\n无法读取的文件夹：\n  - " +
                       (music / "drive").string() + "\n");
  EXPECT_EQ(tracks().size(), 3u);
  EXPECT_FALSE(tracks().count((music / "gone.mp3").string()));
}

// A music folder the user emptied is said to be empty, not unreadable: its songs stay until the
// user lets them go, and the run names the clean-up that does.
TEST_F(LibraryCommands, ScanOfAnEmptiedFolderSaysItIsEmptyAndWhereToLetItsSongsGo) {
  const stdfs::path music = home_.files() / "music";
  write_audio(music / "a.mp3", AudioKind::MP3, {}, 0.5);
  write_audio(music / "sub" / "b.mp3", AudioKind::MP3, {}, 0.6);
  ASSERT_EQ(home_.run({"scan", music.string()}).out, scanned_line(2));
  stdfs::remove_all(music / "sub");
  stdfs::remove(music / "a.mp3");
  const RunResult r = home_.run({"scan", music.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "扫描完成: 0 首 -> " + home_.db().string() +
                       "（1 个音乐文件夹是空的，其中的 2 首歌曲保留）\n"
                       "空的音乐文件夹（歌曲已不在时，可用「文件 → 清理不可访问的扫描根」移除）：\n  - " +
                       music.string() + "\n");
  EXPECT_EQ(tracks().size(), 2u);
}

TEST_F(LibraryCommands, ScanOfSomethingThatIsNoFolderRegistersNothing) {
  const stdfs::path file = home_.files() / "song.mp3";
  write_audio(file, AudioKind::MP3);
  for (const stdfs::path& p : {home_.files() / "missing", file}) {
    const RunResult r = home_.run({"scan", p.string()});
    EXPECT_EQ(r.exit_code, 1) << p;
    EXPECT_EQ(r.out, "路径不存在或不是目录: " + p.string() + "\n");
    EXPECT_TRUE(roots().empty());
    EXPECT_TRUE(tracks().empty());
  }
}

TEST_F(LibraryCommands, NamesThatAreNotUtf8AreSkippedOneWarningEachAndCounted) {
  const stdfs::path music = home_.files() / "music";
  // The temporary folder removes its content by name as text, which these names are not.
  const RemovedAtEnd cleanup{music};
  write_audio(music / "a.mp3", AudioKind::MP3);
  write_audio(music / "\xff\xfe.mp3", AudioKind::MP3);        // an audio file
  write_audio(music / "\xb8\xe8" / "b.mp3", AudioKind::MP3);  // a folder (GBK "歌")
  write_bytes(music / "\xff.txt", "no audio: no word about it");
  const RunResult r = home_.run({"scan", music.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "扫描完成: 1 首 -> " + home_.db().string() + "（2 个文件名不是有效的 UTF-8，已跳过）\n");
  const QStringList warnings = r.err_text().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(warnings.size(), 2) << r.err;
  EXPECT_TRUE(warnings[0].endsWith(
      QString::fromStdString("] 文件名不是有效的 UTF-8，已跳过: " + music.string() + "/\\xb8\\xe8")))
      << r.err;
  EXPECT_TRUE(warnings[1].endsWith(
      QString::fromStdString("] 文件名不是有效的 UTF-8，已跳过: " + music.string() + "/\\xff\\xfe.mp3")))
      << r.err;
  EXPECT_EQ(tracks().size(), 1u);

  // A scan root that is not UTF-8 is refused for what it is, and nothing is registered.
  const RunResult root = home_.run({"scan", (music / "\xb8\xe8").string()});
  EXPECT_EQ(root.exit_code, 1);
  EXPECT_EQ(root.out, "文件名不是有效的 UTF-8: " + music.string() + "/\\xb8\\xe8\n");
  EXPECT_EQ(roots(), std::vector<std::string>{music.string()});
}

TEST_F(LibraryCommands, ListPrintsTracksAndPlaylists) {
  // A computer without a library: the database is created, only the headers are printed.
  RunResult r = home_.run({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "--- 曲目 (0) ---\n--- 歌单 ---\n");
  EXPECT_TRUE(stdfs::exists(home_.db()));

  const auto ids = home_.add_tracks({
      {"/m/a.mp3", "Alpha", "A", R"(["A","B"])", std::nullopt, 45000},
      {"/m/b.flac", "Beta", "", "[]", std::string("Band"), 3723000, ".flac", 2048},
      {"/m/c.wav", "Gamma", "", "[]", std::nullopt, 0, ".wav", 7},
      {"/m/d.mp3", "Delta", "D", R"(["D"])", std::nullopt, 999},
  });
  auto conn = home_.open();
  conn->execute("INSERT INTO playlists (name) VALUES ('早泳'), ('Aqua')");
  const int64_t aqua = conn->last_insert_rowid();
  conn->execute("INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, 0)",
                {static_cast<long long>(aqua), static_cast<long long>(ids[0])});
  conn->commit();
  conn.reset();

  r = home_.run({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto id = [&](int i) { return std::to_string(ids[static_cast<size_t>(i)]); };
  EXPECT_EQ(r.out,
            "--- 曲目 (4) ---\n"
            "  [" +
                id(1) +
                "] 1:02:03  Band - Beta (.flac, 2048B) /m/b.flac\n"
                "  [" +
                id(2) +
                "] --:--  未知艺术家 - Gamma (.wav, 7B) /m/c.wav\n"
                "  [" +
                id(0) +
                "] 00:45  A / B - Alpha (.mp3, 100B) /m/a.mp3\n"
                "  [" +
                id(3) +
                "] 00:00  D - Delta (.mp3, 100B) /m/d.mp3\n"
                "--- 歌单 ---\n"
                "  [" +
                std::to_string(aqua) +
                "] Aqua (1 首)\n"
                "  [" +
                std::to_string(aqua - 1) + "] 早泳 (0 首)\n");
}

// A stand-in converter: writes "<stem>.flac" into the output folder, except for a source whose
// name starts with "bad"; a source whose name starts with "stop" sends Ctrl-C to the program.
const char* const FAKE_CONVERTER = R"(#!/bin/sh
out="$2"; src="$3"
name=$(basename "$src"); stem="${name%.*}"
echo "$name" >> "$CALLS"
case "$name" in
  bad*) echo "broken file" >&2; exit 1 ;;
  stop*) kill -INT "$PPID"; sleep 0.3; exit 1 ;;
esac
if [ -n "$HANG" ]; then echo $$ > "$HANG"; printf 'half a product' > "$out/$stem.flac"; exec sleep 30; fi
printf 'decoded' > "$out/$stem.flac"
)";

class ConvertCommand : public LibraryCommands {
 protected:
  void SetUp() override {
    LibraryCommands::SetUp();
    converter_ = home_.files() / "ncmdump";
    std::ofstream(converter_) << FAKE_CONVERTER;
    stdfs::permissions(converter_, stdfs::perms::owner_all);
    calls_ = home_.files() / "calls.txt";
    music_ = home_.files() / "music";
  }
  RunResult convert(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), extra.begin(), extra.end());
    return home_.run(args, {{"CORVALEN_NCMDUMP_BIN", converter_.string()}, {"CALLS", calls_.string()}});
  }
  void scan_ncm(const std::vector<std::string>& names) {
    for (const auto& n : names) write_bytes(music_ / n, "not really ncm");
    const RunResult r = home_.run({"scan", music_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // (status, converted path) by file name.
  std::map<std::string, std::pair<std::string, std::string>> statuses() const {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& row : home_.open()->query("SELECT path, convert_status, converted_path FROM tracks"))
      out[stdfs::path(row["path"].to_text().toStdString()).filename().string()] = {
          row["convert_status"].to_text().toStdString(), row["converted_path"].to_text().toStdString()};
    return out;
  }
  std::string calls() const {
    std::ifstream in(calls_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  stdfs::path converter_, calls_, music_;
};

TEST_F(ConvertCommand, NothingPending) {
  RunResult r = convert();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "NCM 转换: 成功 0\n");
  r = convert({"--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\": true, \"converted\": 0}\n");
}

TEST_F(ConvertCommand, JsonMarksConvertedRowsDone) {
  scan_ncm({"one.ncm", "two.ncm"});
  RunResult r = convert({"--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\": true, \"converted\": 2}\n");
  auto s = statuses();
  EXPECT_EQ(s["one.ncm"], std::make_pair(std::string("done"), (music_ / "one.flac").string()));
  EXPECT_EQ(s["two.ncm"], std::make_pair(std::string("done"), (music_ / "two.flac").string()));
  EXPECT_EQ(stdfs::file_size(music_ / "one.flac"), 7u);

  // Done rows are not converted again.
  r = convert();
  EXPECT_EQ(r.out, "NCM 转换: 成功 0\n");
}

TEST_F(ConvertCommand, AFailedFileIsReportedAsAFailure) {
  scan_ncm({"bad.ncm", "good.ncm"});
  RunResult r = convert({"--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"ok\": false, \"converted\": 1}\n");
  EXPECT_TRUE(r.err_text().contains(QStringLiteral("NCM 转换失败: "))) << r.err;
  auto s = statuses();
  EXPECT_EQ(s["bad.ncm"].first, "failed");
  EXPECT_EQ(s["good.ncm"].first, "done");

  // The failed row is tried again; the text form names the failures.
  r = convert();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "NCM 转换: 成功 0，失败 1\n");
}

TEST_F(ConvertCommand, CtrlCStopsBeforeTheNextFile) {
  scan_ncm({"stop.ncm", "zzz.ncm"});  // converted in title order
  const RunResult r = convert();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.out, "已取消\n");
  EXPECT_EQ(calls(), "stop.ncm\n");  // the next file was not started
  auto s = statuses();
  EXPECT_EQ(s["stop.ncm"].first, "none");  // interrupted, not failed
  EXPECT_EQ(s["zzz.ncm"].first, "none");
}

// A conversion killed midway leaves its work folder in the music folder, with what the converter
// wrote so far; the next conversion there removes it, and nothing else: not a folder of a name we
// never make, not a link of our name (nor what it points to), not a file, not what a link inside
// the work folder points to, and not the work folder of a conversion that is running.
TEST_F(ConvertCommand, AKilledConversionsWorkFolderIsSweptByTheNextOne) {
  scan_ncm({"killed.ncm"});
  const stdfs::path pid_file = home_.files() / "converter.pid";
  const auto work_folders = [&] {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(music_))
      if (e.path().filename().string().starts_with(".corvalen-ncm-")) out.push_back(e.path());
    return out;
  };
  RunOptions o;
  o.args = {"convert"};
  o.env = {{"APPDATA", home_.appdata().string()},
           {"CORVALEN_NCMDUMP_BIN", converter_.string()},
           {"CALLS", calls_.string()},
           {"HANG", pid_file.string()}};
  o.interrupt_when = [&] {
    const std::vector<stdfs::path> found = work_folders();
    return found.size() == 1 && stdfs::exists(found[0] / "killed.flac");
  };
  o.interrupt_signal = SIGKILL;
  const RunResult killed = run_program(o);
  ASSERT_TRUE(killed.interrupted) << killed.out << killed.err;
  EXPECT_EQ(killed.term_signal, SIGKILL);
  // The converter it started is no child of ours: it goes too, before anything is looked at.
  ::kill(static_cast<pid_t>(std::stol(fs::read_file(pid_file))), SIGKILL);
  const std::vector<stdfs::path> left = work_folders();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::read_file(left[0] / "killed.flac"), "half a product");
  EXPECT_EQ(statuses()["killed.ncm"].first, "none");

  const stdfs::path outside = home_.files() / "outside";
  write_bytes(outside / "victim.txt", "not ours");
  stdfs::create_directories(left[0] / "sub");
  write_bytes(left[0] / "sub" / "more.flac", "more");
  stdfs::create_symlink(outside / "victim.txt", left[0] / "link");
  stdfs::create_symlink(outside, music_ / ".corvalen-ncm-Lnk123");
  write_bytes(music_ / ".corvalen-ncm-File12", "a file");
  stdfs::create_directories(music_ / ".corvalen-ncm-notours");
  const stdfs::path live = music_ / ".corvalen-ncm-Live12";
  stdfs::create_directories(live);
  write_bytes(live / "running.flac", "being written");
  const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const RunResult r = convert();
  ::close(held);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "NCM 转换: 成功 1\n");
  EXPECT_EQ(statuses()["killed.ncm"], std::make_pair(std::string("done"), (music_ / "killed.flac").string()));
  EXPECT_EQ(fs::read_file(music_ / "killed.flac"), "decoded");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(left[0])));
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(music_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".corvalen-ncm-File12", ".corvalen-ncm-Live12", ".corvalen-ncm-Lnk123",
                                          ".corvalen-ncm-notours", "killed.flac", "killed.ncm"}));
  EXPECT_EQ(fs::read_file(outside / "victim.txt"), "not ours");
  EXPECT_EQ(fs::read_file(live / "running.flac"), "being written");
  EXPECT_TRUE(stdfs::is_symlink(music_ / ".corvalen-ncm-Lnk123"));
}

// Ctrl-C pressed as the scan ends (after its last check, as it logs its total): the scan says what
// it kept, over all its batches, and "已取消", never that it finished.
TEST(ScanInterrupt, CtrlCAsTheScanEndsIsACancellationAlone) {
  test::TempAppData appdata;
  const stdfs::path root = appdata.root();
  const int level = root_level();
  reset_logging();
  // More than one batch of a hundred.
  const std::string song = test::audio_bytes(AudioKind::WAV, 0.01);
  for (int i = 0; i < 150; ++i) write_bytes(root / "music" / ("s" + std::to_string(i) + ".wav"), song);
  struct PressAtTheTotal : LogHandler {
    void emit(const LogRecord& r) override {
      if (r.message.startsWith(QStringLiteral("扫描总计"))) std::raise(SIGINT);
    }
  };
  const auto press = std::make_shared<PressAtTheTotal>();
  add_handler(press);
  set_root_level(DEBUG);

  cli::Parser p;
  p.add_command(cli::Rank::SCAN, "scan", {}, [](cli::Parser& p, CLI::App& cmd) {
    p.add_text(cmd, "dir", &cli::Args::dir);
    p.set_function(cmd, cli::cmd_scan);
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = cli::run(p, {"scan", (root / "music").string()});
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  remove_handler(press);
  EXPECT_EQ(code, 130);
  EXPECT_EQ(out, "扫描已取消: 已入库 150 首，未扫描到的曲目保持原样 -> " +
                     (root / "corvalen" / "corvalen.db").string() + "\n已取消\n");

  reset_logging();
  set_root_level(level);
}

// Ctrl-C pressed as the scan starts reaches the folder scan, which stores nothing, and says so.
TEST(ScanInterrupt, CtrlCReachesTheScan) {
  test::TempAppData appdata;
  const stdfs::path root = appdata.root();
  const int level = root_level();
  reset_logging();
  write_audio(root / "music" / "a.mp3", AudioKind::MP3);

  cli::Parser p;
  p.add_command(cli::Rank::SCAN, "scan", {}, [](cli::Parser& p, CLI::App& cmd) {
    p.add_text(cmd, "dir", &cli::Args::dir);
    p.set_function(cmd, [](const cli::Args& a) {
      std::raise(SIGINT);
      return cli::cmd_scan(a);
    });
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = cli::run(p, {"scan", (root / "music").string()});
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 130);
  EXPECT_EQ(out, "扫描已取消: 已入库 0 首，未扫描到的曲目保持原样 -> " + (root / "corvalen" / "corvalen.db").string() +
                     "\n已取消\n");
  EXPECT_EQ((*storage::connect(root / "corvalen" / "corvalen.db")->query_one("SELECT COUNT(*) AS n FROM tracks"))["n"]
                .to_int(),
            0);

  reset_logging();
  set_root_level(level);
}

TEST(TrackIdArguments, DigitsOnlyAreIds) {
  struct Case {
    QString arg;
    std::optional<int64_t> id;
  };
  for (const Case& c : std::vector<Case>{{"7", 7},
                                         {"007", 7},
                                         {QStringLiteral("１２"), 12},  // fullwidth
                                         {" 7", std::nullopt},
                                         {"7a", std::nullopt},
                                         {"-7", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(cli::detail::track_id_of_digits(c.arg), c.id) << c.arg.toStdString();
  }
  // Digit characters that spell no decimal number, and a number beyond any id.
  for (const QString& bad : {QStringLiteral("²"), QStringLiteral("1²"), QStringLiteral("99999999999999999999")})
    EXPECT_THROW(cli::detail::track_id_of_digits(bad), std::invalid_argument) << bad.toStdString();
}

TEST(TrackIdArguments, RemovalTakesWholeNumbers) {
  struct Case {
    QString arg;
    int64_t id;
  };
  for (const Case& c :
       std::vector<Case>{{" 12 ", 12}, {"+3", 3}, {"-3", -3}, {QStringLiteral("０４"), 4}, {"1_000", 1000}})
    EXPECT_EQ(cli::detail::parse_track_id(c.arg), c.id) << c.arg.toStdString();
  for (const QString& bad : {QString(), QStringLiteral(" "), QStringLiteral("1.0"), QStringLiteral("abc"),
                             QStringLiteral("²"), QStringLiteral("1__0"), QStringLiteral("1_"), QStringLiteral("+")})
    EXPECT_THROW(cli::detail::parse_track_id(bad), std::invalid_argument) << bad.toStdString();
}

TEST(LibraryPaths, FolderAsTypedInNormalForm) {
  struct Case {
    QString typed, normal;
  };
  for (const Case& c : std::vector<Case>{{"/a//b/./c/", "/a/b/c"},
                                         {"music/", "music"},
                                         {"./music", "music"},
                                         {"../up", "../up"},
                                         {".", "."},
                                         {"/", "/"}})
    EXPECT_EQ(cli::detail::normal_path(c.typed), c.normal) << c.typed.toStdString();
}

}  // namespace
}  // namespace corvalen::test
