#pragma once
// The visibility engine's model. A scene is one playlist backup on the device; its members are
// device names relative to the device root. A managed file (held by some scene) is visible when a
// checked scene holds it; otherwise it is parked: renamed to "<name>.off" so that the player
// ignores it, and registered in the parking log. A checked set of none means every scene is
// checked; an empty list means none is; the two stay apart everywhere. The engine works on a
// device's two folders (devices::DeviceFolders): the files below the music folder, the parking
// log, the scene memory and the backups in the data folder.
#include "base/progress.h"
#include "devices/device_io.h"
#include "devices/layout.h"
#include "util/errors.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <stdexcept>
#include <utility>

namespace corvalen {
class Logger;
}

namespace corvalen::application {

// The engine's logger, "corvalen.application.visibility".
Logger& visibility_log();

inline const QString OFF_SUFFIX = QStringLiteral(".off");
inline const QString PARKED_NAME = QStringLiteral("parked.json");
inline const QString SCENE_UI_NAME = QStringLiteral("scene-ui.json");
constexpr int PARKED_VERSION = 1;
constexpr int SCENE_UI_VERSION = 1;
// Counted steps of a change between two saves of the parking log.
constexpr int PROGRESS_SAVE_EVERY = 50;
// Longest file name, in UTF-8 bytes, that a change renames a file to.
constexpr int MAX_NAME_BYTES = 255;
inline const QString STATE_STABLE = QStringLiteral("stable");
inline const QString STATE_APPLYING = QStringLiteral("applying");
inline const QString STATE_INCONSISTENT = QStringLiteral("inconsistent");
inline const QString SCENE_MODE_SCENE = QStringLiteral("scene");
inline const QString SCENE_MODE_NORMAL = QStringLiteral("normal");
// The modes the scene memory can store, in this order.
inline const QStringList SCENE_MODES = {QStringLiteral("scene"), QStringLiteral("normal")};
// Shown for a device whose parking log is not stable; never stored.
inline const QString MODE_RECOVERY = QStringLiteral("recovery");
inline const QString DEVICE_SONGS_SCENE_ID = QStringLiteral("device-songs");

// One scene. Immutable; compares by value.
struct Scene {
  QString id{};
  QString name{};  // the id when the backup's name is empty
  QSet<QString> members{};
  // The files the playlist let go that are still on the device (its backup's removed rows): the
  // playlist's until a sync deletes them, so a parked one stays parked.
  QSet<QString> let_go{};
  bool operator==(const Scene&) const = default;
};

// A record a scene step decides by (a playlist backup, the backups' folder, the parking log)
// cannot be read: the step changes nothing, and the message names the record and says so.
class SceneRecordError : public std::runtime_error, public NamedError {
 public:
  explicit SceneRecordError(const QString& message) : std::runtime_error(message.toStdString()) {}
  const char* type_name() const noexcept override { return "SceneRecordError"; }
};

// The record of one parked file, stored under "<name>.off".
struct ParkedEntry {
  QString scene{};     // the scene the file was parked for; empty when none is known
  QString original{};  // the device name before parking
  QString parked_at{};
  bool operator==(const ParkedEntry&) const = default;
};

// The registered parked files by "<name>.off", in insertion order (the order of the log file,
// then later registrations). Assigning to a present key keeps its place; erasing and inserting
// again moves it to the end. Lookups, inserts and erases take constant time.
class ParkedMap {
 public:
  using value_type = std::pair<QString, ParkedEntry>;
  using const_iterator = std::list<value_type>::const_iterator;

  ParkedMap() = default;
  ParkedMap(std::initializer_list<value_type> items);
  ParkedMap(const ParkedMap& other);
  ParkedMap& operator=(const ParkedMap& other);
  ParkedMap(ParkedMap&&) noexcept = default;
  ParkedMap& operator=(ParkedMap&&) noexcept = default;

  qsizetype size() const { return index_.size(); }
  bool empty() const { return index_.isEmpty(); }
  bool contains(const QString& key) const { return index_.contains(key); }
  const ParkedEntry* find(const QString& key) const;
  ParkedEntry* find(const QString& key);
  // Stores the entry under the key; a present key keeps its place.
  void insert_or_assign(const QString& key, ParkedEntry entry);
  // Removes the key; returns whether it was present.
  bool erase(const QString& key);
  void clear();
  QStringList keys() const;

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // Equal when they hold the same entries in the same order.
  bool operator==(const ParkedMap& other) const { return items_ == other.items_; }

 private:
  void reindex();
  std::list<value_type> items_;
  QHash<QString, std::list<value_type>::iterator> index_;
};

// The whole parking log. A default-made log is the empty stable log, which is also what a
// missing, unreadable or damaged log file reads as.
struct ParkedLog {
  QString state = STATE_STABLE;
  std::optional<QStringList> checked{};           // none: no intent recorded (every scene checked)
  std::optional<QStringList> previous_checked{};  // the target of a rollback
  int64_t done = 0;
  ParkedMap parked{};
  QStringList failed{};  // "<name>: <reason>" per file the last run failed to handle
  QString updated_at{};
  // The change is the restore of normal mode (stored as "target_mode": "normal"): continuing it
  // gives every parked file its name back, rolling it back returns to `previous_checked`.
  bool restore = false;
  // The change is the scene link of a sync, noted before the sync wrote its backup (stored as
  // "after_sync": true while the change is unfinished): the link that follows continues it.
  bool after_sync = false;
  bool operator==(const ParkedLog&) const = default;
};

// The outcome of one change or of one recovery.
struct VisibilityReport {
  bool ok = false;
  QString state{};
  QStringList checked{};  // the target actually applied
  int64_t visible = 0;
  int64_t parked = 0;
  int64_t moved_to_parked = 0;
  int64_t moved_to_visible = 0;
  int64_t dropped = 0;
  QStringList skipped{};
  // Of `skipped`, the songs to be hidden that stay playable: the device holds both their visible
  // and their parked copy, and which one is the song is for the user to tell.
  QStringList playable{};
  QStringList unknown_checked{};
  // Folders (relative to the music folder, "" for itself) whose songs could not be examined: the
  // change left them as they were, and the report is not ok.
  QStringList unlisted{};
  int64_t done = 0;
  int64_t total = 0;
  int64_t elapsed_ms = 0;
  QString error{};
};

// The outcome of deleting the parked copies.
struct CleanupReport {
  bool ok = false;
  int64_t count = 0;
  int64_t bytes_released = 0;
  QString error{};  // the failures joined by "; "
  QStringList conflicts{};
  // Parked copies without a visible twin that stay, in walk order: songs the computer no longer
  // keeps (the device records the copy whole, and the library holds no file of that content),
  // songs the device's records do not tell (no record of the copy, one without its size or
  // digest, or of another size: it may be the only copy of its song), songs whose library or
  // drive cannot be read now (the computer may still have them), and songs of a ticked playlist
  // (the scenes did not park them; a change of the ticks shows them).
  QStringList device_only{};
  QStringList unconfirmed{};
  QStringList unsure{};
  QStringList shown{};
  // Folders (relative to the music folder) that could not be listed or looked into: their parked
  // copies stay, with their records.
  QStringList unlisted{};
};

// The outcome of leaving scene mode.
struct RestoreReport {
  bool ok = false;
  int64_t restored = 0;
  int64_t duplicates = 0;
  QStringList failed{};
  // Folders (relative to the music folder, "" for itself) that could not be listed: their parked
  // songs keep their records and stay parked, the mode stays, and the report is not ok.
  QStringList unlisted{};
  int64_t total = 0;
  int64_t elapsed_ms = 0;
  QString mode = SCENE_MODE_NORMAL;
  bool mode_saved = true;
  QString mode_error{};
};

}  // namespace corvalen::application
