#include "storage/device_claims.h"

#include "domain/device_data.h"
#include "storage/manifest.h"
#include "util/errors.h"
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

}  // namespace

bool entry_wrote(const BackupEntry& entry, const domain::DeviceFile& file) {
  if (entry.sha256.isEmpty() || entry.sha256.compare(file.sha256, Qt::CaseInsensitive) != 0) return false;
  const auto agree = [](const QString& a, const QString& b) { return a.isEmpty() || b.isEmpty() || a == b; };
  return agree(entry.source_path, file.source_path) && agree(entry.origin, file.origin);
}

QString damaged_backups_text(const QStringList& files) {
  return QStringLiteral("（") + files.mid(0, 3).join(QStringLiteral("、")) + QStringLiteral("）");
}

QString DeviceClaims::key(const QString& name) const {
  QString k = text::strip(name);
  k.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return folds_case_ ? text::casefold(k) : k;
}

QString DeviceClaims::blocked_text() const {
  return QStringLiteral("歌单备份损坏") + damaged_backups_text(unreadable_) +
         QStringLiteral("，无法确认共享关系：本次不删除任何文件");
}

bool DeviceClaims::protects(const QString& name, const domain::DeviceFile* file) const {
  if (others_.contains(key(name))) return true;
  return file && !file->source_path.isEmpty() && other_sources_.contains(file->source_path);
}

bool DeviceClaims::own_wrote(const QString& name, const domain::DeviceFile& file) const {
  const auto it = own_.constFind(key(name));
  if (it == own_.cend()) return false;
  return std::any_of(it->begin(), it->end(), [&](const BackupEntry& e) { return entry_wrote(e, file); });
}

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
    return c;
  }
  if (!report.ok()) c.unreadable_ << QString::fromLatin1(domain::PLAYLISTS_DIR_NAME);
  for (const BackupIssue& issue : report.skipped) c.unreadable_ << issue.filename;

  const QString plain = query.playlist_id ? text::strip(*query.playlist_id) : QString();
  const QString library = query.library ? text::strip(*query.library) : QString();
  const QString beside =
      plain.isEmpty() || library.isEmpty() ? QString() : plain + QLatin1Char('-') + library.left(LIBRARY_TAG_LENGTH);
  bool own_beside = false;
  for (size_t i = 0; i < report.backups.size(); ++i) {
    const Json& b = report.backups[i];
    const QString id = text::strip(member(b, "id"));
    const QString written_by = text::strip(member(b, BACKUP_LIBRARY_KEY));
    bool own = false;
    if (!plain.isEmpty() && id == plain) {
      own = !query.library || written_by.isEmpty() || written_by == library;
      if (!own) c.foreign_names_ << text::strip(member(b, "name"));
    } else if (!beside.isEmpty() && id == beside && written_by == library) {
      own = own_beside = true;
    }
    QHash<QString, std::vector<BackupEntry>>& into = own ? c.own_ : c.others_;
    bool damaged = false;
    for (const char* list : {"tracks", BACKUP_REMOVED_KEY}) {
      const auto it = b.find(list);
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
        BackupEntry entry{.device_name = text::strip(member(e, "device_name")),
                          .sha256 = text::strip(member(e, "sha256")),
                          .source_path = member(e, "source_path"),
                          .origin = member(e, ENTRY_ORIGIN_KEY)};
        if (!own && !entry.source_path.isEmpty()) c.other_sources_.insert(entry.source_path);
        if (entry.device_name.isEmpty()) continue;
        into[c.key(entry.device_name)].push_back(std::move(entry));
      }
    }
    if (damaged) c.unreadable_ << (i < static_cast<size_t>(report.files.size()) ? report.files[i] : id);
  }
  if (!plain.isEmpty()) c.own_id_ = own_beside || (!c.foreign_names_.isEmpty() && !beside.isEmpty()) ? beside : plain;
  return c;
}

}  // namespace corvalen::storage
