/*
 * Checks how the checked scenes and the scene mode of a device follow from the files found on it.
 * A test fills its own device with backups, a parking log, a panel memory or parked copies, calls
 * the function and compares the answer. Most also look at the log messages and the data folder,
 * because these functions must decide without writing. The order inside a test matters: the
 * evidence is laid down first, then any snapshot is taken, and then comes the call that must leave
 * the snapshot true. Table rows each get a fresh device, so no row sees another row's files.
 */
#include "application/scenes/visibility_mode.h"

#include "application/scenes/visibility_scene_ui.h"
#include "application/scenes/visibility_scenes.h"
#include "support/device_io_support.h"
#include "support/visibility_device.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <functional>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::VisibilityDevice;
namespace stdfs = std::filesystem;

namespace {

// A set, so that comparing with it ignores order and repeats; the items are decoded as UTF-8.
QSet<QString> ids(std::initializer_list<const char*> items) {
  QSet<QString> out;
  for (const char* s : items) out.insert(QString::fromUtf8(s));
  return out;
}

// Neither scene lists a file of the other. Scene b lives in playlists/b.json, which a test can
// overwrite to damage that one scene and leave a readable.
void two_scenes(const VisibilityDevice& dev) {
  dev.backup("a", "a", "A", {"a.mp3", "shared.mp3"});
  dev.backup("b", "b", "B", {"b.mp3"});
}

// The text is pasted in as raw JSON, so the caller supplies the brackets and quotes: null means no
// recorded intent, while ["b"] is a list of checks.
void parked_checked(const VisibilityDevice& dev, const char* checked_json) {
  dev.write_data("parked.json", std::string("{\"state\": \"stable\", \"checked\": ") + checked_json + "}");
}

}  // namespace

// The parking log decides the ticks shown; a memory that disagrees is left as it is: a look at a
// device writes nothing on it.
TEST(VisibilityResolveChecked, TheDiskDecidesAndTheMemoryIsLeftAsItIs) {
  // Where the log holds null, the result is both scenes even if the memory says that none is
  // checked. Where the log holds a list, the result is that list as it stands: "gone" has no
  // backup here and is still returned, so the ids are not cut down to the known scenes.
  struct Case {
    const char* label;
    const char* memory;  // scene-ui.json, or nullptr for none
    const char* log_checked;
    QSet<QString> result;
  } cases[] = {
      {"agree, repeats and order ignored", R"({"checked": ["b", "a", "a"]})", R"(["a", "b"])", ids({"a", "b"})},
      {"no memory, no intent: every scene", nullptr, "null", ids({"a", "b"})},
      {"no memory: the log's checks", R"({"guide_seen": true})", R"(["b"])", ids({"b"})},
      {"nothing checked in memory, no intent on disk", R"({"checked": [], "guide_seen": true, "mode": "scene"})",
       "null", ids({"a", "b"})},
      {"a vanished scene stays a fact", R"({"checked": ["a"], "mode": "normal"})", R"(["a", "gone"])",
       ids({"a", "gone"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VisibilityDevice dev;
    two_scenes(dev);
    parked_checked(dev, c.log_checked);
    if (c.memory) dev.write_data("playlists/scene-ui.json", c.memory);
    const stdfs::path memory = dev.data() / "playlists" / "scene-ui.json";
    // Taken after the setup and before the call, so a later difference can only come from
    // resolving the ticks.
    const std::string before = c.memory ? VisibilityDevice::read(memory) : std::string();
    EXPECT_EQ(resolve_checked_ids(dev.folders()), c.result);
    // A memory that disagrees with the disk is not worth a warning either.
    EXPECT_TRUE(dev.messages(WARNING).isEmpty());
    if (c.memory)
      EXPECT_EQ(VisibilityDevice::read(memory), before);
    else
      EXPECT_FALSE(stdfs::exists(memory));
  }
}

// While a record the ticks depend on cannot be read, the memory is the user's last word: the
// panel shows it (a damaged log), or the disk without rewriting it (a damaged backup while the
// log records no ticks: not every scene is known).
TEST(VisibilityResolveChecked, TicksARecordCannotConfirmAreNeverRewritten) {
  // With a damaged log, the memory's ["b"] wins although both backups are readable; a memory
  // without "checked" falls back to both scenes. In the last row there is no log at all and b's
  // backup is broken, so a is the one scene still known and the memory's a and b give way to it.
  struct Case {
    const char* label;
    const char* file;
    const char* bytes;
    const char* memory;
    QSet<QString> result;
  } cases[] = {
      {"a damaged log, a memory", "parked.json", "{\"checked\": [", R"({"checked": ["b"]})", ids({"b"})},
      {"a damaged log, no memory", "parked.json", "{\"checked\": [", R"({"guide_seen": true})", ids({"a", "b"})},
      {"a damaged backup, no ticks on disk", "playlists/b.json", "{\"id\": \"b\", ", R"({"checked": ["a", "b"]})",
       ids({"a"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VisibilityDevice dev;
    two_scenes(dev);
    dev.write_data("playlists/scene-ui.json", c.memory);
    // Must follow two_scenes: in the last row these bytes replace the good backup of b, and the
    // other order would put the good one back.
    dev.write_data(c.file, c.bytes);
    const std::string before = VisibilityDevice::read(dev.data() / "playlists" / "scene-ui.json");
    EXPECT_EQ(resolve_checked_ids(dev.folders()), c.result);
    EXPECT_EQ(VisibilityDevice::read(dev.data() / "playlists" / "scene-ui.json"), before);
    // Rules out just the warning that carries this text, since the damaged file may be reported by
    // other warnings.
    EXPECT_TRUE(dev.messages(WARNING).filter("以磁盘为准复位").isEmpty());
  }
}

// The log names a and the memory names b, yet no backup exists, so neither name is returned. An
// explicitly passed empty list of scenes gives the same answer.
TEST(VisibilityResolveChecked, WithoutScenesNothingIsReadOrWritten) {
  VisibilityDevice dev;
  parked_checked(dev, R"(["a"])");
  dev.write_data("playlists/scene-ui.json", R"({"checked": ["b"]})");
  const std::string before = VisibilityDevice::read(dev.data() / "playlists" / "scene-ui.json");
  EXPECT_TRUE(resolve_checked_ids(dev.folders()).isEmpty());
  EXPECT_TRUE(resolve_checked_ids(dev.folders(), std::vector<Scene>{}).isEmpty());
  EXPECT_EQ(VisibilityDevice::read(dev.data() / "playlists" / "scene-ui.json"), before);

  // Given scenes are used as they are, without reading the backups.
  EXPECT_EQ(resolve_checked_ids(dev.folders(), std::vector<Scene>{{"a", "A", {}}}), ids({"a"}));
}

// A device that refuses every write still answers from the disk: nothing is tried on it.
TEST(VisibilityResolveChecked, ADeviceThatRefusesWritesStillAnswersFromTheDisk) {
  VisibilityDevice dev;
  two_scenes(dev);
  dev.write_data("playlists/scene-ui.json", R"({"checked": []})");
  // Set up after the memory is on disk and kept to the end of the scope, so it covers the call.
  // With no parking log, the memory's empty list loses to both scenes.
  const test::FailingWrite failing("scene-ui.json");
  EXPECT_EQ(resolve_checked_ids(dev.folders()), ids({"a", "b"}));
  EXPECT_TRUE(dev.messages(WARNING).isEmpty());
  EXPECT_EQ(VisibilityDevice::read(dev.data() / "playlists" / "scene-ui.json"), R"({"checked": []})");
}

TEST(VisibilityDetectMode, EachStepOfTheEvidenceDecidesWithItsLine) {
  // The rows follow the order in which evidence is weighed: unreadable folder, unfinished change,
  // stored mode, no scenes, parking log, managed parked copies, older memory, nothing. Moving a
  // step in the code under test can change the outcome of a row that holds evidence for two steps.
  struct Case {
    const char* label;
    std::function<void(VisibilityDevice&)> setup;
    std::function<stdfs::path(VisibilityDevice&)> root;  // default: the device folder
    const char* mode;
    const char* line;  // "%1" stands for the root
  } cases[] = {
      {"missing root",
       {},
       [](VisibilityDevice& d) { return d.root / "missing"; },
       "normal",
       "场景模式判定: 设备目录不可读，按常规处理 device=%1"},
      {"root is a file",
       {},
       [](VisibilityDevice& d) { return d.write("file.bin", "x"); },
       "normal",
       "场景模式判定: 设备目录不可读，按常规处理 device=%1"},
      {"unfinished change beats a stored mode",
       [](VisibilityDevice& d) {
         // Both kinds of evidence are present, so the row fails if the stored mode is looked at
         // first. The state and the 7 return in the logged line.
         d.write_data("parked.json", R"({"state": "applying", "done": 7})");
         d.write_data("playlists/scene-ui.json", R"({"mode": "normal"})");
       },
       {},
       "recovery",
       "场景模式判定: 未完成变更 → recovery device=%1 state=applying done=7"},
      {"stored mode without readable scenes",
       [](VisibilityDevice& d) { d.write_data("playlists/scene-ui.json", R"({"mode": "scene"})"); },
       {},
       "scene",
       "场景模式判定: 持久化 mode=scene device=%1"},
      {"no scenes",
       [](VisibilityDevice& d) {
         // The guide_seen flag leads to "scene" further down, where backups exist. Without a
         // readable scene the answer is "normal" before the flag counts.
         d.write_data("playlists/scene-ui.json", R"({"checked": ["a"], "guide_seen": true})");
       },
       {},
       "normal",
       "场景模式判定: 没有可读场景，按常规处理 device=%1"},
      {"parking intent",
       [](VisibilityDevice& d) {
         two_scenes(d);
         d.write_data("parked.json", R"({"checked": ["a"], "parked": {"b.mp3.off": {}}})");
       },
       {},
       "scene",
       "场景模式判定: 停放日志有历史意图 → scene device=%1 parked=1 checked=['a']"},
      {"previous checks alone",
       [](VisibilityDevice& d) {
         // An empty list is enough: the presence of previous_checked is the evidence, not its
         // content. The absent "checked" is logged as None.
         two_scenes(d);
         d.write_data("parked.json", R"({"previous_checked": []})");
       },
       {},
       "scene",
       "场景模式判定: 停放日志有历史意图 → scene device=%1 parked=0 checked=None"},
      {"managed parked copies",
       [](VisibilityDevice& d) {
         // Three parked copies but off=2: song.mp3 is in the manifest and b.mp3 is listed by scene
         // b, while cover.jpg is in neither.
         two_scenes(d);
         d.write_data("manifest.json", R"({"version": 1, "files": {"song.mp3": {"size": 1}}})");
         d.write("song.mp3.off", "x");
         d.write("b.mp3.off", "x");
         d.write("cover.jpg.off", "x");
       },
       {},
       "scene",
       "场景模式判定: 受管 .off 证据 → scene device=%1 scenes=2 off=2"},
      {"an older panel memory",
       [](VisibilityDevice& d) {
         two_scenes(d);
         d.write_data("playlists/scene-ui.json", R"({"guide_seen": true})");
       },
       {},
       "scene",
       "场景模式判定: 旧设备 scene-ui 意图 → scene device=%1 scenes=2 checked=None guide_seen=True"},
      {"scenes only",
       [](VisibilityDevice& d) {
         // Near misses that must not count as managed copies: a file that is not audio, names that
         // leave the root or are absolute, a suffix in capitals, an unparked song, and a folder
         // named like a parked copy. Scene c still counts as a scene, hence scenes=3.
         two_scenes(d);
         d.backup("c", "c", "C", {"cover.jpg", "../escape.mp3", "/abs.mp3"});
         d.write("cover.jpg.off", "x");
         d.write("b.mp3.OFF", "x");
         d.write("a.mp3", "x");
         stdfs::create_directories(d.root / "shared.mp3.off");
         d.write("../escape.mp3.off", "x");
       },
       {},
       "normal",
       "场景模式判定: 无模式/停放/受管 .off/checked-all 证据 → normal device=%1 scenes=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VisibilityDevice dev;
    // Rows written with {} hold an empty function, and calling one would throw. The root function
    // runs after the setup and may create a file itself, as the file.bin row does.
    if (c.setup) c.setup(dev);
    const stdfs::path root = c.root ? c.root(dev) : dev.root;
    // The error_code forms turn a data folder that does not exist into an empty list instead of an
    // exception. The result is sorted because directory order is unspecified. Paths are compared,
    // not contents.
    const auto data_files = [&] {
      QStringList out;
      std::error_code ec;
      for (stdfs::recursive_directory_iterator it(dev.data(), ec), end; !ec && it != end; it.increment(ec))
        out << fs::from_path(it->path());
      out.sort();
      return out;
    };
    const QStringList before = data_files();
    // Only the root varies between rows; the data folder stays the device's own, even when the
    // root is missing.
    EXPECT_EQ(detect_scene_mode({root, dev.data()}), QString::fromUtf8(c.mode));
    const QStringList infos = dev.messages(INFO);
    // An ASSERT, because the next line reads infos[0].
    ASSERT_EQ(infos.size(), 1) << "one line per decision";
    EXPECT_EQ(infos[0], QString::fromUtf8(c.line).arg(fs::from_path(root)));
    EXPECT_EQ(data_files(), before) << "deciding writes nothing";
  }
}

TEST(VisibilityDetectMode, DecidingWritesNothing) {
  VisibilityDevice dev;
  two_scenes(dev);
  EXPECT_EQ(detect_scene_mode(dev.folders()), SCENE_MODE_NORMAL);
  EXPECT_FALSE(stdfs::exists(dev.data() / "parked.json"));
  EXPECT_FALSE(stdfs::exists(dev.data() / "playlists" / "scene-ui.json"));
  EXPECT_FALSE(stdfs::exists(dev.data() / "manifest.json"));
}

// Of the parked copies written here two qualify. The others fail because the plain name is taken,
// the file is not audio, or the folder starts with a dot.
TEST(VisibilityRestorable, OnlyAudioCopiesWhoseNameIsFree) {
  VisibilityDevice dev;
  for (const char* rel : {"song.mp3.off", "song.mp3", "notes.txt.off", "sub/song.flac.off", "a.mp3.off",
                          ".hidden/x.mp3.off", ".corvalen/y.mp3.off", "held.wav.off", "Z.MP3.off"})
    dev.write(rel, "x");
  // A folder blocks the name just as a file does.
  stdfs::create_directories(dev.root / "held.wav");
  // An exists() check follows links and would report this name as free.
  stdfs::create_symlink(dev.root / "nowhere", dev.root / "a.mp3");  // a dangling link still takes the name

  QStringList rels;
  for (const OffFile& f : restorable_off_files(dev.root)) {
    rels << f.rel;
    EXPECT_EQ(f.path, dev.root / fs::to_path(f.rel));
  }
  // The extension matches in capitals too, and "Z" sorts before "s" by code point.
  EXPECT_EQ(rels, (QStringList{"Z.MP3.off", "sub/song.flac.off"}));
  EXPECT_TRUE(restorable_off_files(dev.root / "missing").empty());
  EXPECT_TRUE(dev.messages(WARNING).isEmpty());
}
