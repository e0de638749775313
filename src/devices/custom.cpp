#include "devices/custom.h"
#include "base/config_file.h"
#include "util/seam.h"

#include "devices/device_io.h"
#include "devices/discovery.h"
#include "devices/drives.h"
#include "domain/device_data.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("device"); }

Seam<std::function<QDateTime()>>& clock_seam() {
  static Seam<std::function<QDateTime()>> s;
  return s;
}

QDateTime current_time() {
  const auto clock = clock_seam().get();
  return clock ? clock() : QDateTime::currentDateTime();
}

// The entries of a configuration as it stores them, repeats of one text dropped. Nothing on the
// disk is asked.
std::vector<CustomDevice> stored_entries(const Json& cfg, bool quiet) {
  std::vector<CustomDevice> entries;
  if (!cfg.contains(CUSTOM_DEVICES_KEY) || cfg[CUSTOM_DEVICES_KEY].is_null()) return entries;
  if (!cfg[CUSTOM_DEVICES_KEY].is_array()) {
    if (!quiet) log().warning("custom_devices 不是数组（按空处理）: %r", json_py_value(cfg[CUSTOM_DEVICES_KEY]));
    return entries;
  }
  std::set<QString> texts;
  for (const Json& element : cfg[CUSTOM_DEVICES_KEY]) {
    std::optional<CustomDevice> entry = CustomDevice::from_dict(element);
    if (!entry) {
      if (!quiet) log().warning("自定义设备条目无效（跳过）: %r", json_py_value(element));
      continue;
    }
    if (texts.insert(entry->path).second) entries.push_back(*entry);
  }
  return entries;
}

// The entries as a read of the configuration found them, with their folders resolved. The
// resolution asks each folder's file system, so it runs without the configuration lock: a
// folder that stops answering must never hold the lock that every change of the configuration
// waits for.
struct Snapshot {
  Json cfg;                             // the configuration read
  std::vector<CustomDevice> entries;    // one per resolved folder, the older v1 paths migrated
  std::map<QString, QString> resolved;  // the resolved folder of every stored text
};

// Whether a stored folder text is resolved for a change of `folder`'s entry: only when it lies,
// as written, on the mount that holds `folder`. Stored texts are written resolved, so one on
// another mount cannot name `folder`, and the save of one device then never waits for the file
// system of another (a mount that stops answering holds a resolution for minutes). Without a
// mount table everything is resolved.
std::function<bool(const QString&)> on_mount_of(const QString& folder) {
  std::vector<MountEntry> table;
  try {
    table = mounts::parse_mountinfo(fs::read_file("/proc/self/mountinfo"));
  } catch (const std::exception&) {
    return {};
  }
  const std::optional<MountEntry> home = mount_of(fs::to_path(folder), table);
  if (!home) return {};
  return [table = std::move(table), point = home->mount_point](const QString& stored) {
    const std::optional<MountEntry> m = mount_of(fs::to_path(stored), table);
    return !m || m->mount_point == point;
  };
}

// `resolve`, when given, says which stored texts are resolved; the others stand as written.
Snapshot read_snapshot(const std::function<bool(const QString&)>& resolve = {}) {
  Snapshot snap;
  {
    ConfigFileLock lock;
    snap.cfg = config::read_config().map;
  }
  std::set<QString> seen;
  for (const CustomDevice& entry : stored_entries(snap.cfg, false)) {
    const QString folder = !resolve || resolve(entry.path) ? detail::norm_path(entry.path) : entry.path;
    snap.resolved[entry.path] = folder;
    if (!seen.insert(folder).second) {
      log().debug("自定义设备条目重复（跳过）: %s", entry.path);
      continue;
    }
    snap.entries.push_back(entry);
  }
  const bool has_current = snap.cfg.contains(CUSTOM_DEVICES_KEY) && !snap.cfg[CUSTOM_DEVICES_KEY].is_null();
  QStringList older;
  for (const QString& p : detail::legacy_paths(snap.cfg)) {
    const QString canonical = detail::norm_path(p);
    snap.resolved[canonical] = canonical;
    if (seen.insert(canonical).second) older.push_back(canonical);
  }
  if (!older.isEmpty() || (snap.cfg.contains(LEGACY_PATHS_KEY) && !has_current)) {
    for (const QString& p : older) snap.entries.push_back(CustomDevice{p, {}, {}, {}});
    log().info("自定义设备配置迁移: v1 custom_device_paths %d 条 → v2 custom_devices（共 %d 条）",
               static_cast<int64_t>(older.size()), static_cast<int64_t>(snap.entries.size()));
    ConfigFileLock lock;
    // Only the configuration that was read is migrated; a change made meanwhile stays.
    if (config::read_config().map == snap.cfg) {
      try {
        detail::save(snap.entries);
        log().info("自定义设备配置迁移完成: %s", fs::from_path(paths::config_path()));
      } catch (const std::invalid_argument&) {
        log().warning("自定义设备配置迁移回写失败（本次按内存结果继续）");
      }
      snap.cfg = config::read_config().map;
    }
  }
  return snap;
}

// One change of the entries under the configuration lock. The entries that name `folder` (a
// resolved path) are found in a snapshot taken before, without the lock; under it the
// configuration is read again, and `change` gets the snapshot's entries when nothing changed
// meanwhile, else the stored entries as they stand now.
template <class Fn>
auto change_entries(const QString& folder, Fn change) {
  const Snapshot snap = read_snapshot(on_mount_of(folder));
  std::set<QString> naming;
  for (const auto& [text, resolved] : snap.resolved)
    if (resolved == folder) naming.insert(text);
  const auto names_folder = [&naming](const CustomDevice& e) { return naming.count(e.path) > 0; };
  ConfigFileLock lock;
  const Json now = config::read_config().map;
  std::vector<CustomDevice> entries = now == snap.cfg ? snap.entries : stored_entries(now, true);
  return change(entries, names_folder);
}

// The mount that holds the folder now: (mount point, file system); empty texts when the mount
// table names none.
std::pair<QString, QString> current_mount(const QString& folder) {
  const std::optional<MountEntry> m = mount_of(fs::to_path(detail::norm_path(folder)));
  if (!m) return {};
  return {m->mount_point, m->fstype};
}

// Whether the device's own data folder is there (never through a link).
bool holds_data_folder(const QString& folder) {
  std::error_code ec;
  return stdfs::is_directory(
      stdfs::symlink_status(fs::to_path(detail::norm_path(folder)) / domain::CANONICAL_DATA_DIR_NAME, ec));
}

// Whether the configuration file exists: asking for an entry must not make the data folder of a
// program that has never run.
bool config_written() {
  std::error_code ec;
  return stdfs::exists(paths::data_dir_path() / paths::CONFIG_FILE_NAME, ec);
}

// Whether `inner` is `outer` or lies below it (canonical texts).
bool within(const QString& inner, const QString& outer) {
  const stdfs::path i = fs::to_path(inner), o = fs::to_path(outer);
  const auto [oi, ii] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
  return oi == o.end();
}

// Brings the entry of `folder` up to the mount that holds it now; true when it wrote.
bool store_mount(const QString& folder, const std::pair<QString, QString>& mount,
                 const std::optional<QString>& seen = std::nullopt) {
  return change_entries(detail::norm_path(folder), [&](std::vector<CustomDevice>& entries, const auto& names_folder) {
    for (CustomDevice& e : entries) {
      if (!names_folder(e)) continue;
      const bool day = seen && e.last_seen.left(10) != seen->left(10);
      if (e.mount_point == mount.first && e.mount_fs == mount.second && !day) return false;
      const QString before = e.mount_point;
      e.mount_point = mount.first;
      e.mount_fs = mount.second;
      if (day) e.last_seen = *seen;
      try {
        detail::save(entries);
      } catch (const std::invalid_argument&) {
        log().warning("设备挂载点记录写入失败（忽略）: %s", e.path);
        return false;
      }
      if (before != e.mount_point)
        log().info("自定义设备挂载点已记录: %s → %s（%s）", e.path, e.mount_point, e.mount_fs);
      return true;
    }
    return false;
  });
}

}  // namespace

// --- records --------------------------------------------------------------------------------

std::optional<CustomDevice> CustomDevice::from_dict(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  if (!raw.contains("path") || !raw["path"].is_string()) return std::nullopt;
  const QString path = text::strip(to_qstring(raw["path"]));
  if (path.isEmpty()) return std::nullopt;
  auto member = [&](const char* key) { return raw.contains(key) ? raw[key] : Json(); };
  CustomDevice d;
  d.path = path;
  d.alias = text::strip(json_text_form(member("alias")));
  d.music_dir_override = normalize_music_dir_override(member("music_dir_override"));
  d.last_seen = json_text_form(member("last_seen"));
  d.mount_point = json_text_form(member("mount_point"));
  d.mount_fs = json_text_form(member("mount_fs"));
  return d;
}

Json CustomDevice::to_dict() const {
  Json j = Json::object();
  j["path"] = to_json(path);
  j["alias"] = to_json(alias);
  j["music_dir_override"] = to_json(music_dir_override);
  j["last_seen"] = to_json(last_seen);
  if (!mount_point.isEmpty()) {
    j["mount_point"] = to_json(mount_point);
    j["mount_fs"] = to_json(mount_fs);
  }
  return j;
}

QString normalize_music_dir_override(const Json& value) {
  QString s = text::strip(json_text_form(value));
  if (s.isEmpty() || s == ROOT_MUSIC_DIR) return s;
  static const QStringList root_forms = {"/", "\\", "（根目录）", "(根目录)", "根目录"};
  if (root_forms.contains(s)) return ROOT_MUSIC_DIR;
  s.replace(QLatin1Char('\\'), QLatin1Char('/'));
  qsizetype start = 0, end = s.size();
  while (start < end && s[start] == QLatin1Char('/')) ++start;
  while (end > start && s[end - 1] == QLatin1Char('/')) --end;
  s = s.mid(start, end - start);
  return s.isEmpty() ? ROOT_MUSIC_DIR : s;
}

QString normalize_music_dir_override(const std::optional<QString>& value) {
  return normalize_music_dir_override(value ? to_json(*value) : Json());
}

// --- internals ------------------------------------------------------------------------------

namespace detail {

QString now() { return current_time().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

void set_clock(std::function<QDateTime()> clock) { clock_seam().set(std::move(clock)); }

bool forbidden_device_root(const QString& folder) {
  const stdfs::path path = fs::to_path(folder);
  // Exactly these folders: they hold other people's or the system's files below them.
  static const std::set<stdfs::path> exact{"/",    "/home", "/root",  "/var", "/opt",
                                           "/srv", "/run",  "/media", "/mnt", "/tmp"};
  if (exact.count(path)) return true;
  // These folders and everything below them.
  static const std::vector<stdfs::path> trees{"/proc", "/sys", "/dev",   "/etc",   "/usr",    "/bin",
                                              "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot"};
  for (const stdfs::path& tree : trees) {
    const auto [t, p] = std::mismatch(tree.begin(), tree.end(), path.begin(), path.end());
    if (t == tree.end()) return true;
  }
  if (path == fs::to_path(norm_path(QStringLiteral("~")))) return true;
  // The folder that holds this program's data, or one above it.
  const stdfs::path data = fs::to_path(norm_path(fs::from_path(paths::data_dir_path())));
  const auto [p, d] = std::mismatch(path.begin(), path.end(), data.begin(), data.end());
  return p == path.end();
}

QString norm_path(const QString& raw) {
  QString expanded;
  try {
    expanded = expand_user(raw);
  } catch (const std::runtime_error&) {
    expanded = raw;
  }
  return resolve_path_text(expanded).value_or(expanded);
}

Json read_config() { return config::read_config().map; }

void save(const std::vector<CustomDevice>& entries) {
  Json list = Json::array();
  for (const CustomDevice& e : entries) list.push_back(e.to_dict());
  try {
    config::update_config([&](Json& map) {
      map[CUSTOM_DEVICES_KEY] = std::move(list);
      map.erase(LEGACY_PATHS_KEY);
    });
  } catch (const std::system_error& e) {
    const stdfs::path path = paths::config_path();
    log().exception("自定义设备配置写入失败: %s: %s", fs::from_path(path), error_message(e));
    std::throw_with_nested(std::invalid_argument("配置写入失败: " + std::string(e.what())));
  }
}

QStringList legacy_paths(const Json& config) {
  if (!config.contains(LEGACY_PATHS_KEY)) return {};
  const Json& value = config[LEGACY_PATHS_KEY];
  if (!value.is_array()) {
    log().warning("custom_device_paths 不是数组（忽略）: %r", json_py_value(value));
    return {};
  }
  QStringList out;
  for (const Json& e : value)
    if (e.is_string() && !text::is_blank(to_qstring(e))) out.push_back(to_qstring(e));
  return out;
}

}  // namespace detail

// --- operations -----------------------------------------------------------------------------

std::vector<CustomDevice> load_custom_devices() { return read_snapshot().entries; }

QStringList load_custom_paths() {
  QStringList out;
  for (const CustomDevice& d : load_custom_devices()) out.push_back(d.path);
  return out;
}

std::optional<CustomDevice> get_custom_device(const QString& raw) {
  if (!config_written()) return std::nullopt;
  const QString wanted = detail::norm_path(raw);
  const Snapshot snap = read_snapshot(on_mount_of(wanted));
  for (const CustomDevice& d : snap.entries)
    if (const auto it = snap.resolved.find(d.path); it != snap.resolved.end() && it->second == wanted) return d;
  return std::nullopt;
}

stdfs::path add_custom_path(const QString& raw, const std::optional<QString>& alias,
                            const std::optional<QString>& music_dir_override) {
  const QString folder = detail::norm_path(raw);
  if (!detail::safe_is_dir(fs::to_path(folder))) {
    log().error("添加自定义设备失败: 不存在或非目录 %s", folder);
    throw std::invalid_argument(text::to_utf8(QStringLiteral("路径不存在或不是目录: ") + folder));
  }
  // Restoring and cleaning up parked songs rename or delete every ".off" below a device root, so
  // a device root never holds the system, the home folder or this program's own data.
  if (detail::forbidden_device_root(folder)) {
    log().error("添加自定义设备失败: 系统目录或主目录 %s", folder);
    throw std::invalid_argument(text::to_utf8(QStringLiteral("不能把系统目录或主目录设为设备: ") + folder));
  }
  // The mount the folder lies on now, asked before the configuration is locked.
  const std::pair<QString, QString> mount_now = current_mount(folder);
  const QString& point = mount_now.first;
  const QString& type = mount_now.second;
  return change_entries(folder, [&](std::vector<CustomDevice>& entries, const auto& names_folder) {
    for (CustomDevice& e : entries) {
      if (!names_folder(e)) continue;
      bool changed = false;
      if (alias) {
        const QString a = text::strip(*alias);
        if (a != e.alias) {
          e.alias = a;
          changed = true;
        }
      }
      if (music_dir_override) {
        const QString o = normalize_music_dir_override(*music_dir_override);
        if (o != e.music_dir_override) {
          e.music_dir_override = o;
          changed = true;
        }
      }
      // Added again, a device whose record names another mount lies where it is now (the user
      // moved it); an older record without one gains it when the device is seen.
      if (!e.mount_point.isEmpty() && !point.isEmpty() && point != e.mount_point) {
        log().info("自定义设备挂载点已更新: %s %s → %s（%s）", folder, e.mount_point, point, type);
        e.mount_point = point;
        e.mount_fs = type;
        changed = true;
      }
      if (!changed) {
        log().info("自定义设备已存在（幂等）: %s", folder);
        return fs::to_path(folder);
      }
      e.last_seen = detail::now();
      detail::save(entries);
      log().info("已更新自定义设备: %s alias=%r 音乐目录覆盖=%r", folder, e.alias, e.music_dir_override);
      return fs::to_path(folder);
    }
    CustomDevice entry{folder,
                       alias ? text::strip(*alias) : QString(),
                       normalize_music_dir_override(music_dir_override),
                       detail::now(),
                       point,
                       type};
    entries.push_back(entry);
    detail::save(entries);
    log().info("已添加自定义设备: %s alias=%r 音乐目录覆盖=%r", folder, entry.alias, entry.music_dir_override);
    return fs::to_path(folder);
  });
}

stdfs::path remove_custom_path(const QString& raw) {
  const QString folder = detail::norm_path(raw);
  change_entries(folder, [&](std::vector<CustomDevice>& entries, const auto& names_folder) {
    std::vector<CustomDevice> kept;
    for (const CustomDevice& e : entries)
      if (!names_folder(e)) kept.push_back(e);
    if (kept.size() == entries.size()) {
      log().error("移除自定义设备失败: 不在列表 %s", folder);
      throw std::invalid_argument(text::to_utf8(QStringLiteral("不在自定义设备列表: ") + folder));
    }
    detail::save(kept);
  });
  log().info("已移除自定义设备: %s（磁盘文件未动，仅删除配置条目）", folder);
  return fs::to_path(folder);
}

bool mark_custom_device_seen(const QString& raw, const std::optional<QString>& when) {
  const QString stamp = when && !when->isEmpty() ? *when : detail::now();
  return change_entries(detail::norm_path(raw), [&](std::vector<CustomDevice>& entries, const auto& names_folder) {
    for (CustomDevice& e : entries) {
      if (!names_folder(e)) continue;
      if (e.last_seen.left(10) == stamp.left(10)) return false;
      e.last_seen = stamp;
      try {
        detail::save(entries);
      } catch (const std::invalid_argument&) {
        log().warning("last_seen 写入失败（忽略）: %s", e.path);
        return false;
      }
      log().debug("更新自定义设备 last_seen: %s → %s", e.path, stamp);
      return true;
    }
    return false;
  });
}

QString not_connected_text(const QString& path) {
  return QStringLiteral("设备未连接：") + path + QStringLiteral(" 现在不是它的挂载点（可能已拔出）");
}

bool custom_device_connected(const CustomDevice& entry) {
  if (entry.mount_point.isEmpty()) return true;
  // A data folder found on another mount proves nothing: an older version may have left one on
  // the disk beneath the mount point. Adding the device again takes the mount it lies on now.
  return current_mount(entry.path).first == entry.mount_point;
}

std::optional<CustomDevice> custom_device_holding(const stdfs::path& folder) {
  if (!config_written()) return std::nullopt;
  const QString wanted = detail::norm_path(fs::from_path(folder));
  for (const CustomDevice& d : load_custom_devices())
    if (within(wanted, detail::norm_path(d.path))) return d;
  return std::nullopt;
}

void ensure_connected(const stdfs::path& folder) {
  const std::optional<CustomDevice> entry = custom_device_holding(folder);
  if (!entry || custom_device_connected(*entry)) return;
  const QString path = detail::norm_path(entry->path);
  log().error("设备未连接（目录已不在记录的挂载点 %s 上）: %s", entry->mount_point, path);
  throw DeviceGoneError(not_connected_text(path));
}

bool remember_custom_mount(const QString& raw) {
  if (!holds_data_folder(raw)) return mark_custom_device_seen(raw);
  const std::pair<QString, QString> now = current_mount(raw);
  if (now.first.isEmpty()) return mark_custom_device_seen(raw);
  return store_mount(raw, now, detail::now());
}

}  // namespace corvalen::devices
