/*
 * Finds the devices music can be copied to and describes each as a DiscoveredDevice: its label,
 * sizes, key, whether it can be written, and its music folder. discover takes the removable drives
 * of a drive source, merges the user-added folders into them, and then fills in music folders
 * still empty. scan_mount_bases builds the same records from folders that hold mount points, and
 * probe_device_path from one path given as text. The write probe asks the kernel for rights and
 * free space and puts nothing on the device. Two process-wide seams can replace path resolving and
 * the write check.
 */
#include "devices/discovery.h"
#include "util/seam.h"

#include "devices/custom.h"
#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("device"); }

// The static lives inside the function, so it is built at first use and does not depend on the
// order in which globals of other files are initialised. While it holds no resolver,
// resolve_path_text works on the real file system.
Seam<detail::PathResolver>& path_resolver_seam() {
  static Seam<detail::PathResolver> s;
  return s;
}

Seam<detail::WriteAccess>& write_access_seam() {
  static Seam<detail::WriteAccess> s;
  return s;
}

const QString NOTE_CUSTOM = QStringLiteral("自定义设备");
// The notes are text for the user but also state: listed_offline looks for this one, and
// mark_custom looks for NOTE_CUSTOM before adding it. Setting and testing must go through the same
// constant.
const QString NOTE_OFFLINE = QStringLiteral("未挂载");
const QString NOTE_NO_LABEL = QStringLiteral("无卷标");
const QString NOTE_READ_ONLY = QStringLiteral("只读");
const QString NOTE_FULL = QStringLiteral("已满");

// The probe's outcome on the record: writable, or not (full or read-only), with its note.
void apply_write_probe(DiscoveredDevice& d, WriteProbe probe) {
  // Full and read-only both leave writable false; the full flag is what lets probe_target tell
  // them apart. The notes are appended without a duplicate check, so a record should pass here
  // once.
  d.writable = probe == WriteProbe::WRITABLE;
  d.full = probe == WriteProbe::FULL;
  if (d.full) d.notes.push_back(NOTE_FULL);
  if (probe == WriteProbe::NOT_WRITABLE) d.notes.push_back(NOTE_READ_ONLY);
}

// Both users of child_dirs, detect_music_dir and music_dir_candidates, catch exactly this
// exception type and answer with an empty result, so a failed listing does not end a scan.
[[noreturn]] void throw_listing(const char* what, const stdfs::path& p, const std::error_code& ec) {
  throw stdfs::filesystem_error(what, p, ec);
}

// Names of the non-hidden first-level folders of `root`, in the order the file system lists
// them; linked folders are left out. Absent entries are no folders; other failures throw.
QStringList child_dirs(const stdfs::path& root) {
  QStringList out;
  std::error_code ec;
  stdfs::directory_iterator it(root, ec);
  if (ec) throw_listing("cannot list folder", root, ec);
  for (const stdfs::directory_iterator end; it != end;) {
    const stdfs::path child = it->path();
    const QString name = fs::from_path(child.filename());
    // The type the listing gave answers for most entries without a system call; only what may
    // be a folder is tested as itself. A linked folder is never a music folder of the device: it
    // may lead anywhere.
    if (!name.startsWith(QLatin1Char('.')) && (it->is_directory(ec) || ec)) {
      // symlink_status does not follow links, so a link to a folder reports the type symlink and
      // fails the directory test below. is_directory above does follow them and would let it
      // through.
      const stdfs::file_status st = stdfs::symlink_status(child, ec);
      if (ec) {
        // An entry that vanished between the listing and this test is passed over; another error
        // means the listing cannot be relied on and ends it.
        if (!fs::is_absent_error(ec)) throw_listing("cannot test entry", child, ec);
      } else if (stdfs::is_directory(st)) {
        out.push_back(name);
      }
    }
    it.increment(ec);
    if (ec) throw_listing("cannot list folder", root, ec);
  }
  return out;
}

// Audio files directly in `dir`, counted up to 5; absent when the folder cannot be read.
std::optional<int> count_audio(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  int count = 0;
  // The cap bounds the work on a large folder over slow USB. It also means that folders with 5 and
  // with 500 songs compare as equal in detect_music_dir.
  for (const stdfs::directory_iterator end; it != end && count < 5;) {
    const stdfs::path child = it->path();
    if (domain::is_audio_ext(text::extension_of(fs::from_path(child.filename())))) {
      // Unlike child_dirs this follows links, so a link to a regular audio file counts. A folder
      // named like "live.mp3" does not, as it is no regular file.
      const stdfs::file_status st = stdfs::status(child, ec);
      if (ec) {
        if (!fs::is_absent_error(ec)) return std::nullopt;
      } else if (stdfs::is_regular_file(st)) {
        ++count;
      }
    }
    it.increment(ec);
    if (ec) return std::nullopt;
  }
  return count;
}

// The final name of a path text ("" for "/").
QString last_name(const QString& path_text) {
  // Cleaning first drops a trailing slash, so "/media/usb/" gives "usb" and not an empty name.
  const QString clean = detail::clean_path_text(path_text);
  if (clean == QLatin1String(".") || clean == QLatin1String("/")) return {};
  return clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
}

// The size test keeps a lone "/" as it is; without it the root would become an empty path.
QString strip_trailing_separators(QString s) {
  while (s.size() > 1 && s.endsWith(QLatin1Char('/'))) s.chop(1);
  return s;
}

// Sorts paths component by component in code-point order.
bool path_less(const stdfs::path& a, const stdfs::path& b) {
  // When one path is the beginning of the other, the shorter sorts first. Comparing whole
  // components keeps "/a/b" ahead of "/a-x/b", which a plain text comparison would reverse because
  // "-" sorts before "/".
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const int c = text::compare_code_points(fs::from_path(*ia), fs::from_path(*ib));
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

}  // namespace

namespace detail {

// The order is the preference: detect_music_dir takes the first name here that the device has,
// whatever order its folders are listed in. Entries must be written as norm_dir_name returns them
// (lower case, spaces for "_" and "-"), or they can never match.
const QStringList MUSIC_DIR_NAMES = {
    QStringLiteral("music"),       QStringLiteral("offline music"), QStringLiteral("my music"),
    QStringLiteral("audio"),       QStringLiteral("mp3"),           QStringLiteral("songs"),
    QStringLiteral("music files"), QStringLiteral("media"),         QStringLiteral("音乐"),
    QStringLiteral("歌曲"),        QStringLiteral("我的音乐"),      QStringLiteral("本地音乐"),
    QStringLiteral("离线音乐"),
};

// Compared with the output of norm_dir_name too, so the same spelling rule holds. These folders
// are left out of the audio count only; music_dir_candidates still offers them.
const std::set<QString> NON_MUSIC_DIR_NAMES = {
    QStringLiteral("$recycle.bin"), QStringLiteral("data"),      QStringLiteral("fm"),
    QStringLiteral("playlist"),     QStringLiteral("playlists"), QStringLiteral("radio"),
    QStringLiteral("record"),       QStringLiteral("recording"), QStringLiteral("recordings"),
    QStringLiteral("recycler"),     QStringLiteral("system"),    QStringLiteral("system volume information"),
    QStringLiteral("trash"),        QStringLiteral("trashes"),   QStringLiteral("voice"),
};

PathResolver set_path_resolver(PathResolver resolver) { return path_resolver_seam().set(std::move(resolver)); }

// Answers 0 or an errno value, which probe_write_access sorts into its outcomes. The order decides
// what the user is told: a volume that is both read-only and full comes out as EROFS, since making
// room would not help there. AT_EACCESS tests the effective user, the one that real writes run as.
int real_write_access(const stdfs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  struct statvfs sv {};
  if (::statvfs(root.c_str(), &sv) != 0) return errno;
  if (sv.f_flag & ST_RDONLY) return EROFS;
  // Making an entry needs write and search rights on the folder; the kernel also refuses an
  // immutable folder here.
  if (::faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  // A volume that states no size (some FUSE and memory file systems) is not called full.
  if (sv.f_blocks > 0 && sv.f_bavail == 0) return ENOSPC;
  return 0;
}

WriteAccess set_write_access(WriteAccess access) { return write_access_seam().set(std::move(access)); }

// The key depends on label, size and mount point, so a change to any of them gives another key.
// The 16 hex digits are the first 64 bits of the hash. Changing the separator or the order would
// change the key of every device.
QString device_key(const QString& label, int64_t total, const QString& mount) {
  const QString joined = label + QLatin1Char('|') + QString::number(total) + QLatin1Char('|') + mount;
  return hash::sha256_hex(joined).left(16);
}

// Makes spellings of one folder name equal: "My_Music" and "my-music" both become "my music". The
// result is for comparison only; callers keep the real name for the path.
QString norm_dir_name(const QString& name) {
  QString s = text::lower(text::strip(name));
  s.replace(QLatin1Char('_'), QLatin1Char(' '));
  s.replace(QLatin1Char('-'), QLatin1Char(' '));
  return text::split_white(s).join(QLatin1Char(' '));
}

// Follows links, so a link to a folder counts as one. An absent path is an ordinary no without a
// log line; other errors, such as a refused permission, are logged at debug level and also answer
// false.
bool safe_is_dir(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::file_status st = stdfs::status(path, ec);
  if (ec) {
    if (!fs::is_absent_error(ec))
      log().debug("跳过无法访问的卷 %s: %s", fs::from_path(path),
                  error_message(stdfs::filesystem_error("status", path, ec)));
    return false;
  }
  return stdfs::is_directory(st);
}

DiscoveredDevice probe_mount(const stdfs::path& cand, const std::optional<QStringList>& notes) {
  const WriteProbe probe = probe_write_access(cand);
  // The sizes stay 0 when statvfs fails, and probe_target then refuses the device for having no
  // free space. Blocks are counted in f_frsize units: 1,000,000 blocks of 4096 bytes are
  // 4,096,000,000 bytes, so both factors are widened to 64 bits before multiplying.
  int64_t total = 0, free = 0;
  struct statvfs sv {};
  if (::statvfs(cand.c_str(), &sv) == 0) {
    total = static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
    // f_bavail leaves out the blocks reserved for the superuser, so this is what an ordinary
    // process can still fill.
    free = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
  }
  DiscoveredDevice d;
  d.mount_path = fs::from_path(cand);
  d.label = last_name(d.mount_path);
  d.total_bytes = total;
  d.free_bytes = free;
  d.is_removable = true;
  d.device_key = device_key(d.label, total, d.mount_path);
  d.notes = notes.value_or(QStringList{});
  apply_write_probe(d, probe);
  return d;
}

// Works on the text alone: "/run//media/./usb/" becomes "/run/media/usb", and an empty text
// becomes ".". A ".." is kept, because dropping it together with the name before it would lead
// elsewhere when that name is a link.
QString clean_path_text(const QString& text) {
  const bool absolute = text.startsWith(QLatin1Char('/'));
  QStringList parts;
  for (const QString& part : text.split(QLatin1Char('/'), Qt::SkipEmptyParts))
    if (part != QLatin1String(".")) parts.push_back(part);
  const QString joined = parts.join(QLatin1Char('/'));
  if (absolute) return QLatin1Char('/') + joined;
  return joined.isEmpty() ? QStringLiteral(".") : joined;
}

QString expand_user(const QString& text) {
  if (!text.startsWith(QLatin1Char('~'))) return text;
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  // For "~bob/x" the slash is at 4, so mid(1, 3) gives "bob" and the rest is "/x". For "~/x" the
  // slash is at 1 and the user is empty, which means the current one. Without a slash, the length
  // -1 takes everything after the "~".
  const QString user = text.mid(1, slash < 0 ? -1 : slash - 1);
  const QString rest = slash < 0 ? QString() : text.mid(slash);
  QString home;
  if (user.isEmpty()) {
    if (const char* env = std::getenv("HOME"); env && *env)
      home = QString::fromUtf8(env);
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
      home = QString::fromUtf8(pw->pw_dir);
  } else if (const passwd* pw = ::getpwnam(user.toUtf8().constData()); pw && pw->pw_dir) {
    home = QString::fromUtf8(pw->pw_dir);
  }
  // An unknown user or a missing home directory throws instead of returning the text unchanged,
  // which would later be taken for a relative path beginning with "~".
  if (home.isEmpty()) throw std::runtime_error("Could not determine home directory.");
  return strip_trailing_separators(home) + rest;
}

// Gives the form in which two paths can be compared: absolute, with links resolved.
// weakly_canonical accepts a tail that does not exist, so the path of an unplugged device still
// resolves. On failure the result is absent, and the callers here fall back to the text they
// started from.
std::optional<QString> resolve_path_text(const QString& text) {
  if (const PathResolver resolver = path_resolver_seam().get()) return resolver(text);
  std::error_code ec;
  const stdfs::path abs = stdfs::absolute(fs::to_path(text), ec);
  if (ec) return std::nullopt;
  const stdfs::path resolved = stdfs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return strip_trailing_separators(fs::from_path(resolved));
}

// Reads lines such as "//srv/share on /Volumes/Share (smbfs, nodev)", which yields
// "/Volumes/Share". Taking the last " (" keeps a mount point whose own name has brackets whole, as
// in "/Volumes/Share (1) (smbfs, nodev)". Lines without either marker are passed over.
std::set<QString> parse_mac_mounts(const QString& listing) {
  static const QString network[] = {"nfs", "smbfs", "afpfs", "webdav", "autofs", "osxfuse", "macfuse"};
  std::set<QString> out;
  for (const QString& line : listing.split(QLatin1Char('\n'))) {
    const qsizetype on = line.indexOf(QLatin1String(" on "));
    if (on < 0) continue;
    const QString rest = line.mid(on + 4);
    const qsizetype paren = rest.lastIndexOf(QLatin1String(" ("));
    if (paren < 0) continue;
    const QString point = text::strip(rest.left(paren));
    const QString after = rest.mid(paren + 2);
    const QString type = text::lower(text::strip(after.left(after.indexOf(QLatin1Char(',')))));
    if (std::find(std::begin(network), std::end(network), type) != std::end(network) && !point.isEmpty())
      out.insert(point);
  }
  return out;
}

std::set<QString> macos_network_mounts() { return {}; }

// The empty object makes enrich_from_diskutil return before it touches the record, so what
// probe_mount read stays in place.
Json diskutil_info(const stdfs::path&) { return Json::object(); }

void enrich_from_diskutil(DiscoveredDevice& device, const Json& info) {
  if (!info.is_object() || info.empty()) return;
  auto text_of = [&](const char* key) { return info.contains(key) ? to_qstring(info[key]) : QString(); };
  // Missing, non-integer, zero and negative values all become 0, which below means "keep what the
  // record has". A useless figure therefore cannot wipe out one that statvfs gave.
  auto positive = [&](const char* key) -> int64_t {
    if (!info.contains(key) || !info[key].is_number_integer()) return 0;
    const int64_t v = info[key].get<int64_t>();
    return v > 0 ? v : 0;
  };
  if (const QString name = text_of("VolumeName"); !name.isEmpty()) device.label = name;
  if (const QString fsname = text_of("FilesystemName"); !fsname.isEmpty()) device.filesystem = fsname;
  const int64_t total = positive("TotalSize");
  int64_t free = positive("FreeSize");
  if (free == 0) free = positive("FreeSpace");
  if (total > 0) device.total_bytes = total;
  if (free > 0) device.free_bytes = free;
  // Label and size go into the key and may just have changed, so it is derived again after them.
  device.device_key = device_key(device.label, device.total_bytes, device.mount_path);
}

// Hashes the resolved path and not the label or size, so the key survives renaming and
// reformatting. merge_custom_devices repeats the same formula; the two must stay alike for keys to
// match. is_user_added relies on the prefix.
QString custom_device_key(const QString& path) {
  const QString resolved = resolve_path_text(path).value_or(path);
  return QStringLiteral("custom-") + hash::sha256_hex(resolved).left(16);
}

// The note is tested first because probe_device_path has already set it on the records it makes.
// An empty alias keeps the label, whereas an empty override_dir does replace the old value. The
// key from label and size gives way to the path key.
void mark_custom(DiscoveredDevice& device, const QString& alias, const QString& override_dir, const QString& key) {
  if (!device.notes.contains(NOTE_CUSTOM)) device.notes.push_back(NOTE_CUSTOM);
  if (!alias.isEmpty()) device.label = alias;
  device.music_dir_override = override_dir;
  device.device_key = key;
}

void merge_custom_devices(std::vector<DiscoveredDevice>& found, bool quiet) {
  // Maps resolved mount paths to positions, not pointers, since found grows in the loop below and
  // may move its elements. Records without a mount path are left out.
  std::map<QString, size_t> index;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].mount_path.isEmpty()) continue;
    index[resolve_path_text(found[i].mount_path).value_or(found[i].mount_path)] = i;
  }
  for (const CustomDevice& entry : load_custom_devices()) {
    const QString& stored = entry.path;
    const QString resolved = resolve_path_text(stored).value_or(stored);
    const QString key = QStringLiteral("custom-") + hash::sha256_hex(resolved).left(16);
    // The device was also found by itself: the entry's settings go onto that record and no second
    // one is added. From here on it counts as user-added, because mark_custom replaces its key.
    if (auto hit = index.find(resolved); hit != index.end()) {
      mark_custom(found[hit->second], entry.alias, entry.music_dir_override, key);
      log().debug("自定义设备与自动发现重复，套用条目设置: %s", stored);
      remember_custom_mount(stored);
      continue;
    }
    // A folder off the mount its record names is the disk beneath the mount point: it is listed
    // offline, and not even probed. A missing folder fails the probe by itself.
    const bool connected = !detail::safe_is_dir(fs::to_path(resolved)) || custom_device_connected(entry);
    // An entry that is off its mount gets a ready-made failure instead of a probe, so it takes the
    // same offline branch as one whose probe failed.
    DeviceProbe probe = connected ? probe_device_path(stored, quiet)
                                  : DeviceProbe{stored, std::nullopt, not_connected_text(resolved), {}};
    if (!probe.ok()) {
      // An offline entry stays in the list with its usual key, so it can be recognised when it is
      // plugged in again. Sizes are not set, and NOTE_OFFLINE keeps discover from looking for a
      // music folder there.
      DiscoveredDevice placeholder;
      placeholder.mount_path = resolved;
      placeholder.label = entry.alias.isEmpty() ? last_name(stored) : entry.alias;
      placeholder.writable = false;
      placeholder.is_removable = true;
      placeholder.device_key = key;
      placeholder.notes = {NOTE_CUSTOM, NOTE_OFFLINE};
      placeholder.music_dir_override = entry.music_dir_override;
      found.push_back(std::move(placeholder));
      log().log(quiet ? DEBUG : WARNING, "自定义设备离线（未挂载，保留条目待插回）: %s（%s）", stored, probe.error);
      continue;
    }
    DiscoveredDevice device = std::move(*probe.device);
    mark_custom(device, entry.alias, entry.music_dir_override, key);
    found.push_back(device);
    remember_custom_mount(stored);
    if (!quiet) {
      log().info("发现自定义设备: mount=%s label=%s fs=%s total=%d free=%d writable=%s 覆盖=%r", device.mount_path,
                 device.label, device.filesystem, device.total_bytes, device.free_bytes, device.writable,
                 device.music_dir_override.isEmpty() ? QStringLiteral("(自动)") : device.music_dir_override);
    }
  }
}

}  // namespace detail

WriteProbe probe_write_access(const stdfs::path& root) {
  const detail::WriteAccess access = write_access_seam().get();
  // An installed access function replaces the real check completely and must answer in the same
  // way, with 0 or an errno value.
  const int err = access ? access(root) : detail::real_write_access(root);
  if (err == 0) return WriteProbe::WRITABLE;
  const std::error_code ec(err, std::generic_category());
  log().debug("写探测失败 %s: %s", fs::from_path(root),
              error_message(stdfs::filesystem_error("cannot write", root, ec)));
  // A used-up quota (EDQUOT) counts as full like ENOSPC, since deleting files cures both. Other
  // errors, including a missing folder, count as not writable.
  return err == ENOSPC || err == EDQUOT ? WriteProbe::FULL : WriteProbe::NOT_WRITABLE;
}

bool probe_writability(const stdfs::path& root) { return probe_write_access(root) == WriteProbe::WRITABLE; }

std::pair<bool, QString> probe_target(const DiscoveredDevice& device) {
  // A full device is writable in principle; calling it read-only sends the user looking for a
  // write-protect switch instead of making room.
  if (!device.writable && device.full) return {false, QStringLiteral("设备已满，无法写入: ") + device.mount_path};
  if (!device.writable) return {false, QStringLiteral("设备只读或写探测失败: ") + device.mount_path};
  // Reached by a device that passed the write probe but whose free space is unknown or zero, for
  // example when statvfs failed or the volume states no size, which real_write_access does not
  // call full.
  if (device.free_bytes <= 0) return {false, QStringLiteral("设备剩余容量为 0 或无法读取")};
  log().info("目标就绪: %s free=%d", device.mount_path, device.free_bytes);
  return {true, QStringLiteral("ok")};
}

// Looks for a known name first and counts audio files only if there is none, so an empty "Music"
// folder wins over a full one named "Stuff". An empty result means the device root; a root that
// cannot be listed gives the same.
QString detect_music_dir(const stdfs::path& root, bool quiet) {
  const QString root_text = fs::from_path(root);
  QStringList children;
  try {
    children = child_dirs(root);
  } catch (const stdfs::filesystem_error& e) {
    log().debug("音乐目录识别失败（用根）%s: %s", root_text, error_message(e));
    return {};
  }
  std::map<QString, QString> by_norm;
  // try_emplace keeps the first folder listed when two names normalise alike, such as "My Music"
  // and "my_music".
  for (const QString& child : children) by_norm.try_emplace(detail::norm_dir_name(child), child);
  for (const QString& name : detail::MUSIC_DIR_NAMES) {
    if (auto hit = by_norm.find(name); hit != by_norm.end()) {
      if (!quiet) log().info("音乐目录识别: %s -> %s（按名称）", root_text, hit->second);
      return hit->second;
    }
  }
  QString best;
  int best_count = 0;
  for (const QString& child : children) {
    if (detail::NON_MUSIC_DIR_NAMES.count(detail::norm_dir_name(child))) continue;
    const std::optional<int> count = count_audio(root / fs::to_path(child));
    // The strict comparison leaves a tie with the folder listed first. With folders of 3, 40 and
    // 12 songs the counts are 3, 5 and 5, so the second wins. An unreadable folder has no count
    // and is passed over.
    if (count && *count > best_count) {
      best = child;
      best_count = *count;
    }
  }
  if (!best.isEmpty()) {
    if (!quiet) log().info("音乐目录识别: %s -> %s（按音频数 %d）", root_text, best, best_count);
    return best;
  }
  if (!quiet) log().info("音乐目录识别: %s -> 未识别，用根目录", root_text);
  return {};
}

QStringList music_dir_candidates(const stdfs::path& root, int limit) {
  QStringList names;
  try {
    names = child_dirs(root);
  } catch (const stdfs::filesystem_error& e) {
    log().debug("音乐目录候选列举失败 %s: %s", fs::from_path(root), error_message(e));
    return {};
  }
  text::sort_code_points(names);
  const QString detected = detect_music_dir(root, true);
  // The detected folder goes to the front and the others keep their sorted order. This comes
  // before the cut to limit, which could otherwise drop it.
  if (const qsizetype at = names.indexOf(detected); !detected.isEmpty() && at > 0) names.move(at, 0);
  // A negative limit is raised to 0 and gives an empty list, because mid would read the length -1
  // as "to the end".
  if (limit < names.size()) names = names.mid(0, std::max(limit, 0));
  return names;
}

DeviceProbe probe_device_path(const QString& raw, bool quiet) {
  if (text::is_blank(raw)) return DeviceProbe{QStringLiteral("."), std::nullopt, QStringLiteral("未选择设备目录"), {}};
  // Expanding comes before cleaning, so a double slash left by a home directory of "/" is removed
  // here.
  const QString path_text = detail::clean_path_text(detail::expand_user(raw));
  const stdfs::path path = fs::to_path(path_text);
  if (!quiet) log().info("开始探测设备目录: %s", path_text);
  // quiet lowers the expected failures, a missing path or one that is no folder, to debug level. A
  // path that exists but cannot be reached is logged as an error in either case.
  const int level = quiet ? DEBUG : WARNING;
  auto failure = [&](const QString& reason) { return DeviceProbe{path_text, std::nullopt, reason, {}}; };

  std::error_code ec;
  const stdfs::file_status st = stdfs::status(path, ec);
  if (ec && !fs::is_absent_error(ec)) {
    const QString reason =
        QStringLiteral("无法访问 ") + path_text + QStringLiteral(": ") + QString::fromStdString(ec.message());
    log().log_failure(ERROR, std::make_exception_ptr(stdfs::filesystem_error("status", path, ec)),
                      "设备目录探测失败: %s", reason);
    return failure(reason);
  }
  if (ec || !stdfs::exists(st)) {
    const QString reason = QStringLiteral("目录不存在（设备未挂载？）: ") + path_text;
    log().log(level, "设备目录探测失败: %s", reason);
    return failure(reason);
  }
  if (!stdfs::is_directory(st)) {
    const QString reason = QStringLiteral("不是目录: ") + path_text;
    log().log(level, "设备目录探测失败: %s", reason);
    return failure(reason);
  }

  DiscoveredDevice device;
  QStringList candidates;
  try {
    device = detail::probe_mount(path, QStringList{NOTE_CUSTOM});
    detail::enrich_from_diskutil(device, detail::diskutil_info(path));
    // This runs its own detection quietly, so the result is logged once at most, by the call on
    // the next line.
    candidates = music_dir_candidates(path);
    device.music_dir = detect_music_dir(path, quiet);
  } catch (const std::exception& e) {
    log().exception("设备目录探测异常 %s: %s", path_text, error_message(e));
    return failure(QStringLiteral("探测失败: ") + error_message(e));
  }
  if (!quiet) {
    log().info("设备目录探测完成: %s label=%s fs=%s total=%d free=%d writable=%s 音乐目录=%s 候选=%d", path_text,
               device.label, device.filesystem, device.total_bytes, device.free_bytes, device.writable,
               device.music_dir.isEmpty() ? QStringLiteral("(根)") : device.music_dir,
               static_cast<int64_t>(candidates.size()));
  }
  return DeviceProbe{path_text, std::move(device), QString(), std::move(candidates)};
}

std::vector<DiscoveredDevice> scan_mount_bases(const std::vector<stdfs::path>& bases, bool quiet,
                                               const std::optional<std::set<QString>>& skip_paths) {
  static const QString skip_names[] = {"Update", "Recovery", "VM", "Preboot"};
  const std::set<QString> skip = skip_paths.value_or(std::set<QString>{});
  std::vector<DiscoveredDevice> out;
  for (const stdfs::path& base : bases) {
    if (!detail::safe_is_dir(base)) continue;
    // Below /run/media the first level is one folder per user and the volumes lie under it, as in
    // /run/media/ann/USB. In other bases the entries themselves are the candidates.
    const bool two_levels = fs::from_path(base) == QLatin1String("/run/media");
    std::vector<stdfs::path> matches;
    std::error_code ec;
    stdfs::directory_iterator it(base, ec);
    if (ec) {
      log().debug("挂载点枚举失败 %s: %s", fs::from_path(base),
                  error_message(stdfs::filesystem_error("list", base, ec)));
      continue;
    }
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (!two_levels) {
        matches.push_back(it->path());
        continue;
      }
      std::error_code sub_ec;
      // The separate error code confines a failure to this one entry: a plain file or another
      // user's closed folder adds nothing, and the outer listing goes on.
      for (stdfs::directory_iterator sub(it->path(), sub_ec), sub_end; !sub_ec && sub != sub_end; sub.increment(sub_ec))
        matches.push_back(sub->path());
    }
    std::sort(matches.begin(), matches.end(), path_less);
    for (const stdfs::path& match : matches) {
      const QString text = fs::from_path(match);
      // Tested before the first stat of the path, since a stat on a network volume whose server is
      // gone can block for a long time. The texts must match exactly.
      if (skip.count(text)) {
        log().debug("跳过网络卷 %s（不是 USB 设备）", text);
        continue;
      }
      if (!detail::safe_is_dir(match)) continue;
      const QString name = fs::from_path(match.filename());
      if (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1String("Macintosh HD")) ||
          std::find(std::begin(skip_names), std::end(skip_names), name) != std::end(skip_names)) {
        log().debug("跳过系统/隐藏卷 %s", text);
        continue;
      }
      DiscoveredDevice d = detail::probe_mount(match);
      detail::enrich_from_diskutil(d, detail::diskutil_info(match));
      out.push_back(d);
      if (!quiet) {
        log().info("发现设备: mount=%s label=%s fs=%s total=%d free=%d writable=%s key=%s", d.mount_path, d.label,
                   d.filesystem, d.total_bytes, d.free_bytes, d.writable, d.device_key);
      }
    }
  }
  return out;
}

std::vector<DiscoveredDevice> discover(const DiscoverOptions& options) {
  const DriveSource& source = options.drives ? *options.drives : default_drive_source();
  std::vector<DiscoveredDevice> found;
  std::vector<DriveEntry> drives;
  try {
    drives = source.drives();
  } catch (const std::exception& e) {
    log().exception("枚举盘符失败: %s", error_message(e));
    // Without a drive list the result is empty altogether; the user-added devices are not merged
    // in either.
    return {};
  }
  for (const DriveEntry& drive : drives) {
    if (drive.type != DRIVE_REMOVABLE) {
      log().debug("跳过非可移动盘 %s type=%d", drive.root, drive.type);
      continue;
    }
    const DriveInfo info = source.drive_info(drive.root);
    const WriteProbe probe = probe_write_access(fs::to_path(drive.root));
    DiscoveredDevice d;
    d.mount_path = drive.root;
    d.label = info.label;
    d.filesystem = info.filesystem;
    d.total_bytes = info.total_bytes;
    d.free_bytes = info.free_bytes;
    d.is_removable = true;
    d.device_key = detail::device_key(info.label, info.total_bytes, drive.root);
    if (info.label.isEmpty()) d.notes.push_back(NOTE_NO_LABEL);
    apply_write_probe(d, probe);
    found.push_back(d);
    if (!options.quiet) {
      log().info("发现设备: mount=%s label=%s fs=%s total=%d free=%d writable=%s key=%s", drive.root, d.label,
                 d.filesystem, d.total_bytes, d.free_bytes, d.writable, d.device_key);
    }
  }
  // Must follow the drive loop, so that an entry for a drive already found is merged into its
  // record. It must also precede the music folder search, which passes over the offline records
  // added here.
  detail::merge_custom_devices(found, options.quiet);
  for (DiscoveredDevice& d : found) {
    if (d.music_dir.isEmpty() && !listed_offline(d) && detail::safe_is_dir(fs::to_path(d.mount_path)))
      d.music_dir = detect_music_dir(fs::to_path(d.mount_path), options.quiet);
  }
  if (found.empty() && !options.quiet)
    // The headphones show as a drive only in their storage (USB MSC) mode, and here only once the
    // drive is mounted.
    log().warning("未发现可移动设备（耳机需处于 USB MSC 存储模式并已挂载；确认原装磁吸线已连接）");
  return found;
}

// Judges by the note the record got when it was listed and does not look at the device again.
bool listed_offline(const DiscoveredDevice& device) { return device.notes.contains(NOTE_OFFLINE); }

stdfs::path device_volume_root(const DiscoveredDevice& device) { return fs::to_path(device.mount_path); }

bool is_user_added(const DiscoveredDevice& device) { return device.device_key.startsWith(QStringLiteral("custom-")); }

}  // namespace corvalen::devices
