#include "application/sync/sync_backup.h"

#include "application/import/platform_covers.h"
#include "application/scenes/visibility.h"
#include "application/sync/sync_plan.h"
#include "devices/letter_case.h"

#include "domain/audio_formats.h"
#include "domain/filenames.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "storage/db.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <QFileInfo>
#include <algorithm>
#include <system_error>
#include <utility>

namespace corvalen::application {

namespace stdfs = std::filesystem;
using domain::PreviewAction;
using domain::Track;

namespace {

// The failure kinds a library read may end with, besides which nothing is caught.
template <class F>
auto guarded(F&& f, QString* error) -> decltype(f()) {
  try {
    return f();
  } catch (const DatabaseError& e) {
    *error = error_message(e);
  } catch (const stdfs::filesystem_error& e) {
    *error = error_message(e);
  } catch (const std::system_error& e) {
    *error = error_message(e);
  } catch (const std::invalid_argument& e) {
    *error = error_message(e);
  } catch (const std::bad_cast& e) {
    *error = error_message(e);
  }
  return {};
}

}  // namespace

BackupSources library_sources() {
  return {.read_name = read_playlist_name,
          .read_cover = [](const QString& db, int64_t id) -> std::optional<PlaylistCover> {
            auto conn = storage::connect(db);
            auto p = storage::PlaylistRepo(*conn).get(id);
            if (!p) return std::nullopt;
            return PlaylistCover{p->cover_kind, p->cover_value};
          }};
}

QString playlist_cover_rel(const fs::Beneath& device, const SyncRequest& req, const stdfs::path& data_root,
                           const PlaylistCoverReader& read_cover, const QString& id) {
  QString error;
  std::optional<PlaylistCover> cover = guarded(
      [&]() -> std::optional<PlaylistCover> {
        return read_cover ? read_cover(req.db_path, req.playlist_id)
                          : library_sources().read_cover(req.db_path, req.playlist_id);
      },
      &error);
  if (!error.isEmpty()) {
    orchestrator_log().warning("封面信息读取失败（跳过设备封面）: %s", error);
    return {};
  }
  if (!cover || cover->kind != QStringLiteral("image") || cover->value.isEmpty()) return {};
  // The stored value names a file of the computer's cover cache, never anything else.
  const auto src = covers::cover_file(paths::data_dir() / "covers", cover->value);
  if (!src) return {};
  const stdfs::path target_dir = data_root / "covers";
  try {
    device.make_dirs(target_dir);
    QString suffix = text::extension_of(fs::from_path(src->filename()));
    if (suffix.isEmpty()) suffix = QStringLiteral(".jpg");
    const QString file = (id.isEmpty() ? QString::number(req.playlist_id) : id) + suffix;
    storage::write_if_changed(device, target_dir / fs::to_path(file), fs::read_file(*src));
    return QStringLiteral("covers/") + file;
  } catch (const stdfs::filesystem_error& e) {
    orchestrator_log().warning("封面复制到设备失败（跳过）: %s", error_message(e));
  } catch (const std::system_error& e) {
    orchestrator_log().warning("封面复制到设备失败（跳过）: %s", error_message(e));
  }
  return {};
}

void backup_playlist(const fs::Beneath& device, const SyncRequest& req, const std::vector<Track>& selected,
                     const stdfs::path& data_root, const std::vector<ItemResult>* results,
                     const QSet<QString>* skip_names, const BackupSources& sources, const std::vector<KeptCopy>& kept,
                     const QHash<QString, QStringList>* planned_names, const std::vector<domain::DeviceFile>& removed,
                     const BackupTarget& target) {
  const auto check = [&target] {
    if (target.check_cancelled) target.check_cancelled();
  };
  check();
  QSet<QString> done;
  if (results)
    for (const ItemResult& r : *results)
      if (r.ok && (r.action == PreviewAction::ADD || r.action == PreviewAction::UPDATE)) done.insert(r.device_name);
  if (skip_names) done.unite(*skip_names);

  Json entries = Json::array();
  int done_count = 0;
  domain::UsedNames used;
  // The files the entries record, by name and digest: a removed row of the same is left out.
  QSet<QString> recorded;
  const auto recorded_key = [&target](const QString& name, const QString& digest) {
    return devices::medium_name_key(name, target.folds_case) + QLatin1Char('\n') + digest.toLower();
  };
  // `held`, when given, is the record of the copy the device holds for the track.
  const auto entry = [&](const QString& name, const Track& t, bool is_done, const domain::DeviceFile* held) {
    done_count += is_done ? 1 : 0;
    const bool names_file = is_done || !target.unclaimed || !target.unclaimed->contains(name);
    Json e = Json::object();
    if (names_file) e["device_name"] = to_json(name);
    e["title"] = to_json(t.title);
    e["artist"] = to_json(t.artist);
    e["sha256"] = to_json(held ? held->sha256 : t.sha256);
    if (names_file) recorded.insert(recorded_key(name, held ? held->sha256 : t.sha256));
    e["source_path"] = to_json(held ? held->source_path : fs::from_path(fs::to_path(t.path)));
    if (const QString& origin = held ? held->origin : t.origin; !origin.isEmpty())
      e[storage::ENTRY_ORIGIN_KEY] = to_json(origin);
    if (names_file && target.written_by)
      if (const auto by = target.written_by->constFind(devices::medium_name_key(name, target.folds_case));
          by != target.written_by->cend())
        e[storage::ENTRY_LIBRARY_KEY] = to_json(*by);
    e["status"] = is_done ? "done" : "planned";
    entries.push_back(std::move(e));
  };
  // The same source twice (one file reached through two music folders) has a name per item.
  QHash<QString, qsizetype> taken;
  for (const Track& t : selected) {
    check();
    if (domain::is_ncm(t.path)) continue;
    QString name;
    if (planned_names) {
      const QString src = source_text(t);
      const QStringList names = planned_names->value(src);
      if (qsizetype& next = taken[src]; next < names.size()) name = names[next++];
    }
    if (name.isEmpty())
      name = domain::unique_name(domain::device_safe_name(QFileInfo(t.path).fileName()), used);
    else
      used.insert(name);
    entry(name, t, done.contains(name), nullptr);
  }
  for (const KeptCopy& k : kept) {
    if (k.device_name.isEmpty() || !fs::is_safe_relative_name(k.device_name) || used.contains(k.device_name)) continue;
    used.insert(k.device_name);
    entry(k.device_name, k.track, false, k.file ? &*k.file : nullptr);
  }
  const QString id = target.id.isEmpty() ? QString::number(req.playlist_id) : target.id;
  const BackupSources library = library_sources();
  const QString name = playlist_name(req, sources.read_name ? sources.read_name : library.read_name);
  const QString cover =
      playlist_cover_rel(device, req, data_root, sources.read_cover ? sources.read_cover : library.read_cover, id);
  Json gone = Json::array();
  QSet<QString> rows;
  for (const domain::DeviceFile& f : removed) {
    check();
    if (f.device_name.isEmpty() || recorded.contains(recorded_key(f.device_name, f.sha256))) continue;
    if (rows.contains(recorded_key(f.device_name, f.sha256))) continue;
    rows.insert(recorded_key(f.device_name, f.sha256));
    Json e = Json::object();
    e["device_name"] = to_json(f.device_name);
    e["source_path"] = to_json(f.source_path);
    e["sha256"] = to_json(f.sha256);
    if (!f.origin.isEmpty()) e[storage::ENTRY_ORIGIN_KEY] = to_json(f.origin);
    gone.push_back(std::move(e));
  }
  const auto count = static_cast<int64_t>(entries.size());
  const bool written = storage::save_playlist_backup(
      device, data_root, id, name, std::move(entries), cover, 0, std::move(gone), target.library,
      {.check_cancelled = target.check_cancelled, .before_write = target.before_write});
  // Named by the device folder that holds the data folder.
  orchestrator_log().info(written ? "歌单备份: %d 条（done=%d）-> %s" : "歌单备份未变: %d 条（done=%d）-> %s", count,
                          done_count, fs::from_path(data_root.parent_path()));
}

std::vector<domain::DeviceFile> removed_rows(const SyncContext& ctx) {
  std::vector<domain::DeviceFile> out;
  if (!ctx.manifest || !ctx.claims) return out;
  const storage::DeviceManifest& manifest = *ctx.manifest;
  const storage::DeviceClaims& claims = *ctx.claims;
  const auto as_written = [](const storage::BackupEntry& e) {
    return domain::DeviceFile{
        .device_name = e.device_name, .sha256 = e.sha256, .source_path = e.source_path, .origin = e.origin};
  };
  const auto on_device = [&](const QString& name) {
    std::error_code ec;
    const stdfs::path p = ctx.device_root / fs::to_path(name);
    return stdfs::exists(p, ec) || stdfs::exists(ctx.device_root / fs::to_path(name + OFF_SUFFIX), ec);
  };
  QSet<QString> seen;
  // One row per file; an entry that gives none (a track entry of a new song under the name of the
  // old file it replaces) leaves the file to the playlist's other entries of it.
  const auto take = [&](const QString& key, domain::DeviceFile row) {
    seen.insert(key);
    out.push_back(std::move(row));
  };
  for (const storage::BackupEntry& e : claims.own_entries()) {
    const QString key = claims.key(e.device_name);
    if (seen.contains(key) || !fs::is_safe_relative_name(e.device_name)) continue;
    if (!manifest.valid) {
      // Nothing is known of the files: every record the playlist had stays as it was.
      take(key, as_written(e));
      continue;
    }
    if (const domain::DeviceFile* rec = manifest.find(e.device_name)) {
      if (other_library_file(ctx, *rec))
        seen.insert(key);  // another library's file, taken as shared: letting it go drops the claim
      else if (storage::entry_wrote(e, *rec))
        take(key, *rec);
      else if (e.sha256.isEmpty())
        take(key, as_written(e));  // an older version's row, not tied to this file: kept as it was
      // Otherwise the entry is of another song than the file there, which this playlist never wrote.
    } else if (e.sha256.isEmpty() && on_device(e.device_name)) {
      take(key, as_written(e));
    }
  }
  // The playlist's own backup could not be read: it may have named any file no other backup names.
  // Those whose record says this library wrote them stay the playlist's, so that none is left
  // without a record; one that another backup names is that backup's, and one of another library
  // (or of none) is never this playlist's to delete.
  const QString library = ctx.library.value_or(QString());
  if (claims.own_damaged() && manifest.valid && !library.isEmpty()) {
    for (const auto& [name, rec] : manifest.files) {
      const QString key = claims.key(name);
      if (claims.named(name) || seen.contains(key)) continue;
      if (rec.library != library || (rec.origin.isEmpty() && rec.source_path.isEmpty())) continue;
      take(key, rec);
    }
  }
  return out;
}

stdfs::path snapshot_path(const stdfs::path& db_path, int64_t run_id) {
  return db_path.parent_path() / "snapshots" / ("run-" + std::to_string(run_id) + ".json");
}

Snapshot load_snapshot(const stdfs::path& path) {
  Snapshot out;
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return out;
  try {
    const Json doc = parse_json(fs::read_file(path));
    if (!doc.is_object()) return out;
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.value().is_string()) out.insert(QString::fromStdString(it.key()), to_qstring(it.value()));
  } catch (const std::exception& e) {
    orchestrator_log().warning("快照损坏，按全新执行: %s (%s)", fs::from_path(path), error_message(e));
    return {};
  }
  return out;
}

void save_snapshot(const stdfs::path& path, const Snapshot& snap) {
  stdfs::create_directories(path.parent_path());
  QStringList keys = snap.keys();
  std::sort(keys.begin(), keys.end(), text::code_point_less);
  Json doc = Json::object();
  for (const QString& k : keys) doc[k.toStdString()] = snap.value(k).toStdString();
  fs::write_file_atomic(path, dump_json(doc, {.indent = 1}));
}

}  // namespace corvalen::application
