/*
 * Turns a device's layout record into JSON on disk and back, and decides which records may be
 * used. Reading goes from file to parsed object to checks of kind, schema and data folder, and a
 * failed check returns a reason instead of an exception. Writing normalises the paths first,
 * refuses a file-system root, makes the folder and then stores a freshly built record in one
 * atomic write. Both directions share layout_path and safe_rel, so they agree on the place and on
 * the spelling of paths. The only changeable state is the replaceable clock behind the timestamps.
 */
#include "devices/layout_record.h"
#include "domain/device_data.h"
#include "util/fmt.h"
#include "util/seam.h"

#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/repr.h"
#include "util/text.h"

#include "base/version.h"

#include <QRegularExpression>
#include <cerrno>
#include <cmath>
#include <mutex>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

namespace {

Seam<detail::Clock>& clock_seam() {
  static Seam<detail::Clock> s;
  return s;
}

const char* DEVICE_JSON_NEWLINE = "\r\n";

}  // namespace

const QStringList& default_features() {
  // Built once and kept for the life of the program, so the returned reference can serve as a
  // default argument.
  static const QStringList features{QStringLiteral("covers"), QStringLiteral("scene")};
  return features;
}

stdfs::path layout_path(const stdfs::path& base) {
  return base / domain::CANONICAL_DATA_DIR_NAME / domain::LAYOUT_NAME;
}

std::optional<long long> layout_schema_value(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("schema");
  // 0 is a present value, so read_layout_file accepts a record without a schema; only an absent
  // result is refused.
  if (it == record.end()) return 0;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting a double outside the range of long long is undefined, so the bound lies just under
    // 2^63 (about 9.223e18). Within it 2.9 gives 2.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    QString s = text::strip(QString::fromStdString(v.get<std::string>()));
    if (!whole.match(s).hasMatch()) return std::nullopt;
    bool ok = false;
    // The pattern admits any number of digits, so a number too long for long long is noticed only
    // through ok.
    long long n = s.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::pair<std::optional<Json>, QString> read_layout_file(const stdfs::path& base) {
  const stdfs::path p = layout_path(base);
  std::error_code ec;
  if (!stdfs::is_regular_file(p, ec)) return {std::nullopt, QString()};
  Json record;
  try {
    auto bytes = fs::read_file_if_exists(p, domain::MAX_DEVICE_JSON_BYTES);
    if (!bytes) return {std::nullopt, QString()};
    record = parse_json(*bytes);
  } catch (const std::exception& e) {
    return {std::nullopt, QStringLiteral("读取失败: ") + error_message(e)};
  }
  // The type is tested before the get because this line is outside the try: a kind of 5 must give
  // a reason, not an exception.
  if (!record.is_object() || !record.contains("kind") || !record["kind"].is_string() ||
      record["kind"].get<std::string>() != LAYOUT_KIND)
    return {std::nullopt, QStringLiteral("不是 corvalen layout")};
  // Only readability is checked. A schema of 99 passes here, so judging the number is left to the
  // caller.
  if (!layout_schema_value(record)) return {std::nullopt, QStringLiteral("schema 非法")};
  // Every reader and writer of the device looks for its data in ".corvalen" of the base folder;
  // a record that places the data elsewhere would split them, so it is not used.
  auto roots = record.find("roots");
  if (roots != record.end() && roots->is_object()) {
    auto data = roots->find("data");
    if (data != roots->end() && !data->is_null()) {
      // A value that is not text is compared in its JSON form, so 5 becomes "5" and is refused
      // below with a reason.
      QString value = QString::fromStdString(data->is_string() ? data->get<std::string>() : data->dump());
      QString rel;
      try {
        rel = safe_rel(value);
      } catch (const std::invalid_argument&) {
        // The raw value still contains "..", so it can't equal the expected folder name and the
        // comparison below refuses it.
        rel = value;
      }
      // "/.corvalen/" and "./.corvalen" normalise to the expected name and pass, as does "." which
      // normalises to nothing.
      if (!rel.isEmpty() && rel != QLatin1String(domain::CANONICAL_DATA_DIR_NAME))
        return {std::nullopt, QStringLiteral("数据目录不受支持: ") + repr(value)};
    }
  }
  return {record, QString()};
}

QString safe_rel(const QString& value) {
  if (value.isEmpty()) return {};
  QString s = value;
  // Backslashes go first so that the trimming and the ".." test see every separator: "a\..\b" is
  // split into three segments and refused.
  s.replace('\\', '/');
  s = text::strip(s);
  while (s.startsWith('/')) s.remove(0, 1);
  while (s.endsWith('/')) s.chop(1);
  if (s.isEmpty()) return {};
  QStringList kept;
  for (const QString& seg : s.split('/')) {
    if (seg.isEmpty() || seg == QLatin1String(".")) continue;
    // Only a whole segment counts, so "a..b" is kept, while "a/../b" is refused although it would
    // stay inside the base.
    if (seg == QLatin1String("..")) throw std::invalid_argument(("布局路径不能包含 ..: " + repr(s)).toStdString());
    kept << seg;
  }
  return kept.join('/');
}

QString fingerprint(const QString& label, long long total_bytes) {
  // Volumes with equal label and size get the same fingerprint, and a changed label gives a new
  // one.
  return QStringLiteral("fp:") + hash::sha1_hex(label + '|' + QString::number(total_bytes)).left(16);
}

void ensure_not_filesystem_root(const stdfs::path& where) {
  std::error_code ec;
  // Resolving links catches a link that leads to "/", and the weak form also accepts a folder
  // whose last parts don't exist yet.
  stdfs::path p = stdfs::weakly_canonical(stdfs::absolute(where), ec);
  if (ec) p = stdfs::absolute(where).lexically_normal();
  if (p == p.root_path()) throw_fs_error("refuse to create device data at a file-system root", p.string(), EPERM);
}

// Nothing is taken over from an earlier record: created_at is set anew, and legacy, migrations and
// extra end up empty unless the caller passes them.
stdfs::path write_layout_file(const fs::Beneath& device, const stdfs::path& base, const QString& data_rel,
                              const QString& music_rel, const QString& device_id, const QString& anchor,
                              const QString& music_source, const QStringList& features,
                              const std::optional<Json>& legacy, const std::optional<Json>& migrations,
                              const std::optional<Json>& extra) {
  // Both relative paths are checked before anything touches the device.
  QString data = safe_rel(data_rel);
  // The caller should pass an empty path or this name, since read_layout_file refuses a record
  // that names another data folder.
  if (data.isEmpty()) data = QString::fromLatin1(domain::CANONICAL_DATA_DIR_NAME);
  const QString music = safe_rel(music_rel);

  // Must come before make_dirs, or the folder would already exist when the refusal is thrown.
  ensure_not_filesystem_root(base);
  const stdfs::path target = layout_path(base);
  device.make_dirs(target.parent_path());
  detail::mark_hidden(target.parent_path());

  stdfs::path normal = stdfs::absolute(base).lexically_normal();
  // A trailing slash leaves an empty file name: "/media/STICK/" is cut to "/media/STICK", which
  // gives the label "STICK".
  if (normal.filename().empty() && normal != normal.root_path()) normal = normal.parent_path();
  const QString label = normal == normal.root_path() ? QString() : fs::from_path(normal.filename());
  Json feats = Json::object();
  // Features are stored as keys, so a name listed twice appears once.
  for (const QString& f : features) feats[text::to_utf8(f)] = 1;

  Json record = Json::object();
  record["kind"] = LAYOUT_KIND;
  record["schema"] = CURRENT_SCHEMA;
  record["device"] = Json::object();
  record["device"]["id"] = to_json(device_id);
  record["device"]["label"] = to_json(label);
  record["device"]["anchor"] = to_json(anchor);
  record["device"]["volume_root"] = ".";
  record["roots"] = Json::object();
  record["roots"]["data"] = to_json(data);
  record["roots"]["music"] = to_json(music);
  record["music_source"] = to_json(music_source);
  record["app"] = Json::object();
  record["app"]["written_by"] = to_json(detail::app_version());
  record["features"] = feats;
  record["created_at"] = to_json(detail::layout_now());
  record["updated_at"] = to_json(detail::layout_now());
  record["legacy"] = legacy && legacy->is_array() ? *legacy : Json::array();
  record["migrations"] = migrations && migrations->is_array() ? *migrations : Json::array();
  record["extra"] = extra && extra->is_object() ? *extra : Json::object();

  JsonDumpOptions opts;
  opts.indent = 1;
  opts.newline = DEVICE_JSON_NEWLINE;
  device.write_atomic(target, dump_json(record, opts));
  return target;
}

namespace detail {

Clock set_layout_clock(Clock clock) { return clock_seam().set(std::move(clock)); }

QString layout_now() {
  // The clock is copied out of the seam before it is called; an empty one means the current local
  // time.
  const Clock c = clock_seam().get();
  return iso_seconds(c ? c() : QDateTime::currentDateTime());
}

void mark_hidden(const stdfs::path&) {}

QString app_version() { return QString::fromUtf8(corvalen::version); }

}  // namespace detail

}  // namespace corvalen::devices
