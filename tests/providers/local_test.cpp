/*
 * Checks how a local audio file becomes a Track: tags first, then the file and folder names, with
 * duration, hash and status fields alongside. The first three tests call pure helpers in detail
 * with tables of inputs. The rest share a fixture that writes generated audio or raw bytes to a
 * temporary directory, mostly passes the path to scan_file and compares the returned fields. Two
 * of them also attach a LogCapture before scanning, because what a failed read logs is part of the
 * expected behaviour.
 */
#include "providers/local.h"

#include "providers/audio_file.h"
#include "providers/content_stream.h"

#include "support/log_capture.h"
#include "support/audio_fixtures.h"
#include "util/fs.h"
#include "util/errors.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <limits>

using namespace corvalen;
using namespace corvalen::providers;
using corvalen::test::AudioKind;
using corvalen::test::AudioTags;
namespace stdfs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// directory of its own and file names may repeat between tests.
class AudioRead : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  stdfs::path dir() const { return fs::to_path(tmp.path()); }
  QString at(const QString& rel) const { return tmp.path() + QLatin1Char('/') + rel; }
  // Returns the full path, so a call can be nested straight into scan_file. The default of half a
  // second is what the 500 ms expectations below rest on.
  QString write(const QString& rel, AudioKind kind, const AudioTags& tags = {}, double seconds = 0.5) {
    test::write_audio(fs::to_path(at(rel)), kind, tags, seconds);
    return at(rel);
  }
};

}  // namespace

TEST(SplitArtistTitle, Shapes) {
  struct Case {
    QString stem, artist, title;
  };
  // These are the longest artist and title that still split; the cases below add one character to
  // each and expect two empty strings.
  const QString a100(100, QLatin1Char('a')), t200(200, QLatin1Char('t'));
  // The first spaced hyphen divides the stem, so "Artist - Song - Live" keeps "Song - Live" as its
  // title. A hyphen without spaces does not count, and a left side that is just a track number,
  // full-width digits included, gives no split, while "1a" passes as an artist. When either side
  // is empty or too long, both results are empty.
  const std::vector<Case> cases = {
      {"Artist - Title", "Artist", "Title"},
      {"Artist - Song - Live", "Artist", "Song - Live"},
      {"  Artist  -  Title  ", "Artist", "Title"},
      {"Artist-Song", "", ""},
      {"01 - test", "", ""},
      {"01. - test", "", ""},
      {"０３、 - 歌名", "", ""},
      {"1a - b", "1a", "b"},
      {" - Title", "", ""},
      {"Artist - ", "", ""},
      {a100 + " - x", a100, "x"},
      {a100 + "a - x", "", ""},
      {"x - " + t200, "x", t200},
      {"x - " + t200 + "t", "", ""},
      // Counted in code points: 100 characters outside the BMP still split.
      {QString::fromUcs4(std::u32string(100, U'\U0001F3B5').c_str()) + " - x",
       QString::fromUcs4(std::u32string(100, U'\U0001F3B5').c_str()), "x"},
  };
  for (const auto& c : cases) {
    auto [artist, title] = detail::split_artist_title(c.stem);
    EXPECT_EQ(artist, c.artist) << c.stem.toStdString();
    EXPECT_EQ(title, c.title) << c.stem.toStdString();
  }
}

TEST(TagValues, TrimsDropsEmptyAndExactRepeats) {
  // Trimming comes before the comparison: " A " turns into "A" and is then dropped as a repeat.
  EXPECT_EQ(detail::tag_values({"A", " A ", ""}), QStringList({"A"}));
  // Values differing in case are distinct, and the order of first appearance is kept.
  EXPECT_EQ(detail::tag_values({"a", "A", "b", "a"}), QStringList({"a", "A", "b"}));
  EXPECT_TRUE(detail::tag_values({}).isEmpty());
}

TEST(SecondsToMs, RoundsHalfToEven) {
  struct Case {
    double s;
    int64_t ms;
  };
  // 0.0625 s is exactly 62.5 ms and 0.1875 s exactly 187.5 ms, both representable in binary, so
  // they are true ties: the first goes down to 62, the second up to 188. Negative, NaN and
  // infinite lengths become 0.
  for (auto c : std::vector<Case>{{0.0625, 62},
                                  {0.1875, 188},
                                  {1.0, 1000},
                                  {0.0, 0},
                                  {-0.5, 0},
                                  {std::numeric_limits<double>::quiet_NaN(), 0},
                                  {std::numeric_limits<double>::infinity(), 0}})
    EXPECT_EQ(detail::seconds_to_ms(c.s), c.ms) << c.s;
}

TEST_F(AudioRead, ReadsTagsOfEveryFormat) {
  const AudioTags tags = {{"TITLE", {"歌名"}},       {"ARTIST", {"甲", "乙"}},  {"ALBUM", {"专辑"}},
                          {"ALBUMARTIST", {"群星"}}, {"TRACKNUMBER", {"3/12"}}, {"DATE", {"2019-05-01"}}};
  struct Case {
    AudioKind kind;
    const char* name;
    // False for M4A, where just the first artist is checked and not the full list.
    bool multi_artist;
  };
  for (auto c : std::vector<Case>{{AudioKind::WAV, "a.wav", true},
                                  {AudioKind::FLAC, "a.flac", true},
                                  {AudioKind::MP3, "a.mp3", true},
                                  {AudioKind::OGG, "a.ogg", true},
                                  {AudioKind::M4A, "a.m4a", false}}) {
    SCOPED_TRACE(c.name);
    QString p = write(QString::fromLatin1(c.name), c.kind, tags);
    domain::Track t = scan_file(p);
    EXPECT_EQ(t.path, p);
    EXPECT_EQ(t.title, "歌名");
    EXPECT_EQ(t.artist, "甲");
    if (c.multi_artist) {
      EXPECT_EQ(t.artists, QStringList({"甲", "乙"}));
    }
    EXPECT_EQ(t.album, "专辑");
    EXPECT_EQ(t.album_artist, "群星");
    // The tag holds "3/12"; the number before the slash is the track.
    EXPECT_EQ(t.track_number, 3);
    EXPECT_EQ(t.year, 2019);
    // Lossy formats store whole frames, so the length can miss the requested half second slightly.
    EXPECT_NEAR(double(t.duration_ms), 500.0, 30.0);
    EXPECT_EQ(t.size, int64_t(stdfs::file_size(fs::to_path(p))));
    EXPECT_EQ(t.sha256.toStdString(), hash::sha256_hex(fs::read_file(fs::to_path(p))));
    // Dropping the leading "a" from "a.wav" leaves ".wav": the extension is stored with its dot.
    EXPECT_EQ(t.ext, QString::fromLatin1(c.name).mid(1));
    EXPECT_GT(t.mtime, 1e9);
    EXPECT_NE(t.mtime, std::floor(t.mtime));  // fractions of a second are kept
  }
}

// Only the start of a large file is kept from the read that hashes it; what lies beyond it (a
// WAV's tag chunk after its samples, the end an MP3 reader looks at for closing tags) is read
// from the file.
TEST_F(AudioRead, LargeFilesReadPastTheKeptStart) {
  const AudioTags tags = {{"TITLE", {"长曲"}}, {"ARTIST", {"甲"}}, {"TRACKNUMBER", {"4"}}};
  for (const auto& [name, kind, seconds] :
       {std::tuple{"long.wav", AudioKind::WAV, 10.0}, std::tuple{"long.mp3", AudioKind::MP3, 30.0}}) {
    SCOPED_TRACE(name);
    const QString p = write(QString::fromLatin1(name), kind, tags, seconds);
    // Without this size the file could fit in the kept start, and the test would pass without
    // reading beyond it.
    ASSERT_GT(stdfs::file_size(fs::to_path(p)), 2 * ContentStream::HEAD_MAX);
    const domain::Track t = scan_file(p);
    EXPECT_EQ(t.title, "长曲");
    EXPECT_EQ(t.artist, "甲");
    EXPECT_EQ(t.track_number, 4);
    // As TagLib's own file stream reads it (MP3 lengths come in whole frames).
    std::optional<OpenedAudio> reference = open_by_content(p, true);
    ASSERT_TRUE(reference);
    EXPECT_EQ(t.duration_ms, detail::seconds_to_ms(length_seconds(*reference->file)));
    // A second check against the requested length, since the reference above comes from the same
    // library and could be wrong in the same way.
    EXPECT_NEAR(double(t.duration_ms), seconds * 1000.0, 100.0);
    EXPECT_EQ(t.sha256.toStdString(), hash::sha256_hex(fs::read_file(fs::to_path(p))));
  }
}

TEST_F(AudioRead, ExactDurationsFromSampleCounts) {
  EXPECT_EQ(scan_file(write("w.wav", AudioKind::WAV, {}, 0.25)).duration_ms, 250);
  EXPECT_EQ(scan_file(write("f.flac", AudioKind::FLAC, {{"TITLE", {"x"}}}, 0.75)).duration_ms, 750);
}

TEST_F(AudioRead, RecognisesContentNotName) {
  // FLAC bytes under an MP3 name read as FLAC.
  QString p = write("disguised.mp3", AudioKind::FLAC, {{"TITLE", {"真名"}}});
  EXPECT_EQ(scan_file(p).title, "真名");
  // The extension still follows the name, even though the content decided how the file was read.
  EXPECT_EQ(scan_file(p).ext, ".mp3");
  // An ID3v2 tag in front of FLAC does not make it MPEG.
  test::write_bytes(dir() / "prefixed.mp3", std::string("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) + std::string(10, '\0') +
                                                test::audio_bytes(AudioKind::FLAC, 0.25));
  // The ten-byte ID3v2 header declares a body of 10 bytes, matched by the ten zeros, so the FLAC
  // stream begins at byte 20. An exact 250 ms shows that it was found there.
  EXPECT_EQ(scan_file(at("prefixed.mp3")).duration_ms, 250);
  // An MP3 under an upper-case name.
  QString q = write("Song.MP3", AudioKind::MP3, {{"TITLE", {"大写"}}});
  EXPECT_EQ(scan_file(q).title, "大写");
  EXPECT_EQ(scan_file(q).ext, ".mp3");
}

TEST_F(AudioRead, NcmIsNeverTagReadButGetsFallbackDuration) {
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  // Real NCM content is not recognised: duration 0.
  test::write_bytes(dir() / "Singer - Song.ncm", std::string("CTENFDAM") + std::string(200, '\x11'));
  domain::Track t = scan_file(at("Singer - Song.ncm"));
  EXPECT_EQ(t.title, "Song");
  EXPECT_EQ(t.artist, "Singer");
  // With no album tag the parent folder's name is used, here that of the temporary directory.
  EXPECT_EQ(t.album, QFileInfo(tmp.path()).fileName());
  EXPECT_EQ(t.ext, ".ncm");
  EXPECT_EQ(t.duration_ms, 0);
  // Audio content under an .ncm name: tags ignored, the duration still read.
  QString p = write("x.ncm", AudioKind::FLAC, {{"TITLE", {"ignored"}}});
  domain::Track u = scan_file(p);
  EXPECT_EQ(u.title, "x");
  EXPECT_EQ(u.duration_ms, 500);
  EXPECT_TRUE(logs.lines().isEmpty());
}

TEST_F(AudioRead, FallbacksFromNamesWhenUntagged) {
  struct Case {
    QString rel;
    AudioKind kind;
    QString title, artist;
    QStringList artists;
  };
  const std::vector<Case> cases = {
      {"专辑夹/01 - test.mp3", AudioKind::MP3, "01 - test", "", {}},
      {"专辑夹/Artist - Song - Live.flac", AudioKind::FLAC, "Song - Live", "Artist", {"Artist"}},
      {"专辑夹/Artist-Song.mp3", AudioKind::MP3, "Artist-Song", "", {}},
      {"专辑夹/plain.wav", AudioKind::WAV, "plain", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.toStdString());
    domain::Track t = scan_file(write(c.rel, c.kind));
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.artist, c.artist);
    EXPECT_EQ(t.artists, c.artists);
    EXPECT_EQ(t.album, "专辑夹");
    EXPECT_EQ(t.track_number, 0);
    // A missing year is an empty optional, whereas a missing track number is 0.
    EXPECT_FALSE(t.year.has_value());
    EXPECT_GT(t.duration_ms, 0);  // from the plain opening
  }
  // A tag title with no tag artist: the name's artist fills the gap.
  domain::Track t = scan_file(write("A - B.mp3", AudioKind::MP3, {{"TITLE", {"标签名"}}}));
  EXPECT_EQ(t.title, "标签名");
  EXPECT_EQ(t.artist, "A");
  EXPECT_EQ(t.artists, QStringList({"A"}));
}

TEST_F(AudioRead, TagFieldRules) {
  struct Case {
    AudioTags tags;
    int track;
    std::optional<int> year;
    QStringList artists;
  };
  // ARTISTSORT counts only when ARTIST is absent: alone it supplies the artist, but beside ARTIST
  // its "S" is ignored.
  const std::vector<Case> cases = {
      {{{"TRACKNUMBER", {"x"}}}, 0, std::nullopt, {}},
      {{{"TRACKNUMBER", {" 7 "}}}, 7, std::nullopt, {}},
      {{{"TRACKNUMBER", {"/9"}}}, 0, std::nullopt, {}},
      // The first date-like key with a value decides, even when it does not parse.
      {{{"DATE", {"19ab"}}, {"ORIGINALDATE", {"2019"}}}, 0, std::nullopt, {}},
      {{{"ORIGINALDATE", {"1999-02"}}}, 0, 1999, {}},
      {{{"ARTISTSORT", {"排序名"}}}, 0, std::nullopt, {"排序名"}},
      {{{"ARTIST", {"A", " A "}}, {"ARTISTSORT", {"S"}}}, 0, std::nullopt, {"A"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    QString p = write(QStringLiteral("t%1.flac").arg(i++), AudioKind::FLAC, c.tags);
    TagFields f = detail::read_tags(p);
    // Tags count as present even when their one value is unusable, such as a track number of "x".
    EXPECT_TRUE(f.present);
    EXPECT_EQ(f.track_number, c.track);
    EXPECT_EQ(f.year, c.year);
    EXPECT_EQ(f.artists, c.artists);
    // QStringList::value(0) gives an empty string for an empty list, so the cases without artists
    // need no branch.
    EXPECT_EQ(f.artist, c.artists.value(0));
  }
}

TEST_F(AudioRead, DamagedFileLogsOnceAndUsesFallbacks) {
  test::LogCapture logs(QStringLiteral("corvalen.providers.local"));
  // The leading marker gets the file recognised as FLAC; the junk after it then makes the read
  // fail. Unrecognised content would not reach the warning.
  test::write_bytes(dir() / "Band - Tune.flac", std::string("fLaC") + std::string(40, '\xEE'));
  QString p = at("Band - Tune.flac");
  domain::Track t = scan_file(p);
  EXPECT_EQ(t.title, "Tune");
  EXPECT_EQ(t.artist, "Band");
  EXPECT_EQ(t.duration_ms, 0);
  QStringList warnings = logs.messages(WARNING);
  // A fatal assertion, because the next line indexes the list.
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("标签读取失败 " + p + ": ")) << warnings[0].toStdString();
  // Content nobody recognises is no failure: no line.
  test::write_bytes(dir() / "notes.mp3", "just text");
  EXPECT_FALSE(detail::read_tags(at("notes.mp3")).present);
  // The capture accumulates, so a count still at 1 means that the text file added nothing.
  EXPECT_EQ(logs.messages(WARNING).size(), 1);
}

TEST_F(AudioRead, HashDeadline) {
  QString p = write("a.wav", AudioKind::WAV);
  std::string expected = hash::sha256_hex(fs::read_file(fs::to_path(p)));
  // A limit of zero must not time out, unlike the negative one below.
  EXPECT_EQ(scan_file(p, 0.0).sha256.toStdString(), expected);
  EXPECT_EQ(scan_file(p, 30.0).sha256.toStdString(), expected);
  try {
    scan_file(p, -1.0);
    FAIL() << "no time-out";
  } catch (const HashTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "计算 sha256 超时: " + p.toStdString());
    EXPECT_EQ(error_type_name(e), "TimeoutError");
  }
  // A deadline already past fails even an empty file, before any read.
  test::write_bytes(dir() / "empty.mp3", "");
  // sha256_file takes a point on the monotonic clock, not a number of seconds to wait, hence the
  // subtraction from the present.
  EXPECT_THROW(sha256_file(at("empty.mp3"), monotonic_seconds() - 1), HashTimeoutError);
  // A missing file fails at the status read, not at the deadline.
  try {
    // Both the missing file and the expired limit could fail this call, so the type of the
    // exception tells which check ran first.
    scan_file(at("missing.mp3"), -1.0);
    FAIL() << "no error";
  } catch (const HashTimeoutError&) {
    FAIL() << "deadline tested before the status read";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}
