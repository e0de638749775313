/*
 * Checks how a target device is chosen, when a refresh counts as a change and how results from an
 * older generation are told apart. select_target_key is tested as a plain function of the previous
 * key, the visible devices and the keys that were online before. The other tests drive a
 * DeviceRoster through replace, set_offline and set_target, or compare the maps built from device
 * records. The fixture gives the roster a callback that looks panel roots up in a map, so a test
 * can move a root without touching a record.
 */
#include "application/device/device_roster.h"

#include "support/devices_support.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace corvalen::application {
namespace {

DiscoveredDevice dev(const QString& key, bool writable = true, int64_t free_bytes = 100) {
  DiscoveredDevice d;
  d.device_key = key;
  d.mount_path = "/media/" + key;
  // The label equals the key, so a test can set a root for a device by its key until it changes
  // the label.
  d.label = key;
  d.writable = writable;
  d.total_bytes = 1000;
  d.free_bytes = free_bytes;
  d.music_dir = "Music";
  return d;
}

TEST(DeviceRosterSelectTarget, Rules) {
  struct Case {
    const char* what;
    std::optional<QString> previous;
    std::vector<DiscoveredDevice> visible;
    std::set<QString> previous_online;
    std::optional<QString> expected;
  };
  // A visible device is new when its key is not in previous_online. A previous target that is
  // still visible wins; otherwise a single writable device is picked, among the new ones if there
  // are any. With old and r visible and old known, r is the only new one and read-only, so the
  // answer is none.
  const std::vector<Case> cases = {
      {"nothing visible", "a", {}, {"a"}, std::nullopt},
      {"previous target kept though read-only", "a", {dev("a", false), dev("b")}, {"a", "b"}, "a"},
      {"new writable beats new read-only", "gone", {dev("w"), dev("r", false)}, {"gone"}, "w"},
      {"new read-only never falls back to an old writable",
       "gone",
       {dev("old"), dev("r", false)},
       {"gone", "old"},
       std::nullopt},
      {"nothing new, one writable", std::nullopt, {dev("a"), dev("b", false)}, {"a", "b"}, "a"},
      {"nothing new, two writable", std::nullopt, {dev("a"), dev("b")}, {"a", "b"}, std::nullopt},
      {"two new writable", std::nullopt, {dev("a"), dev("b")}, {}, std::nullopt},
      {"start-up, single writable", std::nullopt, {dev("a"), dev("b", false)}, {}, "a"},
      {"previous not visible, no writable", "x", {dev("a", false)}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_target_key(c.previous, c.visible, c.previous_online), c.expected) << c.what;
  }
}

class DeviceRosterTest : public ::testing::Test {
 protected:
  std::map<QString, QString> roots;  // device label -> panel root; default "<mount>/Music"
  int root_calls = 0;
  // The callback reads roots at each call, so a changed entry takes effect at the next replace.
  // Both members it uses are declared before the roster.
  DeviceRoster roster{[this](const DiscoveredDevice& d) {
    ++root_calls;
    auto it = roots.find(d.label);
    return it == roots.end() ? d.mount_path + "/Music" : it->second;
  }};
};

TEST_F(DeviceRosterTest, StartsEmpty) {
  EXPECT_TRUE(roster.devices().empty());
  EXPECT_TRUE(roster.visible().empty());
  EXPECT_FALSE(roster.target_key().has_value());
  EXPECT_EQ(roster.generation(), 0);
  EXPECT_FALSE(roster.replace({}));  // empty to empty
}

TEST_F(DeviceRosterTest, CapacityAloneIsNoChangeButReachesTheSnapshot) {
  ASSERT_TRUE(roster.replace({dev("a")}));
  // The first replace has already asked for a root, so the count starts over here.
  root_calls = 0;
  // A false result does not mean the records were dropped: the new ones are stored, and the
  // snapshot shows 55 free bytes instead of 100.
  EXPECT_FALSE(roster.replace({dev("a", true, 55)}));
  EXPECT_EQ(root_calls, 1);  // for the new record; the stored one keeps the root it was stored with
  EXPECT_EQ(roster.snapshot().at("a").free_bytes, 55);
}

TEST_F(DeviceRosterTest, ChangesThatCount) {
  struct Case {
    const char* what;
    void (*change)(DiscoveredDevice&);
  };
  const Case cases[] = {
      {"lost write access",
       [](DiscoveredDevice& d) {
         d.writable = false;
         d.notes.push_back("只读");
       }},
      {"music folder", [](DiscoveredDevice& d) { d.music_dir = "Songs"; }},
      {"mount path", [](DiscoveredDevice& d) { d.mount_path = "/media/other"; }},
      {"device key", [](DiscoveredDevice& d) { d.device_key = "z"; }},
  };
  for (const Case& c : cases) {
    DiscoveredDevice changed = dev("a");
    c.change(changed);
    // Puts the plain record back, since the case before left its changed one in the roster.
    roster.replace({dev("a")});
    EXPECT_TRUE(roster.replace({changed})) << c.what;
  }
}

TEST_F(DeviceRosterTest, PanelRootAsStoredAgainstTheNewAnswer) {
  const DiscoveredDevice before = dev("a");
  roster.replace({before});
  DiscoveredDevice after = before;
  after.label = "renamed";  // no shape holds the label; only the panel root tells them apart
  roots["renamed"] = "/elsewhere";
  EXPECT_TRUE(roster.replace({after}));
  EXPECT_FALSE(roster.replace({after}));
  // A root that moved while the records stayed equal is a change: the panel reads elsewhere now.
  roots["renamed"] = "/moved";
  // The record is the same as before, but its stored root /elsewhere no longer matches the new
  // answer /moved.
  EXPECT_TRUE(roster.replace({after}));
}

TEST_F(DeviceRosterTest, NotesOrderMatters) {
  DiscoveredDevice a = dev("a");
  a.notes = {"x", "y"};
  DiscoveredDevice b = a;
  b.notes = {"y", "x"};
  EXPECT_NE(identity_map({a}), identity_map({b}));
  EXPECT_NE(snapshot_map({a}), snapshot_map({b}));
  EXPECT_EQ(identity_map({a, dev("b")}), identity_map({dev("b"), a}));  // insertion order does not matter
}

TEST_F(DeviceRosterTest, PlaceholdersKeepThePreviousTargetAfterUnplug) {
  const DiscoveredDevice a = dev("a");
  roster.replace({a});
  roster.set_target(select_target_key(std::nullopt, roster.visible(), {}));
  ASSERT_EQ(roster.current_key(), "a");

  // Unplug: the owner's refresh order.
  const std::optional<QString> previous = roster.current_key();
  // Collected before replace empties the device list; afterwards nothing would tell which devices
  // had been online.
  std::set<QString> previous_online;
  for (const auto& d : roster.devices()) previous_online.insert(d.device_key);
  DiscoveredDevice placeholder = a;
  placeholder.offline_placeholder = true;
  // The placeholder has to be in place before the target is chosen. Without it nothing would be
  // visible, and the selection would return no key.
  roster.set_offline({placeholder});
  EXPECT_TRUE(roster.replace({}));
  roster.set_target(select_target_key(previous, roster.visible(), previous_online));

  EXPECT_EQ(roster.current_key(), "a");
  ASSERT_TRUE(roster.selected().has_value());
  EXPECT_TRUE(roster.selected()->offline_placeholder);

  roster.clear_offline();
  // target_key gives back what was set, while current_key and selected also need a visible device
  // with that key.
  EXPECT_EQ(roster.target_key(), "a");  // kept as set
  EXPECT_FALSE(roster.current_key().has_value());
  EXPECT_FALSE(roster.selected().has_value());
}

TEST_F(DeviceRosterTest, EmptyTargetIsNoTarget) {
  DiscoveredDevice blank = dev("");
  roster.replace({blank});
  // An empty string is a value, not a missing optional, and a device with an empty key is in the
  // roster. A plain lookup would find it, so the empty key has to be ruled out explicitly.
  roster.set_target(QString());
  EXPECT_FALSE(roster.current_key().has_value());
  EXPECT_FALSE(roster.selected().has_value());
}

TEST_F(DeviceRosterTest, SameKeyTwiceLaterShapeEarlierRecord) {
  DiscoveredDevice first = dev("a");
  DiscoveredDevice second = dev("a");
  second.mount_path = "/media/second";
  roster.replace({first, second});
  // In the maps a later record with the same key replaces the earlier one, whereas selected takes
  // the first match in the list.
  EXPECT_EQ(roster.snapshot().at("a").mount_path, "/media/second");
  EXPECT_EQ(context_map({first, second}, [](const DiscoveredDevice&) { return QString("/r"); }).at("a").mount_path,
            "/media/second");
  roster.set_target("a");
  EXPECT_EQ(roster.selected()->mount_path, "/media/a");
}

TEST_F(DeviceRosterTest, GenerationMakesOlderResultsStale) {
  const int64_t token = roster.token();
  // The token becomes part of the context value, so work started now can be matched against the
  // roster later.
  const ContextValue carried = context_value(dev("a"), "/media/a/Music", token);
  EXPECT_EQ(roster.bump(), 1);
  EXPECT_FALSE(roster.accept(token));
  EXPECT_TRUE(roster.accept(roster.token()));
  // Device and root are the same; the token alone makes the values differ. Rebuilt with the old
  // token, the value equals the carried one again.
  EXPECT_NE(context_value(dev("a"), "/media/a/Music", roster.token()), carried);
  EXPECT_EQ(context_value(dev("a"), "/media/a/Music", token), carried);
}

}  // namespace
}  // namespace corvalen::application
