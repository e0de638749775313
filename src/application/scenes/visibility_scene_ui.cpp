/*
 * Reads and writes the small JSON record behind the scene panel. Loads go through
 * read_scene_ui_raw, which turns a missing, damaged or non-object file into an empty object.
 * Writes end in save_scene_ui, which builds the whole document anew, so the setters that change
 * one part first read back the others and pass them on. That reading and writing are separate
 * steps; restore_locked runs them with the device lock held.
 */
#include "application/scenes/visibility_scene_ui.h"

#include "application/scenes/visibility_parked.h"
#include "base/logging_setup.h"
#include "domain/device_data.h"
#include "util/fs.h"
#include "util/repr.h"

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

// Filters on the way in and on the way out: an unknown mode found in the file reads as absent, and
// the next write drops it.
std::optional<QString> storable_mode(const std::optional<QString>& mode) {
  if (mode && SCENE_MODES.contains(*mode)) return mode;
  return std::nullopt;
}

}  // namespace

namespace detail {

Json read_scene_ui_raw(const stdfs::path& data_root) {
  const stdfs::path path = scene_ui_path(data_root);
  // Stands outside the try, so a failed look-up reaches the caller instead of passing for an empty
  // memory, and a device without the file logs no warning.
  if (file_type_of(path) == stdfs::file_type::not_found) return Json::object();
  Json doc;
  try {
    const std::optional<std::string> bytes = read_device_file(path);
    if (!bytes) return Json::object();
    doc = parse_json(*bytes);
  } catch (const std::exception& e) {
    visibility_log().warning("scene-ui.json 损坏，按「无界面记忆」处理：%s (%s)", path, failure_message(e));
    return Json::object();
  }
  // A file holding a bare list or number parses without error, yet the callers look up keys in the
  // result.
  return doc.is_object() ? doc : Json::object();
}

}  // namespace detail

stdfs::path scene_ui_path(const stdfs::path& data_root) {
  return data_root / domain::PLAYLISTS_DIR_NAME / fs::to_path(SCENE_UI_NAME);
}

SceneUiMemory load_scene_ui(const stdfs::path& data_root) {
  const Json raw = detail::read_scene_ui_raw(data_root);
  if (raw.empty()) return {};
  // A missing key is handed on as JSON null, the value save_scene_ui writes for absent checks, so
  // both read alike.
  auto checked = raw.find("checked");
  return SceneUiMemory{as_id_list(checked == raw.end() ? Json() : *checked), detail::member_truth(raw, "guide_seen")};
}

namespace {

// The mode a memory read from the device holds.
std::optional<QString> mode_of(const Json& raw) {
  auto mode = raw.find("mode");
  if (mode == raw.end()) return std::nullopt;
  return storable_mode(detail::text_form(*mode));
}

}  // namespace

std::optional<QString> load_scene_mode(const stdfs::path& data_root) {
  return mode_of(detail::read_scene_ui_raw(data_root));
}

void save_scene_ui(const fs::Beneath& device, const stdfs::path& data_root, const std::optional<QStringList>& checked,
                   bool guide_seen, const std::optional<QString>& mode) {
  const Json stored = detail::read_scene_ui_raw(data_root);
  // A given mode wins even when it cannot be stored: with "normal" on the device and "x" passed,
  // the new file has no mode at all.
  const std::optional<QString> written_mode = storable_mode(mode ? mode : mode_of(stored));
  const stdfs::path path = scene_ui_path(data_root);
  Json doc = Json::object();
  doc["version"] = SCENE_UI_VERSION;
  doc["guide_seen"] = guide_seen;
  PyValue shown_checks;
  if (checked) {
    Json list = Json::array();
    PyValue::List shown;
    for (const QString& id : *checked) {
      list.push_back(to_json(id));
      shown.emplace_back(id);
    }
    doc["checked"] = std::move(list);
    shown_checks = PyValue::list(std::move(shown));
  } else {
    // Null, not an empty list, which would mean that no scene is checked.
    doc["checked"] = nullptr;
  }
  doc["updated_at"] = to_json(now_iso());
  if (written_mode) doc["mode"] = to_json(*written_mode);
  // A memory that holds the same already (but for when it was written) stays as it is.
  const auto unstamped = [](Json record) {
    record.erase("updated_at");
    return record;
  };
  // A damaged or missing file reads as an empty object and so differs from the new document, which
  // has at least a version; it is rewritten.
  if (unstamped(stored) == unstamped(doc)) {
    visibility_log().debug("界面记忆未变，不重写: %s", path);
    return;
  }
  device.make_dirs(path.parent_path());
  // The platform's line ending: LF here.
  detail::write_device_record(device, path, dump_json(doc, JsonDumpOptions{1, false, "\n"}), false);
  visibility_log().info("界面记忆已写: %s checked=%s guide_seen=%s mode=%s", path, shown_checks, guide_seen,
                        written_mode ? PyValue(*written_mode) : PyValue());
}

void save_scene_mode(const fs::Beneath& device, const stdfs::path& data_root, const QString& mode) {
  // Checked up front because save_scene_ui would drop an unknown mode silently and lose the stored
  // one with it.
  if (!SCENE_MODES.contains(mode)) throw std::invalid_argument(("未知设备模式: " + repr(mode)).toStdString());
  const SceneUiMemory memory = load_scene_ui(data_root);
  save_scene_ui(device, data_root, memory.checked, memory.guide_seen, mode);
}

void update_scene_ui_checked(const fs::Beneath& device, const stdfs::path& data_root,
                             const std::optional<QStringList>& checked) {
  save_scene_ui(device, data_root, checked, load_scene_ui(data_root).guide_seen);
}

void mark_scene_guide_seen(const fs::Beneath& device, const stdfs::path& data_root,
                           const std::optional<QStringList>& checked) {
  save_scene_ui(device, data_root, checked, true);
}

}  // namespace corvalen::application
