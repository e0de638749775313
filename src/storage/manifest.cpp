#include "storage/manifest.h"
#include "domain/device_data.h"
#include "util/fmt.h"
#include "util/seam.h"

#include "base/logging_setup.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/repr.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace corvalen::storage {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("storage.manifest"); }

Seam<detail::Clock>& clock_seam() {
  static Seam<detail::Clock> s;
  return s;
}

QString utc_now() {
  const detail::Clock c = clock_seam().get();
  return iso_seconds((c ? c() : QDateTime::currentDateTimeUtc()).toUTC());
}

JsonDumpOptions device_json() {
  JsonDumpOptions o;
  o.indent = 1;
  o.newline = "\r\n";
  return o;
}

// The top-level "updated_at" member of a record in the device layout (indent 1, CR LF): a member a
// nested object holds is indented further, and a text never holds a raw line end.
constexpr std::string_view STAMP_MEMBER = "\r\n \"updated_at\": ";

// Where the stamp member begins in `bytes`, and where its line ends; none when there is no such
// member or its value is not a plain text (one line of `"...",` or `"..."`).
std::optional<std::pair<size_t, size_t>> stamp_line(std::string_view bytes) {
  const size_t at = bytes.find(STAMP_MEMBER);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t value = at + STAMP_MEMBER.size();
  size_t end = bytes.find("\r\n", value);
  if (end == std::string_view::npos) end = bytes.size();
  std::string_view text = bytes.substr(value, end - value);
  if (text.ends_with(',')) text.remove_suffix(1);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  if (text.substr(1, text.size() - 2).find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
  return std::pair{at, end};
}

// Whether `held` records what `fresh` does: the same bytes, or for a stamped record the same but
// for the text of its stamp.
bool same_record(std::string_view fresh, std::string_view held, bool stamped) {
  if (fresh == held) return true;
  if (!stamped) return false;
  const auto a = stamp_line(fresh);
  const auto b = stamp_line(held);
  if (!a || !b || a->first != b->first) return false;
  return fresh.substr(0, a->first) == held.substr(0, b->first) && fresh.substr(a->second) == held.substr(b->second);
}

// An empty object with room for `members`: its members are pairs with a constant key, which a
// growing object copies, values and all (the list of every record included).
Json object_of(std::size_t members) {
  Json object = Json::object();
  static_cast<Json::object_t::Container&>(*object.get_ptr<Json::object_t*>()).reserve(members);
  return object;
}

// The digest of a record's bytes, as the readers of the records note it (RecordsDigest).
QString digest_of(std::string_view bytes) { return QString::fromStdString(hash::sha256_hex(bytes)); }

// Absent (ENOENT and its kin) is "not there"; any other failure to look is the caller's.
stdfs::file_status probe(const stdfs::path& p) {
  std::error_code ec;
  stdfs::file_status st = stdfs::status(p, ec);
  if (ec && !fs::is_absent_error(ec)) throw stdfs::filesystem_error("stat", p, ec);
  return ec ? stdfs::file_status(stdfs::file_type::not_found) : st;
}

Json read_device_json(const stdfs::path& p, const std::function<void()>& check_cancelled = {}) {
  auto bytes = fs::read_file_if_exists(p, domain::MAX_DEVICE_JSON_BYTES, false);
  if (!bytes) throw_fs_error("open", p.string(), ENOENT);
  return parse_json(*bytes, check_cancelled);
}

template <class J>
std::optional<long long> to_integer(const J& v) {
  if (v.is_boolean()) return v.template get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.template get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.template get<unsigned long long>());
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    const QString s = text::strip(QString::fromStdString(v.template get<std::string>()));
    if (!whole.match(s).hasMatch()) return std::nullopt;
    bool ok = false;
    long long n = s.toLongLong(&ok);
    return ok ? std::optional<long long>(n) : std::nullopt;
  }
  return std::nullopt;
}

template <class J>
QString optional_text(const J& entry, const char* key, const QString& name) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(pyfmt("files[%r].%s 不是文本", name, key).toStdString());
  return QString::fromStdString(it->template get<std::string>());
}

DeviceManifest parse_manifest(const nlohmann::json& doc, const stdfs::path& p,
                              const std::function<void()>& check_cancelled) {
  if (!doc.is_object()) throw std::invalid_argument("顶层不是对象");
  DeviceManifest m;
  auto files_it = doc.find("files");
  if (files_it == doc.end() || json_is_empty(*files_it)) return m;
  if (!files_it->is_object()) throw std::invalid_argument("files 不是对象");
  // Records mostly name one or two libraries: the text of the last one is shared, not made anew
  // for every record.
  std::string last_text;
  QString last_library;
  for (auto it = files_it->begin(); it != files_it->end(); ++it) {
    if (check_cancelled) check_cancelled();
    const QString name = QString::fromStdString(it.key());
    const Json& entry = it.value();
    if (!entry.is_object()) throw std::invalid_argument(pyfmt("files[%r] 不是对象", name).toStdString());
    domain::DeviceFile df;
    df.device_name = name;
    df.sha256 = optional_text(entry, "sha256", name);
    df.source_path = optional_text(entry, "source_path", name);
    // Written by this program alongside the members older ones know; anything else there is no
    // reason to distrust the entry.
    if (auto origin = entry.find("origin"); origin != entry.end() && origin->is_string())
      df.origin = QString::fromStdString(origin->get<std::string>());
    if (auto library = entry.find(BACKUP_LIBRARY_KEY); library != entry.end() && library->is_string()) {
      const std::string& text = library->get_ref<const std::string&>();
      if (text != last_text || last_library.isEmpty()) {
        last_text = text;
        last_library = QString::fromStdString(text);
      }
      df.library = last_library;
    }
    auto size_it = entry.find("size");
    if (size_it != entry.end()) {
      auto n = to_integer(*size_it);
      if (!n)
        throw std::invalid_argument(
            pyfmt("files[%r].size 非法: %s", name, QString::fromStdString(size_it->dump())).toStdString());
      df.size = *n;
    }
    // The name is joined onto the music folder by every user of the manifest; one that could
    // leave it is dropped, not trusted.
    if (!fs::is_safe_relative_name(name)) {
      log().warning("manifest 条目名称不安全，已忽略：%s (%r)", p, name);
      continue;
    }
    m.files[name] = df;
  }
  return m;
}

std::vector<stdfs::path> list_backup_files(const stdfs::path& folder) {
  std::vector<std::pair<QString, stdfs::path>> found;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const stdfs::path p = entry.path();
    const QString name = fs::from_path(p.filename());
    if (!name.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) continue;
    if (reserved_playlist_files().count(name)) continue;
    found.emplace_back(text::lower(fs::from_path(p)), p);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return text::code_point_less(a.first, b.first); });
  std::vector<stdfs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Track names are joined onto the music folder by restore, delete and scene code; a name that
// could leave it is dropped from the backup as read.
void drop_unsafe_tracks(Json& backup, const stdfs::path& p) {
  Json& tracks = backup["tracks"];
  Json kept = Json::array();
  for (Json& t : tracks) {
    auto it = t.find("device_name");
    if (it != t.end() && it->is_string() &&
        !fs::is_safe_relative_name(QString::fromStdString(it->get<std::string>()))) {
      log().warning("歌单备份曲目名称不安全，已忽略 %s: %r", p, QString::fromStdString(it->get<std::string>()));
      continue;
    }
    kept.push_back(std::move(t));
  }
  tracks = std::move(kept);
}

// What a backup states near its start, read up to its first fault (a file cut short still names
// its playlist and its library there, and the songs of its first entries): the top level's "name"
// and "library" texts, and the "source_path" and "origin" texts of the objects in its lists.
// Nothing else of the document is kept.
class BackupStatements : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr qsizetype MAX_SOURCES = 64;
  QString name{};
  QString library{};
  QStringList sources{};
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& val) override {
    const QString text = text::strip(QString::fromStdString(val));
    if (depth_ == 1 && key_ == "name") name = text;
    if (depth_ == 1 && key_ == BACKUP_LIBRARY_KEY) library = text;
    if (depth_ == 3 && (key_ == "source_path" || key_ == ENTRY_ORIGIN_KEY) && !text.isEmpty() &&
        sources.size() < MAX_SOURCES)
      sources << text;
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& val) override {
    key_ = val;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    key_.clear();
    return depth_ > 0;  // a document that is no object states nothing
  }
  bool open() {
    key_.clear();
    ++depth_;
    return true;
  }
  bool close() {
    key_.clear();
    --depth_;
    return depth_ > 0;
  }
  int depth_ = 0;
  std::string key_{};
};

void salvage(std::string_view bytes, BackupIssue& issue) {
  try {
    BackupStatements sax;
    nlohmann::json::sax_parse(bytes, &sax, nlohmann::json::input_format_t::json, false);
    issue.name = sax.name;
    issue.library = sax.library;
    issue.sources = sax.sources;
  } catch (const std::exception&) {
  }
}

}  // namespace

const std::set<QString>& reserved_playlist_files() {
  static const std::set<QString> names{QStringLiteral("scene-ui.json")};
  return names;
}

namespace detail {

Clock set_clock(Clock clock) { return clock_seam().set(std::move(clock)); }

const Json& validate_playlist_backup(const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("顶层不是对象");
  auto name = payload.find("name");
  const bool has_name = name != payload.end() && !text::strip(json_text_form(*name)).isEmpty();
  auto id = payload.find("id");
  const bool has_id = id != payload.end() && !id->is_null() && !(id->is_string() && id->get<std::string>().empty());
  if (!has_name && !has_id) throw std::invalid_argument("缺少名称与标识");
  auto tracks = payload.find("tracks");
  if (tracks == payload.end() || !tracks->is_array()) throw std::invalid_argument("tracks 不是列表");
  for (size_t i = 0; i < tracks->size(); ++i)
    if (!(*tracks)[i].is_object()) throw std::invalid_argument(pyfmt("tracks[%d] 不是对象", i).toStdString());
  return payload;
}

}  // namespace detail

const std::multimap<QString, QString>& DeviceManifest::folded() const {
  if (!folded_ || folded_size_ != files.size() || folded_rule_ != folds_case) {
    folded_.emplace();
    for (const auto& [key, file] : files) folded_->emplace(text::case_key(key, folds_case), key);
    folded_size_ = files.size();
    folded_rule_ = folds_case;
  }
  return *folded_;
}

QString DeviceManifest::key_of(const QString& name) const {
  if (files.count(name)) return name;
  if (!folds_case || files.empty()) return {};
  const auto hit = folded().find(text::case_key(name, folds_case));
  if (hit == folded().end()) return {};
  if (files.count(hit->second)) return hit->second;
  // `files` was changed behind the index without changing its size.
  folded_.reset();
  return key_of(name);
}

const domain::DeviceFile* DeviceManifest::find(const QString& name) const {
  if (const auto exact = files.find(name); exact != files.end()) return &exact->second;
  const QString key = key_of(name);
  if (key.isEmpty()) return nullptr;
  return &files.at(key);
}

void DeviceManifest::record(const domain::DeviceFile& df) {
  // The same entry under the same name, and on a medium that folds case under no other spelling.
  if (const auto same = files.find(df.device_name); same != files.end() && same->second == df) {
    if (!folds_case) return;
    const auto [from, to] = folded().equal_range(text::case_key(df.device_name, folds_case));
    if (std::distance(from, to) == 1 && from->second == df.device_name) return;
  }
  changed_ = true;
  if (folds_case) drop(df.device_name);
  const bool fresh = files.insert_or_assign(df.device_name, df).second;
  if (fresh && folded_ && folded_size_ + 1 == files.size() && folded_rule_ == folds_case) {
    folded_->emplace(text::case_key(df.device_name, folds_case), df.device_name);
    folded_size_ = files.size();
  }
}

void DeviceManifest::drop(const QString& device_name) {
  QStringList keys{device_name};
  if (folds_case) {
    const auto [from, to] = folded().equal_range(text::case_key(device_name, folds_case));
    for (auto it = from; it != to; ++it)
      if (it->second != device_name) keys << it->second;
  }
  for (const QString& key : keys) {
    if (!files.erase(key)) continue;
    changed_ = true;
    if (!folded_ || folded_size_ != files.size() + 1 || folded_rule_ != folds_case) continue;
    const auto [from, to] = folded_->equal_range(text::case_key(key, folds_case));
    for (auto it = from; it != to; ++it)
      if (it->second == key) {
        folded_->erase(it);
        break;
      }
    folded_size_ = files.size();
  }
}

bool write_if_changed(const fs::Beneath& device, const stdfs::path& file, std::string_view bytes, bool stamped,
                      const std::function<void()>& before_write) {
  std::optional<std::string> held;
  try {
    // A stamp of another length is all a record the same may differ by.
    held = device.read_if_exists(file, bytes.size() + 256);
  } catch (const std::system_error&) {
    // Too large, a link, no regular file, unreadable: not what is to be written.
  }
  if (held && same_record(bytes, *held, stamped)) {
    log().debug("设备记录未变，不重写: %s", file);
    return false;
  }
  if (before_write) before_write();
  device.write_atomic(file, bytes);
  return true;
}

stdfs::path manifest_path(const stdfs::path& data_root) { return data_root / domain::MANIFEST_NAME; }

DeviceManifest load_manifest(const stdfs::path& data_root, const std::function<void()>& check_cancelled) {
  QString digest;
  return load_manifest(data_root, digest, check_cancelled);
}

DeviceManifest load_manifest(const stdfs::path& data_root, QString& digest,
                             const std::function<void()>& check_cancelled) {
  digest.clear();
  const stdfs::path p = manifest_path(data_root);
  if (probe(p).type() == stdfs::file_type::not_found) return {};
  try {
    auto bytes = fs::read_file_if_exists(p, domain::MAX_DEVICE_JSON_BYTES, false);
    if (!bytes) throw_fs_error("open", p.string(), ENOENT);
    digest = digest_of(*bytes);
    return parse_manifest(parse_unordered_json(*bytes, check_cancelled), p, check_cancelled);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    log().warning("manifest 损坏，进入保守模式：%s (%s)", p, error_message(e));
    DeviceManifest m;
    m.valid = false;
    return m;
  }
}

bool save_manifest(const fs::Beneath& device, const stdfs::path& data_root, const DeviceManifest& manifest,
                   const QString& music_root_arg, int layout_schema_arg, bool force, const RecordWrite& how) {
  if (!manifest.valid && !force) throw std::invalid_argument("manifest 已损坏，拒绝以空清单覆盖");
  device.make_dirs(data_root);
  long long layout_schema = layout_schema_arg;
  QString music_root = music_root_arg;
  const stdfs::path layout_file = data_root / domain::LAYOUT_NAME;
  std::error_code ec;
  if (layout_schema == 0 && stdfs::is_regular_file(layout_file, ec)) {
    try {
      const Json rec = read_device_json(layout_file);
      if (rec.is_object()) {
        auto s = rec.find("schema");
        std::optional<long long> schema =
            s == rec.end() || json_is_empty(*s) ? std::optional<long long>(0) : to_integer(*s);
        if (schema) {
          layout_schema = *schema;
          if (music_root.isEmpty()) {
            auto roots = rec.find("roots");
            if (roots != rec.end() && roots->is_object()) {
              auto m = roots->find("music");
              if (m != roots->end()) music_root = json_text_form(*m);
            }
          }
        }
      }
    } catch (const std::exception&) {
      // An unusable layout file is ignored: the manifest is written as version 1.
    }
  }

  // The records come in their final order, so each is appended; an ordered object's own insert
  // searches every earlier key, which made a save of n records cost n² comparisons. Two names
  // can still meet as one key (a lone surrogate encodes as a replacement character): the later
  // record then takes the earlier one's place, as an insert by key would.
  Json files = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(*files.get_ptr<Json::object_t*>());
  members.reserve(manifest.files.size());
  std::unordered_map<std::string, size_t> position;
  position.reserve(manifest.files.size());
  for (const auto& [name, df] : manifest.files) {
    if (how.check_cancelled) how.check_cancelled();
    Json entry = Json::object();
    entry["sha256"] = to_json(df.sha256);
    entry["size"] = df.size;
    entry["source_path"] = to_json(df.source_path);
    if (!df.origin.isEmpty()) entry["origin"] = to_json(df.origin);
    if (!df.library.isEmpty()) entry[BACKUP_LIBRARY_KEY] = to_json(df.library);
    if (layout_schema != 0) entry["rel_path"] = to_json(music_root.isEmpty() ? name : music_root + '/' + name);
    std::string key = text::to_utf8(name);
    auto [at, fresh] = position.try_emplace(key, members.size());
    if (fresh)
      members.emplace_back(std::move(key), std::move(entry));
    else
      members[at->second].second = std::move(entry);
  }
  Json doc = object_of(5);
  doc["version"] = layout_schema != 0 ? 2 : MANIFEST_VERSION;
  doc["updated_at"] = to_json(utc_now());
  doc["files"] = std::move(files);
  if (layout_schema != 0) {
    doc["layout_schema"] = layout_schema;
    doc["music_root"] = to_json(music_root);
  }
  if (how.check_cancelled) how.check_cancelled();
  return write_if_changed(device, data_root / domain::MANIFEST_NAME, dump_json(doc, device_json()), true);
}

// ---- playlist backups ----

bool save_playlist_backup(const fs::Beneath& device, const stdfs::path& data_root, const QString& playlist_id,
                          const QString& name, Json entries, const QString& cover, int schema, Json removed,
                          const QString& library, const RecordWrite& how) {
  const QString file_name = playlist_id + QStringLiteral(".json");
  // The id becomes a file name: it must stay one name inside the folder, and must not land on
  // a reserved file (FAT and exFAT ignore case, so neither may a case variant: compared by the
  // up-case table, which joins every pair FAT joins, whatever the medium).
  bool reserved = false;
  for (const QString& r : reserved_playlist_files())
    if (text::simple_upcase(r) == text::simple_upcase(file_name)) reserved = true;
  if (!fs::is_safe_component(playlist_id) || reserved)
    throw std::invalid_argument(("歌单标识不能用作文件名: " + repr(playlist_id)).toStdString());
  if (!entries.is_array()) throw std::invalid_argument("tracks 不是列表");

  const stdfs::path folder = data_root / domain::PLAYLISTS_DIR_NAME;
  device.make_dirs(folder);
  if (schema == 0) {
    std::error_code ec;
    schema = stdfs::is_regular_file(data_root / domain::LAYOUT_NAME, ec) ? 2 : 1;
  }
  Json doc = object_of(8);
  doc["schema"] = schema;
  doc["id"] = to_json(playlist_id);
  if (!library.isEmpty()) doc[BACKUP_LIBRARY_KEY] = to_json(library);
  doc["name"] = to_json(name);
  doc["updated_at"] = to_json(utc_now());
  doc["tracks"] = std::move(entries);
  if (!cover.isEmpty()) doc["cover"] = to_json(cover);
  if (removed.is_array() && !removed.empty()) doc[BACKUP_REMOVED_KEY] = std::move(removed);
  if (how.check_cancelled) how.check_cancelled();
  return write_if_changed(device, folder / fs::to_path(file_name), dump_json(doc, device_json()), true,
                          how.before_write);
}

BackupLoadResult load_playlist_backups_report(const stdfs::path& data_root,
                                              const std::function<void()>& check_cancelled) {
  BackupLoadResult result;
  const stdfs::path folder = data_root / domain::PLAYLISTS_DIR_NAME;
  result.directory = fs::from_path(folder);
  const stdfs::file_status st = probe(folder);
  if (st.type() == stdfs::file_type::not_found) return result;
  if (!stdfs::is_directory(st)) {
    result.error = QStringLiteral("备份路径不是目录");
    return result;
  }
  std::vector<stdfs::path> files;
  try {
    files = list_backup_files(folder);
  } catch (const stdfs::filesystem_error& e) {
    log().warning("歌单备份目录列举失败 %s: %s", folder, error_message(e));
    result.error = QStringLiteral("无法读取备份目录：") + error_message(e);
    return result;
  }
  for (const stdfs::path& p : files) {
    std::optional<std::string> bytes;
    try {
      bytes = fs::read_file_if_exists(p, domain::MAX_DEVICE_JSON_BYTES, false);
      if (!bytes) throw_fs_error("open", p.string(), ENOENT);
      result.digests.insert(fs::from_path(p.filename()), digest_of(*bytes));
      Json backup = parse_json(*bytes, check_cancelled);
      detail::validate_playlist_backup(backup);
      drop_unsafe_tracks(backup, p);
      result.backups.push_back(std::move(backup));
      result.files << fs::from_path(p.filename());
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      result.skipped.push_back({fs::from_path(p.filename()), failure_text(e)});
      if (bytes) salvage(*bytes, result.skipped.back());
      log().warning("歌单备份损坏，已跳过 %s: %s", p, error_message(e));
    }
  }
  return result;
}

std::vector<Json> load_playlist_backups(const stdfs::path& data_root) {
  return load_playlist_backups_report(data_root).backups;
}

RecordsDigest records_digest(const stdfs::path& data_root) {
  RecordsDigest out;
  const auto digest_of_file = [](const stdfs::path& p) -> QString {
    try {
      const auto bytes = fs::read_file_if_exists(p, domain::MAX_DEVICE_JSON_BYTES, false);
      return bytes ? digest_of(*bytes) : QString();
    } catch (const std::exception&) {
      return {};
    }
  };
  out.manifest = digest_of_file(manifest_path(data_root));
  const stdfs::path folder = data_root / domain::PLAYLISTS_DIR_NAME;
  try {
    const stdfs::file_status st = probe(folder);
    if (st.type() == stdfs::file_type::not_found) return out;
    if (!stdfs::is_directory(st)) {
      out.listed = false;
      return out;
    }
    for (const stdfs::path& p : list_backup_files(folder)) {
      const QString digest = digest_of_file(p);
      if (!digest.isEmpty()) out.backups.insert(fs::from_path(p.filename()), digest);
    }
  } catch (const stdfs::filesystem_error&) {
    out.listed = false;
  }
  return out;
}

stdfs::path find_playlist_backup_path(const stdfs::path& data_root, const QString& backup_id) {
  const QString wanted = text::strip(backup_id);
  if (wanted.isEmpty()) throw std::invalid_argument("歌单标识为空");
  const stdfs::path folder = data_root / domain::PLAYLISTS_DIR_NAME;
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec))
    throw std::invalid_argument(("备份目录不存在：" + fs::from_path(folder)).toStdString());
  std::vector<stdfs::path> files;
  try {
    files = list_backup_files(folder);
  } catch (const stdfs::filesystem_error& e) {
    std::throw_with_nested(std::invalid_argument(("无法读取备份目录：" + error_message(e)).toStdString()));
  }
  std::vector<stdfs::path> hits;
  for (const stdfs::path& p : files) {
    Json doc;
    try {
      doc = read_device_json(p);
    } catch (const std::exception&) {
      continue;
    }
    if (!doc.is_object()) continue;
    auto id = doc.find("id");
    if (id != doc.end() && text::strip(json_text_form(*id)) == wanted) hits.push_back(p);
  }
  if (hits.empty()) throw std::invalid_argument(("找不到歌单备份：" + wanted).toStdString());
  if (hits.size() > 1) {
    QStringList names;
    for (size_t i = 0; i < hits.size() && i < 3; ++i) names << fs::from_path(hits[i].filename());
    throw std::invalid_argument((QStringLiteral("歌单备份 id 重复：") + wanted + QStringLiteral("（") +
                                 names.join(QStringLiteral("、")) + QStringLiteral("）"))
                                    .toStdString());
  }
  return hits.front();
}

}  // namespace corvalen::storage
