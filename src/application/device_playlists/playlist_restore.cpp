/*
 * Rebuilds a library playlist from a device backup. restore_backup collects the backup's track
 * entries, has match_track tie each one to a library track id, drops repeats, and hands the ids in
 * backup order to write_playlist, which creates and fills the playlist inside one savepoint.
 * Matching runs from strong evidence to weak: the device manifest, the paths in the entry, the
 * content hash, then title and artist. It finishes before the playlist is written, so a failure
 * while matching leaves no playlist behind. The lookups all go through the caller's connection.
 */
#include "application/device_playlists/playlist_restore.h"

#include "application/device_playlists/device_playlist_delete.h"
#include "application/sync/product_records.h"
#include "application/sync/sync_postprocess.h"
#include "base/logging_setup.h"
#include "storage/library_repo.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <QElapsedTimer>
#include <exception>
#include <set>
#include <stdexcept>
#include <vector>

namespace corvalen::application::playlist_restore {

namespace {

Logger& log() {
  static Logger& l = get_log("application");
  return l;
}

QString text_of(const Json& obj, const char* key) { return application::detail::as_text(obj, key); }

// The stored value in its quoted form for a log line; a missing value is None.
PyValue stored(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return PyValue();
  if (it->is_string()) return PyValue(to_qstring(*it));
  if (it->is_boolean()) return PyValue(it->get<bool>());
  if (it->is_number_integer()) return PyValue(it->get<long long>());
  if (it->is_number_unsigned()) return PyValue(it->get<unsigned long long>());
  if (it->is_number_float()) return PyValue(it->get<double>());
  return PyValue(QString::fromStdString(dump_json(*it, {.indent = -1})));
}

// Text of a bare array element, which has no key for text_of to look up. Unlike text_of, null and
// false give words here ("None", "False") instead of an empty string.
QString element_text(const Json& v) {
  if (v.is_string()) return to_qstring(v);
  if (v.is_null()) return QStringLiteral("None");
  if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
  if (v.is_number_integer()) return QString::number(v.get<long long>());
  if (v.is_number_unsigned()) return QString::number(v.get<unsigned long long>());
  if (v.is_number_float()) return float_str(v.get<double>());
  return QString::fromStdString(dump_json(v, {.indent = -1}));
}

// The file name and the folder of a path ("/" separated); empty folder when there is none.
std::pair<QString, QString> split_last(const QString& path) {
  // The pair is folder first, name second: "D:/Music/a.flac" gives "D:/Music" and "a.flac".
  // Backslashes do not cut, so a path written with them comes back whole as the name.
  const qsizetype cut = path.lastIndexOf(QChar('/'));
  if (cut < 0) return {QString(), path};
  return {path.left(cut), path.mid(cut + 1)};
}

// The track whose post-processing product (or whose NCM product's post-processing product) is
// `product`: its source lies in the folder above ".corvalen-postprocess"; it is the file the
// product's record names, else one with the product's stem without "-processed" whose product
// has that name.
std::optional<int64_t> find_by_product(storage::Connection& conn, const QString& product, const QString& digest) {
  // Two cuts peel the path: "D:/Music/.corvalen-postprocess/Song-processed.flac" gives the file
  // "Song-processed.flac", the folder name ".corvalen-postprocess" and the source folder
  // "D:/Music". A path of any other shape is no product and ends the search here.
  const auto [folder, file] = split_last(product);
  const auto [source_folder, folder_name] = split_last(folder);
  if (folder_name != POSTPROCESS_DIRNAME || source_folder.isEmpty()) return std::nullopt;
  // The product now at that name is the entry's only with the entry's content: a name chosen
  // again (the products folder removed) may have passed to a twin of its source.
  const std::optional<Json> record = product_records::find(product);
  const QString recorded_digest = record ? json_text(*record, "product_sha256") : QString();
  // Rejection needs both hashes. When the entry or the record lacks one, the search goes on, and
  // the count of sources at the end makes up for a missing record.
  if (!digest.isEmpty() && !recorded_digest.isEmpty() && recorded_digest.compare(digest, Qt::CaseInsensitive) != 0)
    return std::nullopt;
  storage::LibraryRepo library(conn);
  // The recorded source may be a library file itself or the converted product of one, so both
  // columns are tried.
  if (const std::optional<QString> source = application::recorded_source(product)) {
    if (auto id = library.track_id_by_path(*source)) return id;
    if (auto id = library.track_id_by_converted_path(*source)) return id;
  }
  // A dot in first place does not start an extension, so a name such as ".flac" is its own stem.
  const qsizetype dot = file.lastIndexOf(QChar('.'));
  const QString stem = dot > 0 ? file.left(dot) : file;
  if (!stem.endsWith(PROCESSED_SUFFIX)) return std::nullopt;
  const QString source_stem = stem.left(stem.size() - PROCESSED_SUFFIX.size());
  // Every source "<folder>/<stem>.<ext>" sorts between these bounds ('/' follows '.').
  const QString low = source_folder + QChar('/') + source_stem + QChar('.');
  // For "Song-processed.flac" the bounds are "D:/Music/Song." and "D:/Music/Song/", which take in
  // "Song.mp3" and "Song.flac" but not "Song 2.mp3".
  const QString high = source_folder + QChar('/') + source_stem + QChar('/');
  std::optional<int64_t> found;
  int sources = 0;
  // Original paths go first and the first hit is kept, so a track found by its own path wins over
  // one found by its converted path.
  for (const bool converted : {false, true}) {
    for (const auto& [id, source] : library.tracks_with_path_between(low, high, converted)) {
      // The range also admits files in a subfolder whose name starts the same way, such as
      // "D:/Music/Song.live/x.mp3". Those are not sources of this product.
      if (split_last(source).first != source_folder) continue;
      // Counts every candidate in the folder, even one whose planned product now has another name,
      // because that name may have belonged to it earlier.
      ++sources;
      if (!found && application::planned_output_path(source) == product) found = id;
    }
  }
  // Without a record that vouches for the content, a name two files of the folder may have had
  // ties neither.
  if (!digest.isEmpty() && recorded_digest.isEmpty() && sources > 1) return std::nullopt;
  return found;
}

const char* const SAVEPOINT = "restore_backup";

// Creates the playlist and adds the tracks as one unit. The new id goes out through playlist_id,
// which means nothing if this throws, since the row is rolled back.
void write_playlist(storage::Connection& conn, const QString& base, const QString& name,
                    const std::vector<int64_t>& placed, int64_t& playlist_id) {
  storage::PlaylistRepo repo(conn);
  conn.savepoint(SAVEPOINT);
  try {
    storage::CreatePlaylistOptions options;
    // A commit inside create would end the savepoint, and a failure in add_tracks could then no
    // longer undo the new playlist.
    options.commit = false;
    playlist_id = repo.create(name, options);
    repo.add_tracks(playlist_id, placed, false);
    conn.release_savepoint(SAVEPOINT);
  } catch (...) {
    // Any failure, an interruption included: nothing of the restore may stay behind.
    conn.rollback_to_savepoint(SAVEPOINT);
    // Rolling back to a savepoint leaves it open, so it must be released as well.
    conn.release_savepoint(SAVEPOINT);
    log().exception("歌单恢复写库失败，已回滚: 备份=%s", base);
    throw;
  }
}

}  // namespace

QString RestoreReport::summary() const {
  QString s = QStringLiteral("已恢复「") + name + QStringLiteral("」：匹配 ") + QString::number(matched) +
              QStringLiteral("/") + QString::number(total) + QStringLiteral(" 首，未匹配 ") +
              QString::number(unmatched()) + QStringLiteral(" 首");
  if (duplicates != 0) s += QStringLiteral("，重复跳过 ") + QString::number(duplicates) + QStringLiteral(" 首");
  return s;
}

namespace detail {

// The indexes are an aid to the lookups, not a condition: a database error here is logged and the
// restore carries on.
void ensure_restore_indexes(storage::Connection& conn) {
  try {
    storage::LibraryRepo(conn).ensure_lookup_indexes();
  } catch (const DatabaseError& e) {
    log().debug("歌单恢复索引未建立: %s", error_message(e));
  }
}

// Normalises a path as text, without touching the disk: "C:/Music/./a/../b.mp3" becomes
// "C:\Music\b.mp3". Links are not resolved and letter case is kept.
QString windows_normpath(const QString& path) {
  QString s = path;
  s.replace(QChar('/'), QChar('\\'));
  QString prefix;
  if (s.startsWith(QStringLiteral("\\\\"))) {
    prefix = QStringLiteral("\\\\");
    s = s.mid(2);
  } else if (s.size() >= 2 && s[1] == QChar(':')) {
    prefix = s.left(2);
    s = s.mid(2);
  }
  // A path with a drive but no backslash after it stays relative: "C:x" keeps the prefix "C:",
  // while "C:\x" gets "C:\".
  const bool rooted = !prefix.startsWith(QStringLiteral("\\\\")) && s.startsWith(QChar('\\'));
  if (rooted) prefix += QChar('\\');
  QStringList out;
  for (const QString& seg : s.split(QChar('\\'))) {
    if (seg.isEmpty() || seg == QStringLiteral(".")) continue;
    if (seg == QStringLiteral("..")) {
      // A ".." removes the segment before it. With none left, it is dropped under a root
      // ("C:\..\x" gives "C:\x") and kept in a relative path ("a\..\..\b" gives "..\b").
      if (!out.isEmpty() && out.last() != QStringLiteral(".."))
        out.removeLast();
      else if (!rooted && !prefix.startsWith(QStringLiteral("\\\\")))
        out << seg;
      continue;
    }
    out << seg;
  }
  const QString joined = prefix + out.join(QChar('\\'));
  return joined.isEmpty() ? QStringLiteral(".") : joined;
}

// Tries the path as written, then its normalised form, against the original paths and then the
// converted ones. The digest plays no part in these lookups; it serves the product search at the
// end, which gets the path as written because it cuts at "/".
std::optional<int64_t> find_by_path(storage::Connection& conn, const QString& raw, const QString& digest) {
  const QString value = text::strip(raw);
  if (value.isEmpty()) return std::nullopt;
  QStringList candidates{value};
  const QString normal = windows_normpath(value);
  if (normal != value) candidates << normal;
  storage::LibraryRepo library(conn);
  for (const QString& c : candidates)
    if (auto id = library.track_id_by_path(c)) return id;
  // What the sync really copied: the NCM product, or a post-processing product.
  for (const QString& c : candidates)
    if (auto id = library.track_id_by_converted_path(c)) return id;
  return find_by_product(conn, value, digest);
}

// Collects the single names a track may be credited under: "A & B、C" gives A, B and C. Names from
// artists_json are added unsplit, so one that contains "/" or "&" can still match whole there.
// Text that does not parse as a JSON array adds nothing.
QSet<QString> artist_names(const storage::Row& row) {
  QSet<QString> names;
  QString artist = row.contains(QStringLiteral("artist")) ? row["artist"].to_text() : QString();
  artist.replace(QStringLiteral("、"), QStringLiteral("/"));
  artist.replace(QChar('&'), QChar('/'));
  for (const QString& piece : artist.split(QChar('/'))) {
    const QString p = text::strip(piece);
    if (!p.isEmpty()) names.insert(p);
  }
  QString raw = row.contains(QStringLiteral("artists_json")) ? row["artists_json"].to_text() : QString();
  if (raw.isEmpty()) raw = QStringLiteral("[]");
  if (const std::optional<Json> doc = try_parse_json(text::to_utf8(raw)); doc && doc->is_array()) {
    for (const Json& v : *doc) {
      const QString p = text::strip(element_text(v));
      if (!p.isEmpty()) names.insert(p);
    }
  }
  return names;
}

// An exact artist match on any row beats a match on one of several credited names, hence two
// passes. An entry that names an artist found on no row stays unmatched; without an artist, the
// title decides only when a single row has it.
std::optional<int64_t> find_by_title(storage::Connection& conn, const Json& entry) {
  const QString title = text::strip(text_of(entry, "title"));
  if (title.isEmpty()) return std::nullopt;
  const QString artist = text::strip(text_of(entry, "artist"));
  const std::vector<storage::Row> rows = storage::LibraryRepo(conn).tracks_titled(title, 50);
  if (rows.empty()) return std::nullopt;
  if (!artist.isEmpty()) {
    for (const storage::Row& r : rows)
      if (text::strip(r["artist"].to_text()) == artist) return r["id"].to_int();
    for (const storage::Row& r : rows)
      if (artist_names(r).contains(artist)) return r["id"].to_int();
    return std::nullopt;
  }
  if (rows.size() == 1) return rows.front()["id"].to_int();
  return std::nullopt;
}

// Returns the first hit, from the strongest evidence down. A manifest row that leads to no library
// track does not end the search; the entry's own fields are tried next.
std::optional<int64_t> match_track(storage::Connection& conn, const Json& entry, const ManifestFiles& manifest) {
  const QString device_name = text::strip(text_of(entry, "device_name"));
  const QString sha = text::strip(text_of(entry, "sha256"));
  const QString origin = text::strip(text_of(entry, storage::ENTRY_ORIGIN_KEY));
  if (!device_name.isEmpty()) {
    if (const auto it = manifest.find(device_name); it != manifest.end()) {
      const domain::DeviceFile& file = it->second;
      // The device name may since have passed to another file, so the manifest row counts only if
      // its hash or origin equals the entry's. The empty checks keep two absent values from
      // passing as equal.
      const bool same_copy = (!sha.isEmpty() && sha.compare(file.sha256, Qt::CaseInsensitive) == 0) ||
                             (!origin.isEmpty() && origin == file.origin);
      if (same_copy)
        for (const QString& path : {file.origin, file.source_path})
          if (auto id = find_by_path(conn, path)) return id;
    }
  }
  if (auto id = find_by_path(conn, origin)) return id;
  // The hash goes along so that a post-processing product whose recorded content differs is
  // refused.
  if (auto id = find_by_path(conn, text_of(entry, "source_path"), sha)) return id;
  if (!sha.isEmpty())
    if (auto id = storage::LibraryRepo(conn).track_id_by_sha(sha)) return id;
  return find_by_title(conn, entry);
}

}  // namespace detail

// With "Road" taken, tries "Road" plus the device suffix, then "Road (设备 2)" up to "Road (设备
// 999)", and throws std::invalid_argument when all are in use. A blank name falls back to the
// default.
QString unique_playlist_name(storage::Connection& conn, const QString& base) {
  QString name = text::strip(base.isEmpty() ? QStringLiteral("设备歌单") : base);
  if (name.isEmpty()) name = QStringLiteral("设备歌单");
  const QSet<QString> existing = storage::PlaylistRepo(conn).names();
  if (!existing.contains(name)) return name;
  if (!existing.contains(name + DEVICE_NAME_SUFFIX)) return name + DEVICE_NAME_SUFFIX;
  for (int i = 2; i <= 999; ++i) {
    const QString candidate = name + QStringLiteral(" (设备 ") + QString::number(i) + QStringLiteral(")");
    if (!existing.contains(candidate)) return candidate;
  }
  throw std::invalid_argument(text::to_utf8(QStringLiteral("无法为歌单生成唯一名称: ") + name));
}

RestoreReport restore_backup(storage::Connection& conn, const Json& backup,
                             const std::optional<devices::DeviceFolders>& device) {
  QElapsedTimer clock;
  clock.start();

  // These pointers refer into backup, which must stay unchanged while they are used. Elements that
  // are not objects are skipped and do not count towards the total.
  std::vector<const Json*> entries;
  if (backup.is_object())
    if (const auto it = backup.find("tracks"); it != backup.end() && it->is_array())
      for (const Json& e : *it)
        if (e.is_object()) entries.push_back(&e);

  QString base = text_of(backup, "name");
  if (base.isEmpty()) base = QStringLiteral("设备歌单 ") + text_of(backup, "id");
  base = text::strip(base);

  // Stays empty without a device or a valid manifest, and matching then rests on the entries
  // alone. Rows with neither path are left out because they could lead to no track.
  ManifestFiles manifest_files;
  if (device) {
    const storage::DeviceManifest manifest = storage::load_manifest(device->data_root);
    if (manifest.valid)
      for (const auto& [key, file] : manifest.files)
        if (!file.origin.isEmpty() || !file.source_path.isEmpty()) manifest_files.emplace(key, file);
  }
  const int total = static_cast<int>(entries.size());
  log().info("歌单恢复开始: 备份=%s 条目=%d manifest_source=%d 设备=%s", base, total,
             static_cast<int>(manifest_files.size()), device ? fs::from_path(device->music_root) : QStringLiteral("-"));

  detail::ensure_restore_indexes(conn);

  std::vector<int64_t> placed;
  std::set<int64_t> seen;
  int duplicates = 0;
  QStringList unmatched;
  int index = 0;
  for (const Json* entry : entries) {
    ++index;
    const std::optional<int64_t> id = detail::match_track(conn, *entry, manifest_files);
    if (index % 100 == 0)
      log().info("歌单恢复心跳: %d/%d 已匹配=%d 未匹配=%d", index, total, static_cast<int>(placed.size()),
                 static_cast<int>(unmatched.size()));
    if (!id) {
      QString label = text_of(*entry, "title");
      if (label.isEmpty()) label = text_of(*entry, "device_name");
      if (label.isEmpty()) label = QStringLiteral("?");
      unmatched << label;
      log().info("歌单恢复心跳: %d/%d 未匹配 title=%r artist=%r device_name=%r", index, total, stored(*entry, "title"),
                 stored(*entry, "artist"), stored(*entry, "device_name"));
      continue;
    }
    // The first occurrence keeps its place: ids 5, 9, 5 give the playlist 5, 9 and one duplicate.
    if (!seen.insert(*id).second) {
      ++duplicates;
      continue;
    }
    placed.push_back(*id);
  }

  // Chosen after matching and right before the write. The playlist is created even when nothing
  // matched.
  const QString name = unique_playlist_name(conn, base);
  RestoreReport report;
  write_playlist(conn, base, name, placed, report.playlist_id);
  report.name = name;
  // Each entry ends in one group: of 10 entries, 7 may be placed, 1 skipped as a repeat and 2
  // listed as unmatched.
  report.total = total;
  report.matched = static_cast<int>(placed.size());
  report.duplicates = duplicates;
  report.unmatched_titles = unmatched;
  log().info("歌单恢复完成: %s 耗时 %dms", report.summary(), static_cast<long long>(clock.elapsed()));
  return report;
}

}  // namespace corvalen::application::playlist_restore
