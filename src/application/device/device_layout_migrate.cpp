/*
 * Merges the data folders that older layouts left on a device volume into the layout's single data
 * root, then renames those folders aside or, on request, leaves a note in them. plan_migration()
 * reads the device and lists what would be merged; migrate() takes the device lock, merges the
 * manifest, the playlists with their covers, the scene file and the parked entries, and reads the
 * result back. The layout record and the older folders are changed after that check, with an Undo
 * holding what is needed to reverse those late steps. Disagreements between copies are collected
 * as conflicts in the report.
 */
#include "application/device/device_layout_migrate.h"
#include "domain/device_data.h"
#include "util/fmt.h"
#include "util/seam.h"

#include "devices/layout_record.h"
#include "base/logging_setup.h"
#include "storage/manifest.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/repr.h"
#include "util/text.h"

#include <QDateTime>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvalen::application {

namespace stdfs = std::filesystem;
using devices::DeviceLayout;
using devices::LegacyRoot;

namespace {

Logger& log() { return get_log("application.device_layout_migrate"); }

// A function-local static is built at its first use, so setting the clock does not depend on the
// order in which global objects are initialised.
Seam<detail::Clock>& clock_seam() {
  static Seam<detail::Clock> s;
  return s;
}
Seam<detail::StepHook>& hook_seam() {
  static Seam<detail::StepHook> s;
  return s;
}

// now() and stamp() both read this clock, so one replacement fixes the times in the records as
// well as the names of archives, renamed folders and the report.
QDateTime clock_now() {
  const detail::Clock c = clock_seam().get();
  return c ? c() : QDateTime::currentDateTime();
}

// A hook that throws makes the migration fail at that step, because the calls stand inside the
// inner try block of migrate() and so lead to its roll-back.
void run_step(const char* step) {
  const detail::StepHook h = hook_seam().get();
  if (h) h(QString::fromLatin1(step));
}

QString u8(const char* s) { return QString::fromUtf8(s); }

// A missing member and a value that is not an object both give empty text, so callers test for
// empty text instead of checking the shape of the JSON first.
QString member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it == obj.end() ? QString() : json_text_form(*it);
}

// The part of a name from its last dot, lower-cased, when that dot is neither first nor last.
QString audio_ext_of(const QString& name) {
  // "Song.FLAC" gives ".flac", while ".mp3" (dot at index 0) and "song." (dot at the end) give
  // nothing and so do not count as audio.
  qsizetype i = name.lastIndexOf('.');
  if (i <= 0 || i == name.size() - 1) return {};
  return text::lower(name.mid(i));
}
bool is_audio_name(const QString& name) { return audio_exts().count(audio_ext_of(name)) > 0; }

// symlink_status() looks at the entry itself, so a link to a regular file answers false. A missing
// or unreadable path answers false as well, because its type is then not "regular".
bool is_regular_nolink(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() == stdfs::file_type::regular;
}
bool is_dir_nolink(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() == stdfs::file_type::directory;
}

// weakly_canonical() resolves links in the part of the path that exists and accepts a missing
// rest, so it also serves for targets not yet written. On an error the path is only tidied as
// text, with its links unresolved.
stdfs::path canonical_or_self(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// True when `p` lies strictly below `root`, comparing normalised components as written.
bool lexically_below(const stdfs::path& root, const stdfs::path& p) {
  stdfs::path r = root.lexically_normal(), t = p.lexically_normal();
  auto ri = r.begin(), ti = t.begin();
  for (; ri != r.end(); ++ri, ++ti) {
    // A root written "/v/" ends in an empty component. Stopping there leaves `ti` at the first
    // component below the root: "/v/x" stops at "x" and is below, "/v" has nothing left and is
    // not.
    if (ri->empty() && std::next(ri) == r.end()) break;
    if (ti == t.end() || *ri != *ti) return false;
  }
  return ti != t.end() && !ti->empty();
}

// `root`/`rel` when rel is a safe relative name, the result is a regular file and no link
// stands anywhere between the root and the file.
std::optional<stdfs::path> regular_inside(const stdfs::path& root, const QString& rel) {
  auto joined = fs::safe_join(root, rel);
  if (!joined || !is_regular_nolink(*joined)) return std::nullopt;
  // The root is resolved on both sides, so a link above or at the root makes no difference. A link
  // inside `rel` changes only the resolved file path, which then differs from this one.
  stdfs::path expect = canonical_or_self(root) / fs::to_path(rel).lexically_normal();
  if (canonical_or_self(*joined) != expect.lexically_normal()) return std::nullopt;
  return joined;
}

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Places `bytes` under the first free name that `name_for(n)` gives (n = 1, 2, ...), never
// replacing a file: written through a unique temporary sibling, then renamed without replacement.
stdfs::path place_new_file(const fs::Beneath& io, const stdfs::path& folder,
                           const std::function<QString(int)>& name_for, std::string_view bytes) {
  io.make_dirs(folder);
  for (int n = 1;; ++n) {
    const QString name = name_for(n);
    // An empty name is how `name_for` says that it has no further candidates. Without this exit a
    // callback with a single name would keep the loop running forever once that name is taken.
    if (name.isEmpty())
      throw stdfs::filesystem_error("create", folder, std::error_code(EEXIST, std::generic_category()));
    const stdfs::path target = folder / fs::to_path(name);
    if (io.exists(target)) continue;
    // When write_new() answers false the loop goes on to the next candidate, so a name taken after
    // the exists() test is handled like one that was taken before.
    if (io.write_new(target, bytes)) return target;
  }
}

// Python's int() of a stored size.
long long size_value(const Json& v) {
  // Null gives 0, true gives 1, 12.9 gives 12 and the text " 42 " gives 42. The text "1.5" throws,
  // and since merge_manifest() does not catch that, it fails the whole migration.
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    QString s = text::strip(QString::fromStdString(v.get<std::string>()));
    bool ok = false;
    long long n = s.toLongLong(&ok, 10);
    if (ok) return n;
    throw std::invalid_argument(
        ("invalid literal for int() with base 10: " + repr(QString::fromStdString(v.get<std::string>())))
            .toStdString());
  }
  throw std::invalid_argument("int() argument must be a string or a number");
}

const char* UNSAFE_NAME = "文件名不安全，已跳过";

// A file "abc.json" without an id counts as playlist "abc". Planning and merging both take the id
// from here, so they group the same files together.
QString id_of(const Json& payload, const stdfs::path& file) {
  QString id = member_text(payload, "id");
  if (id.isEmpty()) id = fs::from_path(file.stem());
  return id;
}

// One playlist file as found in one root. `payload` is held in memory from before the first
// playlist is written, and `updated` is its "updated_at" as text, which decides the order of the
// copies.
struct Copy {
  stdfs::path root;
  stdfs::path file;
  Json payload;
  QString updated;
};

// nlohmann::json keeps object members sorted by key, so after this round trip two copies that
// differ only in the order of their members compare equal. The order of array elements still
// counts.
bool same_json(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// These codes concern the name itself, so one playlist can be skipped. Any other code, such as a
// full disk, concerns the device, and the callers rethrow it to end the run.
bool fs_rejects_name(const std::error_code& ec) {
  int v = ec.value();
  return v == EINVAL || v == ENAMETOOLONG || v == EILSEQ;
}
bool fs_rejects_name(const std::exception& e) {
  if (auto* f = dynamic_cast<const stdfs::filesystem_error*>(&e)) return fs_rejects_name(f->code());
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) return fs_rejects_name(s->code());
  return false;
}

}  // namespace

// Entries carry the dot and are in lower case because they are compared with the result of
// audio_ext_of(), which has that form.
const std::set<QString>& audio_exts() {
  static const std::set<QString> exts{".aac", ".ape", ".flac", ".m4a", ".mp3", ".ncm", ".ogg", ".opus", ".wav", ".wma"};
  return exts;
}

Json Conflict::to_dict() const {
  Json o = Json::object();
  o["kind"] = to_json(kind);
  o["key"] = to_json(key);
  o["detail"] = to_json(detail);
  o["archived"] = to_json(archived);
  return o;
}

QString MigrationPlan::summary() const {
  return QStringLiteral("canonical=%1 legacy=%2 playlists=%3 conflicts=%4 duplicate_audio=%5")
      .arg(canonical)
      .arg(legacy.size())
      .arg(playlist_ids.size())
      .arg(conflicts.size())
      .arg(duplicate_audio.size());
}

Json MigrationReport::to_dict() const {
  Json o = Json::object();
  o["canonical"] = to_json(canonical);
  Json leg = Json::array();
  for (const auto& l : legacy) leg.push_back(to_json(l));
  o["legacy"] = leg;
  o["dry_run"] = dry_run;
  o["ok"] = ok;
  o["error"] = to_json(error);
  o["merged_playlists"] = merged_playlists;
  o["merged_tracks"] = merged_tracks;
  o["manifest_files"] = manifest_files;
  o["covers"] = covers;
  Json cs = Json::array();
  for (const auto& c : conflicts) cs.push_back(c.to_dict());
  o["conflicts"] = cs;
  Json rn = Json::array();
  // With keep_legacy both sides of a pair hold the same path, since legacy_rename() then leaves
  // the folder where it is.
  for (const auto& [from, to] : renamed) {
    Json pair = Json::object();
    pair["from"] = to_json(from);
    pair["to"] = to_json(to);
    rn.push_back(pair);
  }
  o["renamed"] = rn;
  Json dd = Json::array();
  for (const auto& d : deduped_audio) dd.push_back(to_json(d));
  o["deduped_audio"] = dd;
  o["report_path"] = to_json(report_path);
  return o;
}

namespace detail {

Clock set_migrate_clock(Clock clock) { return clock_seam().set(std::move(clock)); }

StepHook set_migrate_step_hook(StepHook hook) { return hook_seam().set(std::move(hook)); }

QString now() { return iso_seconds(clock_now()); }
// 5 March 2024, 14:07:09 becomes "20240305-140709". It has no colon, which FAT does not accept in
// names, and it sorts by time as plain text.
QString stamp() { return clock_now().toString(QStringLiteral("yyyyMMdd-HHmmss")); }

// A missing file, a link, text that does not parse, a value that is not an object and a read error
// all give the same empty answer. Callers skip such a file and cannot tell the reasons apart.
std::optional<Json> read_json(const stdfs::path& path) {
  if (!is_regular_nolink(path)) return std::nullopt;
  try {
    auto bytes = fs::read_file_if_exists(path, domain::MAX_DEVICE_JSON_BYTES);
    if (!bytes) return std::nullopt;
    auto parsed = try_parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_json(const fs::Beneath& io, const stdfs::path& path, const Json& payload) {
  if (path.has_parent_path()) io.make_dirs(path.parent_path());
  io.write_atomic(path, dump_json(payload, {1, false, "\n"}));
}

QString sha256(const stdfs::path& path) { return QString::fromStdString(hash::sha256_file(path)); }

// The times are compared as text, which matches their order in time when both are written in the
// same format. Equal texts count as newer, so in merge_parked() the entry visited later wins a
// tie.
bool newer(const QString& a, const QString& b) { return text::compare_code_points(a, b) >= 0; }

std::vector<stdfs::path> playlist_files(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  const stdfs::path dir = root / domain::PLAYLISTS_DIR_NAME;
  if (!is_dir_nolink(dir)) return out;
  std::error_code ec;
  std::vector<std::pair<QString, stdfs::path>> found;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const QString name = fs::from_path(it->path().filename());
    // The scene file lives in the same folder but is no playlist. merge_scene_ui() handles it, and
    // without this line it would be merged here under the id "scene-ui".
    if (name == QLatin1String("scene-ui.json")) continue;
    if (!text::lower(name).endsWith(QLatin1String(".json"))) continue;
    found.emplace_back(text::lower(name), it->path());
  }
  // Directory order is unspecified. Sorting by lower-cased name makes the order in which copies
  // are collected, and with it the outcome of ties, repeatable; names that differ only in case
  // keep the order of the listing.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return text::code_point_less(a.first, b.first); });
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Lists only the top level of the music folder, with names exactly as on the device.
// merge_manifest() looks its entries up here, so a name with a subfolder in it is not found.
std::set<QString> music_audio_names(const stdfs::path& music_root) {
  std::set<QString> names;
  std::error_code ec;
  stdfs::directory_iterator it(music_root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) break;
    if (st.type() != stdfs::file_type::regular) continue;
    const QString name = fs::from_path(it->path().filename());
    if (is_audio_name(name)) names.insert(name);
  }
  return names;
}

std::vector<stdfs::path> iter_audio(const stdfs::path& folder, bool recursive) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  auto take = [&](const stdfs::directory_entry& e) {
    std::error_code sec;
    auto st = e.symlink_status(sec);
    if (sec || st.type() != stdfs::file_type::regular) return;
    if (is_audio_name(fs::from_path(e.path().filename()))) out.push_back(e.path());
  };
  if (recursive) {
    // By default this iterator does not descend into linked folders, and `take` refuses linked
    // files, so a walk stays in the real tree below `folder`.
    for (stdfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  } else {
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  }
  return out;
}

// Splits the older folders that hold something into those to merge and those refused. migrate()
// reports the refused ones as conflicts and otherwise leaves them alone; folders with nothing in
// them appear in neither list.
std::pair<std::vector<LegacyRoot>, std::vector<LegacyRoot>> legacy_roots(const DeviceLayout& layout) {
  std::vector<LegacyRoot> take, refused;
  const stdfs::path volume = canonical_or_self(fs::to_path(layout.volume_root));
  for (const LegacyRoot& r : layout.legacy) {
    const stdfs::path p = fs::to_path(r.path);
    // A folder may hold a scene file while has_data() is false. It is still taken, so that
    // merge_scene_ui() sees the file and the folder is moved aside with the others.
    const bool scene_only = is_regular_nolink(p / domain::PLAYLISTS_DIR_NAME / "scene-ui.json");
    if (!r.has_data() && !scene_only) continue;
    // Only a real folder inside the volume, reached without any link, is merged and moved.
    const bool sound = p.is_absolute() && is_dir_nolink(p) && canonical_or_self(p) == p.lexically_normal() &&
                       lexically_below(volume, p);
    (sound ? take : refused).push_back(r);
  }
  return {take, refused};
}

// Finds files outside the music folder whose content equals a song inside it. Name and size are
// compared first and only a match is hashed, which spares reading most files; the resulting list
// is what the dedupe step of migrate() deletes from.
std::vector<Json> duplicate_audio(const DeviceLayout& layout, const std::vector<LegacyRoot>& legacy) {
  std::vector<Json> out;
  const stdfs::path music = fs::to_path(layout.music_root);
  std::map<std::pair<QString, uintmax_t>, stdfs::path> index;
  for (const auto& f : iter_audio(music)) {
    std::error_code ec;
    uintmax_t size = stdfs::file_size(f, ec);
    if (ec) continue;
    // The key ignores case: "Song.mp3" and "song.mp3" with 4096 bytes each meet under one key and
    // are then compared by hash. Of two songs that share a key, the later one listed is kept.
    index[{text::casefold(fs::from_path(f.filename())), size}] = f;
  }
  if (index.empty()) return out;
  std::vector<stdfs::path> folders{fs::to_path(layout.volume_root)};
  for (const auto& r : legacy) folders.push_back(fs::to_path(r.path).parent_path());
  std::vector<stdfs::path> seen;
  const stdfs::path music_norm = canonical_or_self(music);
  for (const auto& folder : folders) {
    const stdfs::path norm = canonical_or_self(folder);
    // The parent of an older folder is often the volume root itself or the parent of another one.
    // Without this test its files would be listed, and later deleted, twice.
    if (std::find(seen.begin(), seen.end(), norm) != seen.end()) continue;
    seen.push_back(norm);
    // When the music folder is also one of the folders searched, each song in it would match
    // itself and be listed as its own duplicate.
    if (norm == music_norm) continue;
    for (const auto& f : iter_audio(folder)) {
      std::error_code ec;
      uintmax_t size = stdfs::file_size(f, ec);
      if (ec) continue;
      auto hit = index.find({text::casefold(fs::from_path(f.filename())), size});
      if (hit == index.end()) continue;
      try {
        if (sha256(f) != sha256(hit->second)) continue;
      } catch (const std::exception&) {
        // A file that cannot be hashed is not proven equal, so it stays off the list of files to
        // delete.
        continue;
      }
      Json rec = Json::object();
      rec["name"] = to_json(fs::from_path(f.filename()));
      rec["size"] = static_cast<long long>(stdfs::file_size(f));
      rec["duplicate"] = to_json(fs::from_path(f));
      rec["kept"] = to_json(fs::from_path(hit->second));
      out.push_back(rec);
    }
  }
  return out;
}

// ---- manifest ----

void merge_manifest(const fs::Beneath& io, const DeviceLayout& layout, const std::vector<LegacyRoot>& legacy,
                    MigrationReport& report) {
  // One manifest's record of a file. `size` stays raw JSON and is converted for the chosen entry
  // alone, so a malformed size in an entry that loses does no harm.
  struct Entry {
    QString sha;
    nlohmann::json size;
    QString source_path;
    QString origin{};
    QString library{};  // the library that wrote the file: it stays hers after the move
  };
  std::vector<stdfs::path> sources;
  // The data root's own manifest goes first, followed by the older ones in plan order. That order
  // decides which entry merge_manifest() falls back on when the file on the device does not settle
  // it.
  const stdfs::path own = fs::to_path(layout.data_root) / domain::MANIFEST_NAME;
  if (is_regular_nolink(own)) sources.push_back(own);
  for (const auto& r : legacy) sources.push_back(fs::to_path(r.path) / domain::MANIFEST_NAME);

  std::map<QString, std::vector<Entry>, storage::CodePointLess> by_name;
  std::set<QString, storage::CodePointLess> unsafe;
  for (const auto& src : sources) {
    nlohmann::json doc;
    try {
      if (!is_regular_nolink(src)) continue;
      auto bytes = fs::read_file_if_exists(src, domain::MAX_DEVICE_JSON_BYTES);
      if (!bytes) continue;
      doc = parse_unordered_json(*bytes);
    } catch (const std::exception&) {
      // Nothing of it can be merged; the next sync rebuilds the records from the device's files
      // and its playlist backups.
      report.conflicts.push_back({"manifest",
                                  fs::from_path(src.filename()),
                                  u8("manifest 损坏，未合并：下次同步时按设备上的文件与歌单备份重建记录"),
                                  {}});
      continue;
    }
    if (!doc.is_object()) continue;
    auto files = doc.find("files");
    if (files == doc.end() || files->is_null()) continue;
    if (!files->is_object()) continue;
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (!it->is_object()) continue;
      const QString name = QString::fromStdString(it.key());
      if (!fs::is_safe_relative_name(name)) {
        // A set, so a name that several manifests contain is reported once.
        unsafe.insert(name);
        continue;
      }
      auto text = [&](const char* key) {
        auto m = it->find(key);
        return m == it->end() ? QString() : json_text_form(Json(*m));
      };
      auto sz = it->find("size");
      // A missing size becomes null here, which size_value() later turns into 0.
      by_name[name].push_back({text("sha256"), sz == it->end() ? nlohmann::json() : *sz, text("source_path"),
                               text(storage::ENTRY_ORIGIN_KEY), text(storage::BACKUP_LIBRARY_KEY)});
    }
  }
  for (const auto& name : unsafe) report.conflicts.push_back({"manifest", name, u8(UNSAFE_NAME), {}});

  const stdfs::path music = fs::to_path(layout.music_root);
  const std::set<QString> audio = music_audio_names(music);
  storage::DeviceManifest merged;
  for (const auto& [name, entries] : by_name) {
    const Entry* chosen = &entries.front();
    std::set<QString, storage::CodePointLess> shas;
    for (const auto& e : entries) shas.insert(e.sha);
    // An entry without a hash counts as a value of its own: "aa", "aa" and "" make two distinct
    // hashes and are reported as a conflict, even if the file then settles the choice.
    if (shas.size() > 1) {
      PyValue::List items;
      for (const auto& s : shas) items.emplace_back(s);
      report.conflicts.push_back({"manifest", name, u8("sha 不一致: ") + repr(PyValue::list(items)), {}});
    }
    // The file on the device decides between the entries. If the own manifest says "aa", an older
    // one "bb", and the file hashes to "bb", the older entry is taken with its size, source and
    // library.
    if (audio.count(name)) {
      QString digest;
      try {
        digest = sha256(music / fs::to_path(name));
      } catch (const std::exception&) {
        digest.clear();
      }
      for (const auto& e : entries)
        if (e.sha == digest) {
          chosen = &e;
          break;
        }
    }
    merged.files[name] = domain::DeviceFile{
        name, chosen->sha, size_value(Json(chosen->size)), chosen->source_path, chosen->origin, chosen->library};
  }
  // Without entries no manifest is written. The count passed to verify() is then 0, which switches
  // off its test on the number of entries.
  if (!merged.files.empty()) {
    // The music folder as seen from the storage base: "." when it is the base itself.
    storage::save_manifest(io, fs::to_path(layout.data_root), merged,
                           devices::rel(fs::to_path(layout.storage_base()), music), 2);
  }
  report.manifest_files = static_cast<int>(merged.files.size());
}

// ---- playlists and covers ----

std::optional<stdfs::path> find_cover(const QString& rel, const std::vector<stdfs::path>& roots) {
  // "\covers\a.jpg" becomes "covers/a.jpg" before it is looked up, because regular_inside() takes
  // a relative name. The roots are tried in the order given and the first hit wins.
  QString norm = rel;
  norm.replace('\\', '/');
  while (norm.startsWith('/')) norm.remove(0, 1);
  if (norm.isEmpty()) return std::nullopt;
  for (const auto& root : roots)
    if (auto found = regular_inside(root, norm)) return found;
  return std::nullopt;
}

// Groups the readable playlist files of all roots by id and writes one file for each usable id:
// the newest copy supplies the fields, and the tracks are the union over the copies. Older copies
// with different content are archived afterwards, so what the merge drops can still be found.
void merge_playlists(const fs::Beneath& io, const DeviceLayout& layout, const std::vector<LegacyRoot>& legacy,
                     MigrationReport& report, const QString& run_stamp) {
  const stdfs::path canonical = fs::to_path(layout.data_root);
  std::vector<std::pair<stdfs::path, QString>> roots;  // root and its name in archive names
  // The data root is collected before the older folders, so that with equal "updated_at" values
  // the stable sort below puts its copy first.
  if (is_dir_nolink(canonical)) roots.emplace_back(canonical, fs::from_path(canonical.filename()));
  for (size_t i = 0; i < legacy.size(); ++i) {
    const stdfs::path p = fs::to_path(legacy[i].path);
    // Every older folder is called "corvalen": its place in the plan keeps archive names apart.
    roots.emplace_back(p, QStringLiteral("%1-%2").arg(fs::from_path(p.filename())).arg(i + 1));
  }

  std::map<QString, std::vector<Copy>, storage::CodePointLess> groups;
  std::map<stdfs::path, QString> root_names;
  for (const auto& [root, label] : roots) {
    root_names[root] = label;
    for (const auto& file : playlist_files(root)) {
      auto payload = read_json(file);
      if (!payload) continue;
      groups[id_of(*payload, file)].push_back({root, file, *payload, member_text(*payload, "updated_at")});
    }
  }

  const stdfs::path playlists_dir = canonical / domain::PLAYLISTS_DIR_NAME;
  const stdfs::path covers_dir = canonical / "covers";
  for (auto& [id, copies] : groups) {
    // The id becomes part of file names, so one containing a path separator, for instance, could
    // lead out of the playlist folder.
    if (!fs::is_safe_component(id)) {
      report.conflicts.push_back({"playlist", id, u8("歌单 id 不能用作文件名，已跳过"), {}});
      continue;
    }
    std::stable_sort(copies.begin(), copies.end(),
                     [](const Copy& a, const Copy& b) { return text::compare_code_points(a.updated, b.updated) > 0; });
    const Copy& newest = copies.front();

    std::vector<std::pair<QString, Json>> tracks;
    std::vector<Conflict> found_conflicts;
    for (const Copy& c : copies) {
      auto tl = c.payload.find("tracks");
      if (tl == c.payload.end() || json_is_empty(*tl)) continue;
      // Such a value in `tracks` ends the whole migration, whereas a text or an object there is
      // skipped and costs only that copy's tracks.
      if (tl->is_number() || tl->is_boolean())
        throw std::invalid_argument(("歌单 tracks 不是列表: " + repr(id)).toStdString());
      if (!tl->is_array()) continue;
      for (const Json& item : *tl) {
        if (!item.is_object()) continue;
        const QString name = member_text(item, "device_name");
        if (name.isEmpty()) continue;
        if (!fs::is_safe_relative_name(name)) {
          found_conflicts.push_back({"track", id + "/" + name, u8(UNSAFE_NAME), {}});
          continue;
        }
        // The linear search keeps the tracks in a plain list, so their order is that of the newest
        // copy, followed by tracks found only in older ones.
        auto pos = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.first == name; });
        if (pos == tracks.end()) {
          tracks.emplace_back(name, item);
        } else if (member_text(pos->second, "sha256") != member_text(item, "sha256")) {
          found_conflicts.push_back({"track", id + "/" + name, u8("同名不同 sha，保留较新歌单条目"), {}});
        } else if (json_text(pos->second, "status") != QLatin1String("done") &&
                   json_text(item, "status") == QLatin1String("done")) {
          // Same name and same hash, but the newer copy does not call the track done while the
          // older one does. The older entry replaces it in the same position, so a finished
          // transfer is not forgotten.
          pos->second = item;
        }
      }
    }

    // Starts from the newest payload, so members this function knows nothing about survive the
    // merge. The schema, the id, the tracks and, if its file is found, the cover are set anew.
    Json merged = newest.payload;
    merged["schema"] = 2;
    merged["id"] = to_json(id);
    Json tl = Json::array();
    for (const auto& t : tracks) tl.push_back(t.second);
    merged["tracks"] = tl;

    const QString cover = member_text(merged, "cover");
    if (!cover.isEmpty()) {
      std::vector<stdfs::path> cover_roots;
      // The copies are already sorted, so the cover is looked for beside the newest playlist
      // first.
      for (const Copy& c : copies) cover_roots.push_back(c.root);
      auto found = find_cover(cover, cover_roots);
      if (!found) {
        found_conflicts.push_back({"cover", cover, u8("封面文件不存在，保留原字段"), {}});
      } else {
        // The cover is put in place before the playlist that names it is written. A run that stops
        // in between leaves an unused picture and not a playlist pointing at a missing one.
        io.make_dirs(covers_dir);
        const stdfs::path target = covers_dir / found->filename();
        std::error_code ec;
        // symlink_status() also sees a link whose target is missing, so such a name counts as
        // taken.
        if (stdfs::symlink_status(target, ec).type() != stdfs::file_type::not_found) {
          bool same = false;
          try {
            // The first test covers a cover found in the data root's own covers folder, which is
            // its own target. The second accepts equal content from another root; if a hash cannot
            // be computed, the files count as different.
            same = canonical_or_self(target) == canonical_or_self(*found) || sha256(target) == sha256(*found);
          } catch (const std::exception&) {
            same = false;
          }
          if (!same) {
            // The other picture is kept beside the existing one: "a.jpg" becomes
            // "a.conflict-20240305-140709.jpg", then the same with "-2" before the extension. The
            // playlist goes on naming "covers/a.jpg".
            const QString stem = fs::from_path(found->stem()), ext = fs::from_path(found->extension());
            place_new_file(
                io, covers_dir,
                [&](int n) {
                  return stem + ".conflict-" + run_stamp + (n > 1 ? QStringLiteral("-%1").arg(n) : QString()) + ext;
                },
                fs::read_file(*found));
            found_conflicts.push_back(
                {"cover", fs::from_path(found->filename()), u8("同名封面内容不同，保留 canonical"), {}});
          }
        } else {
          // Just one name is offered. If something takes it after the check above,
          // place_new_file() throws EEXIST and the run fails, instead of the playlist naming a
          // picture that is not its own.
          place_new_file(
              io, covers_dir, [&](int n) { return n == 1 ? fs::from_path(found->filename()) : QString(); },
              fs::read_file(*found));
          report.covers += 1;
        }
        // Covers are stored flat, so the field is rewritten to match: "art/x/a.jpg" becomes
        // "covers/a.jpg".
        merged["cover"] = to_json("covers/" + fs::from_path(found->filename()));
      }
    }

    try {
      write_json(io, playlists_dir / fs::to_path(id + ".json"), merged);
    } catch (const std::exception& e) {
      // A name this file system refuses (a character FAT forbids, too long): that one playlist
      // stays where it is instead of blocking every later migration and sync.
      if (!fs_rejects_name(e)) throw;
      report.conflicts.push_back({"playlist", id, u8("歌单 id 不能用作文件名，已跳过: ") + error_text(e), {}});
      continue;
    }
    // Counts and track conflicts are added after the write has succeeded. A playlist skipped above
    // therefore adds just its own conflict, and verify() does not expect it on the device.
    report.merged_playlists += 1;
    report.merged_tracks += static_cast<int>(tracks.size());
    for (auto& c : found_conflicts) report.conflicts.push_back(std::move(c));

    for (size_t i = 1; i < copies.size(); ++i) {
      const Copy& c = copies[i];
      // Starting at 1 leaves out the newest copy, whose content went into the merge. An older copy
      // with the same content adds nothing and is not archived.
      if (same_json(c.payload, newest.payload)) continue;
      const QString base = "playlist-" + id + "-" + root_names[c.root];
      // The bytes come from the payload in memory. The data root's own file may be the older copy
      // and has by now been replaced by the merged one.
      const std::string bytes = dump_json(c.payload, {1, false, "\n"});
      stdfs::path archived;
      try {
        archived = place_new_file(
            io, canonical / "legacy" / "conflicts",
            [&](int n) {
              // With base "playlist-42-corvalen-1" the candidates are that name with ".json", then
              // "-20240305-140709" added to it, then "-20240305-140709-2". The stamp appears only
              // when an earlier archive holds the plain name.
              if (n == 1) return base + ".json";
              return base + "-" + run_stamp + (n > 2 ? QStringLiteral("-%1").arg(n - 1) : QString()) + ".json";
            },
            bytes);
      } catch (const std::exception& e) {
        if (!fs_rejects_name(e)) throw;
        report.conflicts.push_back({"playlist", id, u8("旧副本无法存档: ") + error_text(e), {}});
        // The merged playlist is already written at this point, so a refused archive name is
        // reported and the loop goes on with the next copy.
        continue;
      }
      report.conflicts.push_back({"playlist", id, u8("旧副本存档: ") + fs::from_path(archived), {}});
    }
  }
}

// ---- scene files ----

namespace {
// Reads the same relative file from the data root and the older folders, drops those that
// read_json() rejects and sorts the rest by "updated_at". On a tie the data root comes first, as
// it is read first and the sort is stable.
std::vector<Json> newest_first(const DeviceLayout& layout, const std::vector<LegacyRoot>& legacy,
                               const stdfs::path& rel) {
  std::vector<stdfs::path> folders{fs::to_path(layout.data_root)};
  for (const auto& r : legacy) folders.push_back(fs::to_path(r.path));
  std::vector<std::pair<QString, Json>> copies;
  for (const auto& f : folders)
    if (auto j = read_json(f / rel)) copies.emplace_back(member_text(*j, "updated_at"), std::move(*j));
  std::stable_sort(copies.begin(), copies.end(),
                   [](const auto& a, const auto& b) { return text::compare_code_points(a.first, b.first) > 0; });
  std::vector<Json> out;
  for (auto& c : copies) out.push_back(std::move(c.second));
  return out;
}
}  // namespace

// The newest scene file is taken whole. Unlike playlists, older versions are neither merged nor
// archived nor reported; they remain in the older folders.
void merge_scene_ui(const fs::Beneath& io, const DeviceLayout& layout, const std::vector<LegacyRoot>& legacy) {
  const stdfs::path rel = stdfs::path(domain::PLAYLISTS_DIR_NAME) / "scene-ui.json";
  auto copies = newest_first(layout, legacy, rel);
  if (copies.empty()) return;
  write_json(io, fs::to_path(layout.data_root) / rel, copies.front());
}

// Unites the "parked" objects of the copies key by key, while the other members of the file come
// from the newest copy alone.
void merge_parked(const fs::Beneath& io, const DeviceLayout& layout, const std::vector<LegacyRoot>& legacy,
                  MigrationReport& report) {
  auto copies = newest_first(layout, legacy, "parked.json");
  if (copies.empty()) return;
  std::map<QString, Json, storage::CodePointLess> kept;
  std::set<QString, storage::CodePointLess> unsafe;
  for (const Json& c : copies) {
    auto parked = c.find("parked");
    if (parked == c.end() || json_is_empty(*parked)) continue;
    // An empty value was skipped above, so this is real content in an unknown form. Stopping the
    // run keeps it from being dropped silently when the file is rewritten.
    if (!parked->is_object()) throw std::invalid_argument("parked.json 的 parked 不是对象");
    for (auto it = parked->begin(); it != parked->end(); ++it) {
      if (!it->is_object()) continue;
      const QString key = QString::fromStdString(it.key());
      if (!fs::is_safe_relative_name(key)) {
        unsafe.insert(key);
        continue;
      }
      // Here the entry's own "parked_at" decides, not the age of the file: an older file may hold
      // the later entry for a key. On equal times the entry from the file visited later, so the
      // older file, replaces the held one.
      auto held = kept.find(key);
      if (held == kept.end())
        kept.emplace(key, *it);
      else if (newer(member_text(*it, "parked_at"), member_text(held->second, "parked_at")))
        held->second = *it;
    }
  }
  Json result = copies.front();
  Json parked = Json::object();
  for (const auto& [key, value] : kept) parked[key.toStdString()] = value;
  result["parked"] = parked;
  write_json(io, fs::to_path(layout.data_root) / "parked.json", result);
  for (const auto& key : unsafe) report.conflicts.push_back({"parked", key, u8(UNSAFE_NAME), {}});
}

// ---- verification, older folders ----

void verify(const DeviceLayout& layout, int expected_playlists, int expected_manifest) {
  const stdfs::path data_root = fs::to_path(layout.data_root);
  const auto manifest = storage::load_manifest(data_root);
  if (!manifest.valid) throw std::runtime_error("迁移后 manifest 不可读");
  const auto backups = storage::load_playlist_backups_report(data_root);
  if (!backups.error.isEmpty()) throw std::runtime_error((u8("迁移后歌单目录不可读: ") + backups.error).toStdString());
  // More playlists than merged are accepted, since the folder may hold files the merge skipped:
  // with 3 merged, finding 5 passes and finding 2 throws. An expectation of 0 skips the test.
  if (expected_playlists > 0 && backups.total() < expected_playlists)
    throw std::runtime_error(
        (u8("迁移后歌单数不足: ") + QString::number(backups.total()) + " < " + QString::number(expected_playlists))
            .toStdString());
  const int files = static_cast<int>(manifest.files.size());
  if (expected_manifest > 0 && files < expected_manifest)
    throw std::runtime_error(
        (u8("迁移后 manifest 条目不足: ") + QString::number(files) + " < " + QString::number(expected_manifest))
            .toStdString());
}

QString readme_text() {
  return u8("此目录是 corvalen 旧布局数据，已迁移：") + now() + u8(" 合并到同卷的 ") + domain::CANONICAL_DATA_DIR_NAME +
         u8("/。\n确认新版本显示正常后可手动删除本目录。\n");
}

// Returns the old and the new path of the folder. Equal paths mean that it was kept with a note
// inside, and migrate() then records no rename to undo.
std::pair<QString, QString> legacy_rename(const fs::Beneath& io, const LegacyRoot& item, bool keep_legacy,
                                          const QString& run_stamp) {
  const stdfs::path root = fs::to_path(item.path);
  if (keep_legacy) {
    io.write_atomic(root / "README.txt", text::to_utf8(readme_text()));
    return {item.path, item.path};
  }
  // "corvalen" becomes "corvalen.legacy-20240305-140709". When that rename answers false, "-2",
  // "-3" and so on are tried.
  const QString base = fs::from_path(root.filename()) + ".legacy-" + run_stamp;
  for (int n = 1;; ++n) {
    const stdfs::path target = root.parent_path() / fs::to_path(n == 1 ? base : base + "-" + QString::number(n));
    if (io.rename(root, target, true)) return {item.path, fs::from_path(target)};
  }
}

}  // namespace detail

// ---- plan and run ----

MigrationPlan plan_migration(const DeviceLayout& layout) {
  // Writes nothing, so it also serves a dry run. It can still take a while, because
  // duplicate_audio() hashes the files that agree in name and size.
  MigrationPlan plan;
  plan.layout = layout;
  plan.canonical = layout.data_root;
  std::tie(plan.legacy, plan.refused) = detail::legacy_roots(layout);

  std::vector<stdfs::path> folders{fs::to_path(layout.data_root)};
  for (const auto& r : plan.legacy) folders.push_back(fs::to_path(r.path));
  std::map<QString, QStringList, storage::CodePointLess> holders;
  for (const auto& folder : folders) {
    for (const auto& file : detail::playlist_files(folder)) {
      auto payload = detail::read_json(file);
      if (!payload) continue;
      QStringList& list = holders[id_of(*payload, file)];
      // Two files in one folder can carry the same id. Listing the folder once keeps that from
      // looking like a playlist held by several roots, which is what the size test below reports.
      if (!list.contains(fs::from_path(folder))) list.push_back(fs::from_path(folder));
    }
  }
  for (auto& [id, list] : holders) {
    plan.playlist_ids.push_back(id);
    if (list.size() < 2) continue;
    text::sort_code_points(list);
    plan.conflicts.push_back("playlist " + id + u8(": 多个根 ") + repr(PyValue(list)));
  }
  plan.duplicate_audio = detail::duplicate_audio(layout, plan.legacy);
  return plan;
}

namespace {

// What the run changed after the verification, so that a failure there can put it back.
struct Undo {
  std::optional<std::string> old_record;  // the layout record before the run, when there was one
  // Set before the record is written, so that a write that fails partway is undone too.
  bool record_written = false;
  std::vector<std::pair<QString, QString>> renamed;
  // No bytes mean that there was no README.txt before; roll_back() then removes the note instead
  // of restoring one.
  std::vector<std::pair<stdfs::path, std::optional<std::string>>> readmes;  // and their old bytes

  // Returns the renames that could not be put back (the device went away, say).
  std::vector<std::pair<QString, QString>> roll_back(const fs::Beneath& io, const stdfs::path& base) {
    std::vector<std::pair<QString, QString>> stuck;
    // Renames are undone last first, each from the state it left behind.
    for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
      bool back = false;
      try {
        // A failure is swallowed here and in the steps below, so that one folder that cannot be
        // moved back does not keep the others, the notes and the record from being restored.
        back = io.rename(fs::to_path(it->second), fs::to_path(it->first), true);
      } catch (const std::exception&) {
      }
      // Inserting at the front restores the original order: if A, B and C were renamed and C and A
      // stay stuck, the result is A, C.
      if (!back) stuck.insert(stuck.begin(), *it);
    }
    for (const auto& [path, old] : readmes) {
      try {
        if (old)
          io.write_atomic(path, *old);
        else
          io.remove(path);
      } catch (const std::exception&) {
      }
    }
    if (!record_written) return stuck;
    const stdfs::path record = devices::layout_path(base);
    try {
      // Without an earlier record the new one is removed, since a record left behind would make
      // the next run take the device for one already migrated.
      if (old_record)
        io.write_atomic(record, *old_record);
      else
        io.remove(record);
    } catch (const std::exception&) {
    }
    return stuck;
  }
};

}  // namespace

// Failures come back as `ok == false` with a text in `error`, so a caller has to test the report.
// A cancelled wait for the lock is the exception and is thrown on.
MigrationReport migrate(const DeviceLayout& layout, const MigrateOptions& options) {
  MigrationPlan plan = plan_migration(layout);
  MigrationReport report;
  report.canonical = layout.data_root;
  for (const auto& r : plan.legacy) report.legacy.push_back(r.path);
  report.dry_run = options.dry_run;
  for (const auto& r : plan.refused)
    report.conflicts.push_back({"legacy", r.path, u8("旧数据目录经由链接或不在本卷内，未迁移"), {}});

  if (!layout.supported) {
    report.ok = false;
    // A record that could not be read says nothing about its schema: it is damaged, as the
    // sync and the scenes call it.
    report.error = layout.layout_error.isEmpty()
                       ? u8("布局 schema 高于本版本，不能迁移: ") + QString::number(layout.schema)
                       : u8("设备布局文件损坏: ") + layout.layout_error;
    return report;
  }
  // The manifest and cover figures are sums over the older folders: 10 and 8 entries give 18, even
  // if both list the same names. A real run counts distinct names.
  if (options.dry_run) {
    report.merged_playlists = static_cast<int>(plan.playlist_ids.size());
    for (const auto& r : plan.legacy) {
      report.manifest_files += r.manifest_files;
      report.covers += r.covers;
    }
    return report;
  }
  // With nothing to merge the run still goes on when the layout did not come from a record,
  // because it then has to write one.
  if (!plan.needed() && layout.source == QLatin1String("layout")) return report;
  // Checked before the lock and the first write, so a request without the confirmation leaves the
  // device untouched.
  if (options.dedupe_audio && !options.confirm_audio) {
    report.ok = false;
    report.error = u8("dedupe_audio 需要 confirm_audio=True（删除前二次确认）");
    return report;
  }

  // Taken once, so archives, renamed folders and the report file of one run carry the same stamp
  // and can be matched, however long the run takes.
  const QString run_stamp = detail::stamp();
  const stdfs::path base = fs::to_path(layout.storage_base());
  const stdfs::path canonical = fs::to_path(layout.data_root);
  Undo undo;
  std::shared_ptr<devices::DeviceIo> io;
  try {
    io = devices::io_for(options.io, fs::to_path(layout.volume_root));
    // The lock is held to the end of the outer try block. That covers the roll-back in the inner
    // catch, so another command that takes this lock does not see a half-restored device.
    const devices::DeviceLock lock(*io, canonical, &options.lock_wait);
    // Another command may have migrated an older folder while this one waited for the lock.
    if (std::any_of(plan.legacy.begin(), plan.legacy.end(),
                    [](const LegacyRoot& r) { return !is_dir_nolink(fs::to_path(r.path)); })) {
      DeviceLayout now = layout;
      std::erase_if(now.legacy, [](const LegacyRoot& r) { return !is_dir_nolink(fs::to_path(r.path)); });
      // The first plan was made without the lock. Folders that have gone are dropped and the rest
      // is planned again, because the lists of playlists and duplicates may have changed with
      // them.
      plan = plan_migration(now);
      report.legacy.clear();
      for (const auto& r : plan.legacy) report.legacy.push_back(r.path);
      if (!plan.needed()) return report;
    }
    try {
      report.merged_playlists = 0;
      run_step("manifest");
      detail::merge_manifest(*io, layout, plan.legacy, report);
      run_step("playlists");
      detail::merge_playlists(*io, layout, plan.legacy, report, run_stamp);
      run_step("scene_ui");
      detail::merge_scene_ui(*io, layout, plan.legacy);
      run_step("parked");
      detail::merge_parked(*io, layout, plan.legacy, report);
      run_step("verify");
      // The expected numbers come from the merges just done, not from the plan, so skipped
      // playlists and unsafe names do not make the check fail.
      detail::verify(layout, report.merged_playlists, report.manifest_files);

      run_step("layout");
      Json legacy_list = Json::array(), rels = Json::array();
      for (const auto& r : plan.legacy) {
        const QString rel = devices::rel(base, fs::to_path(r.path));
        const QString shown = rel == QLatin1String(".") ? QString() : rel;
        Json o = Json::object();
        o["path"] = to_json(shown);
        o["schema"] = 1;
        o["migrated_at"] = to_json(detail::now());
        o["action"] = "renamed";
        legacy_list.push_back(o);
        rels.push_back(to_json(shown));
      }
      Json migration = Json::object();
      migration["id"] = MIGRATION_ID;
      migration["at"] = to_json(detail::now());
      migration["legacy"] = rels;
      migration["playlists"] = report.merged_playlists;
      // Counts the conflicts known so far. The dedupe step may add more, and those appear in the
      // report but not in the layout record.
      migration["conflicts"] = static_cast<int>(report.conflicts.size());
      // "." for a music folder that is the base itself; the record writer stores it as "".
      const QString music_rel = devices::rel(base, fs::to_path(layout.music_root));
      // The old bytes have to be read before write_layout_file() replaces them, or roll_back()
      // would have nothing to restore.
      undo.old_record = fs::read_file_if_exists(devices::layout_path(base), domain::MAX_DEVICE_JSON_BYTES);
      undo.record_written = true;
      devices::write_layout_file(*io, base, domain::CANONICAL_DATA_DIR_NAME, music_rel, layout.device_id, layout.anchor,
                                 layout.music_source, devices::default_features(), legacy_list,
                                 Json::array({migration}));

      for (const auto& r : plan.legacy) {
        run_step("legacy");
        if (options.keep_legacy) {
          const stdfs::path readme = fs::to_path(r.path) / "README.txt";
          // Has to come before legacy_rename(), which overwrites this README. Noting it first also
          // lets roll_back() clean up after a note whose write failed.
          undo.readmes.emplace_back(readme, is_regular_nolink(readme) ? fs::read_file_if_exists(readme) : std::nullopt);
        }
        auto pair = detail::legacy_rename(*io, r, options.keep_legacy, run_stamp);
        if (pair.first != pair.second) undo.renamed.push_back(pair);
        report.renamed.push_back(pair);
      }

      // Deleting stands behind the check and the renames because roll_back() cannot bring a file
      // back.
      if (options.dedupe_audio) {
        run_step("dedupe");
        const stdfs::path volume = canonical_or_self(fs::to_path(layout.volume_root));
        for (const Json& d : plan.duplicate_audio) {
          const QString dup = json_text(d, "duplicate");
          const QString name = json_text(d, "name");
          const stdfs::path dp = fs::to_path(dup);
          // The list may date from before the lock was taken, so the path is checked again just
          // before deletion. A file that has since become a link or resolves to a place outside
          // the volume is kept and reported.
          if (!is_regular_nolink(dp) || !lexically_below(volume, canonical_or_self(dp))) {
            report.conflicts.push_back({"audio", name, u8("重复文件不是卷内的普通文件，未删除"), {}});
            continue;
          }
          try {
            if (io->remove(dp))
              report.deduped_audio.push_back(dup);
            else
              report.conflicts.push_back({"audio", name, QStringLiteral("No such file or directory"), {}});
          } catch (const std::system_error& e) {
            // A file that cannot be deleted costs one conflict entry and the loop goes on, since a
            // duplicate left behind does no harm to the migrated data.
            report.conflicts.push_back({"audio", name, QString::fromStdString(e.code().message()), {}});
          }
        }
      }

      run_step("report");
      const stdfs::path report_file = canonical / fs::to_path("migration-report-" + run_stamp + ".json");
      // Set before to_dict() runs, so the report file contains its own path.
      report.report_path = fs::from_path(report_file);
      detail::write_json(*io, report_file, report.to_dict());
    } catch (...) {
      // Before the report file stands, the older folders go back to where they were and the
      // layout record to what it was, so that a repeated run starts from the same device.
      report.renamed = undo.roll_back(*io, base);
      report.report_path.clear();
      throw;
    }
  } catch (const CancelledError&) {
    throw;  // the wait for the lock was given up: nothing changed, and it is no failure
  } catch (const std::exception& e) {
    log().exception("设备布局迁移失败: %s", error_text(e));
    report.ok = false;
    report.error = error_text(e);
  }
  return report;
}

}  // namespace corvalen::application
