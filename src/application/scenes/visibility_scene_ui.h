#pragma once
// The scene panel memory of a device ("playlists/scene-ui.json" in its data folder): the checks
// the panel last showed, whether the user saw the one-time guide bubble, and the device mode
// ("scene" or "normal") the device was last put in. A memory, not a fact: the parking log and
// the ".off" names are the facts. Logs through "corvalen.application.visibility".
#include "application/scenes/visibility.h"
#include "util/json.h"

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

namespace corvalen::application {

// The remembered checks (absent: no memory, every scene checked; empty: none checked) and the
// guide flag.
struct SceneUiMemory {
  std::optional<QStringList> checked{};
  bool guide_seen = false;
  bool operator==(const SceneUiMemory&) const = default;
};

// data folder / "playlists" / "scene-ui.json".
std::filesystem::path scene_ui_path(const std::filesystem::path& data_root);

// Never fail for the file's content: missing, damaged and non-object files read as no memory
// (damaged ones with one WARNING). A failure to test whether the file exists is thrown.
SceneUiMemory load_scene_ui(const std::filesystem::path& data_root);
std::optional<QString> load_scene_mode(const std::filesystem::path& data_root);

// Writes the whole file through the device handle (creating the data and playlists folders),
// atomically. An absent `mode` keeps the
// stored one; a mode that is not storable is left out. Throws std::filesystem::filesystem_error.
void save_scene_ui(const fs::Beneath& device, const std::filesystem::path& data_root,
                   const std::optional<QStringList>& checked, bool guide_seen,
                   const std::optional<QString>& mode = std::nullopt);
// Changes only the mode; another mode than "scene" or "normal" is std::invalid_argument
// "未知设备模式: '<mode>'" and nothing is written.
void save_scene_mode(const fs::Beneath& device, const std::filesystem::path& data_root, const QString& mode);
// Changes only the checks; the guide flag and the mode stay.
void update_scene_ui_checked(const fs::Beneath& device, const std::filesystem::path& data_root,
                             const std::optional<QStringList>& checked);
// Records that the user saw the guide bubble, written with the given checks; the mode stays.
void mark_scene_guide_seen(const fs::Beneath& device, const std::filesystem::path& data_root,
                           const std::optional<QStringList>& checked);

namespace detail {
// The file's top-level object, or an empty object.
Json read_scene_ui_raw(const std::filesystem::path& data_root);
}  // namespace detail

}  // namespace corvalen::application
