/*
 * Collects in one value what a device's playlist rows show besides their records. The music root
 * is probed first, and a missing one ends the read. The guide flag, the parked names and each
 * cover are then read under separate catches, so a failure in one leaves the others standing. A
 * reader set through the seam replaces the whole read.
 */
#include "ui/devices/device_panel_read.h"

#include "application/scenes/device_scene.h"
#include "application/scenes/visibility_parked.h"
#include "base/logging_setup.h"
#include "ui/playlists/playlist_panel.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/seam.h"

#include <filesystem>

namespace corvalen::ui {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("ui"); }

Seam<detail::DevicePanelReader>& reader_seam() {
  static Seam<detail::DevicePanelReader> seam;
  return seam;
}

}  // namespace

detail::DevicePanelReader detail::set_device_panel_reader(DevicePanelReader reader) {
  return reader_seam().set(std::move(reader));
}

std::optional<CoverImage> DevicePanelRead::cover(const QString& name) const {
  const auto it = covers.find(name);
  if (it == covers.end()) return std::nullopt;
  return it->second;
}

DevicePanelRead read_device_panel(const devices::DeviceFolders& folders, const storage::BackupLoadResult& records) {
  if (const detail::DevicePanelReader reader = reader_seam().get()) return reader(folders, records);
  DevicePanelRead read;
  read.folders = folders;
  std::error_code ec;
  // With the error_code overload a failing probe counts as not found instead of throwing.
  read.root_found = stdfs::exists(folders.music_root, ec);
  if (!read.root_found) return read;

  const application::DeviceScene scene(folders);
  read.checked = scene.checked();
  try {
    read.guide_seen = scene.ui_checked().second;
  } catch (const std::exception& e) {
    // An unreadable memory shows no guide: it could not be marked as seen either.
    read.guide_seen = true;
    log().warning("读取场景界面记忆失败（不展示首次引导）：%s", error_message(e));
  }
  try {
    for (const auto& [key, entry] : scene.parked().parked)
      read.parked_names.insert(entry.original.isEmpty() ? application::strip_off(key) : entry.original);
  } catch (const std::exception&) {
    // The loop may have stopped part way; clearing avoids marks for just some of the parked files.
    read.parked_names.clear();  // no parked marks; nothing to report
  }
  const stdfs::path covers_dir = folders.data_root / "covers";
  for (const Json& backup : records.backups) {
    const QString name = backup_cover_name(backup);
    // Several records may name the same cover, which is then read once. A cover that failed is not
    // in the map, so the next record naming it tries again. The name is checked before it is
    // joined to the covers folder.
    if (name.isEmpty() || !fs::is_safe_component(name) || read.covers.count(name)) continue;
    try {
      read.covers.emplace(name, read_cover_image(name, covers_dir));
    } catch (const std::exception&) {
      // Drawn like a missing file: the name's palette cover.
    }
  }
  return read;
}

}  // namespace corvalen::ui
