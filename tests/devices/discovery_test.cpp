/*
 * Checks device discovery from the bottom up: the writability probe, device keys, music folder
 * detection, probing one chosen folder, scanning mount bases, and a complete discovery with
 * user-added devices merged in. Tests build real folder trees in temporary directories and compare
 * the returned records, the exact log text, and sometimes the folder's own timestamps. State
 * shared across the process, such as the write-access hook, HOME and the clock, is replaced for
 * the length of a test and put back afterwards. The discovery tests near the end share
 * MergeFixture, whose fake drive source stands in for the system's drive list, so they must fill
 * it before they call run().
 */
#include "devices/discovery.h"

#include "devices/custom.h"
#include "support/devices_support.h"
#include "support/immutable_file.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/small_tmpfs.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::devices;
using corvalen::test::devices_tree;
using corvalen::test::devices_write;
namespace stdfs = std::filesystem;

namespace {

stdfs::path tmp_path(const QTemporaryDir& d) { return fs::to_path(d.path()); }

// Puts the real question of writability back when a test leaves.
struct WriteAccessGuard {
  // The hook that was installed before this guard. The setter hands it back, so one call both
  // installs the replacement and captures what the destructor restores.
  detail::WriteAccess saved;
  explicit WriteAccessGuard(detail::WriteAccess access) : saved(detail::set_write_access(std::move(access))) {}
  ~WriteAccessGuard() { detail::set_write_access(saved); }
};

// A medium that refuses every write with `err`.
detail::WriteAccess refusing(int err = EROFS) {
  // The error is captured by value because the closure outlives this call. The path is ignored, so
  // every folder probed while the hook is installed gets the same answer.
  return [err](const stdfs::path&) { return err; };
}

// What a folder's entry says of it: a probe that writes nothing leaves its times as they were.
struct FolderStamp {
  // Zeroed first because the result of stat is not looked at, so the fields hold defined values
  // even for a path that does not exist. Take stamps of folders that are there, or the comparison
  // says nothing.
  struct stat st {};
  explicit FolderStamp(const stdfs::path& p) { ::stat(p.c_str(), &st); }
  bool operator==(const FolderStamp& o) const {
    // Creating and then deleting a file leaves the listing as it was but moves the folder's
    // modification and change times, which is what this catches. Nanoseconds are compared because
    // a probe easily finishes within the same second. The access time is left out, since merely
    // listing a folder may move it.
    return st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == o.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec &&
           st.st_nlink == o.st.st_nlink;
  }
};

// Creates folder `name` below `root` holding `audio` audio files.
void make_dir(const stdfs::path& root, const std::string& name, int audio = 0, const std::string& ext = ".mp3") {
  // Makes the folder even when audio is 0, and accepts a nested name such as "B/sub".
  stdfs::create_directories(root / name);
  // Files are numbered from zero: audio = 2 gives t0.mp3 and t1.mp3.
  for (int i = 0; i < audio; ++i) devices_write(root / name / ("t" + std::to_string(i) + ext));
}

// The names among `names` in the order the file system lists them below `root`.
QStringList listing_order(const stdfs::path& root, const QStringList& names) {
  // A directory iterator promises no order, so tests whose outcome depends on which entry comes
  // first ask the file system here instead of assuming an order. This relies on an unchanged
  // folder listing the same way twice.
  QStringList out;
  for (const auto& e : stdfs::directory_iterator(root))
    if (names.contains(fs::from_path(e.path().filename()))) out.push_back(fs::from_path(e.path().filename()));
  return out;
}

}  // namespace

// --- write probe, keys, pre-sync check ------------------------------------------------------

TEST(DiscoveryProbe, TellsWritabilityWithoutWritingOnTheFolder) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  devices_write(root / "song.mp3");
  // Taken after song.mp3 is written, because creating that file moves the folder's times too.
  const FolderStamp before(root);
  EXPECT_EQ(probe_write_access(root), WriteProbe::WRITABLE);
  EXPECT_TRUE(probe_writability(root));
  const DiscoveredDevice d = detail::probe_mount(root, QStringList{});
  EXPECT_TRUE(d.writable);
  EXPECT_TRUE(d.notes.isEmpty());
  EXPECT_EQ(devices_tree(root), QStringList{"song.mp3"});
  // Stricter than the tree comparison above: a temporary file that was made and removed again
  // would pass there and fail here.
  EXPECT_TRUE(FolderStamp(root) == before);
}

TEST(DiscoveryProbe, FailuresGiveFalseWithDebugLine) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  devices_write(root / "file");
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  for (const stdfs::path& p : {root / "missing", root / "file"}) {
    // Emptied for each path so that the count of one below belongs to this path alone.
    logs.clear();
    EXPECT_FALSE(probe_writability(p)) << p;
    ASSERT_EQ(logs.messages(DEBUG).size(), 1) << p;
    // Only the start is compared, as the rest is the reason for the failure, which differs between
    // an absent path and a regular file.
    EXPECT_TRUE(logs.messages(DEBUG)[0].startsWith("写探测失败 " + fs::from_path(p) + ": ")) << p;
  }
}

TEST(DiscoveryProbe, NoSpaceLeftMeansFullNotReadOnly) {
  QTemporaryDir dir;
  struct Case {
    int err;
    WriteProbe probe;
    const char* note;
  };
  // Running out of space and running out of quota both count as full, while a read-only medium and
  // a denied permission both count as not writable. The note shown to the user follows the same
  // split.
  const Case cases[] = {
      {ENOSPC, WriteProbe::FULL, "已满"},
      {EDQUOT, WriteProbe::FULL, "已满"},
      {EROFS, WriteProbe::NOT_WRITABLE, "只读"},
      {EACCES, WriteProbe::NOT_WRITABLE, "只读"},
  };
  for (const Case& c : cases) {
    // Lives for one round, so the former hook is back before the next error is installed and
    // before the real medium is probed further down.
    const WriteAccessGuard guard(refusing(c.err));
    EXPECT_EQ(probe_write_access(tmp_path(dir)), c.probe) << c.err;
    const DiscoveredDevice d = detail::probe_mount(tmp_path(dir), QStringList{});
    // A full device is not writable either; the separate full flag is what tells it apart from a
    // read-only one.
    EXPECT_FALSE(d.writable) << c.err;
    EXPECT_EQ(d.full, c.probe == WriteProbe::FULL) << c.err;
    EXPECT_EQ(d.notes, QStringList{QString::fromUtf8(c.note)}) << c.err;
  }

  // A real medium without space: full, and the probe leaves the medium as it was.
  test::SmallTmpfs disk(64 * 1024);
  // Skipping leaves the test here, so this stands after the table, whose cases need no special
  // mount and have already run.
  if (!disk.active()) GTEST_SKIP() << disk.reason();
  const stdfs::path root = disk.root();
  {
    std::FILE* fill = std::fopen((root / "fill").c_str(), "wb");
    ASSERT_NE(fill, nullptr);
    const std::string block(4096, 'x');
    // Flushing after each block pushes it out of the stdio buffer, so lack of space shows up at
    // the block that causes it. At most 16 blocks of 4096 bytes fit into 64 KiB, so the loop ends
    // quickly, through either a short write or a failed flush.
    while (std::fwrite(block.data(), 1, block.size(), fill) == block.size() && std::fflush(fill) == 0) {
    }
    std::fclose(fill);
  }
  // Taken once the fill file exists and is closed, so a difference afterwards can come only from
  // the probe.
  const FolderStamp before(root);
  EXPECT_EQ(probe_write_access(root), WriteProbe::FULL);
  EXPECT_EQ(devices_tree(root), QStringList{"fill"});
  EXPECT_TRUE(FolderStamp(root) == before);
}

TEST(DiscoveryProbe, AFolderOnAReadOnlyMountIsReadOnly) {
  // Checks inside use NS_EXPECT, and a failed set-up step throws, in place of the gtest macros
  // used elsewhere. The lambda captures nothing and builds its own folders, so it does not depend
  // on the surrounding test.
  const auto scenario = [] {
    QTemporaryDir dir;
    const stdfs::path from = tmp_path(dir) / "from", at = tmp_path(dir) / "at";
    stdfs::create_directories(from);
    stdfs::create_directories(at);
    test::Mounts mounts;
    mounts.bind(from, at);
    // Shows that the bind mount by itself is writable, so the read-only answer below is due to the
    // remount.
    NS_EXPECT(probe_write_access(at) == WriteProbe::WRITABLE);
    // A bind mount takes its read-only flag through a second, remounting call, since Linux ignores
    // the flag on the call that creates the bind. Together with MS_BIND the remount changes this
    // mount point alone and not the file system beneath it, so the folder's permission bits still
    // allow writing.
    if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      throw std::runtime_error("remount read-only failed");
    const DiscoveredDevice d = detail::probe_mount(at, QStringList{});
    NS_EXPECT(!d.writable && !d.full);
    NS_EXPECT(d.notes == QStringList{QStringLiteral("只读")});
  };
  RUN_IN_MOUNT_NAMESPACE(scenario);
}

TEST(DiscoveryProbe, AnImmutableFolderIsNotWritableEvenToRoot) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir) / "locked";
  stdfs::create_directories(root);
  // Declared after dir, so it is destroyed before dir deletes the tree; a folder that is still
  // immutable could not be removed.
  const test::ImmutableFile locked(root);
  if (!locked.active()) GTEST_SKIP() << "the file system here takes no immutable flag";
  // Root passes over permission bits but not over the immutable flag, so this result holds
  // whichever user runs the test.
  EXPECT_EQ(probe_write_access(root), WriteProbe::NOT_WRITABLE);
}

TEST(DiscoveryProbe, DeviceKeyCoversLabelCapacityAndWholeMountPath) {
  // The expected key is the first 16 hex digits of the SHA-256 of label, capacity and mount path
  // joined by "|". Empty fields keep their separators: no label and no capacity at /media/u/E hash
  // as "|0|/media/u/E".
  auto expect = [](const QString& joined) { return hash::sha256_hex(joined).left(16); };
  EXPECT_EQ(detail::device_key("", 0, "/media/u/E"), expect("|0|/media/u/E"));
  EXPECT_EQ(detail::device_key("", 0, ""), expect("|0|"));
  EXPECT_EQ(detail::device_key("耳机", 31914983424, "/media/u/X"), expect("耳机|31914983424|/media/u/X"));
  EXPECT_EQ(detail::device_key("A", 1, "/m").size(), 16);
  // Two identical headphones mounted at once keep apart.
  EXPECT_NE(detail::device_key("SWIM", 8000, "/media/u/SWIM"), detail::device_key("SWIM", 8000, "/media/u/SWIM1"));
}

TEST(DiscoveryProbe, TargetCheckTestsWritabilityFirst) {
  struct Case {
    bool writable;
    int64_t free;
    bool ok;
    const char* reason;
  };
  // The first row has neither write access nor free space and still gets the write-access text,
  // which fixes the order of the two tests. A free space of -1 is treated like 0, and a single
  // free byte is enough to pass.
  const Case cases[] = {
      {false, 0, false, "设备只读或写探测失败: /media/x"},
      {false, 100, false, "设备只读或写探测失败: /media/x"},
      {true, 0, false, "设备剩余容量为 0 或无法读取"},
      {true, -1, false, "设备剩余容量为 0 或无法读取"},
      {true, 1, true, "ok"},
  };
  for (const Case& c : cases) {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    DiscoveredDevice d;
    d.mount_path = "/media/x";
    d.free_bytes = c.free;
    d.writable = c.writable;
    const auto [ok, reason] = probe_target(d);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(reason, QString::fromUtf8(c.reason));
    // A refusal is returned to the caller but not logged; success logs one line.
    EXPECT_EQ(logs.lines(), c.ok ? QStringList{"INFO 目标就绪: /media/x free=1"} : QStringList{});
  }
  // A device that is full is not called read-only.
  DiscoveredDevice full;
  // Write access is left at its default, so the full flag has to win over the read-only wording
  // for this text to come out.
  full.mount_path = "/media/x";
  full.full = true;
  EXPECT_EQ(probe_target(full), (std::pair<bool, QString>{false, QStringLiteral("设备已满，无法写入: /media/x")}));

  // ok() goes by whether a device is present and not by the error text: it turns true below
  // although "reason" is still set.
  DeviceProbe probe;
  probe.error = "reason";
  EXPECT_FALSE(probe.ok());
  probe.device = DiscoveredDevice{};
  EXPECT_TRUE(probe.ok());
}

// --- music folder ---------------------------------------------------------------------------

TEST(DiscoveryMusicDir, NormalisesNames) {
  // Names are lower-cased, "_" and "-" become spaces, runs of blanks shrink to one and the ends
  // are trimmed. The ideographic space U+3000 counts as a blank, so together with the underscore
  // after it, it leaves a single space in "a b".
  const std::pair<const char*, const char*> cases[] = {{"My_Music", "my music"},
                                                       {"  Offline-Music  ", "offline music"},
                                                       {"MUSIC  FILES", "music files"},
                                                       {"音乐", "音乐"},
                                                       {"a\u3000_b", "a b"},
                                                       {"", ""}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(detail::norm_dir_name(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

// Detection goes by name first and counts audio files only when no name matches. Equal results
// fall to the folder listed first, which is why some expectations are worked out while the test
// runs.
TEST(DiscoveryMusicDir, NameRuleThenAudioCount) {
  struct Dir {
    std::string name;
    int audio;
  };
  struct Case {
    const char* what;
    std::vector<Dir> dirs;
    // The expected result; "?first:A,B" means whichever of A and B the file system lists first.
    std::string expected;
  };
  // Some rows rest on numbers. With counting capped at five, 7 and 20 files both count as 5 and
  // tie, so listing order decides. Recordings loses with 9 files against 1 because its name rules
  // it out. Songs and Music are both empty, yet Music is chosen, since a name match needs no
  // audio.
  const std::vector<Case> cases = {
      {"priority beats listing order", {{"Songs", 0}, {"Music", 0}}, "Music"},
      {"name found through its normal form", {{"My_Music", 0}, {"stuff", 9}}, "My_Music"},
      {"same normal form", {{"music", 0}, {"Music", 0}}, "?first:music,Music"},
      {"non-music folders never count", {{"Recordings", 9}, {"Stuff", 1}}, "Stuff"},
      {"counts stop at five", {{"A", 7}, {"B", 20}}, "?first:A,B"},
      {"more audio wins", {{"A", 2}, {"B", 3}}, "B"},
      {"ties go to the first listed", {{"A", 3}, {"B", 3}}, "?first:A,B"},
      {"hidden folders are never chosen", {{".music", 6}, {"empty", 0}}, ""},
      {"parked copies are no audio", {{"A", 0}}, ""},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const stdfs::path root = tmp_path(dir);
    for (const Dir& d : c.dirs) make_dir(root, d.name, d.audio);
    // This case is recognised by its description, so the text here and in the table must stay the
    // same, or the parked file is no longer created.
    if (std::string(c.what) == "parked copies are no audio") devices_write(root / "A" / "x.mp3.off");
    devices_write(root / "root.mp3");  // audio at the root never counts
    QString expected = QString::fromStdString(c.expected);
    // Must run after the folders are made, because it asks for their real order. mid(7) drops the
    // seven characters of "?first:", leaving "A,B" to be split into names.
    if (expected.startsWith("?first:")) expected = listing_order(root, expected.mid(7).split(',')).value(0);
    EXPECT_EQ(detect_music_dir(root, true), expected) << c.what;
  }
}

TEST(DiscoveryMusicDir, CountsFilesWithHiddenNamesButNotOtherExtensions) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  make_dir(root, "A");
  // A leading dot hides a folder from detection but not a file from the count, and the extension
  // is matched without regard to case. Both files in A therefore count.
  devices_write(root / "A" / "._one.mp3");
  devices_write(root / "A" / "two.MP3");
  make_dir(root, "B");
  devices_write(root / "B" / "a.txt");
  devices_write(root / "B" / "b.ogg");
  devices_write(root / "B" / "c.mp3.off");
  make_dir(root, "B/sub", 5);  // two levels down never counts
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  EXPECT_EQ(detect_music_dir(root), "A");
  // The count in the log is the stronger check: A would also win with one file, but 2 shows that
  // both were counted.
  EXPECT_EQ(logs.lines(), QStringList{"INFO 音乐目录识别: " + fs::from_path(root) + " -> A（按音频数 2）"});
}

TEST(DiscoveryMusicDir, LogLinesAndQuiet) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  const QString r = fs::from_path(root);
  make_dir(root, "Podcasts");
  {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    // An empty result stands for the root of the device, not for an error.
    EXPECT_EQ(detect_music_dir(root), "");
    EXPECT_EQ(logs.lines(), QStringList{"INFO 音乐目录识别: " + r + " -> 未识别，用根目录"});
  }
  make_dir(root, "音乐");
  {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    EXPECT_EQ(detect_music_dir(root), "音乐");
    EXPECT_EQ(detect_music_dir(root, true), "音乐");
    // Two detections ran, yet one line is expected: the quiet call adds none.
    EXPECT_EQ(logs.lines(), QStringList{"INFO 音乐目录识别: " + r + " -> 音乐（按名称）"});
  }
}

TEST(DiscoveryMusicDir, UnreadableRootGivesRootWithDebugLineAlsoWhenQuiet) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  devices_write(root / "file");
  make_dir(root, "loops");
  stdfs::create_symlink("loop", root / "loops" / "loop");  // a link: never a music folder, nor a failure
  // A folder named Music one level further down. It must not be found, so the result "Music" below
  // has to come from the one at the root.
  make_dir(root / "loops", "Music");
  stdfs::create_symlink("selfloop", root / "selfloop");  // ELOOP: a failure, not an absent entry
  stdfs::create_symlink("nowhere", root / "broken");     // ENOENT: simply no folder
  make_dir(root, "Music");

  struct Case {
    stdfs::path root;
    bool fails;
  };
  for (const Case& c :
       {Case{root / "missing", true}, Case{root / "file", true}, Case{root / "selfloop", true}, Case{root, false}}) {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    // Called quietly, and the failing roots still leave a debug line: quiet silences the result,
    // not the failure.
    EXPECT_EQ(detect_music_dir(c.root, true), c.fails ? "" : "Music") << c.root;
    EXPECT_EQ(music_dir_candidates(c.root), c.fails ? QStringList() : QStringList({"Music", "loops"})) << c.root;
    const QStringList debug = logs.messages(DEBUG);
    if (c.fails) {
      // One line from the detection and one from the candidate listing, in the order of the two
      // calls above.
      ASSERT_EQ(debug.size(), 2) << c.root;
      EXPECT_TRUE(debug[0].startsWith("音乐目录识别失败（用根）" + fs::from_path(c.root) + ": "))
          << debug[0].toStdString();
      EXPECT_TRUE(debug[1].startsWith("音乐目录候选列举失败 " + fs::from_path(c.root) + ": "))
          << debug[1].toStdString();
    } else {
      // The good root contains a link to itself and a dangling link, and neither may leave a trace
      // in the log.
      EXPECT_TRUE(logs.lines().isEmpty()) << logs.lines().join("\n").toStdString();
    }
  }
}

TEST(DiscoveryMusicDir, UnreadableChildIsLeftOutOfTheCount) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  // A has four good files against one in B, so A would win if the failing entry alone were left
  // out. The failure discards the whole folder's count.
  make_dir(root, "A", 4);
  stdfs::create_symlink("loop.mp3", root / "A" / "loop.mp3");  // its test fails: A drops out
  make_dir(root, "B", 1);
  EXPECT_EQ(detect_music_dir(root, true), "B");
}

TEST(DiscoveryMusicDir, ALinkedFolderIsNeverTheMusicFolder) {
  QTemporaryDir dir, outside;
  const stdfs::path root = tmp_path(dir);
  make_dir(tmp_path(outside), "Elsewhere", 5);
  // The link is tempting twice over, with a music name and five audio files behind it, and still
  // loses to a plain folder holding one file.
  stdfs::create_directory_symlink(tmp_path(outside) / "Elsewhere", root / "Songs");
  make_dir(root, "B", 1);
  EXPECT_EQ(detect_music_dir(root, true), "B");
  EXPECT_EQ(music_dir_candidates(root), QStringList{"B"});
}

TEST(DiscoveryMusicDir, CandidatesSortedDetectedFirstAndCut) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  for (const char* n : {"music", "Music", "$RECYCLE.BIN", "System Volume Information", "歌曲", ".hidden"})
    make_dir(root, n);
  devices_write(root / "file.mp3");
  // Both names have the same normal form, so the one listed first is detected and heads the
  // candidates.
  const QString detected = listing_order(root, {"music", "Music"}).value(0);
  // The remaining names sort by character code, so "$" comes before capitals, capitals before
  // small letters, and Chinese last. System folders stay in the list of candidates; hidden folders
  // and plain files do not.
  QStringList rest = {"$RECYCLE.BIN", "Music", "System Volume Information", "music", "歌曲"};
  rest.removeOne(detected);
  EXPECT_EQ(music_dir_candidates(root), QStringList{detected} + rest);
  // The limit includes the detected folder: 2 leaves room for one more.
  EXPECT_EQ(music_dir_candidates(root, 2), (QStringList{detected, rest[0]}));

  QTemporaryDir many;
  const stdfs::path m = tmp_path(many);
  // Numbering from 100 keeps three digits, so text order equals number order. With zz there are 60
  // folders. The limit of 50 keeps zz, which leads because it holds audio, and the 49 names d100
  // to d148.
  for (int i = 0; i < 59; ++i) make_dir(m, "d" + std::to_string(100 + i));
  make_dir(m, "zz", 1);
  const QStringList got = music_dir_candidates(m);
  ASSERT_EQ(got.size(), 50);
  EXPECT_EQ(got[0], "zz");
  EXPECT_EQ(got[1], "d100");
  EXPECT_EQ(got[49], "d148");
}

// --- folder probe ---------------------------------------------------------------------------

TEST(DiscoveryFolderProbe, Failures) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  const QString r = fs::from_path(root);
  devices_write(root / "file");
  stdfs::create_symlink("loop", root / "loop");
  struct Case {
    QString raw;
    QString path;
    QString error;
    int level;
    bool quiet;
  };
  // A level of -1 means that nothing at all is logged. An absent folder is a warning, lowered to
  // debug when quiet, while a path that cannot be examined stays an error even then. The returned
  // path has its trailing slash removed, and blank input comes back as ".".
  const Case cases[] = {
      {"   ", ".", "未选择设备目录", -1, false},
      {"", ".", "未选择设备目录", -1, false},
      {r + "/missing", r + "/missing", "目录不存在（设备未挂载？）: " + r + "/missing", WARNING, false},
      {r + "/missing/", r + "/missing", "目录不存在（设备未挂载？）: " + r + "/missing", DEBUG, true},
      {r + "/file", r + "/file", "不是目录: " + r + "/file", WARNING, false},
      {r + "/loop", r + "/loop", "无法访问 " + r + "/loop: Too many levels of symbolic links", ERROR, true},
  };
  for (const Case& c : cases) {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    const DeviceProbe p = probe_device_path(c.raw, c.quiet);
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.error, c.error);
    EXPECT_TRUE(p.music_dir_candidates.isEmpty());
    const auto records = logs.records();
    // Points into records, which therefore has to outlive it. Other lines may be logged beside the
    // failure, so it is searched for by its prefix.
    const LogRecord* failure = nullptr;
    for (const LogRecord& rec : records)
      if (rec.message.startsWith("设备目录探测失败")) failure = &rec;
    if (c.level < 0) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_NE(failure, nullptr) << c.raw.toStdString();
    EXPECT_EQ(failure->level, c.level) << c.raw.toStdString();
    EXPECT_EQ(failure->message, "设备目录探测失败: " + c.error);
    // A traceback belongs to the unexpected access error alone; the ordinary failures come without
    // one.
    EXPECT_EQ(failure->traceback.isEmpty(), c.level != ERROR);
  }
}

TEST(DiscoveryFolderProbe, SuccessBuildsTheRecord) {
  QTemporaryDir dir;
  // The label is taken from the folder's own name, hence a named folder inside the temporary one.
  const stdfs::path root = tmp_path(dir) / "SWIM";
  make_dir(root, "Podcasts");
  make_dir(root, "Music");
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  const DeviceProbe p = probe_device_path(fs::from_path(root) + "/");
  ASSERT_TRUE(p.ok()) << p.error.toStdString();
  EXPECT_EQ(p.path, fs::from_path(root));
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.music_dir_candidates, (QStringList{"Music", "Podcasts"}));
  const DiscoveredDevice& d = *p.device;
  EXPECT_EQ(d.mount_path, fs::from_path(root));
  EXPECT_EQ(d.label, "SWIM");
  EXPECT_EQ(d.filesystem, "");
  EXPECT_GT(d.total_bytes, 0);
  EXPECT_TRUE(d.writable);
  EXPECT_EQ(d.music_dir, "Music");
  EXPECT_EQ(d.notes, QStringList{"自定义设备"});
  // The key is built from the cleaned mount path, so the slash added to the input does not change
  // it.
  EXPECT_EQ(d.device_key, detail::device_key("SWIM", d.total_bytes, d.mount_path));
  EXPECT_EQ(devices_tree(root), (QStringList{"Music", "Podcasts"}));  // nothing left behind
  const QStringList info = logs.messages(INFO);
  // The first and last lines are compared in full below; the one between them is merely counted.
  ASSERT_EQ(info.size(), 3);
  EXPECT_EQ(info[0], "开始探测设备目录: " + fs::from_path(root));
  EXPECT_EQ(info[2],
            QStringLiteral("设备目录探测完成: %1 label=SWIM fs= total=%2 free=%3 writable=True 音乐目录=Music 候选=2")
                .arg(fs::from_path(root))
                .arg(d.total_bytes)
                .arg(d.free_bytes));
}

TEST(DiscoveryFolderProbe, ReadOnlyHomeRelativeAndQuiet) {
  QTemporaryDir home;
  const QByteArray old_home = qgetenv("HOME");
  qputenv("HOME", home.path().toUtf8());
  stdfs::create_directory(tmp_path(home) / "dev");
  const WriteAccessGuard guard(refusing());
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  const DeviceProbe p = probe_device_path("~/dev", true);
  // Put back before the first assertion, because a failing ASSERT leaves the test at once and
  // would carry the changed HOME into later tests.
  qputenv("HOME", old_home);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.path, fs::from_path(tmp_path(home) / "dev"));
  EXPECT_FALSE(p.device->writable);
  // The read-only note is appended after the one for a user-added device, and the order counts in
  // this comparison.
  EXPECT_EQ(p.device->notes, (QStringList{"自定义设备", "只读"}));
  EXPECT_EQ(p.device->music_dir, "");
  EXPECT_TRUE(logs.messages(INFO).isEmpty());
}

TEST(DiscoveryFolderProbe, ProbeMountCopiesNotes) {
  QTemporaryDir dir;
  const QStringList given = {"a"};
  const WriteAccessGuard guard(refusing());
  const DiscoveredDevice d = detail::probe_mount(tmp_path(dir), given);
  // The probe adds its note to its own list; the caller's stays as it was.
  EXPECT_EQ(given, QStringList{"a"});
  EXPECT_EQ(d.notes, (QStringList{"a", "只读"}));
  // The root path has no last component to take a label from.
  EXPECT_EQ(detail::probe_mount("/").label, "");
}

TEST(DiscoveryFolderProbe, SafeIsDirLogsOnlyRealFailures) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  stdfs::create_symlink("loop", root / "loop");
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  EXPECT_TRUE(detail::safe_is_dir(root));
  // An absent folder is an ordinary "no" and stays silent. The link to itself below fails with
  // ELOOP, which is not an answer to the question and is therefore logged.
  EXPECT_FALSE(detail::safe_is_dir(root / "missing"));
  EXPECT_TRUE(logs.lines().isEmpty());
  EXPECT_FALSE(detail::safe_is_dir(root / "loop"));
  ASSERT_EQ(logs.messages(DEBUG).size(), 1);
  EXPECT_TRUE(logs.messages(DEBUG)[0].startsWith("跳过无法访问的卷 " + fs::from_path(root / "loop") + ": "));
}

// --- mount scan -----------------------------------------------------------------------------

TEST(DiscoveryMountScan, ParsesNetworkMountsAndEnriches) {
  // Covers the awkward shapes: a source with a space in it, text that is no mount, a type in
  // capitals, and a mount point that itself contains " on ". The split falls at the first " on ",
  // so "/Volumes/With on word" survives whole. The msdos and apfs volumes are local and stay out
  // of the result.
  const QString listing =
      "//server/share on /Volumes/share (smbfs, nodev, nosuid)\n"
      "/dev/disk3s1 on /Volumes/STICK (msdos, local)\n"
      "/dev/disk1 on / (apfs, local, journaled)\n"
      "map auto_home on /System/Volumes/Data/home (autofs, automounted)\n"
      "no mount here\n"
      "host:/x on /Volumes/With on word (NFS, nodev)\n";
  EXPECT_EQ(detail::parse_mac_mounts(listing),
            (std::set<QString>{"/Volumes/share", "/System/Volumes/Data/home", "/Volumes/With on word"}));
  EXPECT_TRUE(detail::macos_network_mounts().empty());
  EXPECT_TRUE(detail::diskutil_info("/").empty());

  DiscoveredDevice d;
  d.mount_path = "/Volumes/X";
  d.label = "X";
  d.total_bytes = 5;
  d.device_key = "old";
  // Kept to show that an empty answer changes nothing, not even the outdated key "old".
  const DiscoveredDevice before = d;
  detail::enrich_from_diskutil(d, Json::object());
  EXPECT_EQ(d, before);
  // Zero counts as unknown: TotalSize 0 leaves the 5 bytes in place, and FreeSize 0 gives way to
  // FreeSpace 7. Since the label changes, the key has to be worked out again from NEW, 5 and the
  // mount path.
  detail::enrich_from_diskutil(d, Json{{"VolumeName", "NEW"}, {"TotalSize", 0}, {"FreeSize", 0}, {"FreeSpace", 7}});
  EXPECT_EQ(d.label, "NEW");
  EXPECT_EQ(d.total_bytes, 5);
  EXPECT_EQ(d.free_bytes, 7);
  EXPECT_EQ(d.device_key, detail::device_key("NEW", 5, "/Volumes/X"));
}

TEST(DiscoveryMountScan, ScansBasesSkippingHiddenSystemAndNetworkVolumes) {
  QTemporaryDir dir;
  const stdfs::path base = tmp_path(dir);
  for (const char* n : {"b", "a", ".hidden", "Update", "Macintosh HD - Data", "net"}) stdfs::create_directory(base / n);
  devices_write(base / "file");
  const QString net = fs::from_path(base / "net");
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  // The network mounts are passed in, so the outcome does not depend on the machine. The absent
  // base must not stop the scan from going on to the second one.
  const auto found = scan_mount_bases({base / "missing", base}, true, std::set<QString>{net});
  ASSERT_EQ(found.size(), 2);
  // The folders were created with b first, but the result comes sorted by name.
  EXPECT_EQ(found[0].mount_path, fs::from_path(base / "a"));
  EXPECT_EQ(found[1].mount_path, fs::from_path(base / "b"));
  EXPECT_TRUE(found[0].notes.isEmpty());
  EXPECT_TRUE(logs.has(DEBUG, "跳过网络卷 " + net + "（不是 USB 设备）"));
  EXPECT_TRUE(logs.has(DEBUG, "跳过系统/隐藏卷 " + fs::from_path(base / "Update")));
  EXPECT_TRUE(logs.messages(INFO).isEmpty());
}

// --- user-added devices in discovery ----------------------------------------------------------

namespace {

// Member order matters: root is computed from dir and so must follow it, and the application data
// is set up ahead of the rest. The merge reads the user-added devices from that data, which is new
// for each test.
struct MergeFixture : ::testing::Test {
  test::TempAppData appdata;
  QTemporaryDir dir;
  stdfs::path root = tmp_path(dir);
  test::FakeDriveSource drives;

  // A removable drive at <root>/<name>.
  QString add_drive(const std::string& name, const QString& label = "DRV", int64_t total = 1000) {
    stdfs::create_directories(root / name);
    const QString mount = fs::from_path(root / name);
    // The drive list and the details are separate and joined by the mount string, so both must use
    // the same text.
    drives.entries.push_back({mount, DRIVE_REMOVABLE});
    // These sizes are invented and unrelated to the disk holding the folder, which lets tests tell
    // them from measured ones.
    drives.infos[mount] = DriveInfo{total, 500, "vfat", label};
    return mount;
  }
  std::vector<DiscoveredDevice> run(bool quiet = false) { return discover({.quiet = quiet, .drives = &drives}); }
};

}  // namespace

TEST_F(MergeFixture, DriveRootEntryTakesTheEntrysSettings) {
  const QString mount = add_drive("E");
  make_dir(root / "E", "Music");
  test::DevicesClock clock(QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9)));
  // The backslashes around the folder name are stripped when it is stored, so the override comes
  // back as "Music".
  add_custom_path(mount, QString("游泳耳机"), QString("\\Music\\"));
  // Moved to the next day because the time last seen is written once a day; on the same day the
  // first run would have nothing to store.
  clock.set(QDateTime(QDate(2031, 5, 7), QTime(1, 2, 3)));
  const QString key = detail::custom_device_key(mount);
  std::string after_first;
  for (int i = 0; i < 2; ++i) {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    const auto found = run();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].notes, QStringList{"自定义设备"});
    EXPECT_EQ(found[0].label, "游泳耳机");
    EXPECT_EQ(found[0].music_dir_override, "Music");
    EXPECT_EQ(found[0].device_key, key);
    EXPECT_TRUE(key.startsWith("custom-"));
    // Seven characters for "custom-" and sixteen for the rest.
    EXPECT_EQ(key.size(), 23);
    EXPECT_TRUE(logs.has(DEBUG, "自定义设备与自动发现重复，套用条目设置: " + mount));
    // Seen once that day: the second run writes nothing.
    if (i == 0)
      after_first = appdata.read_config();
    else
      EXPECT_EQ(appdata.read_config(), after_first);
  }
  EXPECT_EQ(get_custom_device(mount)->last_seen, "2031-05-07T01:02:03");
}

TEST_F(MergeFixture, EntriesInsideDrivesPresentAndOffline) {
  const QString mount = add_drive("E", "");
  const stdfs::path inside = root / "E" / "Music";
  make_dir(root / "E", "Music", 2);
  const stdfs::path gone = root / "Gone";
  // The folders exist while they are added and are removed further down, which plays a device that
  // was unplugged later.
  stdfs::create_directory(gone);
  add_custom_path(fs::from_path(inside));
  // The text for the root folder is stored as an override of ".", unlike an entry without an
  // override, whose music folder is detected.
  add_custom_path(fs::from_path(gone), QString("旧耳机"), QString("根目录"));
  stdfs::create_directory(root / "Bare");
  add_custom_path(fs::from_path(root / "Bare"));
  const QString gone_key = detail::custom_device_key(fs::from_path(gone));
  stdfs::remove(gone);
  stdfs::remove(root / "Bare");
  // Set after the entries were added, so a time last seen equal to this one can come only from the
  // run below.
  test::DevicesClock clock(QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9)));
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  const auto found = run();
  // Drives come first, then the user-added entries in the order they were added, whether present
  // or offline. The indexes below rely on that.
  ASSERT_EQ(found.size(), 4);
  EXPECT_EQ(found[0].mount_path, mount);
  EXPECT_EQ(found[0].notes, QStringList{"无卷标"});
  EXPECT_EQ(found[0].music_dir, "Music");
  EXPECT_EQ(found[1].mount_path, fs::from_path(inside));
  EXPECT_EQ(found[1].notes, QStringList{"自定义设备"});
  EXPECT_EQ(found[1].label, "Music");
  EXPECT_EQ(found[1].device_key, detail::custom_device_key(fs::from_path(inside)));
  EXPECT_EQ(found[1].music_dir, "");  // its own files lie at its root
  DiscoveredDevice placeholder;
  placeholder.mount_path = fs::from_path(gone);
  placeholder.label = "旧耳机";
  placeholder.device_key = gone_key;
  placeholder.notes = QStringList{"自定义设备", "未挂载"};
  placeholder.music_dir_override = ".";
  // Compares the whole record, so sizes, file system and music folder must still be at their
  // defaults for a device that is not there.
  EXPECT_EQ(found[2], placeholder);
  EXPECT_EQ(found[3].label, "Bare");
  EXPECT_EQ(found[3].notes, (QStringList{"自定义设备", "未挂载"}));
  EXPECT_TRUE(logs.has(WARNING, "自定义设备离线（未挂载，保留条目待插回）: " + fs::from_path(gone) +
                                    "（目录不存在（设备未挂载？）: " + fs::from_path(gone) + "）"));
  EXPECT_TRUE(logs.has(
      INFO, QStringLiteral("发现自定义设备: mount=%1 label=Music fs= total=%2 free=%3 writable=True 覆盖='(自动)'")
                .arg(found[1].mount_path)
                .arg(found[1].total_bytes)
                .arg(found[1].free_bytes)));
  // The present entry was marked as seen today, the offline one was not.
  EXPECT_EQ(get_custom_device(fs::from_path(inside))->last_seen, "2031-05-06T07:08:09");
  EXPECT_NE(get_custom_device(fs::from_path(gone))->last_seen, "2031-05-06T07:08:09");
  // An entry inside a drive is treated as its own volume root, not as part of the drive around it.
  EXPECT_EQ(device_volume_root(found[1]), inside);
}

TEST_F(MergeFixture, UnpluggedFolderKeepsItsKeyAndNothingIsLeftBehind) {
  const stdfs::path dev = root / "Headphones";
  make_dir(root, "Headphones");
  make_dir(dev, "Music", 1);
  add_custom_path(fs::from_path(dev));
  const QString drive = add_drive("G", "G");
  const auto plugged = run(true);
  ASSERT_EQ(plugged.size(), 2);
  const QString key = plugged[1].device_key;
  EXPECT_EQ(plugged[1].music_dir, "Music");

  // Renaming keeps the contents, so the folder can return unchanged, as a re-plugged device would.
  stdfs::rename(dev, root / "Headphones.away");
  const auto unplugged = run(true);
  ASSERT_EQ(unplugged.size(), 2);
  // The key must survive unplugging, because the capacity cannot be read while the folder is away.
  EXPECT_EQ(unplugged[1].device_key, key);
  EXPECT_EQ(unplugged[1].notes, (QStringList{"自定义设备", "未挂载"}));
  EXPECT_EQ(unplugged[1].music_dir, "");

  stdfs::rename(root / "Headphones.away", dev);
  const auto back = run(true);
  ASSERT_EQ(back.size(), 2);
  EXPECT_EQ(back[1].device_key, key);
  EXPECT_TRUE(back[1].writable);
  // Neither a probe file nor a folder made in place of the absent device may show up here.
  EXPECT_EQ(devices_tree(root), (QStringList{"G", "Headphones", "Headphones/Music", "Headphones/Music/t0.mp3"}));
}

TEST_F(MergeFixture, NoEntriesLeaveTheListAlone) {
  add_drive("E");
  {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    const auto found = run(true);
    ASSERT_EQ(found.size(), 1);
    // Merged a second time on a copy, so the result can be compared with the untouched list.
    std::vector<DiscoveredDevice> copy = found;
    detail::merge_custom_devices(copy, true);
    EXPECT_EQ(copy, found);
    EXPECT_TRUE(logs.messages(INFO).isEmpty());
  }
}

TEST_F(MergeFixture, QuietMergeOfPresentAndOfflineEntries) {
  stdfs::create_directory(root / "X");
  stdfs::create_directory(root / "Z");
  add_custom_path(fs::from_path(root / "X"));
  add_custom_path(fs::from_path(root / "Z"));
  stdfs::remove(root / "Z");
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  std::vector<DiscoveredDevice> a, b;
  detail::merge_custom_devices(a, true);
  detail::merge_custom_devices(b, true);
  ASSERT_EQ(a.size(), 2);
  EXPECT_EQ(a[0].device_key, b[0].device_key);
  EXPECT_EQ(a[1].device_key, b[1].device_key);
  // Offline entries are a warning in a normal run; a quiet one must keep even those below INFO.
  for (const LogRecord& r : logs.records()) EXPECT_LT(r.level, INFO) << r.message.toStdString();
}

// --- discovery ------------------------------------------------------------------------------

TEST_F(MergeFixture, DiscoveryKeepsRemovableDrivesOnly) {
  const QString e = add_drive("E", "E");
  const QString g = add_drive("G", "G");
  // These mounts have neither a folder nor details, and their type alone is enough to leave them
  // out.
  for (int type : {0, 1, 3, 4, 5, 6}) drives.entries.push_back({QStringLiteral("/t%1").arg(type), type});
  for (bool quiet : {false, true}) {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    const auto found = run(quiet);
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].mount_path, e);
    EXPECT_EQ(found[1].mount_path, g);
    QStringList skipped;
    for (const QString& line : logs.messages(DEBUG))
      if (line.startsWith("跳过非可移动盘")) skipped.push_back(line);
    // The skipped drives are noted at debug level in both rounds, in the order of the drive list;
    // quiet affects the INFO lines.
    EXPECT_EQ(skipped,
              (QStringList{"跳过非可移动盘 /t0 type=0", "跳过非可移动盘 /t1 type=1", "跳过非可移动盘 /t3 type=3",
                           "跳过非可移动盘 /t4 type=4", "跳过非可移动盘 /t5 type=5", "跳过非可移动盘 /t6 type=6"}));
    if (quiet) {
      EXPECT_TRUE(logs.messages(INFO).isEmpty());
    } else {
      // The sizes 1000 and 500 show that the drive's own details are used and not those of the
      // disk beneath the folder.
      EXPECT_TRUE(
          logs.has(INFO, QStringLiteral("发现设备: mount=%1 label=E fs=vfat total=1000 free=500 writable=True key=%2")
                             .arg(e, detail::device_key("E", 1000, e))));
    }
  }
}

TEST_F(MergeFixture, ADiscoveryWritesNothingOnTheDevices) {
  add_drive("E", "E");
  make_dir(root / "E", "Music", 2);
  make_dir(root, "Folder", 1);
  add_custom_path(fs::from_path(root / "Folder"));
  const QStringList before_e = devices_tree(root / "E"), before_folder = devices_tree(root / "Folder");
  // Taken after all set-up, since creating files moves the times. The Music folder has its own
  // stamp because a file made in it would leave its parent's times alone.
  const FolderStamp e(root / "E"), music(root / "E" / "Music"), folder(root / "Folder");
  for (bool quiet : {false, true}) {
    const auto found = run(quiet);
    ASSERT_EQ(found.size(), 2);
    // Makes sure that write access was really established; without this, a discovery that skipped
    // the probe would pass the stamp checks too.
    for (const DiscoveredDevice& d : found) EXPECT_TRUE(d.writable) << d.mount_path.toStdString();
  }
  EXPECT_EQ(devices_tree(root / "E"), before_e);
  EXPECT_EQ(devices_tree(root / "Folder"), before_folder);
  EXPECT_TRUE(FolderStamp(root / "E") == e);
  EXPECT_TRUE(FolderStamp(root / "E" / "Music") == music);
  EXPECT_TRUE(FolderStamp(root / "Folder") == folder);
}

TEST_F(MergeFixture, UnreadableDriveAndEmptyResult) {
  // Listed by the system, but with no folder and no details behind it. Such a drive is still
  // reported, with its problems as notes, and its key is built from an empty label and a capacity
  // of 0.
  drives.entries.push_back({fs::from_path(root / "notready"), DRIVE_REMOVABLE});
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  const auto found = run();
  ASSERT_EQ(found.size(), 1);
  DiscoveredDevice expected;
  expected.mount_path = fs::from_path(root / "notready");
  expected.device_key = detail::device_key("", 0, expected.mount_path);
  expected.notes = QStringList{"无卷标", "只读"};
  EXPECT_EQ(found[0], expected);

  drives.entries.clear();
  for (bool quiet : {false, true}) {
    // The outer capture keeps receiving lines while this one is active, which is why the last
    // check can still find the warning in logs.
    test::LogCapture empty_logs(QStringLiteral("corvalen.device"));
    EXPECT_TRUE(run(quiet).empty());
    EXPECT_EQ(empty_logs.messages(WARNING).size(), quiet ? 0 : 1);
  }
  EXPECT_TRUE(logs.has(WARNING, "未发现可移动设备（耳机需处于 USB MSC 存储模式并已挂载；确认原装磁吸线已连接）"));
}

TEST_F(MergeFixture, FailedDriveListGivesNothingEvenWithUserAddedDevices) {
  stdfs::create_directory(root / "X");
  // A present, usable entry, so the empty result below shows that a failed drive list ends the
  // discovery without falling back on user-added devices.
  add_custom_path(fs::from_path(root / "X"));
  drives.fail = true;
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  EXPECT_TRUE(run().empty());
  const auto records = logs.records();
  // Exactly one record: the failure must not be followed by the warning that no device was found.
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(records[0].level, ERROR);
  EXPECT_EQ(records[0].message, "枚举盘符失败: drive list unavailable");
  EXPECT_FALSE(records[0].traceback.isEmpty());
}
