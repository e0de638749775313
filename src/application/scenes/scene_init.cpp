/*
 * Works out which audio on a device belongs to no playlist and keeps the built-in playlist equal
 * to that set. prepare_device_scene settles the data folder first and then runs
 * ensure_device_scene on the folder that results. Under one device lock, that run scans the audio,
 * subtracts the names other backups hold, reconciles the remainder with the stored entries and
 * saves only when something changed. The panel memory is adjusted last, once the list is known.
 * Names are compared through MediumNames keys, while the lists keep the spelling found on the
 * device or in the backup.
 */
#include "application/scenes/scene_init.h"

#include "application/scenes/unwritable_device.h"

#include "application/device/device_layout_migrate.h"
#include "application/device/device_media.h"
#include "devices/device_io.h"
#include "application/scenes/device_scene.h"
#include "application/scenes/visibility_parked.h"
#include "devices/layout.h"
#include "base/logging_setup.h"
#include "storage/manifest.h"
#include "util/fs.h"
#include "util/text.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

Logger& log() {
  static Logger& l = get_log("application.scene_init");
  return l;
}

QString num(int64_t n) { return QString::number(n); }

}  // namespace

// The cases go from nothing changed, to entries only dropped, to entries added with an optional
// note on drops. `created` matters only in the last one: a new list has no stored entries, so its
// members all count as added and added is above zero.
QString SceneInitReport::summary() const {
  if (added == 0 && removed == 0)
    return QStringLiteral("设备 ") + num(scanned) + QStringLiteral(" 首音频都已在设备歌单中");
  if (added == 0) {
    return QStringLiteral("设备 ") + num(scanned) + QStringLiteral(" 首音频，「") + DEVICE_SONGS_NAME +
           QStringLiteral("」整理掉 ") + num(removed) + QStringLiteral(" 首已归入其他歌单的重复成员（共 ") +
           num(members) + QStringLiteral(" 首）");
  }
  const QString verb = created ? QStringLiteral("新建") : QStringLiteral("补充");
  const QString suffix =
      removed > 0 ? QStringLiteral("，整理掉 ") + num(removed) + QStringLiteral(" 首重复成员") : QString();
  return QStringLiteral("设备 ") + num(scanned) + QStringLiteral(" 首音频，") + verb + QStringLiteral("「") +
         DEVICE_SONGS_NAME + QStringLiteral("」") + num(added) + QStringLiteral(" 首（共 ") + num(members) +
         QStringLiteral(" 首）") + suffix;
}

namespace detail {

// A stored " Rock\a.mp3 " becomes "Rock/a.mp3", the form with "/" that the folder prefix test in
// init_device_scene depends on.
QString entry_name(const Json& entry) {
  QString name = text::strip(member_text(entry, "device_name"));
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return name;
}

QString backup_id_of(const Json& backup) { return text::strip(member_text(backup, "id")); }

QStringList scan_audio(const stdfs::path& root, QStringList* unlisted) {
  QStringList names;
  DeviceFileWalk walk = iter_audio_files(root);
  for (const DeviceFileEntry& e : walk) names << e.first;
  // Asked for after the loop, when the walk has been through the whole tree and met the folders it
  // could not list.
  if (unlisted) *unlisted << walk.unlisted();
  return names;
}

// The set merges both states of a song: a.mp3 lying beside a.mp3.off counts once, as a.mp3.
QSet<QString> managed_audio(const stdfs::path& root, QStringList* unlisted) {
  QSet<QString> names;
  for (const QString& n : scan_audio(root, unlisted)) names.insert(n);
  DeviceFileWalk walk = iter_off_files(fs::from_path(root));
  for (const DeviceFileEntry& e : walk) {
    // is_audio_off tests the exact ".off" ending and the audio extension of what it hides.
    if (is_audio_off(e.first)) names.insert(strip_off(e.first));
  }
  if (unlisted) *unlisted << walk.unlisted();
  return names;
}

namespace {

// The entries of a backup's "tracks", or of another list of entries (none when missing, empty or
// no list).
const Json& tracks_of(const Json& backup, const char* key = "tracks") {
  // Static because a reference is returned; a local array would be gone before the caller read it.
  static const Json none = Json::array();
  if (!backup.is_object()) return none;
  auto it = backup.find(key);
  if (it == backup.end() || !it->is_array()) return none;
  return *it;
}

}  // namespace

QSet<QString> referenced_names(const stdfs::path& data_root, const QString& exclude_id) {
  QSet<QString> names;
  for (const Json& backup : storage::load_playlist_backups_report(data_root).backups) {
    // The device-songs run excludes its own backup here. Otherwise the files it lists would count
    // as claimed, drop out of the expected set and be removed from the list on the next run.
    if (backup_id_of(backup) == exclude_id) continue;
    // A file the playlist let go is its own until a sync deletes it: no unclaimed audio.
    for (const Json* entries : {&tracks_of(backup), &tracks_of(backup, storage::BACKUP_REMOVED_KEY)})
      for (const Json& entry : *entries) {
        if (!entry.is_object()) continue;
        const QString name = entry_name(entry);
        if (!name.isEmpty()) names.insert(name);
      }
  }
  return names;
}

std::optional<Json> existing_scene(const stdfs::path& data_root) {
  for (const Json& backup : storage::load_playlist_backups_report(data_root).backups) {
    // Returned as a copy, since the loaded report lives only as long as this loop.
    if (backup_id_of(backup) == DEVICE_SONGS_ID) return backup;
  }
  return std::nullopt;
}

// Keeps stored order and appends what is new. Stored a, b, a, c against expected a, c, d gives a,
// c, d with 1 added and 2 dropped: b is no longer expected and the second a is a duplicate.
std::tuple<Json, int64_t, int64_t> reconcile_tracks(const Json& existing, const QSet<QString>& expected,
                                                    const MediumNames& names) {
  QSet<QString> expected_keys;
  for (const QString& name : expected) expected_keys.insert(names.key(name));
  Json result = Json::array();
  QSet<QString> seen;
  int64_t dropped = 0;
  if (existing.is_array()) {
    for (const Json& entry : existing) {
      if (!entry.is_object()) continue;
      const QString name = entry_name(entry);
      const QString key = names.key(name);
      if (name.isEmpty() || !expected_keys.contains(key) || seen.contains(key)) {
        ++dropped;
        continue;
      }
      seen.insert(key);
      // The whole entry is kept, so fields other than the name survive the reconciliation.
      result.push_back(entry);
    }
  }
  QStringList missing(expected.begin(), expected.end());
  // Sorting gives new entries a stable order, which a QSet does not have, and decides between
  // spellings with the same key. Where case is ignored, "A.mp3" sorts before "a.mp3", so the first
  // is kept and the second is filtered out below.
  text::sort_code_points(missing);
  missing.removeIf([&](const QString& name) {
    const QString key = names.key(name);
    if (seen.contains(key)) return true;
    seen.insert(key);
    return false;
  });
  for (const QString& name : missing) {
    result.push_back(Json{{"device_name", name.toStdString()}, {"status", "done"}});
  }
  return {std::move(result), static_cast<int64_t>(missing.size()), dropped};
}

}  // namespace detail

bool ensure_canonical_data_root(const devices::DiscoveredDevice& device, const ProgressFn& on_progress,
                                const std::optional<QString>& volume_root, const devices::DeviceLockWait& wait) {
  const devices::DeviceLayout layout = devices::resolve_layout(device, QStringLiteral("read"), volume_root);
  // A damaged or unsupported layout throws here, before a migration is planned or run on it.
  if (!layout.layout_error.isEmpty()) {
    throw std::runtime_error(text::to_utf8(QStringLiteral("设备布局文件损坏: ") + layout.layout_error));
  }
  if (!layout.supported) {
    throw std::runtime_error(text::to_utf8(QStringLiteral("设备布局版本过新（schema=") +
                                           QString::number(layout.schema) + QStringLiteral("），请升级应用")));
  }
  // The plan decides, not needs_migration alone: a layout without that flag can still have work to
  // do, which the second log text covers.
  if (!plan_migration(layout).needed()) return false;
  if (layout.needs_migration) {
    log().info("设备数据需要整理: %s", layout.data_root);
  } else {
    log().info("设备旧根只有界面记忆，按计划整理: %s", layout.data_root);
  }
  MigrateOptions options;
  options.on_progress = on_progress;
  options.lock_wait = wait;
  const MigrationReport report = migrate(layout, options);
  if (!report.ok) throw std::runtime_error(text::to_utf8(QStringLiteral("设备数据整理失败: ") + report.error));
  log().info("设备数据已整理到 %s", report.canonical);
  // A successful run that renamed nothing, merged no playlist and moved no manifest still returns
  // false, so true tells the caller that its cached backups may be stale.
  return !report.renamed.empty() || report.merged_playlists > 0 || report.manifest_files > 0;
}

std::pair<bool, SceneInitReport> prepare_device_scene(const devices::DiscoveredDevice& device,
                                                      const stdfs::path& music_root, const ProgressFn& on_progress,
                                                      const devices::DeviceLockWait& wait) {
  const bool migrated = ensure_canonical_data_root(device, on_progress, std::nullopt, wait);
  // Resolved anew because the migration may have changed which data folder is in use; a layout
  // read before it could point at the old one.
  const devices::DeviceLayout layout = devices::resolve_layout(device);
  return {migrated, ensure_device_scene({music_root, fs::to_path(layout.data_root), fs::to_path(layout.volume_root)},
                                        on_progress, wait)};
}

namespace {

// The initialisation; `wrote` is set once it wrote a record on the device.
SceneInitReport init_device_scene(const devices::DeviceFolders& device, const ProgressFn& on_progress,
                                  const devices::DeviceLockWait& wait, bool& wrote) {
  const stdfs::path& root = device.music_root;
  const auto start = std::chrono::steady_clock::now();
  // The walk passes over folders it cannot list; for the root itself that would read as a device
  // without audio and empty the list, so a root that cannot be listed stops the run here.
  detail::list_dir(root);
  // What the device holds is read and written while no other command changes it.
  const auto io = devices::DeviceIo::open(device.device_root());
  const devices::DeviceLock lock(*io, device.data_root, &wait);
  if (on_progress) on_progress(QStringLiteral("scene-init"), 0, 0, QStringLiteral("扫描设备音频"));
  // A file the backups name in another spelling is theirs where the medium ignores case.
  const MediumNames names = MediumNames::of(device);
  QStringList unlisted;
  const QSet<QString> managed = detail::managed_audio(root, &unlisted);
  QSet<QString> referenced;
  for (const QString& name : detail::referenced_names(device.data_root, DEVICE_SONGS_ID))
    referenced.insert(names.key(name));
  QSet<QString> expected;
  // Compared by key but stored as spelled on the device. With A.mp3, B.mp3 and C.mp3.off present
  // and a playlist naming b.mp3, a medium that ignores case leaves A.mp3 and C.mp3 expected.
  for (const QString& name : managed)
    if (!referenced.contains(names.key(name))) expected.insert(name);
  const std::optional<Json> existing = detail::existing_scene(device.data_root);
  Json existing_tracks = Json::array();
  if (existing) existing_tracks = detail::tracks_of(*existing);
  // A song in a folder that could not be listed is not seen gone: its entry stays.
  if (!unlisted.isEmpty()) {
    log().warning("场景初始化: 无法读取的文件夹中的歌曲保留原有条目：%s", unlisted);
    for (const Json& entry : existing_tracks) {
      const QString name = entry.is_object() ? detail::entry_name(entry) : QString();
      // The added slash limits the match to the folder itself: an unlisted "Live" covers
      // "Live/x.mp3" but not "Live2/x.mp3".
      const bool below = std::any_of(unlisted.begin(), unlisted.end(),
                                     [&](const QString& folder) { return name.startsWith(folder + QLatin1Char('/')); });
      // Putting the stored name among the expected ones is what makes reconcile_tracks keep its
      // entry. A name that another playlist claims is left out and so still gets dropped.
      if (below && !referenced.contains(names.key(name))) expected.insert(name);
    }
  }
  // Counted from the managed names, not by subtracting sizes, because expected may now hold names
  // from unlisted folders that the scan never saw.
  const int64_t covered = static_cast<int64_t>((managed - expected).size());
  log().info("场景初始化: 设备 %s 扫描 %d 首，已被用户歌单覆盖 %d 首，未归类 %d 首", root,
             static_cast<int64_t>(managed.size()), covered, static_cast<int64_t>(expected.size()));
  const auto n = static_cast<int64_t>(managed.size());
  if (on_progress) on_progress(QStringLiteral("scene-init"), n, n, QString());

  auto [entries, added, removed] = detail::reconcile_tracks(existing_tracks, expected, names);
  const bool created = !existing && !entries.empty();
  // A device with no backup and no unclaimed audio gets no empty backup, and a repeated run that
  // adds and drops nothing leaves the stored one untouched. An existing list may shrink to empty
  // and is then saved so.
  const bool changed = created || (existing && (added > 0 || removed > 0));
  if (changed) {
    storage::save_playlist_backup(*io, device.data_root, DEVICE_SONGS_ID, DEVICE_SONGS_NAME, entries);
    // Set only after the save has returned, so a save that throws leaves it false.
    wrote = true;
  }

  // A memory that lists checked ids treats every other scene as unchecked: without the id the
  // next change of the checks would park every device-songs file.
  const DeviceScene scene(device);
  const std::optional<QStringList> checked = scene.ui_checked().first;
  // An absent memory is left absent, and an empty device-songs list does not add its id.
  if (!entries.empty() && checked && !checked->contains(DEVICE_SONGS_ID)) {
    // Takes the device lock again while this function holds it, which works because the lock is
    // re-entrant for its holder. Passing no guide flag keeps the stored one.
    scene.set_checked(QStringList(*checked) << DEVICE_SONGS_ID);
  }

  SceneInitReport report;
  report.scanned = n;
  report.added = added;
  report.removed = removed;
  report.members = static_cast<int64_t>(entries.size());
  report.created = created;
  report.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log().info("场景初始化完成: %s，成员 %d，整理 %d，耗时 %.2fs", report.summary(), report.members, report.removed,
             report.elapsed_s);
  return report;
}

}  // namespace

SceneInitReport ensure_device_scene(const devices::DeviceFolders& device, const ProgressFn& on_progress,
                                    const devices::DeviceLockWait& wait) {
  // A full or read-only device is said as every scene step says it, until the step wrote a record.
  bool wrote = false;
  return said_when_unwritable(
      device.music_root, [&] { return init_device_scene(device, on_progress, wait, wrote); }, wrote);
}

}  // namespace corvalen::application
