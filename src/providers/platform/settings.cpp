/*
 * Reads and writes single keys of config.json for the platform providers. A load resolves the
 * path, reads the whole map afresh, picks one member and turns whatever it finds into a usable
 * value or a default. A save changes one key through save_key, after any check of the value, and
 * leaves the file handling to config::update_config. Addresses find their key and default in two
 * tables keyed by platform name, with NetEase standing in for a name they do not hold.
 */
#include "providers/platform/settings.h"

#include "base/config_file.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "providers/platform/api_common.h"
#include "providers/platform/redact.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <cmath>
#include <stdexcept>

#ifndef CORVALEN_XIAOYUZHOU_BASE_URL
#define CORVALEN_XIAOYUZHOU_BASE_URL "https://api.xiaoyuzhoufm.com"
#endif

namespace corvalen::providers::platform {

namespace stdfs = std::filesystem;

const QString DEFAULT_XIAOYUZHOU_BASE_URL = QStringLiteral(CORVALEN_XIAOYUZHOU_BASE_URL);

namespace {

Logger& log() { return get_log("providers.platform.settings"); }

stdfs::path resolve(const ConfigPath& config_path) { return config_path ? *config_path : paths::config_path(); }

// The map the loads read: missing, damaged and non-object files all give an empty one, and only
// an unreadable or unparsable file is worth a warning.
Json read_map(const stdfs::path& path) {
  config::ConfigRead read = config::read_config({.path = path, .warn = false});
  if (read.damaged && !read.reason.isEmpty())
    log().warning("平台配置读取失败（按默认值处理）: path=%s reason=%s", fs::from_path(path), read.reason);
  return std::move(read.map);
}

// The pointer refers into `map`, which is why the loads keep the map in a local variable until
// they have their answer.
const Json* member(const Json& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The callback moves `value` out, so it can supply the value for one run only.
void save_key(const stdfs::path& path, const std::string& key, Json value) {
  config::update_config([&](Json& map) { map[key] = std::move(value); }, path);
}

// An unknown platform shares the NetEase key here and the NetEase address in default_base_url; the
// two fallbacks have to agree, or an address would be stored for one platform and defaulted for
// another.
QString platform_key(const QString& platform) {
  auto it = PLATFORM_KEYS().find(platform);
  return it == PLATFORM_KEYS().end() ? QString::fromLatin1(CONFIG_KEY) : it->second;
}

std::string quality_key(const QString& platform) { return QUALITY_KEY_PREFIX + platform.toStdString(); }

// Accepts the spellings a hand-edited file may hold: 12.9 gives 12, -12.9 gives -12, " 42 " gives
// 42 and true gives 1, while the text "12.9" gives nothing.
std::optional<long long> as_integer(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return api::integer_value(v);  // unsigned ones too; none beyond the range
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting a double beyond the long long range is undefined, and the limit stays just below
    // 2^63 (about 9.223e18); NaN and infinity are turned away with it.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const QString s = text::strip(to_qstring(v));
    bool ok = false;
    const long long n = s.toLongLong(&ok, 10);
    if (ok) return n;
  }
  return std::nullopt;
}

}  // namespace

const std::map<QString, QString>& PLATFORM_KEYS() {
  static const std::map<QString, QString> keys = {
      {QStringLiteral("netease"), QString::fromLatin1(CONFIG_KEY)},
      {QStringLiteral("qq"), QString::fromLatin1(QQ_CONFIG_KEY)},
      {QStringLiteral("xiaoyuzhou"), QString::fromLatin1(XIAOYUZHOU_CONFIG_KEY)},
  };
  return keys;
}

// The map copies the address constants on the first call, so that call must come after their
// initialisation and not from another file's static initialiser.
const std::map<QString, QString>& PLATFORM_DEFAULTS() {
  static const std::map<QString, QString> defaults = {
      {QStringLiteral("netease"), DEFAULT_BASE_URL},
      {QStringLiteral("qq"), DEFAULT_QQ_BASE_URL},
      {QStringLiteral("xiaoyuzhou"), DEFAULT_XIAOYUZHOU_BASE_URL},
  };
  return defaults;
}

QString default_base_url(const QString& platform) {
  auto it = PLATFORM_DEFAULTS().find(platform);
  return it == PLATFORM_DEFAULTS().end() ? DEFAULT_BASE_URL : it->second;
}

QString normalize_base_url(const std::optional<QString>& raw, const QString& platform) {
  QString url = text::strip(raw.value_or(QString()));
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  // An emptied address stands for the built-in service of the platform asked for: falling back to
  // the NetEase address would point the QQ Music provider at the NetEase server.
  if (url.isEmpty()) return default_base_url(platform);
  bool ok = false;
  try {
    const UrlParts parts = split_url(url);
    ok = (parts.scheme == QStringLiteral("http") || parts.scheme == QStringLiteral("https")) &&
         !parts.authority.isEmpty();
  } catch (const std::invalid_argument&) {
    ok = false;
  }
  if (!ok)
    throw std::invalid_argument(
        (QStringLiteral("api-enhanced 地址必须是 http(s)://主机[:端口] 形式：") + repr(raw.value_or(QString())))
            .toStdString());
  return url;
}

QString load_base_url(const ConfigPath& config_path, const QString& platform) {
  const stdfs::path path = resolve(config_path);
  const QString fallback = default_base_url(platform);
  const Json map = read_map(path);
  const Json* value = member(map, platform_key(platform).toStdString());
  // An absent, non-text or blank value is simply no setting, so it gives the default without a
  // warning; only a text that fails the check below is reported.
  if (!value || !value->is_string() || text::is_blank(to_qstring(*value))) return fallback;
  QString url;
  try {
    url = normalize_base_url(to_qstring(*value), platform);
  } catch (const std::invalid_argument&) {
    log().warning("已保存的平台 API 地址无效，回落默认: path=%s platform=%s", fs::from_path(path), platform);
    return fallback;
  }
  if (platform == QStringLiteral("netease") && LEGACY_DEFAULT_BASE_URLS.count(url)) {
    log().info("平台地址使用旧默认端口，迁移到新默认: %s -> %s", url, fallback);
    return fallback;
  }
  return url;
}

stdfs::path save_base_url(const std::optional<QString>& raw, const ConfigPath& config_path, const QString& platform) {
  // A bad address throws before the path is even resolved. A blank one stores the default address
  // itself, so a later change of the built-in default would not reach this file.
  const QString url = normalize_base_url(raw, platform);
  const stdfs::path path = resolve(config_path);
  save_key(path, platform_key(platform).toStdString(), to_json(url));
  log().info("平台 API 地址已保存: platform=%s base_url=%s path=%s", platform, redact_url(url), fs::from_path(path));
  return path;
}

QString load_quality(const QString& platform, const ConfigPath& config_path) {
  // Xiaoyuzhou serves only the episode's own audio.
  if (!QUALITY_PLATFORMS.contains(platform)) return QStringLiteral("auto");
  const stdfs::path path = resolve(config_path);
  const Json map = read_map(path);
  const Json* value = member(map, quality_key(platform));
  const QString quality = normalize_quality_for(platform, value ? *value : Json());
  // A result that differs from the stored text shows that the text was not accepted as it stood.
  // Absent and null mean no choice was made and stay silent.
  if (value && !value->is_null() && !(value->is_string() && to_qstring(*value) == quality))
    log().warning("已保存的下载音质无效，回落平台默认: platform=%s path=%s", platform, fs::from_path(path));
  return quality;
}

void save_quality(const QString& platform, const Json& value, const ConfigPath& config_path) {
  if (!QUALITY_PLATFORMS.contains(platform))
    throw std::invalid_argument((QStringLiteral("不支持音质选择的平台：") + repr(platform)).toStdString());
  const QStringList allowed = quality_values_for(platform);
  if (!value.is_string() || !allowed.contains(to_qstring(value)))
    throw std::invalid_argument((QStringLiteral("非法下载音质：") + repr(json_py_value(value)) + QStringLiteral("（") +
                                 platform + QStringLiteral(" 可选：") + allowed.join(QLatin1Char('/')) +
                                 QStringLiteral("）"))
                                    .toStdString());
  const stdfs::path path = resolve(config_path);
  save_key(path, quality_key(platform), value);
  log().info("下载音质已保存: platform=%s quality=%s path=%s", platform, to_qstring(value), fs::from_path(path));
}

std::optional<long long> load_last_playlist_id(const ConfigPath& config_path) {
  const Json map = read_map(resolve(config_path));
  const Json* value = member(map, LAST_PLAYLIST_KEY);
  if (!value || value->is_null()) return std::nullopt;
  return as_integer(*value);
}

void save_last_playlist_id(long long playlist_id, const ConfigPath& config_path) {
  save_key(resolve(config_path), LAST_PLAYLIST_KEY, Json(playlist_id));
}

QString load_last_import_dir(const ConfigPath& config_path) {
  const Json map = read_map(resolve(config_path));
  const Json* value = member(map, LAST_IMPORT_DIR_KEY);
  return value && value->is_string() ? text::strip(to_qstring(*value)) : QString();
}

void save_last_import_dir(const std::optional<QString>& directory, const ConfigPath& config_path) {
  const QString dir = text::strip(directory.value_or(QString()));
  if (dir.isEmpty()) return;
  save_key(resolve(config_path), LAST_IMPORT_DIR_KEY, to_json(dir));
}

// Only a literal true counts: an absent key, 1 or the text "true" reads as not seen.
bool load_coach_pick_seen(const ConfigPath& config_path) {
  const Json map = read_map(resolve(config_path));
  const Json* value = member(map, COACH_PICK_KEY);
  return value && value->is_boolean() && value->get<bool>();
}

void save_coach_pick_seen(const ConfigPath& config_path) { save_key(resolve(config_path), COACH_PICK_KEY, Json(true)); }

}  // namespace corvalen::providers::platform
