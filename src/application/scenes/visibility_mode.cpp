/*
 * Decides from the files on a device which scenes to show as ticked, which mode the device is in,
 * and which parked files could take their plain names back. Ticks and mode both start from the
 * parking log. The ticks fall back to the panel memory only when the log is damaged, whereas the
 * mode goes down a ladder of ever weaker evidence. The first rung that applies returns, so the
 * order of the tests is the rule itself.
 */
#include "application/scenes/visibility_mode.h"

#include "application/scenes/visibility_scene_ui.h"
#include "application/scenes/visibility_scenes.h"
#include "base/logging_setup.h"
#include "storage/manifest.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

QStringList sorted(const QSet<QString>& set) {
  QStringList list(set.begin(), set.end());
  text::sort_code_points(list);
  return list;
}

PyValue shown_list(const QStringList& items) {
  PyValue::List out;
  for (const QString& s : items) out.emplace_back(s);
  return PyValue::list(std::move(out));
}

PyValue shown_list(const std::optional<QStringList>& items) { return items ? shown_list(*items) : PyValue(); }

// Managed names whose parked copy lies under the music folder as a regular file.
int managed_off_count(const devices::DeviceFolders& device, const std::vector<Scene>& scenes) {
  const stdfs::path& root = device.music_root;
  // Scene members and manifest names share one set, so a song found in both counts once.
  QSet<QString> names = managed_members(scenes);
  for (const auto& [name, record] : storage::load_manifest(device.data_root).files) names.insert(name);
  int count = 0;
  for (const QString& name : sorted(names)) {
    // These names come from stored files, so each is validated before it is joined onto the music
    // folder.
    if (!safe_name(name)) continue;
    const QString parked = name + OFF_SUFFIX;
    // Drops names without an audio extension before the disk is asked: "a.txt" would give
    // "a.txt.off", which is no audio copy.
    if (!is_audio_off(parked)) continue;
    if (detail::file_type_of(root / fs::to_path(parked)) == stdfs::file_type::regular) ++count;
  }
  return count;
}

QSet<QString> as_set(const QStringList& ids) { return QSet<QString>(ids.begin(), ids.end()); }

// The ticks to show: the parking log's (no recorded intent: every scene), or, while the log
// cannot be read, the memory's.
QSet<QString> shown_ticks(const devices::DeviceFolders& device, const std::vector<Scene>& scenes) {
  // Damage must stay distinct from a log without recorded ticks: load_parked would return an empty
  // log for both, and every scene would show as ticked.
  const std::optional<ParkedLog> log = load_parked_if_whole(device.data_root);
  if (!log) {
    const SceneUiMemory memory = load_scene_ui(device.data_root);
    return memory.checked ? as_set(*memory.checked) : as_set(scene_ids(scenes));
  }
  // An empty list is a recorded choice and ticks nothing; only an absent one ticks every scene.
  return log->checked ? as_set(*log->checked) : as_set(scene_ids(scenes));
}

}  // namespace

QSet<QString> resolve_checked_ids(const devices::DeviceFolders& device,
                                  const std::optional<std::vector<Scene>>& given) {
  const std::vector<Scene> scenes = given ? *given : load_scenes(device);
  if (scenes.empty()) return {};
  return shown_ticks(device, scenes);
}

QString detect_scene_mode(const devices::DeviceFolders& device) {
  Logger& log = visibility_log();
  const stdfs::path& root = device.music_root;
  const stdfs::path& data = device.data_root;
  if (detail::file_type_of(root) != stdfs::file_type::directory) {
    log.info("场景模式判定: 设备目录不可读，按常规处理 device=%s", root);
    return SCENE_MODE_NORMAL;
  }
  // A damaged log arrives here as the empty stable one, so it does not mean recovery and the later
  // rungs decide.
  const ParkedLog parked = load_parked(data);
  if (parked.state != STATE_STABLE) {
    log.info("场景模式判定: 未完成变更 → recovery device=%s state=%s done=%d", root, parked.state, parked.done);
    return MODE_RECOVERY;
  }
  // A stored mode ends the search, but only after the test for an unfinished change, which
  // outranks it.
  if (const std::optional<QString> mode = load_scene_mode(data)) {
    log.info("场景模式判定: 持久化 mode=%s device=%s", *mode, root);
    return *mode;
  }
  const std::vector<Scene> scenes = load_scenes(device);
  if (scenes.empty()) {
    log.info("场景模式判定: 没有可读场景，按常规处理 device=%s", root);
    return SCENE_MODE_NORMAL;
  }
  // The two lists are tested for presence, not content: a recorded empty list still shows that
  // scenes were used here.
  if (!parked.parked.empty() || parked.checked || parked.previous_checked) {
    log.info("场景模式判定: 停放日志有历史意图 → scene device=%s parked=%d checked=%r", root, parked.parked.size(),
             shown_list(parked.checked));
    return SCENE_MODE_SCENE;
  }
  const qsizetype scene_count = static_cast<qsizetype>(scenes.size());
  // Asks the disk once per managed audio name, so it comes after the rungs that need only the log
  // or the stored mode.
  if (const int off = managed_off_count(device, scenes); off > 0) {
    log.info("场景模式判定: 受管 .off 证据 → scene device=%s scenes=%d off=%d", root, scene_count, off);
    return SCENE_MODE_SCENE;
  }
  const SceneUiMemory memory = load_scene_ui(data);
  if (memory.checked || memory.guide_seen) {
    log.info("场景模式判定: 旧设备 scene-ui 意图 → scene device=%s scenes=%d checked=%r guide_seen=%s", root,
             scene_count, shown_list(memory.checked), memory.guide_seen);
    return SCENE_MODE_SCENE;
  }
  log.info("场景模式判定: 无模式/停放/受管 .off/checked-all 证据 → normal device=%s scenes=%d", root, scene_count);
  return SCENE_MODE_NORMAL;
}

bool restorable_off(const stdfs::path& music_root, const OffFile& off) {
  if (!is_audio_off(off.rel)) return false;
  const QString plain = strip_off(off.rel);
  try {
    // Both names are checked before the join. lexists does not follow links, so even a dangling
    // link at "a.mp3" keeps "a.mp3.off" from being restorable.
    return safe_name(off.rel) && safe_name(plain) && !detail::lexists(music_root / fs::to_path(plain));
  } catch (const stdfs::filesystem_error&) {
    return false;  // in a folder that cannot be looked into: not restorable now
  }
}

std::vector<OffFile> restorable_off_files(const stdfs::path& music_root) {
  std::vector<OffFile> out;
  try {
    // The whole walk is finished before the first test, so a failure of the walk itself leaves the
    // result empty.
    for (OffFile& off : iter_off_files(music_root))
      if (restorable_off(music_root, off)) out.push_back(std::move(off));
  } catch (const std::system_error& e) {
    visibility_log().warning("扫描可恢复 .off 失败（按没有处理）：%s (%s)", music_root, detail::failure_message(e));
  }
  return out;
}

}  // namespace corvalen::application
