/*
 * Loads and saves one member of the shared JSON settings. Loading falls back to the default at
 * each check that fails, while saving throws on an unknown mode before the settings are opened.
 * Both paths report unreadable content through the same warning helper.
 */
#include "ui/common/display_settings.h"

#include "base/config_file.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/repr.h"

#include <stdexcept>

namespace corvalen::ui {

namespace {

Logger& log() { return get_log("ui"); }

void warn_unreadable(const std::filesystem::path& path, const QString& reason) {
  log().warning("显示设置读取失败（按默认值处理）: path=%s reason=%s", fs::from_path(path), reason);
}

}  // namespace

QString load_theme_mode(const std::optional<std::filesystem::path>& config_path) {
  const std::filesystem::path path = config_path ? *config_path : paths::config_path();
  // The reader runs with its own warning off, because the next line logs the reason in this
  // module's words.
  const config::ConfigRead read = config::read_config({.path = path, .warn = false});
  if (!read.reason.isEmpty()) warn_unreadable(path, read.reason);
  const std::string key = THEME_KEY.toStdString();
  // The object test comes first: a top level that is an array or a number has no members to look
  // up.
  if (read.map.is_object() && read.map.contains(key)) {
    const Json& value = read.map[key];
    if (value.is_string()) {
      const QString mode = to_qstring(value);
      if (THEME_MODES.contains(mode)) return mode;
    }
  }
  return DEFAULT_THEME_MODE;
}

void save_theme_mode(const QString& mode, const std::optional<std::filesystem::path>& config_path) {
  if (!THEME_MODES.contains(mode)) {
    throw std::invalid_argument((QStringLiteral("未知的外观模式: ") + repr(mode) + QStringLiteral("（允许: ") +
                                 THEME_MODES.join(QStringLiteral(", ")) + QStringLiteral("）"))
                                    .toStdString());
  }
  // Only this member is assigned, so the rest of the map goes back as it came.
  config::update_config([&](Json& map) { map[THEME_KEY.toStdString()] = to_json(mode); }, config_path, warn_unreadable);
}

}  // namespace corvalen::ui
