/*
 * Deletes one playlist from a device, either with its song files or as a record alone, and clears
 * the marks that other device records keep of it. preview_device_playlist_delete sorts the songs
 * into the lists of a plan: deletable, shared, unmanaged, conflicting, missing or restorable.
 * delete_device_playlist takes the device lock, builds that plan afresh and carries it out. Songs
 * go first, then the backup JSON, then the cover and the parked and interface records. An error
 * among the songs stops the run before the backup is touched, so the playlist still names its
 * files and can be deleted again.
 */
#include "application/device_playlists/device_playlist_delete.h"

#include "application/scenes/visibility.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "devices/device_io.h"
#include "devices/layout_record.h"
#include "devices/letter_case.h"
#include "storage/device_claims.h"
#include "base/logging_setup.h"
#include "domain/device_data.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/repr.h"
#include "util/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

Logger& device_playlist_delete_log() {
  static Logger& log = get_log("application.device_playlist_delete");
  return log;
}

namespace {

Logger& log() { return device_playlist_delete_log(); }

std::invalid_argument bad_target(const char* text) { return std::invalid_argument(text); }

// The platform's text of an operating-system error (the errno text), else the message.
QString os_text(const std::exception& e) { return detail::failure_message(e); }

// Runs one save of a device record; the failures a save reports (an operating-system error, or a
// record it refuses to write) come back as their text, anything else passes.
std::optional<QString> save_failure(const std::function<void()>& save) {
  try {
    save();
  } catch (const std::system_error& e) {
    return os_text(e);
  } catch (const std::invalid_argument& e) {
    return os_text(e);
  }
  return std::nullopt;
}

// Holds the replacement for file removal, shared by the whole process. Both an absent value and an
// empty function mean the default removal.
std::optional<detail::RemoveFile>& remove_override() {
  static std::optional<detail::RemoveFile> f;
  return f;
}

void default_remove_file(const fs::Beneath& io, const stdfs::path& p) {
  // Through the device handle: a link on the way refuses, and only a regular file goes (a
  // folder, a link or a device node put in a song's place stays).
  const std::optional<fs::EntryStatus> st = io.status(p);
  if (!st) throw std::system_error(ENOENT, std::generic_category(), p.string());
  if (st->directory()) throw std::system_error(EISDIR, std::generic_category(), p.string());
  if (!st->regular()) throw std::system_error(ELOOP, std::generic_category(), p.string());
  // The entry can vanish between the status check and the removal. A removal that finds nothing
  // counts as a failure, so the caller does not list a file it did not delete.
  if (!io.remove(p)) throw std::system_error(ENOENT, std::generic_category(), p.string());
}

void remove_file(const fs::Beneath& io, const stdfs::path& p) {
  if (remove_override() && *remove_override())
    (*remove_override())(p);
  else
    default_remove_file(io, p);
}

// Something is at the path (a dangling link counts as nothing, as it holds no song).
bool exists_now(const stdfs::path& p) {
  std::error_code ec;
  const stdfs::file_status st = stdfs::status(p, ec);
  // An error of the status call reads as absent, not as a failure.
  if (ec) return false;
  return stdfs::exists(st);
}

stdfs::path with_off(const stdfs::path& p) {
  // Appended with += because / would make the suffix a separate path component. It follows the
  // complete file name, extension included.
  stdfs::path q = p;
  q += fs::to_path(OFF_SUFFIX);
  return q;
}

// Size of a file; throws the operating-system error.
int64_t size_of(const stdfs::path& p) { return static_cast<int64_t>(stdfs::file_size(p)); }

QString trimmed_id(const Json& payload) { return text::strip(detail::as_text(payload, "id")); }

}  // namespace

namespace detail {

// Returns the function set before, empty when the default was in force, so passing the returned
// value back restores the earlier state.
RemoveFile set_remove_file(RemoveFile remove) {
  RemoveFile previous = remove_override().value_or(RemoveFile{});
  remove_override() = std::move(remove);
  return previous;
}

// A value that is no object and a missing key both give an empty text, so callers test for
// emptiness and need no error path.
QString as_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it == obj.end() ? QString() : json_text_form(*it);
}

QString as_posix(const QString& name) {
  QString s = name;
  s.replace(QChar('\\'), QChar('/'));
  return s;
}

// The form in which names are compared here. Separators are unified before the letter case is
// treated by the medium's rule, so "A\b.mp3" and "A/b.mp3" get the same key.
QString fold(const QString& name, text::CaseRule folds_case) {
  return devices::medium_name_key(as_posix(name), folds_case);
}

// Splits a name from a record into components below the root. Empty and "." parts are dropped, so
// "a//./b.mp3" gives "a" and "b.mp3". Absolute names, names with a colon in second place such as
// "C:x", names containing ".." and names with no part left are refused with an absent result.
std::optional<QStringList> rel_parts(const QString& name) {
  const QString posix = as_posix(name);
  if (text::is_blank(posix)) return std::nullopt;
  if (posix.startsWith('/')) return std::nullopt;
  if (posix.size() >= 2 && posix[1] == QChar(':')) return std::nullopt;
  QStringList parts;
  for (const QString& seg : posix.split('/')) {
    if (seg.isEmpty() || seg == QStringLiteral(".")) continue;
    if (seg == QStringLiteral("..")) return std::nullopt;
    parts << seg;
  }
  if (parts.isEmpty()) return std::nullopt;
  return parts;
}

// A refused name gives an absent result, while a root that cannot be resolved throws; callers
// treat the first as a matter of one song and let the second end the operation.
std::optional<stdfs::path> resolve_within(const stdfs::path& root, const QString& name) {
  const std::optional<QStringList> parts = rel_parts(name);
  if (!parts) return std::nullopt;
  std::error_code ec;
  const stdfs::path base = stdfs::weakly_canonical(stdfs::absolute(root), ec);
  if (ec) throw stdfs::filesystem_error("weakly_canonical", root, ec);
  // The shared validator and the link check: a link on the device never leads outside.
  return fs::safe_join(base, parts->join('/'));
}

// Failures to read or parse, a missing file included, leave as std::invalid_argument with the
// cause nested inside. The shape checks after the handler throw the same type, so callers have a
// single kind of error to expect.
Json read_backup(const stdfs::path& path) {
  Json payload;
  try {
    const std::optional<std::string> bytes = fs::read_file_if_exists(path, domain::MAX_DEVICE_JSON_BYTES);
    // Thrown inside the try on purpose, so that a missing file gets the same wording as an
    // unreadable one.
    if (!bytes) throw stdfs::filesystem_error("read", path, std::make_error_code(std::errc::no_such_file_or_directory));
    payload = parse_json(*bytes);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        std::invalid_argument(text::to_utf8(QStringLiteral("歌单备份无法读取：") + error_message(e))));
  }
  if (!payload.is_object()) throw std::invalid_argument("歌单备份格式无效：顶层不是对象");
  const auto it = payload.find("tracks");
  if (it == payload.end() || !it->is_array()) throw std::invalid_argument("歌单备份格式无效：缺少曲目列表");
  return payload;
}

// Gives (device name, fingerprint) pairs in list order. Rows that are no objects or have a blank
// name are skipped; the fingerprint may be empty, and duplicates stay in for the caller to handle.
std::vector<std::pair<QString, QString>> track_entries(const Json& payload, const char* list) {
  std::vector<std::pair<QString, QString>> out;
  if (!payload.is_object()) return out;
  const auto it = payload.find(list);
  if (it == payload.end() || !it->is_array()) return out;
  for (const Json& t : *it) {
    if (!t.is_object()) continue;
    const QString name = as_text(t, "device_name");
    if (text::is_blank(name)) continue;
    out.emplace_back(name, as_text(t, "sha256"));
  }
  return out;
}

// Maps each folded name to the key as the manifest spells it. Where the medium ignores letter
// case, "A.mp3" and "a.mp3" fold alike; such a name is left out of the index and reported as
// ambiguous, because it cannot tell which record is meant.
std::pair<std::map<QString, QString>, std::set<QString>> manifest_index(const storage::DeviceManifest& manifest) {
  std::map<QString, QString> index;
  std::set<QString> ambiguous;
  for (const auto& [key, file] : manifest.files) {
    (void)file;
    const QString folded = fold(key, manifest.folds_case);
    const auto it = index.find(folded);
    if (it != index.end() && it->second != key)
      ambiguous.insert(folded);
    else
      index.emplace(folded, key);
  }
  // Removed only after the loop: erased at once, the name would be free again and a third key
  // folding alike would look unique.
  for (const QString& f : ambiguous) index.erase(f);
  return {index, ambiguous};
}

std::optional<stdfs::path> cover_target(const stdfs::path& data_root, const Json& payload) {
  const QString cover = text::strip(as_text(payload, "cover"));
  if (cover.isEmpty()) return std::nullopt;
  return resolve_within(data_root, cover);
}

// Tells whether another backup names the same cover. Both sides are compared as folded paths
// relative to the data folder.
bool cover_shared(const stdfs::path& data_root, const QString& backup_id, const stdfs::path& cover_path,
                  text::CaseRule folds_case) {
  std::error_code ec;
  const stdfs::path data = stdfs::weakly_canonical(stdfs::absolute(data_root), ec);
  // The cover path was resolved against the canonical data folder, so it is made relative to that
  // same form; a data folder reached through a link would otherwise yield a path full of ".." that
  // equals no recorded name.
  const stdfs::path rel = cover_path.lexically_relative(ec ? data_root : data);
  QStringList segs;
  for (const stdfs::path& part : rel) segs << fs::from_path(part);
  const QString wanted = fold(segs.join('/'), folds_case);
  const storage::BackupLoadResult report = storage::load_playlist_backups_report(data_root);
  // A backup that was skipped could name this cover, so the answer is yes and the cover stays.
  if (!report.skipped.empty()) return true;
  for (const Json& b : report.backups) {
    if (trimmed_id(b) == backup_id) continue;
    const QString other = text::strip(as_text(b, "cover"));
    if (!other.isEmpty() && fold(other, folds_case) == wanted) return true;
  }
  return false;
}

QString first_error(const QStringList& errors) { return errors.isEmpty() ? QString() : errors.first(); }

// Returns the key as the parked log spells it, since erasing the entry needs the exact key and not
// its folded form.
std::optional<QString> parked_key_for(const QString& device_name, const QStringList& parked_names,
                                      text::CaseRule folds_case) {
  const QString wanted = fold(device_name + OFF_SUFFIX, folds_case);
  for (const QString& key : parked_names)
    if (fold(key, folds_case) == wanted) return key;
  return std::nullopt;
}

}  // namespace detail

// ---- preview ----

DeviceDeletePlan preview_device_playlist_delete(const devices::DeviceFolders& device, const QString& backup_id) {
  using namespace detail;
  const stdfs::path& device_root = device.music_root;
  std::error_code ec;
  if (!stdfs::is_directory(device_root, ec)) throw bad_target("设备音乐根不可访问");
  const QString id = text::strip(backup_id);
  if (id.isEmpty()) throw bad_target("歌单标识为空");
  if (id == DEVICE_SONGS_SCENE_ID) throw bad_target("「设备已有歌曲」不是用户歌单，不能删除");
  const stdfs::path backup_path = storage::find_playlist_backup_path(device.data_root, id);
  const Json payload = read_backup(backup_path);
  // The record itself must carry the requested id, so a file found under that id but belonging to
  // another playlist is not deleted.
  if (trimmed_id(payload) != id) throw bad_target("歌单备份标识不一致");

  DeviceDeletePlan plan;
  plan.backup_id = id;
  plan.name = text::strip(as_text(payload, "name"));
  if (plan.name.isEmpty()) plan.name = id;
  plan.backup_path = backup_path;
  plan.updated_at = as_text(payload, "updated_at");

  // The other backups, as every deletion on a device reads them: any that names a file keeps it,
  // and one that cannot be read keeps every file. Names compare as the medium compares them, as
  // in a sync.
  const storage::DeviceClaims claims = storage::DeviceClaims::read(
      device.data_root, {.playlist_id = id, .folds_case = devices::medium_folds_case(device.data_root)});
  QStringList corrupt;
  for (const QString& file : claims.unreadable())
    if (file != fs::from_path(backup_path.filename())) corrupt << file;
  // The files of its songs, then those of songs that left it and are still its own to delete.
  auto members = track_entries(payload);
  // Marks the border between the two groups. With 3 current songs and 2 that left, indexes 0 to 2
  // are current, and 3 and 4 count as let go.
  const size_t songs = members.size();
  for (auto& row : track_entries(payload, storage::BACKUP_REMOVED_KEY)) members.push_back(std::move(row));

  storage::DeviceManifest manifest = storage::load_manifest(device.data_root);
  // Taken from the claims, so the manifest index, the duplicate check and the search for other
  // owners all treat letter case alike.
  plan.folds_case = manifest.folds_case = claims.folds_case();
  const bool manifest_exists = exists_now(storage::manifest_path(device.data_root));
  const bool usable = manifest_exists && manifest.valid;
  // The reason blocks only the deletion of song files; deleting the record alone remains possible.
  // The first cause that applies is the one shown.
  if (!manifest_exists)
    plan.blocked_reason = QStringLiteral("设备清单（manifest）不存在，无法确认文件归属");
  else if (!manifest.valid)
    plan.blocked_reason = QStringLiteral("设备清单（manifest）损坏，无法确认文件归属");
  else if (!corrupt.isEmpty())
    plan.blocked_reason = QStringLiteral("其它歌单备份损坏") + storage::damaged_backups_text(corrupt) +
                          QStringLiteral("，无法确认共享关系");
  const auto [index, ambiguous] = manifest_index(manifest);

  QSet<QString> seen;
  for (size_t m = 0; m < members.size(); ++m) {
    const auto& [name, sha] = members[m];
    const bool let_go = m >= songs;
    const QString folded = fold(name, plan.folds_case);
    // Current songs come first in the list, so a name in both groups is handled as a current song
    // and its second row is ignored.
    if (seen.contains(folded)) continue;
    seen.insert(folded);
    const std::optional<stdfs::path> p = resolve_within(device_root, name);
    if (!p) {
      log().warning("设备歌单删除：路径越界，已保留 %r", name);
      plan.conflict_files << name;
      continue;
    }
    const stdfs::path q = with_off(*p);
    const bool visible = exists_now(*p);
    const bool parked = exists_now(q);
    // A song that left the playlist is named only where its file is there to delete.
    if (let_go && (!visible && !parked)) continue;
    // An entry of another backup whose song never got there keeps nothing (the record says which
    // song the file is).
    if (claims.protects(name, usable ? manifest.find(name) : nullptr)) {
      plan.shared_files << name;
      // Noted separately because the shared song is kept in its parked state, and the report says
      // so.
      if (parked) plan.parked_shared << name;
      continue;
    }
    // Filled before the manifest is consulted, because moving a song back to its visible name
    // needs no proof of ownership and has to work with a damaged manifest too.
    if (parked && !visible && !let_go) plan.parked_restorable << name;
    // Without a usable manifest nothing below can be decided, so the song appears in no ownership
    // list.
    if (!usable) continue;
    if (ambiguous.count(folded)) {
      log().warning("设备歌单删除：设备清单同名折叠重复，按冲突保留 %r", name);
      plan.conflict_files << name;
      continue;
    }
    const auto key_it = index.find(folded);
    if (key_it == index.end()) {
      // The manifest has no record of this file, so it is kept; a song that left the playlist is
      // not even mentioned.
      if (!let_go) plan.unmanaged_files << name;
      continue;
    }
    const QString& key = key_it->second;
    const domain::DeviceFile& entry = manifest.files.at(key);
    QString reason;
    // Both the visible and the parked copy must pass, as both would be deleted. With a recorded
    // size of 5000, a visible copy of 5000 bytes and a parked one of 4990 make the song a
    // conflict, and both stay. A recorded size of 0 is not compared.
    for (const stdfs::path& copy : {*p, q}) {
      if (!exists_now(copy)) continue;
      std::error_code sec;
      const auto sz = stdfs::file_size(copy, sec);
      if (sec) {
        reason = QStringLiteral("无法读取文件大小");
        break;
      }
      if (entry.size > 0 && static_cast<int64_t>(sz) != entry.size) {
        reason = QStringLiteral("大小与设备清单不一致");
        break;
      }
    }
    // Compares the manifest's fingerprint with the one in the playlist record; the file is not
    // hashed. If either is empty the test is skipped, and "AB12" equals "ab12".
    if (reason.isEmpty() && !entry.sha256.isEmpty() && !sha.isEmpty() &&
        text::casefold(entry.sha256) != text::casefold(sha))
      reason = QStringLiteral("指纹与歌单记录不一致");
    if (!reason.isEmpty()) {
      log().warning("设备歌单删除：%s（%s），已保留", name, reason);
      plan.conflict_files << name;
      continue;
    }
    if (!visible && !parked) {
      plan.missing_files << name;
      continue;
    }
    // Adds up the copies present: 5000 bytes visible and 5000 parked count as 10000. A copy whose
    // size cannot be read adds nothing.
    int64_t size = 0;
    for (const stdfs::path& copy : {*p, q}) {
      if (!exists_now(copy)) continue;
      std::error_code sec;
      const auto sz = stdfs::file_size(copy, sec);
      if (!sec) size += static_cast<int64_t>(sz);
    }
    // Carries the manifest's own spelling of the key, which the deletion needs to drop the right
    // record.
    plan.delete_files.push_back(FileTarget{name, *p, q, size, key});
    plan.bytes_to_delete += size;
  }

  if (const std::optional<stdfs::path> cover = cover_target(device.data_root, payload)) {
    std::error_code cec;
    // The cover enters the plan only as a regular file that no other backup uses; otherwise
    // cover_path stays absent and the cover is left alone.
    if (stdfs::is_regular_file(*cover, cec) && !cover_shared(device.data_root, id, *cover, plan.folds_case))
      plan.cover_path = cover;
  }

  log().info("设备歌单删除预览: id=%s name=%r 可删=%d 共享=%d 未管理=%d 冲突=%d 缺失=%d 停放可恢复=%d blocked=%r", id,
             plan.name, plan.deletable_count(), plan.shared_files.size(), plan.unmanaged_files.size(),
             plan.conflict_files.size(), plan.missing_files.size(), plan.parked_restorable.size(), plan.blocked_reason);
  return plan;
}

// ---- deletion ----

namespace {

// What a run has achieved so far. It is filled step by step, so a report can be made at whichever
// point the run ends.
struct RunLists {
  QStringList errors;
  QStringList deleted;
  QStringList restored;
  int64_t bytes_released = 0;
  bool backup_removed = false;
};

DeviceDeleteReport make_report(const DeviceDeletePlan& plan, const RunLists& run, bool attempted) {
  DeviceDeleteReport r;
  // Success needs both the backup gone and no error at all. A backup removed with a failed save of
  // the parked log is therefore partial, and so is a run that tried something and achieved
  // nothing.
  r.ok = run.backup_removed && run.errors.isEmpty();
  r.partial = !r.ok && (run.backup_removed || !run.deleted.isEmpty() || !run.restored.isEmpty() || attempted);
  r.error = r.ok ? QString() : detail::first_error(run.errors);
  r.name = plan.name;
  r.backup_path = plan.backup_path;
  r.deleted_files = run.deleted;
  r.bytes_released = run.bytes_released;
  r.kept_shared = plan.shared_files;
  r.kept_unmanaged = plan.unmanaged_files;
  r.kept_conflicts = plan.conflict_files;
  r.restored_parked = run.restored;
  r.kept_parked_shared = plan.parked_shared;
  r.backup_removed = run.backup_removed;
  r.errors = run.errors;
  return r;
}

DeviceDeleteReport abort_report(const DeviceDeletePlan& plan, const QString& text) {
  RunLists run;
  run.errors << text;
  // Nothing has been tried at this point, so the report is a plain error and not a partial result.
  return make_report(plan, run, false);
}

void restore_parked(const fs::Beneath& io, const stdfs::path& root, const DeviceDeletePlan& plan, QStringList& errors,
                    QStringList& restored) {
  for (const QString& name : plan.parked_restorable) {
    const std::optional<stdfs::path> visible = detail::resolve_within(root, name);
    if (!visible) {
      errors << name + QStringLiteral(": 路径越界，无法恢复");
      continue;
    }
    const stdfs::path off = with_off(*visible);
    std::error_code ec;
    // No parked copy means nothing to restore, so the name is passed over without an error. Links
    // are examined themselves, which makes even a dangling link at the visible name count as
    // occupying it in the next test.
    if (!stdfs::exists(stdfs::symlink_status(off, ec))) continue;
    if (stdfs::exists(stdfs::symlink_status(*visible, ec))) {
      errors << name + QStringLiteral(": 同名可见文件已存在，无法恢复");
      continue;
    }
    // Never replaces a file that appeared in the meantime.
    try {
      // A false result is turned into an exception, so that it and real system errors are recorded
      // by the same handler.
      if (!io.rename(off, *visible, true)) throw std::system_error(EEXIST, std::generic_category(), visible->string());
    } catch (const std::system_error& e) {
      errors << name + QStringLiteral(": 恢复失败 ") + QString::fromStdString(e.code().message());
      continue;
    }
    restored << name;
    log().info("设备歌单删除：已恢复停放 %s", name);
  }
}

bool remove_json(const fs::Beneath& io, const DeviceDeletePlan& plan, QStringList& errors) {
  try {
    remove_file(io, plan.backup_path);
    return true;
  } catch (const std::system_error& e) {
    log().error("设备歌单删除：备份 JSON 删除失败 %s: %s", plan.backup_path, os_text(e));
    errors << QStringLiteral("歌单记录删除失败：") + os_text(e);
    return false;
  }
}

// A failed removal is logged but not added to the errors of the run, so a leftover cover does not
// turn a successful deletion into a partial one.
void remove_cover(const fs::Beneath& io, const stdfs::path& data_root, const DeviceDeletePlan& plan) {
  const std::optional<stdfs::path>& cover_path = plan.cover_path;
  if (!cover_path) return;
  try {
    // Asked again immediately before the removal, so the decision rests on the backups as they are
    // now and not on the plan.
    if (detail::cover_shared(data_root, plan.backup_id, *cover_path, plan.folds_case)) return;
    remove_file(io, *cover_path);
    log().info("设备歌单删除：已删封面 %s", *cover_path);
  } catch (const std::system_error& e) {
    log().warning("设备歌单删除：封面删除失败（忽略）%s: %s", *cover_path, os_text(e));
  }
}

// `clear_names` are the songs whose parked file was deleted or moved back, and their entries go in
// either case. `remove_id` also takes the playlist itself out of the log, which is right only once
// its backup is gone.
void cleanup_parked(const fs::Beneath& io, const stdfs::path& data_root, const DeviceDeletePlan& plan,
                    const QSet<QString>& clear_names, bool remove_id, QStringList& errors) {
  const QString& backup_id = plan.backup_id;
  ParkedLog data = load_parked(data_root);
  bool changed = false;
  for (const QString& name : clear_names) {
    if (const std::optional<QString> key = detail::parked_key_for(name, data.parked.keys(), plan.folds_case)) {
      data.parked.erase(*key);
      changed = true;
    }
  }
  if (remove_id) {
    // An absent list stays absent; it is not replaced by an empty one.
    for (std::optional<QStringList>* list : {&data.checked, &data.previous_checked}) {
      if (*list && (*list)->contains(backup_id)) {
        QStringList kept;
        for (const QString& s : **list)
          if (s != backup_id) kept << s;
        *list = kept;
        changed = true;
      }
    }
    // The keys are collected first, because erasing from the map while walking it would invalidate
    // the iterator of the loop.
    QStringList drop;
    for (const auto& [key, entry] : data.parked)
      if (entry.scene == backup_id) drop << key;
    for (const QString& key : drop) data.parked.erase(key);
    if (!drop.isEmpty()) changed = true;
  }
  // The device is written to at most once here, and not at all when nothing was removed.
  if (!changed) return;
  if (const std::optional<QString> failed = save_failure([&] { save_parked(io, data_root, data); })) {
    log().warning("设备歌单删除：parked.json 保存失败: %s", *failed);
    errors << QStringLiteral("停放记录保存失败：") + *failed;
  }
}

void cleanup_scene_ui(const fs::Beneath& io, const stdfs::path& data_root, const QString& backup_id,
                      QStringList& errors) {
  const SceneUiMemory memory = load_scene_ui(data_root);
  if (!memory.checked || !memory.checked->contains(backup_id)) return;
  QStringList kept;
  for (const QString& s : *memory.checked)
    if (s != backup_id) kept << s;
  if (const std::optional<QString> failed =
          save_failure([&] { save_scene_ui(io, data_root, kept, memory.guide_seen); })) {
    log().warning("设备歌单删除：scene-ui.json 保存失败: %s", *failed);
    errors << QStringLiteral("界面记忆保存失败：") + *failed;
  }
}

}  // namespace

DeviceDeleteReport delete_device_playlist(const devices::DeviceFolders& device, const QString& backup_id,
                                          const DeleteOptions& options) {
  const stdfs::path& root = device.music_root;
  const stdfs::path& data_root = device.data_root;
  const auto io_ptr = devices::DeviceIo::open(device.device_root());
  const fs::Beneath& io = *io_ptr;
  // Taken before the plan is built and held until the function returns, so the plan and the
  // deletion fall under one lock.
  const devices::DeviceLock lock(*io_ptr, data_root, &options.lock_wait);
  const DeviceDeletePlan plan = preview_device_playlist_delete(device, backup_id);

  // The caller can pass the update time it showed to the user; when the record carries another
  // one, the run stops before any change. An empty value skips the test.
  if (!options.expected_updated_at.isEmpty() && options.expected_updated_at != plan.updated_at)
    return abort_report(plan, QStringLiteral("设备歌单已更新，请刷新后重试"));
  if (options.delete_files && !plan.blocked_reason.isEmpty()) return abort_report(plan, plan.blocked_reason);
  // A request to delete songs is refused if none qualifies, instead of quietly removing only the
  // record.
  if (options.delete_files && plan.delete_files.empty())
    return abort_report(plan, QStringLiteral("没有可删除的歌曲文件"));

  RunLists run;
  QSet<QString> removed_off;
  storage::DeviceManifest manifest = storage::load_manifest(data_root);
  // Must equal the rule used for the plan, or the index built below would not find the plan's
  // names.
  manifest.folds_case = plan.folds_case;
  const bool manifest_ok = exists_now(storage::manifest_path(data_root)) && manifest.valid;
  bool manifest_dirty = false;

  if (options.delete_files) {
    const int total = plan.deletable_count();
    std::exception_ptr unexpected;
    try {
      if (manifest_ok) {
        const auto index = detail::manifest_index(manifest).first;
        // Files already gone need no removal, but their records would go on claiming them, so the
        // records are dropped here.
        for (const QString& name : plan.missing_files) {
          const auto it = index.find(detail::fold(name, plan.folds_case));
          if (it == index.end()) continue;
          manifest.drop(it->second);
          manifest_dirty = true;
        }
      }
      int done = 0;
      for (const FileTarget& target : plan.delete_files) {
        ++done;
        bool failed = false;
        // The copies are handled separately: when the visible one fails, the parked one is still
        // tried.
        for (const stdfs::path& copy : {target.path, target.parked_path}) {
          std::error_code ec;
          // Looks at the entry itself and not at a link's target, so a dangling link is not passed
          // over as already gone.
          if (!stdfs::exists(stdfs::symlink_status(copy, ec))) continue;
          try {
            // A folder swapped for a link since the preview never leads the deletion outside.
            if (!fs::is_within(root, copy.parent_path()))
              throw std::system_error(ELOOP, std::generic_category(), copy.string());
            // Read before the removal, as there is nothing to measure afterwards, and added to the
            // total only once the removal has succeeded.
            const int64_t size = size_of(copy);
            remove_file(io, copy);
            run.bytes_released += size;
            if (copy == target.parked_path) removed_off.insert(target.device_name);
            // Listed once per song, even if both copies were deleted.
            if (!run.deleted.contains(target.device_name)) run.deleted << target.device_name;
          } catch (const std::system_error& e) {
            failed = true;
            run.errors << target.device_name + QStringLiteral(": ") + os_text(e);
            log().error("设备歌单删除失败: %s (%s)", copy, os_text(e));
          }
        }
        // With a copy left behind, the record stays, so the file still counts as managed and a
        // later run can delete it.
        if (!failed && manifest_ok) {
          manifest.drop(target.manifest_key);
          manifest_dirty = true;
        }
        // Counts songs handled, failed ones included, so progress always reaches the total when
        // the loop completes.
        if (options.on_progress) options.on_progress(done, total, target.device_name);
      }
    } catch (...) {
      // Not handled here: held only so that the manifest changes made so far are saved first.
      unexpected = std::current_exception();
    }
    // Saved before an unexpected exception goes on, since the files are already gone and a stale
    // manifest would still list them.
    if (manifest_ok && manifest_dirty) {
      if (const std::optional<QString> failed =
              save_failure([&] { storage::save_manifest(io, data_root, manifest); })) {
        run.errors << QStringLiteral("设备清单保存失败：") + *failed;
        log().error("设备歌单删除：manifest 保存失败: %s", *failed);
      }
    }
    if (unexpected) std::rethrow_exception(unexpected);
    // Any error ends the run with the backup still in place. Only the parked entries of files
    // actually deleted are cleared, and the playlist stays in the checked lists because it still
    // exists.
    if (!run.errors.isEmpty()) {
      cleanup_parked(io, data_root, plan, removed_off, false, run.errors);
      log().warning("设备歌单删除部分失败: id=%s 删除=%d 错误=%s", plan.backup_id, run.deleted.size(),
                    PyValue(run.errors));
      return make_report(plan, run, true);
    }
  } else if (options.unpark_parked) {
    // Reached only when no song files are to be deleted. The songs go back to their visible names
    // first; if one cannot, the backup is kept.
    restore_parked(io, root, plan, run.errors, run.restored);
    if (!run.errors.isEmpty()) {
      const QSet<QString> names(run.restored.begin(), run.restored.end());
      cleanup_parked(io, data_root, plan, names, false, run.errors);
      return make_report(plan, run, true);
    }
  }

  run.backup_removed = remove_json(io, plan, run.errors);
  // Joins the songs whose parked copy was deleted with those moved back; for both, the parked log
  // would point to a file no longer there.
  QSet<QString> clear = removed_off;
  for (const QString& n : run.restored) clear.insert(n);
  if (run.backup_removed) {
    // Only after the backup is gone: while it exists, it still refers to the cover and its id is
    // still a valid choice in the records.
    remove_cover(io, data_root, plan);
    cleanup_parked(io, data_root, plan, clear, true, run.errors);
    cleanup_scene_ui(io, data_root, plan.backup_id, run.errors);
  } else {
    cleanup_parked(io, data_root, plan, clear, false, run.errors);
  }
  // With neither option set, a failed removal of the JSON is reported as an error and not as
  // partial, since nothing else had been tried.
  const DeviceDeleteReport report = make_report(plan, run, options.delete_files || options.unpark_parked);
  const char* outcome = report.ok ? "ok" : report.partial ? "partial" : "error";
  log().info("设备歌单删除完成: id=%s name=%r 删文件=%d 释放=%d 恢复停放=%d 共享保留=%d JSON删除=%s 状态=%s",
             plan.backup_id, plan.name, report.deleted_files.size(), report.bytes_released,
             report.restored_parked.size(), report.kept_shared.size(), PyValue(report.backup_removed), outcome);
  return report;
}

}  // namespace corvalen::application
