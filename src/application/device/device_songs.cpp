/*
 * Imports the songs found on a device into one index playlist of the library and matches them with
 * library tracks. import_device_songs scans the folder, drops the files whose names already belong
 * to another playlist, finds or creates the playlist by its source key and replaces its entries.
 * The scan reads tags through detail::read_meta, which falls back to the file name, so an
 * unreadable file still becomes an entry. The scan ends before the database is opened.
 * reset_device_playlist removes the playlist under the same source type and key, so a later import
 * creates a new one.
 */
#include "application/device/device_songs.h"

#include "application/device/device_media.h"
#include "devices/discovery.h"
#include "domain/matching.h"
#include "base/logging_setup.h"
#include "providers/audio_file.h"
#include "storage/db.h"
#include "storage/match_candidates.h"
#include "storage/playlist_entry_repo.h"
#include "storage/playlist_repo.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/fs.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <taglib/audioproperties.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("application"); }

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

QString stem_of(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A dot in first place starts the name rather than an extension: ".mp3" stays whole, while
  // "a.b.mp3" gives "a.b".
  return dot > 0 ? name.left(dot) : name;
}

// The last component of a stored path; "\" separates as well as "/".
QString base_name(const QString& path) {
  // With no separator both searches give -1, so the cut falls at 0 and the whole text is returned;
  // "a/b\c.mp3" gives "c.mp3".
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(cut + 1);
}

}  // namespace

QString DeviceImportResult::summary() const {
  return QStringLiteral("设备已有 %1 首，其中 %2 首不在歌单中（已建立兼容歌单，可匹配 %3 首）")
      .arg(scanned)
      .arg(total)
      .arg(matched);
}

namespace detail {

std::tuple<QString, QString, QString, int64_t> read_meta(const QString& path) {
  // Set before the file is opened, so each early way out still returns a usable title.
  QString title = stem_of(fs::file_name_of(path));
  QString artist;
  QString album;
  int64_t duration_ms = 0;
  try {
    // Content of no known format, or a file that cannot be opened or is damaged, keeps the name.
    const std::optional<providers::OpenedAudio> opened = providers::open_by_content(path);
    if (!opened) return {title, artist, album, duration_ms};
    const TagLib::File& file = *opened->file;
    const TagLib::PropertyMap props = file.properties();
    const QStringList titles = providers::property_values(props, "TITLE");
    // Only the first title counts, and an empty one does not replace the file name's stem.
    if (!titles.isEmpty() && !titles.front().isEmpty()) title = titles.front();
    QStringList artists = providers::property_values(props, "ARTIST");
    // Empty values go before the join, or they would leave stray separators: "A", "", "B" becomes
    // "A / B".
    artists.removeAll(QString());
    artist = artists.join(QStringLiteral(" / "));
    const QStringList albums = providers::property_values(props, "ALBUM");
    if (!albums.isEmpty() && !albums.front().isEmpty()) album = albums.front();
    // The pointer is null when the file offers no audio properties; the duration then stays 0, as
    // it does for a length that is not positive.
    if (const TagLib::AudioProperties* ap = file.audioProperties()) {
      const int ms = ap->lengthInMilliseconds();
      duration_ms = ms > 0 ? ms : 0;
    }
  } catch (...) {
    // What was read so far stays; a file that cannot be read never stops a scan.
  }
  return {title, artist, album, duration_ms};
}

// Reduces each stored path to its last component, so a song is recognised whatever folder it lies
// in on either side. The set compares exactly, letter case included.
QSet<QString> known_basenames(storage::Connection& conn, std::optional<int64_t> except_playlist_id) {
  QSet<QString> names;
  for (const QString& path : storage::PlaylistRepo(conn).paths_held_elsewhere(except_playlist_id.value_or(-1)))
    names.insert(base_name(path));
  return names;
}

QString unique_playlist_name(storage::Connection& conn, const QString& base) {
  QString name = base;
  storage::PlaylistRepo playlists(conn);
  // Counts up until a name is free: with "X" and "X (2)" taken, the result is "X (3)".
  for (int n = 2; playlists.has_name(name); ++n) name = base + QStringLiteral(" (%1)").arg(n);
  return name;
}

}  // namespace detail

std::vector<ScannedDeviceFile> scan_device_audio(const QString& root, const ProgressFn& on_progress) {
  log().info("设备歌曲扫描开始: %s", root);
  std::vector<ScannedDeviceFile> out;
  for (const auto& [rel, full] : iter_audio_files(root)) {
    auto [title, artist, album, duration_ms] = detail::read_meta(full);
    out.push_back({rel, full, title, artist, album, duration_ms});
    const auto n = static_cast<int64_t>(out.size());
    // Reports files 1, 25, 50 and so on, so a scan of 60 files calls back three times. The total
    // is passed as 0.
    if (on_progress && (n == 1 || n % 25 == 0)) on_progress(PHASE_SCAN_DEVICE, n, 0, full);
    if (n % 100 == 0) log().info("设备歌曲扫描进行中: 已扫 %d 首（%s）", n, full);
  }
  log().info("设备歌曲扫描: %s 共 %d 首音频", root, static_cast<int64_t>(out.size()));
  return out;
}

DeviceImportResult import_device_songs(const QString& db_path, const QString& device_root, const QString& label,
                                       const ImportOptions& options) {
  const double started = now_s();
  const QString root_text = devices::detail::clean_path_text(device_root);
  std::error_code ec;
  // Emptiness is tested on the path as given, before cleaning, so an empty path is refused instead
  // of being scanned as some folder.
  const bool is_dir = !device_root.isEmpty() && stdfs::is_directory(fs::to_path(root_text), ec);
  // A folder that has vanished or lies on a drive that is not ready is simply not there; any
  // other failure of the test is a failure of its own.
  if (ec && !fs::is_absent_error(ec)) throw stdfs::filesystem_error("stat", fs::to_path(root_text), ec);
  if (!is_dir) throw std::invalid_argument(("设备音乐目录不可访问：" + root_text).toStdString());

  const std::vector<ScannedDeviceFile> files = scan_device_audio(root_text, options.on_progress);
  const int scanned = static_cast<int>(files.size());

  // This key identifies the playlist in later runs. Without a source key it is the cleaned path,
  // so the same device under another path gets a playlist of its own.
  const QString key = options.source_key && !options.source_key->isEmpty() ? *options.source_key : root_text;
  QString folder_name;
  // "/" and "." have no last component worth showing, so the name stays empty; "/media/usb/Music"
  // gives "Music".
  if (root_text != QLatin1String("/") && root_text != QLatin1String("."))
    folder_name = root_text.mid(root_text.lastIndexOf(QLatin1Char('/')) + 1);
  const QString base_name = DEVICE_PLAYLIST_PREFIX + QStringLiteral(" · ") + (label.isEmpty() ? folder_name : label);

  std::unique_ptr<storage::Connection> conn = storage::connect(db_path);
  DeviceImportResult result;
  try {
    storage::PlaylistRepo playlists(*conn);
    storage::PlaylistEntryRepo entries(*conn);
    // Looked up before the known names, so that this playlist's own members are left out of them.
    const std::optional<storage::Playlist> existing = playlists.find_by_source(DEVICE_SOURCE_TYPE, key);
    const QSet<QString> known =
        detail::known_basenames(*conn, existing ? std::optional<int64_t>(existing->id) : std::nullopt);

    // Points into `files`, which must stay unchanged and alive until the payloads are built.
    std::vector<const ScannedDeviceFile*> kept;
    for (const ScannedDeviceFile& f : files)
      if (!known.contains(fs::file_name_of(f.rel_path))) kept.push_back(&f);
    const auto kept_n = static_cast<int64_t>(kept.size());
    log().info("设备已有歌曲: 扫描 %d 首，歌单内 %d 首，未在任何歌单 %d 首", static_cast<int64_t>(scanned),
               static_cast<int64_t>(scanned) - kept_n, kept_n);

    std::vector<storage::EntryPayload> payloads;
    payloads.reserve(kept.size());
    for (const ScannedDeviceFile* f : kept)
      payloads.push_back({f->rel_path, f->title, f->artist, f->album, f->duration_ms, QString()});

    int64_t playlist_id = 0;
    QString playlist_name;
    if (existing) {
      playlist_id = existing->id;
      // A playlist found by its key keeps its stored name, even when the label passed in now
      // differs.
      playlist_name = existing->name;
      log().info("设备已有歌曲: 复用兼容歌单 id=%d name=%r", playlist_id, playlist_name);
    } else {
      // A second device with the same label (or a playlist of the user's) may bear the name.
      playlist_name = detail::unique_playlist_name(*conn, base_name);
      storage::CreatePlaylistOptions create;
      // The type and key stored here are what find_by_source looks up on the next run; without
      // them each import would create another playlist.
      create.source_type = DEVICE_SOURCE_TYPE;
      create.external_id = key;
      playlist_id = playlists.create(playlist_name, create);
      log().info("设备已有歌曲: 新建兼容歌单 id=%d name=%r", playlist_id, playlist_name);
    }

    // The order matters: the entries are replaced first, the matches are then set on the new
    // entries, and the counts are read last so that they describe the refreshed playlist.
    entries.replace(playlist_id, payloads);
    const domain::MatchResult matches = domain::match_entries(payloads, storage::load_candidates(*conn));
    // Match results refer to payloads by position, while set_matches is keyed by external track
    // id, so the index is translated here.
    QHash<QString, int64_t> by_path;
    for (const auto& [index, track_id] : matches)
      by_path.insert(payloads[static_cast<size_t>(index)].external_track_id, track_id);
    entries.set_matches(playlist_id, by_path);
    entries.sync_tracks(playlist_id);
    const auto [total, matched] = entries.counts(playlist_id);
    playlists.mark_external_updated(playlist_id);

    result.playlist_id = playlist_id;
    result.playlist_name = playlist_name;
    result.total = total;
    result.matched = matched;
    result.scanned = scanned;
  } catch (const DatabaseError&) {
    // Only logs; the same exception goes on to the caller, and the connection is released as the
    // stack unwinds.
    log().exception("设备已有歌曲: 落库失败");
    throw;
  }
  // Closed before the time is taken, so the duration includes closing the database.
  conn.reset();
  result.elapsed_s = now_s() - started;
  log().info("设备已有歌曲完成: 兼容歌单 id=%d 条目 %d（匹配 %d），耗时 %.1fs", result.playlist_id,
             static_cast<int64_t>(result.total), static_cast<int64_t>(result.matched), result.elapsed_s);
  return result;
}

// The key has to be the one the import used, which is the folder's path text if no source key was
// given then. An unknown key changes nothing.
std::optional<QString> reset_device_playlist(const QString& db_path, const QString& device_key) {
  std::unique_ptr<storage::Connection> conn = storage::connect(db_path);
  storage::PlaylistRepo playlists(*conn);
  const std::optional<storage::Playlist> existing = playlists.find_by_source(DEVICE_SOURCE_TYPE, device_key);
  if (!existing) return std::nullopt;
  playlists.delete_(existing->id);
  log().info("设备状态已重置: key=%s playlist=%r id=%d", device_key, existing->name, existing->id);
  return existing->name;
}

}  // namespace corvalen::application
