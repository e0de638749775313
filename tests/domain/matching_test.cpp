/*
 * Checks how entries of a playlist-like list are paired with local candidates by title, artist and
 * duration. The early tests pin the parts: normalising text, splitting artists, comparing artists
 * and durations, and ranking. The later ones check match_entries, which joins these parts and
 * gives each candidate key away at most once, in subject order. plain_match states the same rule
 * as a simple double loop, and the last test compares both on random data. A change to the rule
 * therefore has to be made in both places.
 */
#include "domain/matching.h"

#include "util/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace corvalen::domain;

namespace {
QString u(const char* s) { return QString::fromUtf8(s); }

// A duration of 0 means unknown, and an empty artists list makes artist_names fall back to the
// single artist.
MatchCandidate cand(int64_t key, const char* title, const char* artist, int64_t ms = 0, QStringList artists = {}) {
  return MatchCandidate{key, u(title), u(artist), artists, ms};
}
MatchSubject subj(const char* title, const char* artist, int64_t ms = 0) { return {u(title), u(artist), ms}; }

// The rule as stated: every subject against every candidate, nothing indexed.
MatchResult plain_match(const std::vector<MatchSubject>& subjects, const std::vector<MatchCandidate>& candidates,
                        const QSet<int64_t>& used = {}) {
  // A copy, so keys can be marked as taken without touching the caller's set.
  QSet<int64_t> taken = used;
  MatchResult out;
  for (size_t i = 0; i < subjects.size(); ++i) {
    const QString title = normalize_title(subjects[i].title);
    // Without this, two blank titles would be equal and match each other.
    if (title.isEmpty()) continue;
    std::optional<std::pair<int64_t, int64_t>> best;
    for (const MatchCandidate& c : candidates) {
      if (taken.contains(c.key)) continue;
      if (normalize_title(c.title) != title) continue;
      if (!artist_matches(subjects[i].artist, c.artist_names())) continue;
      if (!duration_matches(static_cast<double>(c.duration_ms), static_cast<double>(subjects[i].duration_ms))) continue;
      // Pairs compare by duration rank first and by key second, so the key only settles ties and
      // the result does not depend on the order of the candidates.
      std::pair<int64_t, int64_t> rank{detail::duration_rank(c, subjects[i]), c.key};
      if (!best || rank < *best) best = rank;
    }
    if (best) {
      // Taken at once, before the next subject is looked at. Where several candidates share a key,
      // all of them are out from here on.
      taken.insert(best->second);
      // The map is keyed by the subject's position; a subject without a partner gets no entry.
      out[static_cast<int>(i)] = best->second;
    }
  }
  return out;
}
}  // namespace

TEST(MatchingNormalize, NfkcWhiteSpaceAndFullCaseFolding) {
  struct Case {
    std::optional<QString> a;
    QString b;
  };
  // Compatibility forms are unified, white space is collapsed to single blanks and trimmed, and
  // case is folded in full, so "ß" becomes "ss". U+001C and U+0085 count as white space here,
  // U+180E does not.
  const std::vector<Case> cases = {
      {u("ＡＢＣ"), "abc"},
      {u("  Hello \t\u3000  World\u00a0"), "hello world"},
      {u("Straße"), "strasse"},
      {u("STRASSE"), "strasse"},
      {u("ΣΊΣΥΦΟΣ"), u("σίσυφοσ")},  // final sigma folds like any sigma
      {u("ﬁnal"), "final"},          // NFKC splits the ligature
      {u("①"), "1"},
      {u("Ｌｉｖｅ\u2003(Live)"), "live (live)"},
      {u("a\u001cb\u0085c"), "a b c"},
      {u("\u180ex"), u("\u180ex")},  // not white space
      {std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_text(c.a), c.b) << c.a.value_or("<absent>").toStdString();
  // Additions in brackets are part of the title, so a live version does not match the plain one.
  EXPECT_NE(normalize_title(u("晴天 (Live)")), normalize_title(u("晴天")));
  // QString treats null and empty as equal, so the table's last row cannot tell them apart; this
  // line demands an empty string that is not null.
  EXPECT_FALSE(normalize_text(std::nullopt).isNull());
}

TEST(MatchingNormalize, AsciiTextFollowsTheSameRuleAsAnyText) {
  // ASCII text takes a shortcut; it must agree with NFKC, white-space collapsing and folding.
  for (char16_t c = 0; c < 0x80; ++c) {
    // The character stands once between letters and once at the end, so a white-space character is
    // tested both where it collapses to a blank and where it is trimmed.
    const QString s = QStringLiteral(" A") + QChar(c) + QStringLiteral("z\t") + QChar(c);
    const QString reference = corvalen::text::casefold(corvalen::text::split_white(corvalen::text::nfkc(s)).join(' '));
    EXPECT_EQ(normalize_text(s), reference) << int(c);
  }
}

TEST(MatchingSplitArtists, SeparatorsAndFeaturingMarkers) {
  const QStringList two = {u("甲"), u("乙")};
  // Repeated separators leave no empty names, and a name that comes twice is kept once. The feat
  // markers work with or without the dot and in any case.
  for (const char* raw :
       {"甲 / 乙", "甲、乙", "甲 feat. 乙", "甲 ft 乙", "甲 FT. 乙", "甲 Feat 乙", "甲 featuring 乙",
        "甲\u3000feat.\u00a0乙", "甲，乙", "甲；；乙", "甲＋乙", "/甲//乙/", "甲 & 乙 & 甲", "甲;乙,"})
    EXPECT_EQ(split_artists(u(raw)), two) << raw;
  // A marker needs white space on both sides. Here it is missing after the dot, and in the next
  // line a bracket stands before the marker, so both stay one name.
  EXPECT_EQ(split_artists(u("甲 feat.乙")), QStringList{u("甲 feat.乙")});
  EXPECT_EQ(split_artists(u("甲 (feat. 乙)")), QStringList{u("甲 (feat. 乙)")});
  EXPECT_EQ(split_artists(u("Simon & Garfunkel")), (QStringList{"simon", "garfunkel"}));
  EXPECT_EQ(split_artists(u("ＡＢＣ ＆ Ｄ")), (QStringList{"abc", "d"}));
  EXPECT_TRUE(split_artists(u("")).isEmpty());
  EXPECT_TRUE(split_artists(std::nullopt).isEmpty());
  EXPECT_TRUE(split_artists(u(" / , ")).isEmpty());
}

TEST(MatchingArtists, ContainmentAndEmptySides) {
  // Two sides without names agree, but a name on one side only does not.
  EXPECT_TRUE(artist_matches(u(""), {}));
  EXPECT_TRUE(artist_matches(std::nullopt, {" ", ""}));  // blank local names are no names
  EXPECT_FALSE(artist_matches(u("甲"), {}));
  EXPECT_FALSE(artist_matches(u(""), {u("甲")}));
  EXPECT_TRUE(artist_matches(u("Jay"), {u("The JAYHAWKS")}));  // inside a word
  // Containment counts in both directions: the local name may be the shorter one.
  EXPECT_TRUE(artist_matches(u("The Jayhawks"), {u("jay")}));
  EXPECT_TRUE(artist_matches(u("甲"), {u("甲 / 乙")}));  // local names are not split
  // The platform side splits into "ac" and "dc", and the unsplit local name contains both.
  EXPECT_TRUE(artist_matches(u("AC/DC"), {u("AC/DC")}));
  EXPECT_TRUE(artist_matches(u("ＴＷＩＣＥ"), {u("twice")}));
  EXPECT_TRUE(artist_matches(u("Die Ärzte Straße"), {u("STRASSE")}));
  EXPECT_FALSE(artist_matches(u("甲"), {u("丙")}));
}

TEST(MatchingDurations, ToleranceAndUnknowns) {
  struct Case {
    std::optional<double> local, platform;
    int64_t tol;
    bool ok;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero, negative, absent and NaN lengths are unknown and match anything. The tolerance is
  // inclusive: 182000 against 180000 passes, 182001 does not. A negative tolerance acts as zero,
  // and fractions are cut before comparing, so 0.9 becomes 0 and thus unknown.
  const std::vector<Case> cases = {
      {0, 5000, 2000, true},
      {180000, -1, 2000, true},
      {std::nullopt, 1, 2000, true},
      {180000, 182000, 2000, true},
      {180000, 182001, 2000, false},
      {182001, 180000, 2000, false},
      {1000, 1000, -5, true},
      {1000, 1001, -5, false},
      {0.9, 5000, 2000, true},  // cut to 0
      {180000.9, 182000.9, 2000, true},
      {nan, 1000, 2000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(duration_matches(c.local, c.platform, c.tol), c.ok)
        << c.local.value_or(-1) << " " << c.platform.value_or(-1);
  // 2001 is one more than the largest difference that still matches, so a candidate of unknown
  // length ranks behind each one whose known length fits.
  EXPECT_EQ(detail::duration_rank(cand(1, "t", "", 0), subj("t", "", 5000)), 2001);
  EXPECT_EQ(detail::duration_rank(cand(1, "t", "", 5000), subj("t", "", 0)), 2001);
  EXPECT_EQ(detail::duration_rank(cand(1, "t", "", 5000), subj("t", "", 3500)), 1500);
}

TEST(MatchingCandidates, ArtistNames) {
  // Blank entries are dropped, but the others are neither trimmed nor freed of repeats. Only when
  // none is left does the single artist count.
  EXPECT_EQ(cand(1, "t", "Main", 0, {" ", "A ", "", "A "}).artist_names(), (QStringList{"A ", "A "}));
  EXPECT_EQ(cand(1, "t", "Main", 0, {" "}).artist_names(), QStringList{"Main"});
  EXPECT_EQ(cand(1, "t", " ", 0).artist_names(), QStringList{" "});
  EXPECT_TRUE(cand(1, "t", "", 0).artist_names().isEmpty());
}

TEST(MatchEntries, RanksByDurationThenKey) {
  const auto s = std::vector<MatchSubject>{subj("Song", "A", 180000)};
  // The differences are 1500 for key 7 and 1000 for key 3, so the closer one wins. In the next
  // line both are 1000 and the smaller key decides.
  EXPECT_EQ(match_entries(s, {cand(7, "Song", "A", 181500), cand(3, "Song", "A", 179000)}), (MatchResult{{0, 3}}));
  EXPECT_EQ(match_entries(s, {cand(7, "Song", "A", 181000), cand(3, "Song", "A", 179000)}), (MatchResult{{0, 3}}));
  // Key 1 has an unknown length and ranks at 2001, so key 9 wins with a difference of 2000.
  EXPECT_EQ(match_entries(s, {cand(1, "Song", "A", 0), cand(9, "Song", "A", 182000)}), (MatchResult{{0, 9}}));
  EXPECT_TRUE(match_entries(s, {cand(1, "Song", "A", 182001)}).empty());
  // The subject's own length is unknown, so all three rank at 2001 and the smallest key wins, even
  // over the candidate that also has 0.
  EXPECT_EQ(match_entries(std::vector<MatchSubject>{subj("Song", "A", 0)},
                          {cand(8, "Song", "A", 100), cand(4, "Song", "A", 900000), cand(6, "Song", "A", 0)}),
            (MatchResult{{0, 4}}));
}

TEST(MatchEntries, NormalisedTitlesAndArtistsMatchAcrossForms) {
  const std::vector<MatchSubject> subjects = {
      subj("ＬＯＶＥ　ＳＯＮＧ", "ＡＢＣ feat. 乙", 200000),  // full-width, ideographic space
      subj("  straße  ", "DIE ÄRZTE", 0),
      subj("Ｌｉｖｅ", "x", 0),
  };
  const std::vector<MatchCandidate> candidates = {
      cand(1, "love song", "", 201000, {"Abc"}),
      cand(2, "STRASSE", "Die Ärzte", 0),
      cand(3, "live (Live)", "x", 0),
  };
  // Subject 2 stays out: "live" and "live (live)" are different titles, although the artists
  // agree.
  EXPECT_EQ(match_entries(subjects, candidates), (MatchResult{{0, 1}, {1, 2}}));
}

TEST(MatchEntries, OneToOneInSubjectOrder) {
  const std::vector<MatchCandidate> one = {cand(5, "Song", "A", 180000)};
  const std::vector<MatchSubject> twice = {subj("Song", "A", 180000), subj("Song", "A", 180000)};
  const MatchResult m = match_entries(twice, one);
  EXPECT_EQ(m, (MatchResult{{0, 5}}));
  // The pair is matched and unmatched: one of two subjects found a partner.
  EXPECT_EQ(match_counts(twice, m), std::make_pair(1, 1));

  // The earlier subject takes its best candidate even when the later one would fit it better.
  EXPECT_EQ(match_entries(std::vector<MatchSubject>{subj("Song", "A", 0), subj("Song", "A", 180000)},
                          {cand(1, "Song", "A", 180000), cand(2, "Song", "A", 0)}),
            (MatchResult{{0, 1}, {1, 2}}));

  // A blank title takes nothing and leaves the candidate for the next subject.
  EXPECT_EQ(match_entries(std::vector<MatchSubject>{subj(" \u3000", "A"), subj("Song", "A")}, one),
            (MatchResult{{1, 5}}));

  const QSet<int64_t> used{5};
  EXPECT_TRUE(match_entries(twice, one, used).empty());
  // Keys taken during matching must not leak into the set the caller passed.
  EXPECT_EQ(used, QSet<int64_t>{5});
}

TEST(MatchEntries, AcceptsAnyRecordOfTheSubjectShape) {
  // Matching reads title, artist and duration_ms by name, so another record type works without
  // conversion, even with an int duration and a further field.
  struct Entry {
    QString title;
    QString artist;
    int duration_ms;
    QString id;
  };
  const std::vector<Entry> entries = {{"Song", "A", 0, "p1"}, {"Other", "A", 0, "p2"}};
  const MatchResult m = match_entries(entries, {cand(2, "song", "a")});
  EXPECT_EQ(m, (MatchResult{{0, 2}}));
  EXPECT_EQ(match_counts(entries, m), std::make_pair(1, 1));
}

TEST(MatchCounts, FromSizesAlone) {
  const std::vector<MatchSubject> three(3);
  EXPECT_EQ(match_counts(three, MatchResult{{0, 1}}), std::make_pair(1, 2));
  // Four matches for three subjects would leave -1 unmatched; the count stops at 0.
  EXPECT_EQ(match_counts(three, MatchResult{{0, 1}, {4, 2}, {5, 3}, {6, 4}}), std::make_pair(4, 0));
}

TEST(MatchEntries, IndexedMatchingEqualsThePlainRuleOnRandomData) {
  // Small vocabularies force many equal titles, overlapping artists and close durations.
  const QStringList titles = {u("Song"),        u("ＳＯＮＧ"), u("song "),
                              u("Straße"),      u("STRASSE"),  u("晴天"),
                              u("晴天 (Live)"), u(" "),        u("Ｌｏｖｅ\u3000Ｙｏｕ"),
                              u("love you")};
  const QStringList artists = {u(""),       u("甲"),      u("乙"), u("甲 / 乙"), u("甲 feat. 丙"),
                               u("ＡＢＣ"), u("abc & d"), u("Ｄ"), u(" ")};
  // The values sit around the tolerance: from 180000, 182000 still matches and 182001 does not. 0
  // and -1 bring in unknown lengths.
  const std::vector<int64_t> durations = {0, -1, 180000, 181000, 182000, 182001, 179000, 178500, 200000};
  // A fixed seed repeats the same data in each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(20240611);
  size_t matched = 0;
  // The remainder is taken directly because the standard fixes the output of mt19937 but not that
  // of its distributions, which may differ between libraries.
  auto pick = [&](auto n) { return static_cast<qsizetype>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 200; ++round) {
    std::vector<MatchCandidate> candidates;
    const int nc = 1 + pick(40);
    for (int i = 0; i < nc; ++i) {
      MatchCandidate c;
      // Up to 40 candidates share 60 possible keys, so repeats are common and test that one key is
      // given away once.
      c.key = pick(60);  // keys may repeat
      c.title = titles[pick(titles.size())];
      c.artist = artists[pick(artists.size())];
      for (int k = pick(3); k > 0; --k) c.artists.append(artists[pick(artists.size())]);
      c.duration_ms = durations[static_cast<size_t>(pick(durations.size()))];
      candidates.push_back(c);
    }
    std::vector<MatchSubject> subjects;
    const int ns = pick(30);
    for (int i = 0; i < ns; ++i)
      subjects.push_back({titles[pick(titles.size())], artists[pick(artists.size())],
                          durations[static_cast<size_t>(pick(durations.size()))]});
    QSet<int64_t> used;
    // Up to three keys are taken beforehand, and some of them may belong to no candidate.
    for (int k = pick(4); k > 0; --k) used.insert(pick(60));
    const MatchResult got = match_entries(subjects, candidates, used);
    ASSERT_EQ(got, plain_match(subjects, candidates, used)) << "round " << round;
    matched += got.size();
  }
  EXPECT_GT(matched, 200u);  // the data must exercise matching, not only misses
}
