#pragma once
// Records of the music library and of the sync of a playlist to a device.
#include "util/file_stamp.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::domain {

// What a sync does with one file; the stored values never change.
enum class PreviewAction { ADD, UPDATE, SKIP, OVER_CAPACITY, UNAVAILABLE, CONFLICT, DELETE, FAILED };

QString to_text(PreviewAction a);
// Throws std::invalid_argument for a text that names no action.
PreviewAction preview_action_from_text(const QString& text);
const std::vector<PreviewAction>& all_preview_actions();

// One audio file of the library. Immutable by convention; equality covers every field.
struct Track {
  QString path{};
  int64_t size = 0;
  QString sha256{};
  QString title{};
  QString artist{};
  QString album{};
  int track_number = 0;
  std::optional<int> year{};
  QString ext{};
  int64_t duration_ms = 0;
  QStringList artists{};
  QString album_artist{};
  double mtime = 0.0;
  // The file's stamp when it was read, so that a later scan or sync can trust the digest while
  // the file is unchanged; absent when the read gave no trustworthy result to keep.
  std::optional<FileStamp> stamp{};
  // When `path` is a file made from a library file (a sync's post-processing or NCM product), that
  // library file: the source the device copy belongs to. Empty otherwise.
  QString origin{};
  // The identity of the drive the file was read from (mounts::DriveIdentity), where a scan of its
  // folder told it; empty otherwise.
  QString drive{};

  QStringList artists_list() const { return artists; }
  QString display_artist() const;
  bool operator==(const Track&) const = default;
};

// One audio file on a device, as the manifest records it or as planning finds it.
struct DeviceFile {
  QString device_name{};
  QString sha256{};
  int64_t size = 0;
  QString source_path{};
  // The library file the copy was made from (Track::origin); empty when the record does not say.
  QString origin{};
  // The library that wrote the file (the id it writes into its backups); empty where the record
  // does not say (written before records named it, found in place, or by a library that could not
  // tell its id).
  QString library{};
  bool operator==(const DeviceFile&) const = default;
};

struct PreviewItem {
  PreviewAction action = PreviewAction::ADD;
  std::optional<Track> track{};
  QString device_name{};
  QString reason{};
  int64_t bytes = 0;
  bool parked = false;
  QString stale_device_name{};
  // An add whose name is held by a file the playlist let go: the DELETE item of that file (under
  // this name, as the manifest spells it) has to run first; without it the add does not happen.
  QString replaced_device_name{};

  bool needs_confirm() const { return action == PreviewAction::DELETE; }
  bool operator==(const PreviewItem&) const = default;
};

// Where a plan was made: the device and inode numbers of the device root and of the root of the
// mount that held it.
struct RootIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t mount_dev = 0;
  uint64_t mount_ino = 0;
  bool operator==(const RootIdentity&) const = default;
};

struct SyncPlan {
  std::vector<PreviewItem> items{};
  int64_t device_free = 0;
  bool manifest_present = true;
  // The device root the plan was made on; absent for a plan made without a device (tests, tools).
  std::optional<RootIdentity> root{};
  // Why the deletions the plan would make are not in it (a record on the device that cannot be
  // read protects every file); empty: nothing was held back.
  QString deletions_blocked{};
  // Files the playlist let go that the plan leaves on the device: another playlist's backup still
  // names them, a damaged backup holds their deletion back, or an old backup of the playlist's id
  // that could not be told this library's holds them; another library wrote them or a backup of
  // another library keeps them (foreign); or their record names no library and no backup tells
  // whose they are (unwritten).
  int kept_for_others = 0;
  int held_back = 0;
  int untold = 0;
  int foreign = 0;
  int unwritten = 0;
  // Device names whose manifest record the plan took anew from their file (read again: the record
  // disagreed with the playlist's backup or with the track the file holds); the execution reads
  // those files again before it trusts them.
  QStringList mended{};

  std::vector<PreviewItem*> transfer_items();
  std::vector<const PreviewItem*> transfer_items() const;
  std::vector<PreviewItem*> deletions();
  std::vector<const PreviewItem*> deletions() const;
  int64_t pending_bytes() const;
  // Stored action value -> count, keys in order of first occurrence, no zero entries.
  std::vector<std::pair<QString, int>> counts() const;
  bool operator==(const SyncPlan&) const = default;
};

size_t qHash(const Track& t, size_t seed = 0);
size_t qHash(const DeviceFile& f, size_t seed = 0);

}  // namespace corvalen::domain

template <>
struct std::hash<corvalen::domain::Track> {
  size_t operator()(const corvalen::domain::Track& t) const noexcept { return corvalen::domain::qHash(t); }
};
template <>
struct std::hash<corvalen::domain::DeviceFile> {
  size_t operator()(const corvalen::domain::DeviceFile& f) const noexcept { return corvalen::domain::qHash(f); }
};
