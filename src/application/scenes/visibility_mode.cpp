#include "application/scenes/visibility_mode.h"

#include "application/scenes/visibility_scene_ui.h"
#include "application/scenes/visibility_scenes.h"
#include "base/logging_setup.h"
#include "devices/device_io.h"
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
  QSet<QString> names = managed_members(scenes);
  for (const auto& [name, record] : storage::load_manifest(device.data_root).files) names.insert(name);
  int count = 0;
  for (const QString& name : sorted(names)) {
    if (!safe_name(name)) continue;
    const QString parked = name + OFF_SUFFIX;
    if (!is_audio_off(parked)) continue;
    if (detail::file_type_of(root / fs::to_path(parked)) == stdfs::file_type::regular) ++count;
  }
  return count;
}

QSet<QString> as_set(const QStringList& ids) { return QSet<QString>(ids.begin(), ids.end()); }

// The ticks to show and whether the memory may be set to them: the parking log's (no recorded
// intent: every scene), or, while the log cannot be read, the memory's, which nothing rewrites
// then. Where the log records no intent and a backup cannot be read, the scenes are not all known.
struct ShownTicks {
  QSet<QString> ids;
  bool known = true;
};

ShownTicks shown_ticks(const devices::DeviceFolders& device, const std::vector<Scene>& scenes, bool scenes_whole,
                       const SceneUiMemory& memory) {
  const std::optional<ParkedLog> log = load_parked_if_whole(device.data_root);
  if (!log) return {memory.checked ? as_set(*memory.checked) : as_set(scene_ids(scenes)), false};
  if (!log->checked) return {as_set(scene_ids(scenes)), scenes_whole};
  return {as_set(*log->checked), true};
}

}  // namespace

QSet<QString> resolve_checked_ids(const devices::DeviceFolders& device,
                                  const std::optional<std::vector<Scene>>& given) {
  bool whole = true;
  const std::vector<Scene> scenes = given ? *given : load_scenes(device, {.whole = &whole});
  if (scenes.empty()) return {};
  const SceneUiMemory memory = load_scene_ui(device.data_root);
  const ShownTicks shown = shown_ticks(device, scenes, whole, memory);
  const QSet<QString>& disk = shown.ids;
  if (!memory.checked) return disk;
  const QSet<QString> remembered(memory.checked->begin(), memory.checked->end());
  if (remembered == disk) return remembered;
  if (!shown.known) {
    visibility_log().warning("界面记忆与磁盘事实不符，但设备记录无法读取，界面记忆保持不变：记忆=%s 设备=%s",
                             shown_list(sorted(remembered)), device.music_root);
    return disk;
  }
  const QStringList disk_list = sorted(disk);
  visibility_log().warning("界面记忆与磁盘事实不符，以磁盘为准复位：记忆=%s 磁盘=%s 设备=%s",
                           shown_list(sorted(remembered)), shown_list(disk_list), device.music_root);
  try {
    save_scene_ui(*devices::DeviceIo::open(device.device_root()), device.data_root, disk_list, memory.guide_seen);
  } catch (const std::system_error& e) {
    visibility_log().warning("界面记忆复位失败（本次仍按磁盘渲染）：%s", detail::failure_message(e));
  } catch (const devices::DeviceGoneError& e) {
    visibility_log().warning("界面记忆复位失败（本次仍按磁盘渲染）：%s", detail::failure_message(e));
  }
  return disk;
}

QSet<QString> peek_checked_ids(const devices::DeviceFolders& device) {
  bool whole = true;
  const std::vector<Scene> scenes = load_scenes(device, {.whole = &whole});
  if (scenes.empty()) return {};
  // resolve_checked_ids answers with these ticks in every case: equal to the memory, or winning
  // over it, or the memory's own while the log cannot be read.
  return shown_ticks(device, scenes, whole, load_scene_ui(device.data_root)).ids;
}

QString detect_scene_mode(const devices::DeviceFolders& device) {
  Logger& log = visibility_log();
  const stdfs::path& root = device.music_root;
  const stdfs::path& data = device.data_root;
  if (detail::file_type_of(root) != stdfs::file_type::directory) {
    log.info("场景模式判定: 设备目录不可读，按常规处理 device=%s", root);
    return SCENE_MODE_NORMAL;
  }
  const ParkedLog parked = load_parked(data);
  if (parked.state != STATE_STABLE) {
    log.info("场景模式判定: 未完成变更 → recovery device=%s state=%s done=%d", root, parked.state, parked.done);
    return MODE_RECOVERY;
  }
  if (const std::optional<QString> mode = load_scene_mode(data)) {
    log.info("场景模式判定: 持久化 mode=%s device=%s", *mode, root);
    return *mode;
  }
  const std::vector<Scene> scenes = load_scenes(device);
  if (scenes.empty()) {
    log.info("场景模式判定: 没有可读场景，按常规处理 device=%s", root);
    return SCENE_MODE_NORMAL;
  }
  if (!parked.parked.empty() || parked.checked || parked.previous_checked) {
    log.info("场景模式判定: 停放日志有历史意图 → scene device=%s parked=%d checked=%r", root, parked.parked.size(),
             shown_list(parked.checked));
    return SCENE_MODE_SCENE;
  }
  const qsizetype scene_count = static_cast<qsizetype>(scenes.size());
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
  return safe_name(off.rel) && safe_name(plain) && !detail::lexists(music_root / fs::to_path(plain));
}

std::vector<OffFile> restorable_off_files(const stdfs::path& music_root) {
  std::vector<OffFile> out;
  try {
    for (OffFile& off : iter_off_files(music_root))
      if (restorable_off(music_root, off)) out.push_back(std::move(off));
  } catch (const std::system_error& e) {
    visibility_log().warning("扫描可恢复 .off 失败（按没有处理）：%s (%s)", music_root, detail::failure_message(e));
  }
  return out;
}

}  // namespace corvalen::application
