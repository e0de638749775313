/*
 * Reads, checks and writes the parking log, and holds the name and value rules that go with it.
 * Loading runs through read_log, which keeps a missing file apart from a damaged one; the three
 * public loaders differ in what they make of damage. Saving stamps the log, renders it in a fixed
 * layout, pads it on request and hands it to write_device_record, which falls back to overwriting
 * the old file when space runs out. That fallback relies on the padding, and on the JSON parser
 * reading past trailing blanks. The clock and the look fault are process-wide seams that tests can
 * replace.
 */
#include "application/scenes/visibility_parked.h"
#include "domain/device_data.h"
#include "util/seam.h"

#include "application/device/device_media.h"
#include "application/scenes/unwritable_device.h"
#include "storage/manifest.h"

#include "devices/layout_record.h"
#include "base/logging_setup.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

Seam<detail::Clock>& clock_seam() {
  static Seam<detail::Clock> s;
  return s;
}

Seam<detail::LookFault>& look_fault_seam() {
  static Seam<detail::LookFault> s;
  return s;
}

// Saving and entry_bytes share this layout, so that size estimates match what is written. The
// comparison that ignores the time stamp also expects this indent and these line ends.
JsonDumpOptions parked_layout() {
  JsonDumpOptions o;
  o.indent = 1;
  o.newline = "\r\n";
  return o;
}

// Null and [] are kept apart: as_id_list reads null back as no recorded intent and [] as a choice
// of no scenes.
Json id_list_json(const std::optional<QStringList>& ids) {
  if (!ids) return Json(nullptr);
  Json out = Json::array();
  for (const QString& id : *ids) out.push_back(to_json(id));
  return out;
}

ParkedEntry entry_from(const QString& key, const Json& obj) {
  ParkedEntry e;
  e.scene = detail::member_text(obj, "scene");
  e.original = detail::member_text(obj, "original");
  // An entry without a recorded original gets it from its key: "a.mp3.off" gives "a.mp3".
  if (e.original.isEmpty()) e.original = strip_off(key);
  e.parked_at = detail::member_text(obj, "parked_at");
  return e;
}

ParkedLog parse_log(const Json& doc, const stdfs::path& path) {
  ParkedLog log;
  QString state = detail::member_text(doc, "state");
  if (state.isEmpty()) state = STATE_STABLE;
  // An unknown state is taken as stable, so a foreign word in the file does not by itself put the
  // device into recovery.
  if (state != STATE_STABLE && state != STATE_APPLYING && state != STATE_INCONSISTENT) {
    visibility_log().warning("parked.json state 非法（%r），按 stable 处理：%s", state, path);
    state = STATE_STABLE;
  }
  log.state = state;
  auto parked = doc.find("parked");
  if (parked != doc.end() && parked->is_object()) {
    for (auto it = parked->begin(); it != parked->end(); ++it) {
      // One malformed entry is skipped alone; the rest of the log still counts.
      if (!it->is_object()) continue;
      const QString key = QString::fromStdString(it.key());
      log.parked.insert_or_assign(key, entry_from(key, *it));
    }
  }
  // A missing member becomes null, which the readers below turn into their defaults: no list for
  // the ticks, 0 for the count, no failures.
  auto value_of = [&](const char* key) {
    auto it = doc.find(key);
    return it == doc.end() ? Json() : *it;
  };
  log.checked = as_id_list(value_of("checked"));
  log.previous_checked = as_id_list(value_of("previous_checked"));
  log.done = as_int(value_of("done"));
  const Json failed = value_of("failed");
  if (failed.is_array())
    for (const Json& item : failed) log.failed << detail::text_form(item);
  log.updated_at = detail::member_text(doc, "updated_at");
  // Both flags describe an unfinished change, so a stable log drops them. Restore wins over
  // after_sync: with state applying, target mode normal and after_sync true, only restore is set.
  log.restore = log.state != STATE_STABLE && detail::member_text(doc, "target_mode") == SCENE_MODE_NORMAL;
  log.after_sync = log.state != STATE_STABLE && !log.restore && detail::member_truth(doc, "after_sync");
  return log;
}

}  // namespace

namespace detail {

bool is_empty_value(const Json& v) { return json_is_empty(v); }

QString text_form(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  // Unsigned is asked first because the integer test is true for unsigned values too, and those
  // above the signed range would turn negative.
  if (v.is_number_unsigned()) return QString::number(v.get<unsigned long long>());
  if (v.is_number_integer()) return QString::number(v.get<long long>());
  if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
  if (v.is_null()) return QStringLiteral("None");
  if (v.is_number_float()) return float_str(v.get<double>());
  return QString::fromStdString(dump_json(v, {-1}));
}

// Empty covers more than "": a stored 0, false or [] also gives "", so callers apply their default
// to it.
QString member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || is_empty_value(*it)) return {};
  return text_form(*it);
}

bool member_truth(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && !is_empty_value(*it);
}

// The sign is taken apart from the size, so the division works on a positive number: -12600
// seconds gives 210 minutes and "-03:30", and 19800 gives "+05:30".
QString iso_with_offset(const QDateTime& t) {
  const int offset = t.offsetFromUtc();
  const int minutes = std::abs(offset) / 60;
  return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? '-' : '+') +
         QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar('0')).arg(minutes % 60, 2, 10, QChar('0'));
}

Clock set_clock(Clock clock) { return clock_seam().set(std::move(clock)); }

std::optional<std::string> read_device_file(const stdfs::path& p) {
  return fs::read_file_if_exists(p, domain::MAX_DEVICE_JSON_BYTES);
}

LookFault set_look_fault(LookFault fault) { return look_fault_seam().set(std::move(fault)); }

// Only absence becomes not_found; a refused look is thrown, so that callers do not take a name for
// free when it could not be examined. With `follow`, a dangling link is not_found; without it, the
// link itself is seen.
stdfs::file_type file_type_of(const stdfs::path& p, bool follow) {
  if (const LookFault fault = look_fault_seam().get())
    if (const int err = fault(p); err != 0)
      throw stdfs::filesystem_error("stat", p, std::error_code(err, std::generic_category()));
  std::error_code ec;
  const stdfs::file_status st = follow ? stdfs::status(p, ec) : stdfs::symlink_status(p, ec);
  if (ec) {
    if (fs::is_absent_error(ec)) return stdfs::file_type::not_found;
    throw stdfs::filesystem_error("stat", p, ec);
  }
  return st.type();
}

bool lexists(const stdfs::path& p) { return file_type_of(p, false) != stdfs::file_type::not_found; }

namespace {

// Writes the record over the file's own space, blanks filling the rest of it, so that no new
// space is needed and the room stays for later versions; only where the record fits. Whether it
// wrote; a failure after the first byte is thrown.
bool overwrite_in_place(const fs::Beneath& device, const stdfs::path& file, std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
  // The padding has been cut off above, so only the record itself must fit: 900 bytes padded to
  // 4096 can still go into a file of 1000.
  const std::optional<fs::EntryStatus> st = device.status(file);
  if (!st || !st->regular() || st->size < static_cast<int64_t>(bytes.size())) return false;
  device.check();
  // Opened without O_TRUNC, since truncating would give up the very space this relies on.
  // O_NOFOLLOW refuses a link put in the file's place.
  const fs::UniqueFd fd(device.open_at(device.relative(file), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  std::string whole(bytes);
  // Fills up to the old length; otherwise the tail of a longer old record would follow the new one
  // and the JSON would no longer parse.
  whole.resize(static_cast<size_t>(st->size), ' ');
  size_t written = 0;
  while (written < whole.size()) {
    // A write may take only part of the bytes, so the loop goes on from what was written. An
    // interrupted call is repeated, and zero progress counts as an I/O error rather than looping
    // for ever.
    const ssize_t n = ::pwrite(fd.get(), whole.data() + written, whole.size() - written, off_t(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_fs_error("write", file.string(), n < 0 ? errno : EIO);
    written += size_t(n);
  }
  // EINVAL is how fsync answers where syncing is not supported, so it does not count as a failed
  // write.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) throw_fs_error("fsync", file.string(), errno);
  return true;
}

}  // namespace

void write_device_record(const fs::Beneath& device, const stdfs::path& file, const std::string& bytes, bool stamped) {
  try {
    if (stamped)
      (void)storage::write_if_changed(device, file, bytes, true);
    else
      device.write_atomic(file, bytes);
  } catch (const std::system_error& e) {
    // The order matters: overwriting is tried only for lack of space. Any other failure, or a
    // record that does not fit, rethrows the first error.
    if (!out_of_space(e.code()) || !overwrite_in_place(device, file, bytes)) throw;
    visibility_log().warning("设备空间已满，记录就地改写（不需要新空间）：%s", file);
  }
}

QString failure_message(const std::exception& e) {
  // Takes the message of the code alone, because what() of a system error may also carry paths and
  // call names.
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return QString::fromStdString(se->code().message());
  return error_message(e);
}

}  // namespace detail

stdfs::path parked_path(const stdfs::path& data_root) { return data_root / fs::to_path(PARKED_NAME); }

namespace {

// The log on the device; with `damage` set (and the empty log) when the file cannot be read.
ParkedLog read_log(const stdfs::path& data_root, QString& damage) {
  const stdfs::path path = parked_path(data_root);
  // Stands outside the try block, so a failure to look reaches the caller instead of passing for
  // damage.
  if (detail::file_type_of(path) == stdfs::file_type::not_found) return {};
  try {
    const std::optional<std::string> bytes = detail::read_device_file(path);
    if (!bytes) return {};  // vanished since the test above
    const Json doc = parse_json(*bytes);
    // Valid JSON of another shape, such as a top-level [], counts as damage too.
    if (!doc.is_object()) throw std::invalid_argument("顶层不是对象");
    return parse_log(doc, path);
  } catch (const std::exception& e) {
    // The text is the signal itself: the loaders treat the log as whole exactly when it is empty.
    damage = detail::failure_message(e);
    return {};
  }
}

}  // namespace

ParkedLog load_parked(const stdfs::path& data_root) {
  QString damage;
  ParkedLog log = read_log(data_root, damage);
  if (!damage.isEmpty())
    visibility_log().warning("parked.json 损坏，按「无停放」处理：%s (%s)", parked_path(data_root), damage);
  return log;
}

std::optional<ParkedLog> load_parked_if_whole(const stdfs::path& data_root) {
  QString damage;
  ParkedLog log = read_log(data_root, damage);
  if (damage.isEmpty()) return log;
  visibility_log().warning("parked.json 损坏：%s (%s)", parked_path(data_root), damage);
  return std::nullopt;
}

ParkedLog load_parked_whole(const stdfs::path& data_root, const QString& refused) {
  QString damage;
  ParkedLog log = read_log(data_root, damage);
  if (damage.isEmpty()) return log;
  visibility_log().warning("parked.json 损坏，不做改动：%s (%s)", parked_path(data_root), damage);
  throw SceneRecordError(QStringLiteral("停放记录 parked.json 损坏（") + damage + QStringLiteral("）：") + refused);
}

namespace {

Json entry_json(const ParkedEntry& e) {
  Json entry = Json::object();
  entry["scene"] = to_json(e.scene);
  entry["original"] = to_json(e.original);
  entry["parked_at"] = to_json(e.parked_at);
  return entry;
}

}  // namespace

std::string detail::render_parked(const ParkedLog& data) {
  // Sorted keys make the same entries render to the same bytes, which the comparison before a
  // stamped write needs.
  QStringList keys = data.parked.keys();
  text::sort_code_points(keys);
  Json parked = Json::object();
  // The keys are unique and already in order: append to the member vector directly, since
  // assigning by key searches the ordered object linearly (quadratic for a large log).
  auto& members = static_cast<Json::object_t::Container&>(parked.get_ref<Json::object_t&>());
  members.reserve(static_cast<size_t>(keys.size()));
  for (const QString& key : keys) members.emplace_back(key.toStdString(), entry_json(*data.parked.find(key)));
  Json doc = Json::object();
  doc["version"] = PARKED_VERSION;
  doc["state"] = to_json(data.state);
  doc["checked"] = id_list_json(data.checked);
  doc["previous_checked"] = id_list_json(data.previous_checked);
  // The optional members are written only when set, and parse_log takes their absence as false or
  // empty.
  if (data.restore) doc["target_mode"] = to_json(SCENE_MODE_NORMAL);
  if (data.after_sync && data.state != STATE_STABLE) doc["after_sync"] = true;
  doc["done"] = data.done;
  doc["updated_at"] = to_json(data.updated_at);
  doc["parked"] = std::move(parked);
  if (!data.failed.isEmpty()) {
    Json failed = Json::array();
    for (const QString& f : data.failed) failed.push_back(to_json(f));
    doc["failed"] = std::move(failed);
  }
  return dump_json(doc, parked_layout());
}

int64_t detail::entry_bytes(const QString& key, const ParkedEntry& entry) {
  // The entry as the only member of a log: its own lines and the braces around them, a little more
  // than it adds to a log.
  Json one = Json::object();
  one[key.toStdString()] = entry_json(entry);
  return static_cast<int64_t>(dump_json(one, parked_layout()).size());
}

// Stamps the caller's own object, hence the non-const reference. `room` is a minimum, not a limit:
// a 900-byte record with room 4096 gets 3196 blanks, one of 5000 bytes gets none. With the default
// 0 nothing is padded.
void save_parked(const fs::Beneath& device, const stdfs::path& data_root, ParkedLog& data, int64_t room) {
  const stdfs::path path = parked_path(data_root);
  device.make_dirs(path.parent_path());
  data.updated_at = now_iso();
  std::string bytes = detail::render_parked(data);
  // Blanks after the record hold the room its later versions need: JSON reads past them.
  if (room > static_cast<int64_t>(bytes.size())) bytes.append(static_cast<size_t>(room) - bytes.size(), ' ');
  detail::write_device_record(device, path, bytes);
}

QString now_iso() {
  const detail::Clock c = clock_seam().get();
  // Converted to local time even when an installed clock returns UTC, so the offset is the local
  // one.
  return detail::iso_with_offset((c ? c() : QDateTime::currentDateTime()).toLocalTime());
}

long long as_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    // Values above the signed range stop at its maximum instead of wrapping to negative.
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return 0;
    // Casting a double outside the range of long long is undefined. The bound lies a little below
    // 2^63, about 9.223e18, so values from 9.2e18 up go to the limit as well.
    if (std::abs(d) >= 9.2e18)
      return d < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    const QString s = text::strip(QString::fromStdString(value.get<std::string>()));
    // Only whole numbers pass: " +7 " gives 7, while "12.5" and "1e3" give 0. Digits too long for
    // the type also give 0, unlike stored numbers, which stop at the limit.
    if (!digits.match(s).hasMatch()) return 0;
    bool ok = false;
    const long long n = s.toLongLong(&ok);
    return ok ? n : 0;
  }
  return 0;
}

std::optional<QStringList> as_id_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  QStringList out;
  for (const Json& item : value) {
    // Elements need not be texts: 3 becomes "3" and null becomes "None"; only "" is dropped.
    QString s = detail::text_form(item);
    if (!s.isEmpty()) out << s;
  }
  return out;
}

QString strip_off(const QString& name) {
  // Takes off one suffix only, so "a.mp3.off.off" becomes "a.mp3.off".
  return name.endsWith(OFF_SUFFIX) ? name.left(name.size() - OFF_SUFFIX.size()) : name;
}

bool detail::has_audio_extension(const QString& rel) {
  // Looks at the last component alone, so a folder called "x.mp3" does not make "x.mp3/readme"
  // audio. Without a separator the index is -1 and the whole name is used.
  const qsizetype slash = std::max(rel.lastIndexOf('/'), rel.lastIndexOf('\\'));
  const QString base = rel.mid(slash + 1);
  return detail::is_audio_name(base);
}

bool is_audio_off(const QString& rel) {
  return rel.endsWith(OFF_SUFFIX) && detail::has_audio_extension(rel.left(rel.size() - OFF_SUFFIX.size()));
}

bool safe_name(const QString& name) { return fs::is_safe_relative_name(name); }

std::vector<OffFile> iter_off_files(const stdfs::path& root, QStringList* unlisted) {
  std::vector<OffFile> out;
  // Calls the overload that takes a text path and yields the walk, not this function again.
  DeviceFileWalk walk = application::iter_off_files(fs::from_path(root));
  for (const auto& [rel, full] : walk) out.push_back(OffFile{rel, fs::to_path(full)});
  // Replaces what the caller's list held rather than adding to it.
  if (unlisted) *unlisted = walk.unlisted();
  return out;
}

}  // namespace corvalen::application
