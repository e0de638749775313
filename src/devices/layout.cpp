/*
 * Works out where a device keeps its data and its music, and which older data folders are still on
 * it. resolve_layout() leads: it settles the mount and volume root, picks the base folder, reads
 * the layout record there and falls back to detected values when there is none. It then lists the
 * older data folders through detail::candidates() and detail::count_root(). Only its "write" mode
 * creates anything, and only where no layout record exists yet. Path comparisons here work on
 * whole components and mostly need both sides in the form resolved() gives. The mount list and the
 * write check can be replaced through two process-wide seams.
 */
#include "devices/layout.h"
#include "domain/device_data.h"
#include "util/seam.h"

#include "devices/drives.h"

#include "base/logging_setup.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/repr.h"
#include "util/text.h"

#include <algorithm>
#include <mutex>
#include <unistd.h>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("devices.layout"); }

// An empty function in either seam stands for the real system: mount_points() and may_write() test
// what they get before calling it.
Seam<MountPointsSource>& mount_seam() {
  static Seam<MountPointsSource> s;
  return s;
}
Seam<WriteCheck>& write_seam() {
  static Seam<WriteCheck> s;
  return s;
}

// A missing or unreadable table gives an empty list, and volume_root_for() then takes the folder
// itself as the volume. Exceptions from a replaced source are passed on.
std::vector<stdfs::path> mount_points() {
  const MountPointsSource source = mount_seam().get();
  if (source) return source();
  try {
    auto text = fs::read_file_if_exists("/proc/self/mountinfo");
    return text ? detail::mount_points_from(*text) : std::vector<stdfs::path>{};
  } catch (const std::exception&) {
    return {};
  }
}

// "/media/usb/" has an empty last component and becomes "/media/usb". The has_relative_path() test
// ends the loop at "/", whose parent is "/" again.
stdfs::path strip_trailing(stdfs::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// True when `p` is `base` or lies below it, comparing the (normalised) components as written.
bool is_under(const stdfs::path& base, const stdfs::path& p) {
  // Going by components rather than by text keeps "/media/usb10" from counting as below
  // "/media/usb".
  auto q = p.begin(), qe = p.end();
  for (const stdfs::path& part : base) {
    if (part.empty()) continue;  // a trailing separator
    if (q == qe || part != *q) return false;
    ++q;
  }
  return true;
}

// Gives a null value for a missing member or a parent that is no object, so lookups can be chained
// without checks. The null value is static, so the returned reference stays valid; otherwise it
// lives only as long as obj.
const Json& member(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Looks for the marker text that declares a folder migrated; candidates() leaves such folders out.
// No README means not migrated.
bool readme_says_migrated(const stdfs::path& folder) {
  try {
    auto bytes = fs::read_file_if_exists(folder / "README.txt", domain::MAX_DEVICE_JSON_BYTES);
    return bytes && text::from_utf8(*bytes).contains(QStringLiteral("已迁移"));
  } catch (const std::exception&) {
    return false;  // an unreadable note does not hide the folder
  }
}

// The number of distinct members of a manifest's "files" object, without building the
// document (older manifests list thousands of files). A file that is damaged, or whose top
// level is no object, counts as 1: there is something to look at.
class FilesCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Scalars matter only at the top level, where they end the reading of "files": value() clears
  // in_files_ for them.
  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t&) override { return value(false); }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    // Runs before the depth is raised, so depth 0 is the document itself and depth 1 a member's
    // value. In {"files":{"a":1,"b":{"c":2}}} the inner object opens at depth 1, "a" and "b"
    // arrive as keys at depth 2 and are stored, and "c" at depth 3 is ignored, which makes the
    // count 2.
    if (depth_ == 0) top_is_object_ = true;
    // Has to be set before value() is called, which reads it to decide in_files_.
    if (depth_ == 1 && key_is_files_) files_is_object_ = true;
    value(true);
    ++depth_;
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override {
    value(true);
    ++depth_;
    return true;
  }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_is_files_ = k == "files";
      if (key_is_files_) {  // a repeated member replaces the earlier one
        names_.clear();
        files_is_object_ = false;
      }
    } else if (depth_ == 2 && in_files_) {
      names_.insert(k);
    }
    return true;
  }
  // Returning false stops the parser and makes sax_parse() fail, which count_manifest_files()
  // turns into 1.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // A top level like [] gives 1, while an object whose "files" is missing or is no object, as in
  // {"files":[]}, gives 0.
  int count() const { return !top_is_object_ ? 1 : files_is_object_ ? static_cast<int>(names_.size()) : 0; }

 private:
  // Called for every value; tracks whether the value of "files" at the top is being read.
  bool value(bool container) {
    // Deeper values leave the flag alone, so it holds from the opening of "files" until the next
    // top-level value.
    if (depth_ == 1) in_files_ = key_is_files_ && container && files_is_object_;
    return true;
  }
  // The number of objects and arrays open at the moment.
  int depth_ = 0;
  bool top_is_object_ = false, key_is_files_ = false, files_is_object_ = false, in_files_ = false;
  std::set<std::string> names_;
};

// Every form of damage gives 1 rather than 0, so a folder with a broken manifest is not taken for
// an empty one. The byte-order mark is tested here because the parser would skip it without
// complaint.
int count_manifest_files(const std::string& bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF) return 1;  // byte-order mark
  if (!text::is_valid_utf8(bytes)) return 1;
  FilesCounter counter;
  if (!nlohmann::json::sax_parse(bytes, &counter)) return 1;
  return counter.count();
}

bool ends_with_json(const QString& name) { return name.endsWith(QLatin1String(".json"), Qt::CaseInsensitive); }

}  // namespace

// The names are in lower case because candidates() lowers a folder's name before looking it up; an
// entry with a capital letter would never match.
const std::set<QString>& system_dirs() {
  static const std::set<QString> dirs{
      QStringLiteral(".fseventsd"), QStringLiteral("system volume information"), QStringLiteral("$recycle.bin"),
      QStringLiteral(".trashes"),   QStringLiteral(".documentrevisions-v100"),   QStringLiteral("lost+found"),
      QStringLiteral(".vol"),       QStringLiteral(".spotlight-v100"),           QStringLiteral(".temporaryitems")};
  return dirs;
}

// ---- DeviceLayout ----

QString DeviceLayout::storage_base() const {
  // The trailing separator has to go first: the parent of "/media/usb/data/" is "/media/usb/data",
  // not "/media/usb".
  return fs::from_path(strip_trailing(fs::to_path(data_root)).parent_path());
}

// A name that safe_rel() reduces to nothing gives the data folder itself.
QString DeviceLayout::dir(const QString& name) const {
  const QString safe = safe_rel(name);
  stdfs::path root = fs::to_path(data_root);
  return fs::from_path(safe.isEmpty() ? root : root / fs::to_path(safe));
}

QString DeviceLayout::audio_path(const QString& device_name) const {
  return fs::from_path(fs::to_path(music_root) / fs::to_path(device_name));
}

// rel() is empty when the data folder lies outside the volume; its last component then stands in
// for the path.
QString DeviceLayout::relative_data() const {
  QString r = rel(fs::to_path(volume_root), fs::to_path(data_root));
  if (!r.isEmpty()) return r;
  return fs::from_path(strip_trailing(fs::to_path(data_root)).filename());
}

QString DeviceLayout::relative_music() const { return rel(fs::to_path(volume_root), fs::to_path(music_root)); }

// ---- paths ----

stdfs::path resolved(const stdfs::path& p) {
  // Links are followed as far as the path exists and the missing rest is normalised, so folders
  // not made yet can be resolved too. When the file system refuses, the path is only normalised as
  // text. With trailing separators gone, two results can be compared with ==.
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(p, ec);
  if (ec) abs = p;
  stdfs::path r = stdfs::weakly_canonical(abs, ec);
  if (ec) r = abs.lexically_normal();
  return strip_trailing(r);
}

// Picks the deepest mount point that holds the folder. With "/" and "/media/usb" mounted,
// "/media/usb/Music" gives "/media/usb", while "/home/u/player" is held by "/" alone and gives
// itself.
stdfs::path volume_root_for(const stdfs::path& path) {
  const stdfs::path r = resolved(path);
  std::optional<stdfs::path> best;
  size_t best_len = 0;
  for (const stdfs::path& m0 : mount_points()) {
    stdfs::path m = strip_trailing(m0.lexically_normal());
    if (!is_under(m, r)) continue;
    size_t len = static_cast<size_t>(std::distance(m.begin(), m.end()));
    if (!best || len > best_len) {
      best = m;
      best_len = len;
    }
  }
  // The system's root holds no device data: a folder on it is a device of its own.
  if (!best || *best == best->root_path()) return r;
  return *best;
}

// Both sides are resolved first, so links do not matter. The result is "." for the same folder,
// "Music/Rock" for a folder below and empty for a target outside base; callers must keep "." and
// empty apart.
QString rel(const stdfs::path& base, const stdfs::path& target) {
  const stdfs::path b = resolved(base), t = resolved(target);
  if (b == t) return QStringLiteral(".");
  if (!is_under(b, t)) return {};
  return fs::from_path(t.lexically_relative(b).generic_string());
}

// Searches from folder upwards to device_root, once for the canonical name and then again for the
// legacy one. A canonical folder at the device root therefore wins over a legacy one right beside
// the music. A folder outside device_root gives an empty chain and no result.
std::optional<stdfs::path> find_data_root(const stdfs::path& folder, const stdfs::path& device_root) {
  // Works on the text of the path only and follows no links, so the returned path keeps the
  // spelling the caller used.
  const auto normal = [](const stdfs::path& p) {
    std::error_code ec;
    stdfs::path a = stdfs::absolute(p, ec);
    if (ec) a = p;
    return strip_trailing(a.lexically_normal());
  };
  const stdfs::path bound = normal(device_root);
  std::vector<stdfs::path> chain;
  for (stdfs::path c = normal(folder);; c = c.parent_path()) {
    if (!fs::is_within(bound, c)) break;
    chain.push_back(c);
    // The parent of "/" is "/", so without this test a search bounded by the root would never end.
    if (c == c.parent_path()) break;
  }
  for (const char* name : {domain::CANONICAL_DATA_DIR_NAME, domain::LEGACY_DATA_DIR_NAME}) {
    for (const stdfs::path& c : chain) {
      const stdfs::path p = c / name;
      std::error_code ec;
      const stdfs::file_status st = stdfs::status(p, ec);
      // Only a missing entry counts as not found. If a read failure did as well, device_folders()
      // would answer with the canonical folder at the device root although data may exist
      // elsewhere.
      if (ec && !fs::is_absent_error(ec)) throw stdfs::filesystem_error("stat", p, ec);
      if (!ec && stdfs::is_directory(st)) return p;
    }
  }
  return std::nullopt;
}

// When no data folder is found, the canonical one under device_root is named but not created.
DeviceFolders device_folders(const stdfs::path& music_root, const stdfs::path& device_root) {
  std::optional<stdfs::path> data = find_data_root(music_root, device_root);
  return {music_root, data ? *data : device_root / domain::CANONICAL_DATA_DIR_NAME, device_root};
}

// Without a recorded root, the answer is the leading part both paths share: "/media/usb/Music" and
// "/media/usb/data" give "/media/usb". Trailing separators are removed so that an empty component
// does not take part in the comparison.
stdfs::path DeviceFolders::device_root() const {
  if (!root.empty()) return root;
  const stdfs::path a = strip_trailing(music_root.lexically_normal()), b = strip_trailing(data_root.lexically_normal());
  stdfs::path common;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) common /= *i;
  return common;
}

// With both arguments equal the search covers this one folder and nothing above it.
DeviceFolders device_folders(const stdfs::path& device_root) { return device_folders(device_root, device_root); }

MountPointsSource set_mount_points_source(MountPointsSource source) { return mount_seam().set(std::move(source)); }

WriteCheck set_write_check(WriteCheck check) { return write_seam().set(std::move(check)); }

// access() answers for the real user id and fails for a folder that does not exist, so a missing
// folder is not writable. A replaced check that throws counts as a no.
bool may_write(const stdfs::path& folder) {
  const WriteCheck check = write_seam().get();
  try {
    if (check) return check(folder);
    return ::access(folder.c_str(), W_OK) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- steps ----

namespace detail {

// Takes every file system type, unlike LinuxDriveSource::mounts(), and keeps repeated points;
// volume_root_for() only needs the deepest match, so repeats change nothing.
std::vector<stdfs::path> mount_points_from(std::string_view mountinfo) {
  std::vector<stdfs::path> out;
  for (const MountEntry& m : mounts::parse_mountinfo(mountinfo))
    if (m.mount_point.startsWith('/')) out.push_back(fs::to_path(m.mount_point));
  return out;
}

// The first non-empty choice wins: the explicit subfolder, then the user's override, then the
// detected folder, then the mount itself. The second part of the result names which one it was and
// ends up in the layout as music_source. The folder is joined to the mount, not to the volume
// root.
MusicRoot music_root(const stdfs::path&, const stdfs::path& mount, const QString& music_dir,
                     const QString& music_dir_override, const QString& target_subdir) {
  QString sub, source;
  if (!target_subdir.isEmpty()) {
    // A folder on the device is named relative to it; "/Music" would otherwise quietly become
    // "Music", as ".." would leave the device.
    const QString typed = text::strip(target_subdir);
    if (typed.startsWith(QLatin1Char('/')) || typed.startsWith(QLatin1Char('\\')))
      throw std::invalid_argument(("布局路径不能是绝对路径: " + repr(typed)).toStdString());
    sub = safe_rel(target_subdir);
    source = QStringLiteral("explicit");
  } else if (!music_dir_override.isEmpty()) {
    // "." is a deliberate choice of the device's root. It gives the same folder as no choice at
    // all but keeps the source "override", and the detected folder is not used.
    sub = music_dir_override == QLatin1String(".") ? QString() : safe_rel(music_dir_override);
    source = QStringLiteral("override");
  } else if (!music_dir.isEmpty()) {
    sub = safe_rel(music_dir);
    source = QStringLiteral("auto");
  } else {
    source = QStringLiteral("root");
  }
  return {sub.isEmpty() ? mount : mount / fs::to_path(sub), source};
}

// Data goes to the volume root when it can be written, else to the mount. For a device at
// "/media/usb/Music" on the volume "/media/usb", that is "/media/usb" if writable, with the anchor
// "volume", and otherwise "/media/usb/Music" with "device". When both are the same folder the
// write check is not asked.
std::pair<stdfs::path, QString> data_base(const stdfs::path& volume_root, const stdfs::path& mount) {
  if (mount == volume_root) return {volume_root, QStringLiteral("volume")};
  if (may_write(volume_root)) return {volume_root, QStringLiteral("volume")};
  return {mount, QStringLiteral("device")};
}

// Gathers places where a legacy data folder may lie, then admits those that exist, stay on the
// device and are not marked as migrated. The offers come from the two roots, the music folders
// known by name and the first-level folders of the volume. Results are resolved paths in the order
// offered.
std::vector<stdfs::path> candidates(const stdfs::path& volume_root, const stdfs::path& mount, const QString& music_dir,
                                    const QString& music_dir_override, const QString& target_subdir) {
  std::vector<stdfs::path> offered;
  offered.push_back(volume_root / domain::LEGACY_DATA_DIR_NAME);
  if (mount != volume_root) offered.push_back(mount / domain::LEGACY_DATA_DIR_NAME);
  for (const QString* value : {&music_dir, &music_dir_override, &target_subdir}) {
    if (value->isEmpty() || *value == QLatin1String(".")) continue;
    const QString safe = safe_rel(*value);
    if (safe.isEmpty()) continue;
    offered.push_back(volume_root / fs::to_path(safe) / domain::LEGACY_DATA_DIR_NAME);
    if (mount != volume_root) offered.push_back(mount / fs::to_path(safe) / domain::LEGACY_DATA_DIR_NAME);
  }
  {
    std::error_code ec;
    std::vector<std::pair<QString, stdfs::path>> entries;
    stdfs::directory_iterator it(volume_root, ec), end;
    // A failure while listing ends the scan but keeps the entries read so far.
    for (; !ec && it != end; it.increment(ec)) {
      const stdfs::path p = it->path();
      entries.emplace_back(fs::from_path(p.filename()), p);
    }
    // Holds pointers into entries, which must not grow or move from here on.
    std::vector<std::pair<QString, const std::pair<QString, stdfs::path>*>> keyed;
    keyed.reserve(entries.size());
    for (const auto& e : entries) keyed.emplace_back(text::casefold(e.first), &e);
    // Only the first entries in this order are looked at: they are picked, not all sorted (a
    // device of many songs in its root folder holds tens of thousands).
    const auto first = keyed.begin() + std::min(keyed.size(), size_t(FIRST_LEVEL_SCAN_LIMIT));
    // The case-folded name decides, and the original name breaks ties such as "Music" and "music",
    // so the pick does not depend on the order in which the directory lists them.
    std::partial_sort(keyed.begin(), first, keyed.end(), [](const auto& a, const auto& b) {
      int c = text::compare_code_points(a.first, b.first);
      return c != 0 ? c < 0 : text::code_point_less(a.second->first, b.second->first);
    });
    keyed.erase(first, keyed.end());
    // Files use up the limit too, because the folder test comes after the pick; this bounds the
    // number of status calls on a slow device.
    for (const auto& k : keyed) {
      const QString& name = k.second->first;
      std::error_code dec;
      // Follows links, so a linked folder passes here; where it leads is checked further down.
      if (!stdfs::is_directory(k.second->second, dec) || dec) continue;
      if (system_dirs().count(text::lower(name)) || name.startsWith('.')) continue;
      if (name == QLatin1String(domain::LEGACY_DATA_DIR_NAME) || name == QLatin1String(domain::CANONICAL_DATA_DIR_NAME))
        continue;
      offered.push_back(k.second->second / domain::LEGACY_DATA_DIR_NAME);
    }
  }

  // The candidates are compared in resolved form, so both bounds need the same form, or a device
  // reached through a link would reject its own folders.
  const stdfs::path vol_r = resolved(volume_root), mount_r = resolved(mount);
  std::vector<stdfs::path> admitted;
  for (const stdfs::path& p : offered) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(p, ec);
    if (ec) continue;
    stdfs::path r = stdfs::weakly_canonical(abs, ec);
    if (ec) continue;
    r = strip_trailing(r);
    if (!stdfs::is_directory(r, ec) || ec) continue;
    // A link that leads off the device is no data folder of this device.
    if (!is_under(vol_r, r) && !is_under(mount_r, r)) continue;
    // The same folder is often offered twice, for instance as the detected music folder and again
    // by the first-level scan. Comparing resolved paths also catches two links to one folder.
    if (std::find(admitted.begin(), admitted.end(), r) != admitted.end()) continue;
    if (readme_says_migrated(r)) continue;
    admitted.push_back(r);
  }
  return admitted;
}

// Counts what a legacy folder holds, so that the caller can tell an empty leftover from one worth
// migrating. Parts that are missing keep their default values.
LegacyRoot count_root(const stdfs::path& folder) {
  LegacyRoot root;
  root.path = fs::from_path(folder);
  std::error_code ec;
  auto mt = stdfs::last_write_time(folder, ec);
  if (!ec) {
    // The file clock may have another epoch than the system clock, so the age is carried over: for
    // a folder changed 60 seconds ago the first difference is -60 s, and adding the system time
    // gives now minus 60 s in Unix time.
    auto since = mt.time_since_epoch() - stdfs::file_time_type::clock::now().time_since_epoch() +
                 std::chrono::system_clock::now().time_since_epoch();
    root.mtime = std::chrono::duration<double>(since).count();
  }
  const stdfs::path playlists = folder / "playlists";
  if (stdfs::is_directory(playlists, ec)) {
    int n = 0;
    stdfs::directory_iterator it(playlists, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const QString name = fs::from_path(it->path().filename());
      // The extension matches in any case, so "Mix.JSON" counts, while "scene-ui.json" is left out
      // of the number of playlists.
      if (ends_with_json(name) && name != QLatin1String("scene-ui.json")) ++n;
    }
    // A listing that broke off counts as 0, not as the part seen so far; the covers below follow
    // the same rule.
    root.playlists = ec ? 0 : n;
  }
  ec.clear();
  const stdfs::path manifest = folder / "manifest.json";
  if (stdfs::is_regular_file(manifest, ec)) {
    try {
      auto bytes = fs::read_file_if_exists(manifest, domain::MAX_DEVICE_JSON_BYTES);
      // No bytes means the file went away after the test above, which is treated like damage.
      root.manifest_files = bytes ? count_manifest_files(*bytes) : 1;
    } catch (const std::exception&) {
      root.manifest_files = 1;  // damaged: there is something to look at
    }
  }
  ec.clear();
  const stdfs::path covers = folder / "covers";
  if (stdfs::is_directory(covers, ec)) {
    int n = 0;
    stdfs::directory_iterator it(covers, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      // Subfolders do not count, and an entry whose type cannot be read is passed over with its
      // own error code, so the listing goes on.
      if (it->is_regular_file(fec) && !fec) ++n;
    }
    root.covers = ec ? 0 : n;
  }
  return root;
}

}  // namespace detail

// ---- resolution ----

DeviceLayout resolve_layout(const DiscoveredDevice& device, const QString& mode,
                            const std::optional<QString>& volume_root_arg, const QString& target_subdir,
                            const QStringList& features, const fs::Beneath* io) {
  // Checked before any file is touched, so a misspelt mode cannot pass for "read".
  if (mode != QLatin1String("read") && mode != QLatin1String("write"))
    throw std::invalid_argument(("未知 mode: " + repr(mode)).toStdString());
  if (device.mount_path.isEmpty()) throw std::invalid_argument("设备路径为空");

  // data_base() and candidates() compare mount and volume root with ==, which needs both in
  // resolved form.
  const stdfs::path mount = resolved(fs::to_path(device.mount_path));
  // A folder the user added as a device is a volume of its own: its data stays inside it, never
  // at the mount point of whatever disk the folder happens to sit on.
  const stdfs::path vol = volume_root_arg         ? resolved(fs::to_path(*volume_root_arg))
                          : is_user_added(device) ? mount
                                                  : volume_root_for(mount);
  // Made from label and size, so it changes when the device is renamed; an id stored in the layout
  // replaces it below.
  const QString device_fp = fingerprint(device.label, device.total_bytes);

  const detail::MusicRoot music =
      detail::music_root(vol, mount, device.music_dir, device.music_dir_override, target_subdir);
  const auto [base, anchor] = detail::data_base(vol, mount);

  auto [record, reason] = read_layout_file(base);
  std::error_code ec;
  // A reason alone is not enough: the layout counts as corrupt only if its file is there. The
  // device is then reported as unsupported, and the write step at the end leaves the damaged file
  // alone.
  const bool corrupt = !reason.isEmpty() && stdfs::exists(layout_path(base), ec);

  DeviceLayout out;
  out.volume_root = fs::from_path(vol);
  out.device_id = device_fp;
  out.anchor = anchor;
  out.music_source = music.source;

  // Without a usable record the result describes what a first write would set up: the canonical
  // data folder under base and the detected music folder. Neither has to exist yet.
  if (!record) {
    out.data_root = fs::from_path(resolved(base / domain::CANONICAL_DATA_DIR_NAME));
    out.music_root = fs::from_path(music.path);
    out.schema = 1;
    out.features = std::set<QString>(features.begin(), features.end());
    out.source = QStringLiteral("legacy-scan");
    out.supported = !corrupt;
    out.layout_error = reason;
  } else {
    const Json& rec = *record;
    out.schema = static_cast<int>(layout_schema_value(rec).value_or(0));
    // Recorded folders are relative to base, not to the mount. An empty data entry falls back to
    // the canonical name.
    const Json& roots = member(rec, "roots");
    QString data_rel = safe_rel(json_text_form(member(roots, "data")));
    out.data_root = fs::from_path(
        base / fs::to_path(data_rel.isEmpty() ? QString::fromLatin1(domain::CANONICAL_DATA_DIR_NAME) : data_rel));
    const QString music_rel = json_text_form(member(roots, "music"));
    const QString music_safe = music_rel.isEmpty() ? QString() : safe_rel(music_rel);
    const QString stored_source = json_text_form(member(rec, "music_source"));
    // An empty folder with a source is a recorded root ("music": "" is how the writer stores
    // "."): it is kept like any recorded folder, or the next folder of audio files that appears
    // on the device would take its place and get the whole playlist a second time.
    const bool root_recorded = music_safe.isEmpty() && !stored_source.isEmpty();
    out.music_root = fs::from_path(!music_safe.isEmpty() ? base / fs::to_path(music_safe)
                                   : root_recorded       ? base
                                                         : music.path);
    out.music_recorded = root_recorded || !music_safe.isEmpty();
    const Json& dev = member(rec, "device");
    // The stored id wins over the fresh fingerprint, so a device keeps its identity after its
    // label changes.
    if (QString id = json_text_form(member(dev, "id")); !id.isEmpty()) out.device_id = id;
    if (QString a = json_text_form(member(dev, "anchor")); !a.isEmpty()) out.anchor = a;
    if (!stored_source.isEmpty()) out.music_source = stored_source;
    const Json& feats = member(rec, "features");
    // Both forms are accepted: an object, where the keys are the feature names, and a plain list
    // of names.
    if (feats.is_object()) {
      for (auto it = feats.begin(); it != feats.end(); ++it) out.features.insert(QString::fromStdString(it.key()));
    } else if (feats.is_array()) {
      for (const Json& f : feats) out.features.insert(json_text_form(f));
    }
    out.source = QStringLiteral("layout");
    // A missing schema number was read as 0 and passes. A higher one than this program knows still
    // has its folders filled in, but is marked unsupported.
    out.supported = out.schema <= CURRENT_SCHEMA;
    if (out.schema > CURRENT_SCHEMA)
      log().warning("设备布局 schema=%s 高于本版本 %s，按只读处理: %s", out.schema, CURRENT_SCHEMA, vol);
  }

  // Resolved because the candidates are too. When the record names a legacy folder as its data
  // folder, this keeps the folder in use from being listed as something to migrate.
  const stdfs::path in_use =
      record ? resolved(fs::to_path(out.data_root)) : resolved(base / domain::CANONICAL_DATA_DIR_NAME);
  for (const stdfs::path& c :
       detail::candidates(vol, mount, device.music_dir, device.music_dir_override, target_subdir)) {
    if (c == in_use) continue;
    out.legacy.push_back(detail::count_root(c));
    // Empty legacy folders are listed as well, but do not ask for a migration on their own.
    if (out.legacy.back().has_data()) out.needs_migration = true;
  }

  // An existing layout is never rewritten here, whether readable or damaged; only a device without
  // one gets its first record.
  if (mode == QLatin1String("write") && !record && !corrupt) {
    const stdfs::path data_root = fs::to_path(out.data_root);
    // Comes before the first folder is made, so a refusal leaves nothing behind.
    ensure_not_filesystem_root(base);
    // Declared outside the if because io may point into it until the layout is written. The
    // caller's handle is used only when it covers the data folder; otherwise one is opened on the
    // volume.
    std::optional<fs::Beneath> own;
    if (!io || !io->contains(data_root)) io = &own.emplace(vol);
    io->make_dirs(data_root);
    QStringList feats = features;
    // Fixes the music folder chosen this time: later calls find the record and take its folder
    // instead of the detected one. rel() gives "." when the music lies in base itself.
    write_layout_file(*io, base, QString::fromLatin1(domain::CANONICAL_DATA_DIR_NAME), rel(base, music.path),
                      out.device_id, out.anchor, out.music_source, feats);
  }
  return out;
}

}  // namespace corvalen::devices
