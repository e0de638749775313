/*
 * Checks how a title becomes a file name that a device can hold. device_safe_name replaces
 * forbidden characters, trims, cuts to the length limits and falls back to a hash when nothing is
 * left. unique_name then numbers a name that is already in a UsedNames set and records what it
 * gives, so the order of calls decides the numbers. is_unique_variant answers the reverse
 * question, whether a name could have come from unique_name.
 */
#include "domain/filenames.h"

#include "util/text.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::domain;

namespace {
QString u(const char* s) { return QString::fromUtf8(s); }
QString rep(const char* s, int n) { return u(s).repeated(n); }
}  // namespace

TEST(HashFallback, TenHexDigitsOfUtf8WithUnpairedSurrogates) {
  EXPECT_EQ(hash_fallback("empty"), "2e1cfa82b0");
  EXPECT_EQ(hash_fallback(u("a😀")), "28e6617582");
  // A high surrogate without its partner has no valid UTF-8 form, so it is built from a QChar here
  // and not through u().
  const QChar lone[] = {QChar(0xD800)};
  EXPECT_EQ(hash_fallback(QString(lone, 1)), "91a681b998");
}

TEST(DeviceSafeName, ReplacesTrimsAndKeepsTheRest) {
  struct Case {
    QString in;
    QString out;
  };
  // Each forbidden character becomes one dash, so nine of them give nine dashes. Trimming comes
  // before replacing: a tab at the end vanishes, a tab between letters turns into a dash. U+0001
  // is not white space and is therefore replaced even at the start.
  const std::vector<Case> cases = {
      {u("a<b>c:d\"e/f\\g|h?i*j.mp3"), u("a-b-c-d-e-f-g-h-i-j.mp3")},
      {u("<>:\"/\\|?*"), u("---------")},
      {u("a\tb\nc.mp3"), u("a-b-c.mp3")},
      {u("\t a b \r\n"), u("a b")},
      {u("\u0001x"), u("-x")},
      {u("x\u007f"), u("x\u007f")},
      {u(" . .a b.c. . "), u("a b.c")},
      {u("\u3000周杰伦 - 晴天.FLAC\u00a0"), u("周杰伦 - 晴天.FLAC")},
      {u("MiXeD CaSe.Mp3"), u("MiXeD CaSe.Mp3")},
      {u("CON.mp3"), u("CON.mp3")},
  };
  for (const Case& c : cases) {
    // Starts as true so that a call which never writes the flag fails the check below; the next
    // test starts from false for the same reason.
    bool fallback = true;
    EXPECT_EQ(device_safe_name(c.in, &fallback), c.out) << c.in.toStdString();
    EXPECT_FALSE(fallback);
  }
}

TEST(DeviceSafeName, NothingLeftGivesTheHashFallback) {
  struct Case {
    QString in;
    QString out;
  };
  // Empty and null names give the digits that hash_fallback("empty") gives in the first test.
  // Blanks and dots are hashed as they came, so different unusable names keep different results.
  const std::vector<Case> cases = {
      {QString(), "2e1cfa82b0.bin"}, {"", "2e1cfa82b0.bin"},
      {"   ", "0aad7da77d.bin"},  // of the untrimmed text
      {"...", "ab5df625bc.bin"},     {u(" . "), hash_fallback(u(" . ")) + ".bin"},
  };
  for (const Case& c : cases) {
    bool fallback = false;
    EXPECT_EQ(device_safe_name(c.in, &fallback), c.out) << c.in.toStdString();
    EXPECT_TRUE(fallback);
  }
}

TEST(DeviceSafeName, LongNamesAreCutToTwoHundredCodePoints) {
  struct Case {
    QString in;
    QString out;
  };
  // With a short extension the stem gets what remains: 196 letters and ".mp3" make 200. Without
  // one, the cut falls at 200 and the end is trimmed again, which is why 197 letters followed by
  // ". ." end up as 197.
  const std::vector<Case> cases = {
      {rep("a", 246) + ".mp3", rep("a", 196) + ".mp3"},
      {rep("a", 238) + "." + rep("b", 11), rep("a", 200)},  // extension too long to keep
      {rep("a", 300), rep("a", 200)},
      {rep("a", 200), rep("a", 200)},
      // The stem keeps a blank the cut leaves at its end; the whole name never ends in one.
      {rep("a", 195) + " " + rep("b", 50) + ".mp3", rep("a", 195) + " .mp3"},
      {rep("a", 199) + " " + rep("b", 100), rep("a", 199)},
      {rep("a", 197) + ". ." + rep("b", 100), rep("a", 197)},
  };
  for (const Case& c : cases) EXPECT_EQ(device_safe_name(c.in), c.out) << c.in.toStdString();
}

// The byte limit leaves 246 bytes for the name. 80 characters of three bytes and ".mp3" take 244,
// and one more would need 247.
TEST(DeviceSafeName, CutNamesLeaveRoomForTheWriteSuffixInBytesAndUnits) {
  // 100 CJK characters are 300 UTF-8 bytes: the stem is cut to what fits with ".mp3".
  EXPECT_EQ(device_safe_name(rep("晴", 100) + ".mp3"), rep("晴", 80) + ".mp3");
  // Emoji are four bytes and two UTF-16 units; the cut never splits one.
  const QString emoji = device_safe_name(rep("😀", 250));
  // 61 emoji take 244 bytes; a 62nd would make 248.
  EXPECT_EQ(emoji, rep("😀", 61));
  for (const QString& name : {emoji, device_safe_name(rep("é", 300) + ".flac"), device_safe_name(rep("x", 500))}) {
    // The byte and unit limits apply to the name with the suffix appended, while the code point
    // limit applies to the name alone.
    const QString written = name + WRITE_SUFFIX_ROOM;
    EXPECT_LE(written.toUtf8().size(), MAX_NAME_BYTES);
    EXPECT_LE(written.size(), MAX_NAME_UNITS);
    EXPECT_LE(text::code_points(name), MAX_NAME_LEN);
  }
}

TEST(UniqueName, NumbersTakenNamesBeforeTheExtension) {
  UsedNames used;
  EXPECT_EQ(unique_name("a.mp3", used), "a.mp3");
  EXPECT_EQ(unique_name("a.mp3", used), "a-2.mp3");
  EXPECT_EQ(unique_name("a.mp3", used), "a-3.mp3");
  EXPECT_EQ(unique_name("a.b.c", used), "a.b.c");
  EXPECT_EQ(unique_name("a.b.c", used), "a.b-2.c");
  EXPECT_EQ(unique_name("song", used), "song");
  EXPECT_EQ(unique_name("song", used), "song-2");
  EXPECT_EQ(unique_name("song", used), "song-3");
  for (const char* n : {"a.mp3", "a-2.mp3", "a-3.mp3", "a.b-2.c", "song-3"}) EXPECT_TRUE(used.contains(n)) << n;
  // Each of the eight calls added exactly the name it returned.
  EXPECT_EQ(used.size(), 8);

  // A number already taken is skipped: "a.mp3" itself is free, and its second use goes straight to
  // 3.
  UsedNames held{"a-2.mp3"};
  EXPECT_EQ(unique_name("a.mp3", held), "a.mp3");
  EXPECT_EQ(unique_name("a.mp3", held), "a-3.mp3");
}

TEST(UniqueName, VariantsAreTheNamesItCanGive) {
  // The set already holds the full name, so the single call below returns a numbered one.
  const QString full = rep("晴", 80) + "ab.mp3";  // its numbered names lose the end of the stem
  UsedNames used{full};
  const QString shortened = unique_name(full, used);
  // Numbers start at 2 and have no leading zeros, so "-1" and "-02" are names unique_name never
  // gives. Stem, extension and case must match exactly, and the unnumbered name counts as a
  // variant of itself.
  const std::pair<QString, bool> cases[] = {
      {"a.mp3", true},     {"a-2.mp3", true},  {"a-17.mp3", true}, {"a-1.mp3", false},
      {"a-02.mp3", false}, {"a-x.mp3", false}, {"b-2.mp3", false}, {"a-2.flac", false},
      {"A-2.mp3", false},  {"a-2", false},     {"-2.mp3", false},
  };
  for (const auto& [candidate, variant] : cases)
    EXPECT_EQ(is_unique_variant(candidate, "a.mp3"), variant) << candidate.toStdString();
  EXPECT_TRUE(is_unique_variant("song-3", "song"));
  EXPECT_TRUE(is_unique_variant("a.b-2.c", "a.b.c"));
  EXPECT_TRUE(is_unique_variant(shortened, full));
}

TEST(UniqueName, NamesThatDifferOnlyInCaseCollide) {
  UsedNames used{"Song.MP3", u("A-2.mp3")};
  // The comparison ignores case, but the result keeps the spelling that was asked for.
  EXPECT_EQ(unique_name("song.mp3", used), "song-2.mp3");
  EXPECT_EQ(unique_name(u("a.mp3"), used), "a.mp3");
  EXPECT_EQ(unique_name(u("A.mp3"), used), "A-3.mp3");  // A-2.mp3 is taken as a-2.mp3 would be
  // Full folding: "ß" and "SS" fold alike.
  EXPECT_EQ(unique_name(u("STRASSE.mp3"), used), "STRASSE.mp3");
  EXPECT_EQ(unique_name(u("straße.mp3"), used), u("straße-2.mp3"));
  // The set hands back names as they were given, not in their folded form.
  EXPECT_EQ(used.names().back(), u("straße-2.mp3"));
}

TEST(UniqueName, NumberedNamesStayWithinTheLimits) {
  UsedNames used;
  const QString long_ascii = rep("a", 200);
  unique_name(long_ascii, used);
  EXPECT_EQ(unique_name(long_ascii, used), long_ascii + "-2");  // code points are not capped again

  const QString full = rep("晴", 80) + "ab.mp3";  // 246 bytes: exactly what the limit allows
  EXPECT_EQ(unique_name(full, used), full);
  const QString second = unique_name(full, used);
  // "-2" needs two bytes that a full name does not have, so the stem gives up "ab" and the total
  // stays at 246.
  EXPECT_EQ(second, rep("晴", 80) + "-2.mp3");
  EXPECT_LE((second + WRITE_SUFFIX_ROOM).toUtf8().size(), MAX_NAME_BYTES);
  // Shortening must not lead back to the same name: the third call has to differ from the second.
  EXPECT_NE(unique_name(full, used), second);
}
