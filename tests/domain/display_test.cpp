/*
 * Checks the text shown for artists and durations. The cleaning rule of detail::clean comes first,
 * because display_artist and parse_artists_json give results that follow it: ends trimmed, empties
 * and exact repeats gone, order kept. Fallbacks and damaged input are covered beside the normal
 * cases.
 */
#include "domain/display.h"

#include <gtest/gtest.h>

using namespace corvalen::domain;

namespace {
QString u(const char* s) { return QString::fromUtf8(s); }
}  // namespace

TEST(DisplayClean, StripsDropsEmptiesAndExactRepeatsInOrder) {
  // " A" with its ideographic space trims to "A", so the later "A" is a repeat and goes; "a" stays
  // because case counts. The last item holds only white space and trims to nothing.
  EXPECT_EQ(detail::clean(QStringList{u(" A\u3000"), u(""), QString(), u("A"), u("B"), u("a"), u("\u00a0\u001f")}),
            (QStringList{"A", "B", "a"}));
  // Full-width and half-width forms are different names here.
  EXPECT_EQ(detail::clean(QStringList{u("Ａ"), u("A")}), (QStringList{u("Ａ"), u("A")}));
  EXPECT_EQ(detail::clean(u("甲 / 乙")), QStringList{u("甲 / 乙")});
  EXPECT_TRUE(detail::clean(QStringList{}).isEmpty());
  EXPECT_TRUE(detail::clean(QString()).isEmpty());
}

TEST(DisplayArtist, JoinsFallsBackToAlbumArtistThenUnknown) {
  EXPECT_EQ(display_artist(QStringList{"A", "B"}), "A / B");
  EXPECT_EQ(display_artist(QStringList{}, u("\u3000Album Artist ")), "Album Artist");
  // A list with nothing but blanks counts as no artist, and so does an empty album artist.
  EXPECT_EQ(display_artist(QStringList{" ", u("\u00a0")}, ""), u("未知艺术家"));
  EXPECT_EQ(display_artist(QStringList{" "}), UNKNOWN_ARTIST);
  // A single name holding the separator stays one name.
  EXPECT_EQ(display_artist(u(" 甲 / 乙 ")), u("甲 / 乙"));
}

TEST(DisplayParseArtistsJson, ValuesThatAreNoListGiveEmpty) {
  for (const char* raw : {"", "not json", "null", "{\"a\": 1}", "12", "true", "false", "[]"})
    EXPECT_TRUE(parse_artists_json(u(raw)).isEmpty()) << raw;
  EXPECT_TRUE(parse_artists_json(std::nullopt).isEmpty());
  EXPECT_TRUE(parse_artists_json(QChar(0xFEFF) + u("[\"A\"]")).isEmpty());  // a byte-order mark is damage
}

TEST(DisplayParseArtistsJson, ListsAndStrings) {
  struct Case {
    const char* raw;
    QStringList names;
  };
  // A JSON string is one name and is not split at " / ". Other values become text first and are
  // compared afterwards, so the second 1 in [1, 23, -4, 1] is dropped as a repeat. Nested values
  // are written with True, None and single quotes.
  const std::vector<Case> cases = {
      {R"([" A ", null, "", "B", "A"])", {"A", "B"}},
      {R"(" Solo ")", {"Solo"}},
      {R"("甲 / 乙")", {u("甲 / 乙")}},
      {R"("  ")", {}},
      {R"([1, 23, -4, 1])", {"1", "23", "-4"}},
      // Integers beyond 2^53 and beyond 64 bits keep every digit.
      {R"([9007199254740993, 123456789012345678901234567890, -0])",
       {"9007199254740993", "123456789012345678901234567890", "0"}},
      {R"([1.5, true, false, ["x", 2], {"k": null}])", {"1.5", "True", "False", "['x', 2]", "{'k': None}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_artists_json(u(c.raw)), c.names) << c.raw;
}

TEST(DisplayFormatDuration, MinutesSecondsAndHours) {
  struct Case {
    std::optional<int64_t> ms;
    const char* text;
  };
  // Milliseconds are cut, not rounded: 119999 is 119 whole seconds, so "01:59". Zero, negative and
  // absent lengths are unknown, but 1 ms is a known length and gives "00:00". The hour field
  // appears from 3600000 on and is not padded.
  const std::vector<Case> cases = {
      {std::nullopt, "--:--"}, {0, "--:--"},         {-5, "--:--"},        {1, "00:00"},
      {999, "00:00"},          {1000, "00:01"},      {65000, "01:05"},     {119999, "01:59"},
      {3599999, "59:59"},      {3600000, "1:00:00"}, {3723000, "1:02:03"}, {360000000, "100:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.ms), c.text) << c.ms.value_or(-999);
}
