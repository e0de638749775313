/*
 * Checks the plain value types of the domain: the stored text of a preview action, what a sync
 * plan derives from its items, a track's shown artist, and equality together with hashing. Two
 * small helpers build values with just the fields a test needs, and the tests then change single
 * fields. The plan tests expect transfers, deletions and pending bytes to be worked out from the
 * item list at each call, so that an edit to an item shows in the next answer.
 */
#include "domain/models.h"

#include <QSet>
#include <gtest/gtest.h>
#include <unordered_set>

using namespace corvalen::domain;

namespace {
Track track(QString title, int64_t size = 100) {
  // The path comes from the title, so two tracks made with the same title and size are equal in
  // every field.
  return Track{.path = "/m/" + title, .size = size, .sha256 = "ab", .title = title};
}
PreviewItem item(PreviewAction a, int64_t bytes = 0) { return PreviewItem{.action = a, .bytes = bytes}; }
}  // namespace

TEST(PreviewAction, StoredTextsRoundTripAndUnknownTextsAreRefused) {
  // Paired by index with all_preview_actions(), so a new action needs its text at the same place
  // here and the count of 8 raised.
  const QStringList texts = {"add", "update", "skip", "over_capacity", "unavailable", "conflict", "delete", "failed"};
  ASSERT_EQ(all_preview_actions().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(to_text(all_preview_actions()[i]), texts[static_cast<qsizetype>(i)]);
    EXPECT_EQ(preview_action_from_text(texts[static_cast<qsizetype>(i)]), all_preview_actions()[i]);
  }
  for (const char* bad : {"ADD", " add", "", "removed"})
    EXPECT_THROW(preview_action_from_text(bad), std::invalid_argument);
  // Made again to compare the message, which quotes the refused input. A call that did not throw
  // would already have failed the loop above.
  try {
    preview_action_from_text("ADD");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'ADD' is not a valid PreviewAction");
  }
}

TEST(SyncPlan, NewAndEmptyPlans) {
  SyncPlan a, b;
  EXPECT_EQ(a.device_free, 0);
  EXPECT_TRUE(a.manifest_present);
  a.items.push_back(item(PreviewAction::ADD));
  EXPECT_TRUE(b.items.empty());
  EXPECT_TRUE(b.transfer_items().empty());
  EXPECT_TRUE(b.deletions().empty());
  EXPECT_EQ(b.pending_bytes(), 0);
  EXPECT_TRUE(b.counts().empty());
}

TEST(SyncPlan, CountsKeepFirstOccurrenceOrder) {
  SyncPlan p;
  for (auto a : {PreviewAction::SKIP, PreviewAction::ADD, PreviewAction::SKIP, PreviewAction::DELETE})
    p.items.push_back(item(a));
  // Skip leads because it was seen first, and its second occurrence only raises the number.
  const std::vector<std::pair<QString, int>> want = {{"skip", 2}, {"add", 1}, {"delete", 1}};
  EXPECT_EQ(p.counts(), want);
}

TEST(SyncPlan, DerivedValuesFollowChangesToItems) {
  SyncPlan p;
  p.items = {item(PreviewAction::ADD, 10), item(PreviewAction::UPDATE, 5), item(PreviewAction::CONFLICT, 7),
             item(PreviewAction::DELETE), item(PreviewAction::ADD, 3)};
  EXPECT_EQ(p.pending_bytes(), 18);  // the conflict's bytes do not count
  auto transfers = p.transfer_items();
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[0], &p.items[0]);  // the plan's own items
  EXPECT_EQ(transfers[2], &p.items[4]);
  ASSERT_EQ(p.deletions().size(), 1u);
  EXPECT_EQ(p.deletions()[0], &p.items[3]);

  // With the first add over capacity, the update's 5 and the last add's 3 remain: 8 bytes in two
  // transfers.
  p.items[0].action = PreviewAction::OVER_CAPACITY;
  p.items[0].bytes = 0;
  EXPECT_EQ(p.transfer_items().size(), 2u);
  EXPECT_EQ(p.pending_bytes(), 8);
}

TEST(PreviewItem, OnlyDeletionsNeedConfirmation) {
  for (PreviewAction a : all_preview_actions())
    EXPECT_EQ(item(a).needs_confirm(), a == PreviewAction::DELETE) << to_text(a).toStdString();
}

TEST(Track, DisplayArtistAndArtistsList) {
  struct Case {
    QStringList artists;
    QString artist, album_artist, shown;
  };
  const std::vector<Case> cases = {
      {{"A", "B"}, "A", "", "A / B"},
      {{}, "Solo", "", "Solo"},
      {{}, "", "", QString::fromUtf8("未知艺术家")},
      {{" ", ""}, "Main", "Band", "Band"},  // blank artists: the album artist, never `artist`
      {{" "}, "Main", "", QString::fromUtf8("未知艺术家")},
  };
  for (const Case& c : cases) {
    Track t = track("x");
    t.artists = c.artists;
    t.artist = c.artist;
    t.album_artist = c.album_artist;
    EXPECT_EQ(t.display_artist(), c.shown) << c.shown.toStdString();
  }
  // The list does not fall back to `artist`, although the shown name does.
  Track solo = track("x");
  solo.artist = "Solo";
  EXPECT_TRUE(solo.artists_list().isEmpty());
}

TEST(Track, EqualityAndHashCoverEveryField) {
  Track a = track("x"), b = track("x");
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));
  b.mtime = 1.5;
  EXPECT_NE(a, b);
  b = a;
  b.year = 0;  // a present year of 0 differs from an absent one
  EXPECT_NE(a, b);
  // Unequal values may share a hash in general; this asks that the year goes into it.
  EXPECT_NE(qHash(a), qHash(b));
  QSet<Track> qs{a, a, b};
  EXPECT_EQ(qs.size(), 2);
  std::unordered_set<DeviceFile> files{{"a.mp3", "h", 1, ""}, {"a.mp3", "h", 1, ""}, {"a.mp3", "h", 2, ""}};
  EXPECT_EQ(files.size(), 2u);
}
