#pragma once
// Turns one device playlist backup into a new computer playlist: every entry is tied to a
// library track by the most reliable rule that applies (the manifest's source path, the entry's
// own source path, the fingerprint, title and artist, a unique title for entries without an
// artist) or reported unmatched; the found tracks are written as one playlist in entry order,
// all or nothing. Reads the device, writes only the library. Logs through "corvalen.application".
#include "devices/layout.h"
#include "domain/models.h"
#include "storage/db.h"
#include "util/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

// Nested: the visibility engine already has a RestoreReport of its own in this layer.
namespace corvalen::application::playlist_restore {

inline const QString DEVICE_NAME_SUFFIX = QStringLiteral(" (设备)");

struct RestoreReport {
  int64_t playlist_id = 0;
  QString name{};
  int total = 0;
  int matched = 0;
  int duplicates = 0;
  QStringList unmatched_titles{};

  int unmatched() const { return static_cast<int>(unmatched_titles.size()); }
  QString summary() const;
};

// Device name (as the manifest stores it) -> the manifest's record of the copy: the library file
// it was made from when the manifest says, the file it was copied from (its source path), and its
// digest.
using ManifestFiles = std::map<QString, domain::DeviceFile>;

// The first free name of the series base, base + " (设备)", base + " (设备 2)" … " (设备 999)";
// a blank base is "设备歌单". std::invalid_argument when all are taken.
QString unique_playlist_name(storage::Connection& conn, const QString& base);

// Creates the playlist and commits it when the restore's savepoint is released (the caller
// passes a fresh connection). Throws the name error before anything is written, and any
// database failure; a failure while writing rolls the playlist and its rows back first.
RestoreReport restore_backup(storage::Connection& conn, const Json& backup,
                             const std::optional<devices::DeviceFolders>& device = std::nullopt);

namespace detail {
// The manifest's record serves an entry only when it is of the entry's copy: the same digest, or
// the same library file where both say; a device name alone never ties an entry to a track.
std::optional<int64_t> match_track(storage::Connection& conn, const Json& entry, const ManifestFiles& manifest);
// A path as the library stores it, or as the sync recorded it for a track: the NCM product
// beside the .ncm ("converted_path") or the post-processing product in ".corvalen-postprocess"
// (the file its record names, else the one file whose product has that name now). With `digest`
// (the product's as the entry states it), a product whose record states another digest, or one
// without a record that two files of the folder may have made, ties nothing.
std::optional<int64_t> find_by_path(storage::Connection& conn, const QString& raw, const QString& digest = QString());
std::optional<int64_t> find_by_title(storage::Connection& conn, const Json& entry);
QSet<QString> artist_names(const storage::Row& row);
// Lexical Windows normalisation: "/" to "\", repeated separators and "." segments dropped,
// ".." removes the segment before it. Letter case unchanged; no file-system access.
QString windows_normpath(const QString& path);
// The indexes the lookups of a restore need (path, title, converted path); created when
// missing. A failure (a read-only or busy library) only costs speed.
void ensure_restore_indexes(storage::Connection& conn);
}  // namespace detail

}  // namespace corvalen::application::playlist_restore
