#pragma once
// The appearance mode, kept as the key "ui_theme" of config.json. Holds no state: every call
// reads the file anew (the mode in use is cached by the theme module).
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

namespace corvalen::ui {

inline const QString THEME_KEY = QStringLiteral("ui_theme");
inline const QString THEME_SYSTEM = QStringLiteral("system");
inline const QString THEME_LIGHT = QStringLiteral("light");
inline const QString THEME_DARK = QStringLiteral("dark");
inline const QStringList THEME_MODES = {THEME_SYSTEM, THEME_LIGHT, THEME_DARK};
inline const QString DEFAULT_THEME_MODE = THEME_SYSTEM;

// The saved mode, always one of THEME_MODES. A missing file, a missing key or any other value
// reads as "system"; content that cannot be read logs one WARNING. Without a path, the default
// config.json (whose data folder is created); an explicit path creates nothing.
QString load_theme_mode(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Saves `mode` as ui_theme, keeping every other key and the order of the members, through the
// shared settings writer. Throws std::invalid_argument for a mode outside THEME_MODES (nothing
// touched), and the file-system errors of creating the folder, writing and renaming (the file
// keeps its old bytes then).
void save_theme_mode(const QString& mode, const std::optional<std::filesystem::path>& config_path = std::nullopt);

}  // namespace corvalen::ui
