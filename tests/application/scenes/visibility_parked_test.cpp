/*
 * Covers the parking log kept as parked.json in the data folder, along with the value conversions,
 * name checks, time stamps and folder walk that go with it. Saving is strict and is compared byte
 * by byte, with a stamp that is also written back into the caller's record. Loading is lenient: a
 * damaged file becomes the empty log with one warning, and a member of the wrong shape is
 * corrected or dropped. Through all of it, an empty list of checks and no list at all stay two
 * different things.
 */
#include "application/scenes/visibility_parked.h"

#include "support/device_io_support.h"
#include "support/visibility_device.h"

#include <gtest/gtest.h>

#include <QTimeZone>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::join_lines;
using corvalen::test::VisibilityDevice;
namespace stdfs = std::filesystem;

namespace {

// b is inserted before a, so the file is sorted only if the save does it. The second entry has an
// empty scene and stamp, and one id is not ASCII, which must reach the file as plain UTF-8.
// previous_checked stays unset.
ParkedLog sample_log() {
  ParkedLog log;
  log.state = STATE_APPLYING;
  log.checked = QStringList{QStringLiteral("b"), QStringLiteral("场景")};
  log.done = 3;
  log.parked.insert_or_assign(QStringLiteral("b.mp3.off"), ParkedEntry{"s1", "b.mp3", "2026-01-02T03:04:05+08:00"});
  log.parked.insert_or_assign(QStringLiteral("a.mp3.off"), ParkedEntry{"", "a.mp3", ""});
  return log;
}

}  // namespace

TEST(VisibilityParkedSave, WritesTheFixedLayoutWithCrLfAndSortedEntries) {
  VisibilityDevice dev;
  ParkedLog log = sample_log();
  save_parked(dev.io(), dev.data(), log);
  EXPECT_EQ(log.updated_at, VisibilityDevice::STAMP) << "the caller's record carries the new stamp";
  // One space of indent per level. The unset previous_checked is written as null, and there is no
  // "failed" member because the sample has no failures.
  const std::string expected = join_lines({"{",
                                           " \"version\": 1,",
                                           " \"state\": \"applying\",",
                                           " \"checked\": [",
                                           "  \"b\",",
                                           "  \"场景\"",
                                           " ],",
                                           " \"previous_checked\": null,",
                                           " \"done\": 3,",
                                           " \"updated_at\": \"2026-12-19T14:05:09+00:00\",",
                                           " \"parked\": {",
                                           "  \"a.mp3.off\": {",
                                           "   \"scene\": \"\",",
                                           "   \"original\": \"a.mp3\",",
                                           "   \"parked_at\": \"\"",
                                           "  },",
                                           "  \"b.mp3.off\": {",
                                           "   \"scene\": \"s1\",",
                                           "   \"original\": \"b.mp3\",",
                                           "   \"parked_at\": \"2026-01-02T03:04:05+08:00\"",
                                           "  }",
                                           " }",
                                           "}"},
                                          "\r\n");
  EXPECT_EQ(VisibilityDevice::read(dev.data() / "parked.json"), expected);
  EXPECT_EQ(stdfs::directory_iterator(dev.data())->path().filename(), "parked.json")
      << "the only file: no temporary left";

  // Failures are written only when there are some; empty collections keep their short forms.
  ParkedLog failed;
  // Set to an empty list rather than left unset, so it is written as [] while previous_checked
  // beside it is written as null.
  failed.checked = QStringList{};
  failed.failed = QStringList{QStringLiteral("x.mp3: PermissionError: 拒绝")};
  save_parked(dev.io(), dev.data(), failed);
  EXPECT_EQ(
      VisibilityDevice::read(dev.data() / "parked.json"),
      join_lines({"{", " \"version\": 1,", " \"state\": \"stable\",", " \"checked\": [],",
                  " \"previous_checked\": null,", " \"done\": 0,", " \"updated_at\": \"2026-12-19T14:05:09+00:00\",",
                  " \"parked\": {},", " \"failed\": [", "  \"x.mp3: PermissionError: 拒绝\"", " ]", "}"},
                 "\r\n"));
}

TEST(VisibilityParkedSave, RoundTripsAWellFormedLogAndCreatesTheDataFolderOnlyWhenSaving) {
  VisibilityDevice dev;
  // No file, and not even a data folder, is the normal state of a new device: it gives a default
  // log, and the check at the end shows that it gives no warning.
  EXPECT_EQ(load_parked(dev.data()), ParkedLog());
  EXPECT_FALSE(stdfs::exists(dev.data())) << "reading creates nothing";

  ParkedLog log = sample_log();
  // Must come back as an empty list; reading it as unset would break the comparison below.
  log.previous_checked = QStringList{};
  // The empty text is kept here, whereas lists of scene ids drop empty entries.
  log.failed = QStringList{QStringLiteral(""), QStringLiteral("y: z")};
  save_parked(dev.io(), dev.data(), log);
  EXPECT_EQ(parked_path(dev.data()), dev.data() / "parked.json");
  ParkedLog back = load_parked(dev.data());
  EXPECT_EQ(back.parked.keys(), (QStringList{"a.mp3.off", "b.mp3.off"})) << "read back in file order";
  log.parked = back.parked;  // the save sorted them
  // The stamps agree because save_parked put the one it wrote into log as well.
  EXPECT_EQ(back, log);
  EXPECT_TRUE(dev.messages(WARNING).isEmpty());
}

TEST(VisibilityParkedSave, AMusicFolderUsesTheDataFolderOfItsVolume) {
  VisibilityDevice dev;
  const stdfs::path music = dev.root / "Music";
  stdfs::create_directories(music);
  // The chosen folder and its volume root are passed separately; the data folder is taken from the
  // volume, so picking another folder on it finds the same log.
  const devices::DeviceFolders folders = devices::device_folders(music, dev.root);
  ParkedLog log = sample_log();
  save_parked(dev.io(), folders.data_root, log);
  EXPECT_TRUE(stdfs::exists(dev.data() / "parked.json")) << "created at the volume root, not in the music folder";
  EXPECT_FALSE(stdfs::exists(music / ".corvalen"));
  EXPECT_EQ(load_parked(devices::device_folders(music, dev.root).data_root).state, STATE_APPLYING);
  EXPECT_EQ(parked_path(folders.data_root), dev.data() / "parked.json");
}

TEST(VisibilityParkedSave, AFailedSaveLeavesTheOldLogIntact) {
  VisibilityDevice dev;
  ParkedLog log = sample_log();
  save_parked(dev.io(), dev.data(), log);
  const std::string before = VisibilityDevice::read(dev.data() / "parked.json");
  // Created after the first save, which has to succeed so that there is an old log to keep.
  const test::FailingWrite failing("parked.json");  // the medium refuses the new file

  // A default log has the state "stable", so reading "applying" afterwards shows that nothing of
  // it reached the file.
  ParkedLog other;
  EXPECT_THROW(save_parked(dev.io(), dev.data(), other), stdfs::filesystem_error);
  EXPECT_EQ(VisibilityDevice::read(dev.data() / "parked.json"), before);
  EXPECT_EQ(load_parked(dev.data()).state, STATE_APPLYING);
}

TEST(VisibilityParkedLoad, DamagedFilesReadAsTheEmptyLogWithOneWarning) {
  // A file of zero bytes counts as damaged, unlike a missing file, which loads without a warning.
  // The list [1, 2] is valid JSON and is refused for its top-level type alone.
  struct Case {
    const char* label;
    std::string bytes;
    const char* reason;  // part of the warning's message; empty: any
  } cases[] = {
      {"zero bytes", "", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"state\": \"applying\"}", ""},
      {"top level a list", "[1, 2]", "顶层不是对象"},
      {"broken JSON", "{\"state\": ", ""},
      {"invalid UTF-8", "{\"state\": \"\xff\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VisibilityDevice dev;
    const stdfs::path p = dev.write_data("parked.json", c.bytes);
    EXPECT_EQ(load_parked(dev.data()), ParkedLog());
    const QStringList warnings = dev.messages(WARNING);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(
        warnings[0].startsWith(QStringLiteral("parked.json 损坏，按「无停放」处理：") + fs::from_path(p) + " ("))
        << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QString::fromUtf8(c.reason)));
    // Loading does not repair or remove the file, so its bytes remain available after the warning.
    EXPECT_EQ(VisibilityDevice::read(p), c.bytes) << "the file stays until the next save";
  }
}

TEST(VisibilityParkedLoad, StatesAndMemberShapesAreCorrected) {
  // The state is matched with its case. Empty and null count as not given and become "stable"
  // silently; any other unknown value in these rows becomes "stable" with a warning.
  struct Case {
    const char* label;
    const char* json;
    const char* state;
    bool warned;
  } states[] = {
      {"capitals", R"({"state": "APPLYING"})", "stable", true},
      {"a number", R"({"state": 5})", "stable", true},
      {"empty", R"({"state": ""})", "stable", false},
      {"null", R"({"state": null})", "stable", false},
      {"inconsistent", R"({"state": "inconsistent"})", "inconsistent", false},
  };
  for (const Case& c : states) {
    SCOPED_TRACE(c.label);
    VisibilityDevice dev;
    const stdfs::path p = dev.write_data("parked.json", c.json);
    EXPECT_EQ(load_parked(dev.data()).state, QString::fromUtf8(c.state));
    const QStringList warnings = dev.messages(WARNING);
    EXPECT_EQ(warnings.size(), c.warned ? 1 : 0);
    if (c.warned && !warnings.isEmpty()) {
      // The first letter of the label picks the expected text: "capitals" gives 'APPLYING', the
      // other warned row gives '5', the number turned into text. A further row that warns needs
      // its own choice here.
      EXPECT_EQ(warnings[0], QStringLiteral("parked.json state 非法（%1），按 stable 处理：%2")
                                 .arg(c.label[0] == 'c' ? "'APPLYING'" : "'5'", fs::from_path(p)));
    }
  }

  VisibilityDevice dev;
  // One log with many wrong shapes at once. The entry that is plain text is dropped, the number 2
  // becomes "2", the empty id disappears, the text "12" is read as 12, and previous_checked
  // becomes unset because it is not a list.
  dev.write_data("parked.json", R"({"version": "x", "parked": {"a.mp3.off": "text", "b.mp3.off": {},
      "c.mp3.off": {"scene": 7, "original": "C.mp3", "parked_at": null}},
      "checked": ["1", "", 2], "previous_checked": "a", "done": "12", "failed": ["", "f"], "updated_at": 0})");
  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.parked.keys(), (QStringList{"b.mp3.off", "c.mp3.off"}));
  // The empty object is kept as an entry: its original name is the key without ".off", so
  // b.mp3.off gives b.mp3.
  EXPECT_EQ(*log.parked.find(QStringLiteral("b.mp3.off")), (ParkedEntry{"", "b.mp3", ""}));
  EXPECT_EQ(*log.parked.find(QStringLiteral("c.mp3.off")), (ParkedEntry{"7", "C.mp3", ""}));
  EXPECT_EQ(log.checked, (QStringList{"1", "2"}));
  EXPECT_FALSE(log.previous_checked.has_value());
  EXPECT_EQ(log.done, 12);
  EXPECT_EQ(log.failed, (QStringList{"", "f"}));
  EXPECT_EQ(log.updated_at, QString());
  EXPECT_TRUE(dev.messages(WARNING).isEmpty()) << "wrong shapes are corrected silently";

  // A container of the wrong type reads as empty, for "parked" as well as for "failed".
  dev.write_data("parked.json", R"({"parked": [1], "failed": "x", "checked": []})");
  const ParkedLog other = load_parked(dev.data());
  EXPECT_TRUE(other.parked.empty());
  EXPECT_TRUE(other.failed.isEmpty());
  EXPECT_EQ(other.checked, QStringList{}) << "an empty list is no scene checked, not no intent";
}

TEST(VisibilityParkedValues, AsIntAndAsIdList) {
  // Fractions are cut towards zero, so -3.9 gives -3. Text may have spaces around it and a sign,
  // but "1.5" is not a whole number and gives 0. The largest unsigned value is clamped to the
  // largest signed one; a plain cast would turn it into -1.
  const std::pair<Json, long long> ints[] = {
      {Json(12), 12},
      {Json(-4), -4},
      {Json("12"), 12},
      {Json(" -7 "), -7},
      {Json("+3"), 3},
      {Json(3.9), 3},
      {Json(-3.9), -3},
      {Json(true), 1},
      {Json(false), 0},
      {Json("1.5"), 0},
      {Json("abc"), 0},
      {Json(nullptr), 0},
      {Json(18446744073709551615ull), 9223372036854775807LL},
      {Json::array({1}), 0},
      {Json::object(), 0},
      {Json(), 0},
  };
  for (const auto& [value, expected] : ints) EXPECT_EQ(as_int(value), expected) << value.dump();

  EXPECT_EQ(as_id_list(Json::array()), QStringList{});
  // Order and repeats are kept and only the empty text goes; the number 7 becomes "7".
  EXPECT_EQ(as_id_list(Json::array({"a", "", 7, "a"})), (QStringList{"a", "7", "a"}));
  // Anything but a list means no intent, which callers must keep apart from the empty list above.
  for (const Json& none : {Json(nullptr), Json(), Json("a"), Json(3), Json::object()})
    EXPECT_FALSE(as_id_list(none).has_value()) << none.dump();
  // Odd elements get a text of their own that is never empty and never a log state.
  const QStringList odd = *as_id_list(Json::array({true, nullptr, 1.5, Json::array({1})}));
  // Four in and four out: null gets a text and is not dropped as an empty string would be.
  ASSERT_EQ(odd.size(), 4);
  for (const QString& s : odd) {
    EXPECT_FALSE(s.isEmpty());
    EXPECT_FALSE(s == STATE_STABLE || s == STATE_APPLYING || s == STATE_INCONSISTENT);
  }
}

TEST(VisibilityParkedNames, StripOffAndAudioOffAreCaseSensitiveInTheSuffixOnly) {
  EXPECT_EQ(strip_off("a.mp3.off"), "a.mp3");
  EXPECT_EQ(strip_off("a.mp3.OFF"), "a.mp3.OFF");
  // One suffix is removed per call, so a.off.off still ends in .off.
  EXPECT_EQ(strip_off("a.off.off"), "a.off");
  // The extension before .off ignores case, while .off itself does not. ".mp3.off" leaves a name
  // with nothing before the dot, "song..off" leaves an empty extension, and in "sub.mp3/song.off"
  // the .mp3 belongs to the folder.
  const std::pair<const char*, bool> cases[] = {
      {"Song.MP3.off", true},  {"sub/Track.Flac.off", true}, {"sub\\x.wav.off", true}, {"a.ncm.off", true},
      {"song.mp3.OFF", false}, {"notes.txt.off", false},     {".mp3.off", false},      {"song.off", false},
      {"song.mp3", false},     {"sub.mp3/song.off", false},  {"song..off", false},
  };
  for (const auto& [name, audio] : cases) EXPECT_EQ(is_audio_off(QString::fromUtf8(name)), audio) << name;
}

TEST(VisibilityParkedNames, SafeNamesUseTheSharedValidator) {
  for (const char* ok : {"a.mp3", "Album/x.flac.off", "场景/歌.mp3"}) EXPECT_TRUE(safe_name(ok)) << ok;
  // Covers the empty name, absolute and drive-prefixed names, parent steps at the start and in the
  // middle, an empty segment and a "." segment.
  for (const char* bad : {"", "/etc/passwd", "../x.mp3", "a/../../x", "C:x.mp3", "a//b", "./a"})
    EXPECT_FALSE(safe_name(bad)) << bad;
}

TEST(VisibilityParkedTime, IsoStampsCarryTheOffsetAndNeverZ) {
  // The 700 milliseconds are cut off, not rounded up: the seconds stay 09.
  const QDateTime t(QDate(2026, 3, 4), QTime(14, 5, 9, 700), Qt::UTC);
  EXPECT_EQ(detail::iso_with_offset(t), "2026-03-04T14:05:09+00:00");
  // The same instant in another offset: 14:05 plus 8 hours is 22:05, and minus 3:30 is 10:35 on
  // the next line, where the half hour must show in the offset.
  EXPECT_EQ(detail::iso_with_offset(t.toOffsetFromUtc(8 * 3600)), "2026-03-04T22:05:09+08:00");
  EXPECT_EQ(detail::iso_with_offset(t.toOffsetFromUtc(-(3 * 3600 + 1800))), "2026-03-04T10:35:09-03:30");
  // Under TZ=UTC the real clock's local time prints "+00:00" too.
  const auto previous = detail::set_clock(nullptr);
  const QString now = now_iso();
  // Put back at once, so that the real clock serves this one reading and nothing that runs later.
  detail::set_clock(previous);
  EXPECT_TRUE(now.endsWith("+00:00")) << now.toStdString();
  // 19 characters of date and time plus 6 of offset; fractions of a second would make it longer.
  EXPECT_EQ(now.size(), 25);
}

TEST(VisibilityParkedWalk, ListsParkedFilesInCodePointOrderSkippingHiddenSystemAndLinkedFolders) {
  VisibilityDevice dev;
  // The walk does not ask for audio, so a.txt.off is listed, but it wants the suffix in lower
  // case. Dot names are skipped for files and folders alike, and so are $RECYCLE.BIN and the
  // folder corvalen without a dot.
  for (const char* rel : {"b.mp3.off", "B.mp3.off", "a.txt.off", "x.mp3.OFF", ".hidden.mp3.off", "sub/c.flac.off",
                          "sub/deeper/d.mp3.off", "Ä/e.mp3.off", ".corvalen/f.mp3.off", "corvalen/g.mp3.off",
                          "$RECYCLE.BIN/h.mp3.off", ".cache/i.mp3.off", "plain.mp3"})
    dev.write(rel, "x");
  // Has the right suffix but is a folder, so it must not be listed.
  stdfs::create_directories(dev.root / "folder.off");
  const stdfs::path outside = dev.root.parent_path() / "outside";
  stdfs::create_directories(outside);
  fs::write_file_atomic(outside / "o.mp3.off", "x");
  // The target lies beside the root, so o.mp3.off could turn up only if the walk followed this
  // link.
  stdfs::create_directory_symlink(outside, dev.root / "link");

  QStringList rels;
  for (const OffFile& f : iter_off_files(dev.root)) {
    rels << f.rel;
    EXPECT_EQ(f.path, dev.root / fs::to_path(f.rel));
  }
  // Code point order: "B" before "a", and "Ä" after every ASCII letter, which a locale-aware sort
  // would arrange differently.
  EXPECT_EQ(rels, (QStringList{"B.mp3.off", "a.txt.off", "b.mp3.off", "sub/c.flac.off", "sub/deeper/d.mp3.off",
                               "Ä/e.mp3.off"}));
  EXPECT_TRUE(iter_off_files(dev.root / "missing").empty());
}
