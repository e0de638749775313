#include "storage/device_claims.h"

#include "domain/device_data.h"
#include "storage/manifest.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <algorithm>
#include <exception>

namespace corvalen::storage {

namespace stdfs = std::filesystem;

namespace {

// A stored member as text (numbers in decimal), as every reader of backups takes it.
QString member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? QString() : json_text_form(*it);
}

// The part of a library id that marks the backups written beside another library's.
constexpr qsizetype LIBRARY_TAG_LENGTH = 8;

const QString TEXT_LIBRARY_UNKNOWN =
    QStringLiteral("音乐库标识无法读取，无法确认设备上的歌单备份是否为本音乐库所写：本次不删除任何文件");

// Whose a backup of the playlist's id is.
enum class Whose { OWN, OTHER_LIBRARY, UNTOLD };

// Whose a backup that states no library is, by its songs (every entry's library file, else its
// source) and its name. A song whose file is on the computer and is no file of the reading library
// is another library's; one that is neither (its file gone) tells nothing. Another library's where
// a song is known to be another's; else the reading library's when at least one song is one of its
// files and the backup records no other name than the playlist's (it records none, or there is no
// name to compare it with); otherwise nothing tells.
Whose judged_by_songs(const QStringList& paths, const QString& name, const ClaimsQuery& query) {
  if (!query.library_file) return Whose::OWN;
  bool ours = false;
  for (const QString& path : paths) {
    if (query.library_file(path))
      ours = true;
    else if (query.computer_file && query.computer_file(path))
      return Whose::OTHER_LIBRARY;
  }
  if (query.playlist_name && !name.isEmpty() && name != text::strip(query.playlist_name())) return Whose::UNTOLD;
  return ours ? Whose::OWN : Whose::UNTOLD;
}

// Whether a track entry states that its file was on the device with its content ("status" "done").
bool done_status(const Json& entry) {
  const auto it = entry.find("status");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == "done";
}

QStringList entry_paths(const Json& backup) {
  QStringList out;
  for (const char* list : {"tracks", BACKUP_REMOVED_KEY}) {
    const auto it = backup.find(list);
    if (it == backup.end() || !it->is_array()) continue;
    for (const Json& e : *it) {
      if (!e.is_object()) continue;
      QString path = text::strip(member(e, ENTRY_ORIGIN_KEY));
      if (path.isEmpty()) path = text::strip(member(e, "source_path"));
      if (!path.isEmpty()) out << path;
    }
  }
  return out;
}

// Whether one of the entries `entries` keeps under the key `k` records writing `file` (entry_wrote).
bool wrote_in(const QHash<QString, std::vector<BackupEntry>>& entries, const QString& k,
              const domain::DeviceFile& file) {
  const auto it = entries.constFind(k);
  if (it == entries.cend()) return false;
  return std::any_of(it->begin(), it->end(), [&](const BackupEntry& e) { return entry_wrote(e, file); });
}

}  // namespace

BackupEntry backup_entry_of(const Json& e) {
  return {.device_name = text::strip(member(e, "device_name")),
          .sha256 = text::strip(member(e, "sha256")),
          .source_path = member(e, "source_path"),
          .origin = member(e, ENTRY_ORIGIN_KEY),
          .library = text::strip(member(e, ENTRY_LIBRARY_KEY))};
}

QString backup_library_of(const Json& backup) { return text::strip(member(backup, BACKUP_LIBRARY_KEY)); }

bool entry_wrote(const BackupEntry& entry, const domain::DeviceFile& file) {
  if (entry.sha256.isEmpty()) {
    // As older versions wrote them: the manifest's record of the file ties it to the entry's song.
    return !entry.source_path.isEmpty() && entry.source_path == file.source_path &&
           (entry.origin.isEmpty() || file.origin.isEmpty() || entry.origin == file.origin);
  }
  if (!same_digest(entry.sha256, file.sha256)) return false;
  const auto agree = [](const QString& a, const QString& b) { return a.isEmpty() || b.isEmpty() || a == b; };
  return agree(entry.source_path, file.source_path) && agree(entry.origin, file.origin);
}

QString damaged_backups_text(const QStringList& files) {
  return QStringLiteral("（") + files.mid(0, 3).join(QStringLiteral("、")) + QStringLiteral("）");
}

QString DeviceClaims::key(const QString& name) const {
  QString k = text::strip(name);
  k.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return text::case_key(k, folds_case_);
}

QString DeviceClaims::refusal(int waiting) const {
  if (blocked()) {
    QString names;
    for (const QString& n : unreadable_names_)
      if (!n.isEmpty() && !names.contains(QStringLiteral("「") + n + QStringLiteral("」")))
        names += QStringLiteral("「") + n + QStringLiteral("」");
    QString text = (names.isEmpty() ? QString() : names + QStringLiteral("的")) + QStringLiteral("歌单备份损坏") +
                   damaged_backups_text(unreadable_) + QStringLiteral("，无法确认共享关系：本次不删除任何文件");
    if (waiting > 0) text += pyfmt("，%d 个待删除的文件等备份修复后再删除", waiting);
    return text;
  }
  if (library_unknown_) return TEXT_LIBRARY_UNKNOWN;
  return {};
}

DeviceClaims::Keeper DeviceClaims::keeper(const QString& name, const domain::DeviceFile* file) const {
  const QString k = key(name);
  Keeper found = Keeper::NONE;
  if (const auto it = others_.constFind(k); it != others_.cend()) {
    for (const BackupEntry& e : *it) {
      // An entry of a song that never got there (one that did not fit, or met this file) says
      // nothing about the file that is there.
      if (file && !e.sha256.isEmpty() && !file->sha256.isEmpty() && !same_digest(e.sha256, file->sha256)) continue;
      if (!e.foreign) return Keeper::THIS_LIBRARY;
      found = Keeper::OTHER_LIBRARY;
    }
  }
  if (const auto it = older_rows_.constFind(k); it != older_rows_.cend())
    for (const BackupEntry& e : *it) {
      if (file && entry_wrote(e, *file)) continue;
      if (!e.foreign) return Keeper::THIS_LIBRARY;
      found = Keeper::OTHER_LIBRARY;
    }
  if (file && !file->source_path.isEmpty()) {
    if (other_sources_.contains(file->source_path)) return Keeper::THIS_LIBRARY;
    if (foreign_sources_.contains(file->source_path)) found = Keeper::OTHER_LIBRARY;
  }
  return found;
}

bool DeviceClaims::own_wrote(const QString& name, const domain::DeviceFile& file) const {
  return wrote_in(own_, key(name), file);
}

bool DeviceClaims::untold_wrote(const QString& name, const domain::DeviceFile& file) const {
  return wrote_in(untold_, key(name), file);
}

bool DeviceClaims::named(const QString& name) const { return named_.contains(key(name)); }

DeviceClaims DeviceClaims::read(const stdfs::path& data_root, const ClaimsQuery& query) {
  DeviceClaims c;
  c.folds_case_ = query.folds_case;
  BackupLoadResult report;
  try {
    report = load_playlist_backups_report(data_root, query.check_cancelled);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    // Nothing is known about what the backups say.
    c.unreadable_ << QString::fromLatin1(domain::PLAYLISTS_DIR_NAME);
    c.unreadable_names_ << QString();
    c.listed_ = false;
    return c;
  }
  c.digests_ = report.digests;
  c.listed_ = report.ok();
  if (!report.ok()) {
    c.unreadable_ << QString::fromLatin1(domain::PLAYLISTS_DIR_NAME);
    c.unreadable_names_ << QString();
  }

  const QString plain = query.playlist_id ? text::strip(*query.playlist_id) : QString();
  const bool library_known = query.library && !text::strip(*query.library).isEmpty();
  const QString library = library_known ? text::strip(*query.library) : QString();
  c.library_unknown_ = query.library && !library_known;
  const QString beside =
      plain.isEmpty() || !library_known ? QString() : plain + QLatin1Char('-') + library.left(LIBRARY_TAG_LENGTH);
  // Whose a backup of the playlist's id that states `written_by` (empty: none), records the
  // playlist name `name` and names the songs `paths` is (the library known).
  const auto whose = [&](const QString& written_by, const QStringList& paths, const QString& name) {
    if (!query.library) return Whose::OWN;
    if (!written_by.isEmpty()) return written_by == library ? Whose::OWN : Whose::OTHER_LIBRARY;
    return judged_by_songs(paths, name, query);
  };
  const QString plain_file = plain + QStringLiteral(".json");
  bool own_beside = false;

  for (const BackupIssue& issue : report.skipped) {
    c.unreadable_ << issue.filename;
    c.unreadable_names_ << issue.name;
    if (plain.isEmpty()) continue;
    if (issue.filename == plain_file && c.library_unknown_) c.may_write_ = false;
    const bool at_plain = issue.filename == plain_file;
    const bool at_beside = !beside.isEmpty() && issue.filename == beside + QStringLiteral(".json");
    if (!at_plain && !at_beside) continue;
    // What it still states decides whose it is; one that states nothing any more holds nothing
    // that writing it anew would lose.
    if (c.library_unknown_) continue;
    const Whose w = issue.library.isEmpty() && issue.sources.isEmpty()
                        ? Whose::OWN
                        : whose(issue.library, issue.sources, text::strip(issue.name));
    if (w == Whose::OWN) {
      c.own_damaged_ = true;
      own_beside = own_beside || at_beside;
    } else if (at_plain) {
      (w == Whose::OTHER_LIBRARY ? c.foreign_names_ : c.untold_names_)
          << (issue.name.isEmpty() ? issue.filename : issue.name);
    }
  }

  for (size_t i = 0; i < report.backups.size(); ++i) {
    const Json& b = report.backups[i];
    const QString file = i < static_cast<size_t>(report.files.size()) ? report.files[i] : QString();
    const QString id = text::strip(member(b, "id"));
    const QString written_by = backup_library_of(b);
    bool own = false;
    bool untold = false;
    if (!plain.isEmpty() && id == plain) {
      if (c.library_unknown_) {
        c.may_write_ = false;
      } else {
        const QString name = text::strip(member(b, "name"));
        const Whose w = whose(written_by, entry_paths(b), name);
        own = w == Whose::OWN;
        untold = w == Whose::UNTOLD;
        if (w == Whose::OTHER_LIBRARY) c.foreign_names_ << name;
        if (untold) c.untold_names_ << name;
      }
    } else if (!beside.isEmpty() && id == beside && written_by == library) {
      own = own_beside = true;
    }
    const bool foreign = library_known && !written_by.isEmpty() && written_by != library;
    bool damaged = false;
    for (const bool removed : {false, true}) {
      const auto it = b.find(removed ? BACKUP_REMOVED_KEY : "tracks");
      if (it == b.end() || it->is_null()) continue;
      if (!it->is_array()) {
        damaged = true;
        continue;
      }
      for (const Json& e : *it) {
        if (query.check_cancelled) query.check_cancelled();
        if (!e.is_object()) {
          damaged = true;
          continue;
        }
        BackupEntry entry = backup_entry_of(e);
        entry.removed = removed;
        entry.done = !removed && done_status(e);
        entry.foreign = foreign;
        if (!own && !removed && !entry.source_path.isEmpty())
          (foreign ? c.foreign_sources_ : c.other_sources_).insert(entry.source_path);
        if (entry.device_name.isEmpty()) continue;
        const QString k = c.key(entry.device_name);
        c.named_.insert(k);
        if (untold) c.untold_[k].push_back(entry);
        if (own) {
          c.own_[k].push_back(entry);
          c.own_entries_.push_back(std::move(entry));
        } else if (!removed) {
          c.others_[k].push_back(std::move(entry));
        } else if (entry.sha256.isEmpty()) {
          c.older_rows_[k].push_back(std::move(entry));
        }
      }
    }
    if (damaged) {
      c.unreadable_ << (file.isEmpty() ? id : file);
      c.unreadable_names_ << text::strip(member(b, "name"));
      if (own) c.own_damaged_ = true;
    }
  }
  // Tracks first, in the order the backups list them.
  std::stable_partition(c.own_entries_.begin(), c.own_entries_.end(), [](const BackupEntry& e) { return !e.removed; });
  const bool held_by_another = !c.foreign_names_.isEmpty() || !c.untold_names_.isEmpty();
  if (!plain.isEmpty()) c.own_id_ = own_beside || (held_by_another && !beside.isEmpty()) ? beside : plain;
  return c;
}

}  // namespace corvalen::storage
