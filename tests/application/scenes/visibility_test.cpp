/*
 * Checks the plain values behind scene visibility, without a device or a file: the defaults of
 * ParkedLog and RestoreReport, and the behaviour of ParkedMap. That map finds an entry by its
 * parked name yet keeps insertion order, so the tests mix lookups, replacements, erasures and
 * copies and then compare the order of the keys.
 */
#include "application/scenes/visibility.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::application;

namespace {

// Fields not named here keep their default values.
ParkedEntry entry(const char* scene, const char* original) {
  return ParkedEntry{.scene = QString::fromUtf8(scene), .original = QString::fromUtf8(original)};
}

}  // namespace

TEST(VisibilityRecords, DefaultsAreTheEmptyStableLogAndANormalRestore) {
  const ParkedLog log;
  EXPECT_EQ(log.state, STATE_STABLE);
  EXPECT_FALSE(log.checked.has_value()) << "no intent recorded, unlike an empty checked list";
  EXPECT_FALSE(log.previous_checked.has_value());
  EXPECT_EQ(log.done, 0);
  EXPECT_TRUE(log.parked.empty());
  EXPECT_TRUE(log.failed.isEmpty());
  EXPECT_NE(log, (ParkedLog{.checked = QStringList{}})) << "none and the empty list stay distinct";

  const RestoreReport restore;
  EXPECT_EQ(restore.mode, SCENE_MODE_NORMAL);
  EXPECT_TRUE(restore.mode_saved);
  EXPECT_EQ(SCENE_MODES, (QStringList{QStringLiteral("scene"), QStringLiteral("normal")}));
}

TEST(VisibilityParkedMap, KeepsInsertionOrderAcrossChanges) {
  // "b" goes in before "a", so a map that sorted its keys would fail the comparison below.
  ParkedMap map{{QStringLiteral("b.mp3.off"), entry("s1", "b.mp3")},
                {QStringLiteral("a.mp3.off"), entry("s1", "a.mp3")}};
  map.insert_or_assign(QStringLiteral("c.mp3.off"), entry("s2", "c.mp3"));
  map.insert_or_assign(QStringLiteral("b.mp3.off"), entry("s2", "b.mp3"));  // keeps its place
  EXPECT_EQ(map.keys(), (QStringList{"b.mp3.off", "a.mp3.off", "c.mp3.off"}));
  ASSERT_NE(map.find(QStringLiteral("b.mp3.off")), nullptr);
  // The entry itself was replaced (s1 became s2), although its key did not move.
  EXPECT_EQ(map.find(QStringLiteral("b.mp3.off"))->scene, QStringLiteral("s2"));

  // The result says whether the key was there, so the second erase gives false.
  EXPECT_TRUE(map.erase(QStringLiteral("b.mp3.off")));
  EXPECT_FALSE(map.erase(QStringLiteral("b.mp3.off")));
  map.insert_or_assign(QStringLiteral("b.mp3.off"), entry("s1", "b.mp3"));  // back in, now last
  EXPECT_EQ(map.keys(), (QStringList{"a.mp3.off", "c.mp3.off", "b.mp3.off"}));
  EXPECT_EQ(map.size(), 3);
  // A missing key gives a null pointer, which callers must test before using the entry.
  EXPECT_EQ(map.find(QStringLiteral("missing.off")), nullptr);

  QStringList walked;
  for (const auto& [key, e] : map) walked << key + "=" + e.original;
  EXPECT_EQ(walked, (QStringList{"a.mp3.off=a.mp3", "c.mp3.off=c.mp3", "b.mp3.off=b.mp3"}));
}

TEST(VisibilityParkedMap, CopiesAreIndependentAndCompareByOrder) {
  ParkedMap original{{QStringLiteral("x.off"), entry("", "x")}, {QStringLiteral("y.off"), entry("", "y")}};
  ParkedMap copy = original;
  // find gives access to the stored entry itself, so this write would show in the original if the
  // two maps shared storage.
  copy.find(QStringLiteral("x.off"))->scene = QStringLiteral("changed");
  copy.erase(QStringLiteral("y.off"));
  EXPECT_EQ(original.find(QStringLiteral("x.off"))->scene, QString()) << "the copy has its own index";
  EXPECT_TRUE(original.contains(QStringLiteral("y.off")));
  EXPECT_EQ(copy.size(), 1);

  ParkedMap assigned;
  // Assignment to an existing map is a separate operation from the copy construction above and has
  // to give the same independence.
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned.insert_or_assign(QStringLiteral("z.off"), entry("", "z"));
  EXPECT_FALSE(original.contains(QStringLiteral("z.off")));

  // The same two entries in reverse order: equality compares the sequence, not just the contents.
  const ParkedMap swapped{{QStringLiteral("y.off"), entry("", "y")}, {QStringLiteral("x.off"), entry("", "x")}};
  EXPECT_NE(swapped, original) << "the order is part of the log file";

  ParkedMap moved = std::move(assigned);
  EXPECT_TRUE(moved.contains(QStringLiteral("z.off")));
  // Erasing the first entry shifts the others forward; the moved-to map must still list y and z in
  // order.
  moved.erase(QStringLiteral("x.off"));
  EXPECT_EQ(moved.keys(), (QStringList{"y.off", "z.off"}));
}
