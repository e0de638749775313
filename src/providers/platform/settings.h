#pragma once
// The platform keys of config.json: each platform's API address and download quality, the last
// selected local playlist, the last folder of the add-songs dialog and the one-time hint flag.
//
// Loads never fail because of the file's content (a missing, damaged or hand-edited file gives
// the defaults, with at most one WARNING); saves are strict (an invalid address or level is
// refused before the file is touched) and go through the one config.json writer, under its lock,
// leaving every other key in its place. Every operation reads the file anew.
//
// `config_path` absent means config.json in the data folder.
#include "providers/platform/quality.h"
#include "util/json.h"

#include <QString>
#include <QStringList>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace corvalen::providers::platform {

using ConfigPath = std::optional<std::filesystem::path>;

inline constexpr const char* CONFIG_KEY = "netease_api_base_url";
inline constexpr const char* QQ_CONFIG_KEY = "qq_api_base_url";
inline constexpr const char* XIAOYUZHOU_CONFIG_KEY = "xiaoyuzhou_api_base_url";
inline constexpr const char* QUALITY_KEY_PREFIX = "download_quality_";
inline constexpr const char* LAST_PLAYLIST_KEY = "last_playlist_id";
inline constexpr const char* LAST_IMPORT_DIR_KEY = "last_import_dir";
inline constexpr const char* COACH_PICK_KEY = "coach_pick_seen";

// The built-in services' addresses on this computer.
inline const QString DEFAULT_BASE_URL = QStringLiteral("http://127.0.0.1:39100");
inline const QString DEFAULT_QQ_BASE_URL = QStringLiteral("http://127.0.0.1:3200");
// The platform's own API (no local service); a build setting.
extern const QString DEFAULT_XIAOYUZHOU_BASE_URL;
// The NetEase default of earlier versions: port 3000 is a usual port of other local servers, so
// a stored NetEase address equal to it reads as the current default.
inline const std::set<QString> LEGACY_DEFAULT_BASE_URLS = {QStringLiteral("http://127.0.0.1:3000")};

const std::map<QString, QString>& PLATFORM_KEYS();
const std::map<QString, QString>& PLATFORM_DEFAULTS();

// The address trimmed (white space, then every trailing "/"); an empty one gives the platform's
// default. Throws std::invalid_argument "api-enhanced 地址必须是 http(s)://主机[:端口] 形式：'<raw>'"
// unless the scheme is http or https (any case) and a network location follows.
QString normalize_base_url(const std::optional<QString>& raw, const QString& platform = QStringLiteral("netease"));
// The platform's default address; a platform outside the tables gets the NetEase one.
QString default_base_url(const QString& platform = QStringLiteral("netease"));

QString load_base_url(const ConfigPath& config_path = std::nullopt,
                      const QString& platform = QStringLiteral("netease"));
// Normalises before touching the file; returns the path written. I/O failures throw.
std::filesystem::path save_base_url(const std::optional<QString>& raw, const ConfigPath& config_path = std::nullopt,
                                    const QString& platform = QStringLiteral("netease"));

QString load_quality(const QString& platform, const ConfigPath& config_path = std::nullopt);
// Throws std::invalid_argument for a platform without a choice or a value it does not offer
// exactly (no trimming); the file is then neither read nor written.
void save_quality(const QString& platform, const Json& value, const ConfigPath& config_path = std::nullopt);
inline void save_quality(const QString& platform, const QString& value, const ConfigPath& config_path = std::nullopt) {
  save_quality(platform, to_json(value), config_path);
}

std::optional<long long> load_last_playlist_id(const ConfigPath& config_path = std::nullopt);
void save_last_playlist_id(long long playlist_id, const ConfigPath& config_path = std::nullopt);

QString load_last_import_dir(const ConfigPath& config_path = std::nullopt);
// Blank or absent: nothing is written.
void save_last_import_dir(const std::optional<QString>& directory, const ConfigPath& config_path = std::nullopt);

bool load_coach_pick_seen(const ConfigPath& config_path = std::nullopt);
void save_coach_pick_seen(const ConfigPath& config_path = std::nullopt);

}  // namespace corvalen::providers::platform
