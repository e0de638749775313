#pragma once
// What the playlist backups in a device's data folder say about the files of its music folder,
// read once and compared as the medium compares names (letter case folded on FAT and exFAT).
//
// A playlist keeps a record of every file it wrote until that file is gone: a track entry while it
// holds the song, a removed row once it lets the song go. A track entry of another backup protects
// the file it names, unless it states a digest that is not the one the manifest records for that
// file (a song that never got there says nothing about the file that is there); a removed row
// protects nothing, but for one of an older version that cannot be tied to the file. Only an entry
// of the playlist's own backup that records writing the file (entry_wrote) lets the playlist remove
// it; a backup that cannot be read protects everything.
//
// A backup states the library that wrote it. One of another library is never the playlist's own,
// whatever its id, and is never written over (the playlist's backup then takes an id of its own
// beside it). One that states none (written before backups named their library) is judged by what
// it says: another library's where one of its songs is known to be (its file is on the computer
// and is none of the reading library's); the reading library's when its songs that are still
// known are that library's files and it records no other name than the playlist's (it records
// none, or no name is compared: ClaimsQuery::playlist_name); otherwise nothing tells whose it is:
// it protects what it names, never lets a file be deleted, and is not written over either (the
// files it holds back are told apart: untold_wrote). A library that cannot tell its own id owns
// no backup: it deletes nothing and writes over no backup.
#include "domain/models.h"
#include "storage/manifest.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace corvalen::storage {

// One entry of a backup, of its tracks or of its removed rows; absent members are empty texts.
struct BackupEntry {
  QString device_name{};  // trimmed
  QString sha256{};
  QString source_path{};
  QString origin{};
  // A removed row: the file of a song that left the playlist, the playlist's until it deletes it.
  bool removed = false;
  // A track entry whose file the writer knew to be on the device with this content ("status"
  // "done"); a removed row states the digest the manifest recorded for its file.
  bool done = false;
  // Whether the backup states a library other than the reader's (ClaimsQuery::library).
  bool foreign = false;
  // The library the entry states wrote its file (ENTRY_LIBRARY_KEY: a file the playlist found in
  // place and took as shared); empty where it states none, as for the files the playlist wrote.
  QString library{};
  bool operator==(const BackupEntry&) const = default;
};

// The texts of a backup's entry as every reader of backups takes them (numbers in decimal, names
// and digests trimmed); its flags are the reader's to set.
BackupEntry backup_entry_of(const Json& entry);
// The library a backup states it was written by (trimmed); empty where it states none.
QString backup_library_of(const Json& backup);

// Whether two SHA-256 texts name the same digest (hex compares without regard to letter case).
inline bool same_digest(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Whether the entry records writing the file the manifest records as `file`: the same digest, and
// the same source and library file where both say. An entry without a digest (as older versions
// wrote them) records it when it names the source the manifest names (a deletion still removes
// only a file that holds the manifest's digest).
bool entry_wrote(const BackupEntry& entry, const domain::DeviceFile& file);

struct ClaimsQuery {
  // The playlist whose own backup is looked for (decimal text); absent: every backup is another's.
  std::optional<QString> playlist_id{};
  // The library the reader is. Absent: a backup's library is not looked at (every backup with the
  // playlist's id is its own). Empty: the library could not tell its id, so no backup is its own.
  std::optional<QString> library{};
  // Names compare with letter case folded as the medium folds it (where it ignores case).
  text::CaseRule folds_case{};
  // Whether a path that an entry names as its source or library file is a file of the reading
  // library: it decides whose a backup that states no library is. None: such a backup is the
  // reader's.
  std::function<bool(const QString& path)> library_file{};
  // Whether a path is a file on this computer: a song that the reading library does not hold but
  // whose file is there is known not to be the library's. None: not looked at.
  std::function<bool(const QString& path)> computer_file{};
  // The playlist's name as its backup records it, asked only for a backup of the playlist's id
  // that states no library: one that records another name is not taken as the playlist's own (two
  // libraries over one music folder). None: not compared.
  std::function<QString()> playlist_name{};
  // Asked as the backups are read and their entries taken in; what it throws (CancelledError)
  // goes on, the one failure the read lets through.
  std::function<void()> check_cancelled{};
};

class DeviceClaims {
 public:
  DeviceClaims() = default;
  // Reads the backups of the data folder; never throws but for a cancellation: what cannot be read
  // is unreadable().
  static DeviceClaims read(const std::filesystem::path& data_root, const ClaimsQuery& query);

  // A name as the medium compares it: trimmed, backslashes as "/", upcased character by character
  // where case is ignored (by the medium's rule, text::case_key, as devices::medium_name_key).
  QString key(const QString& name) const;
  text::CaseRule folds_case() const { return folds_case_; }

  // The file names of the backups that could not be read (cut short, no JSON, a wrong shape), or
  // of the folder itself when it cannot be listed: while there is one, no file is anybody's to
  // delete.
  const QStringList& unreadable() const { return unreadable_; }
  bool blocked() const { return !unreadable_.isEmpty(); }
  // Whether the playlist's own backup is among them: what it recorded is not known.
  bool own_damaged() const { return own_damaged_; }
  // Why no file may be deleted, with `waiting` the deletions that wait for it; empty when nothing
  // stands in the way. A damaged backup: "「<name>」…的歌单备份损坏（<up to three file names>），
  // 无法确认共享关系：本次不删除任何文件" (the names where the files still state them) followed by
  // "，<n> 个待删除的文件等备份修复后再删除" when some wait; a library without its id:
  // "音乐库标识无法读取，无法确认设备上的歌单备份是否为本音乐库所写：本次不删除任何文件".
  QString refusal(int waiting = 0) const;

  // Whether a backup other than the playlist's own keeps the file `name`: one of its track entries
  // names it (and, when `file`, the manifest's record of it, is given, states no other digest), a
  // removed row of an older version names it and cannot be tied to `file`, or one of its track
  // entries lists the source or library file `file` was made from (a backup that named another
  // file of that source twice left this one out). keeper() tells whose backup that is: one of the
  // reader's library (or one that states none), else only backups of other libraries keep it.
  enum class Keeper { NONE, THIS_LIBRARY, OTHER_LIBRARY };
  Keeper keeper(const QString& name, const domain::DeviceFile* file = nullptr) const;
  bool protects(const QString& name, const domain::DeviceFile* file = nullptr) const {
    return keeper(name, file) != Keeper::NONE;
  }
  // Whether the playlist's own backup names the file, and whether one of its entries records
  // writing it (entry_wrote).
  bool own_names(const QString& name) const { return own_.contains(key(name)); }
  bool own_wrote(const QString& name, const domain::DeviceFile& file) const;
  // Whether any backup that could be read names the file, in an entry or a removed row.
  bool named(const QString& name) const;
  // The track entries of the other backups that name the file.
  std::vector<BackupEntry> others_at(const QString& name) const { return others_.value(key(name)); }
  // Every entry of the playlist's own backup that names a file, tracks first, in the backup's order.
  const std::vector<BackupEntry>& own_entries() const { return own_entries_; }

  // The id the playlist's backup is written under: the playlist's own, or, while a backup of
  // another library holds that id (or the playlist was written beside one before), the id
  // followed by "-" and the first eight characters of the library's.
  const QString& own_id() const { return own_id_; }
  // Whether the backup may be written under own_id(): not over a backup the library cannot tell
  // its own (its id unknown).
  bool may_write() const { return may_write_; }
  // Whether the library could not tell its id.
  bool library_unknown() const { return library_unknown_; }
  // The playlist names of the backups of another library that hold the playlist's id: they stay
  // as they are.
  const QStringList& foreign_names() const { return foreign_names_; }
  // The playlist names of the backups that hold the playlist's id, state no library and could not
  // be told the playlist's own or another library's: they stay as they are, keeping their files.
  const QStringList& untold_names() const { return untold_names_; }
  // Whether one of those backups records writing the file (entry_wrote): had it been the
  // playlist's own, the file might have been the playlist's to delete.
  bool untold_wrote(const QString& name, const domain::DeviceFile& file) const;

  // The digests of the backups as they were read (RecordsDigest::backups), and whether their
  // folder could be listed.
  const QHash<QString, QString>& digests() const { return digests_; }
  bool listed() const { return listed_; }

 private:
  text::CaseRule folds_case_{};
  QStringList unreadable_{};
  QStringList unreadable_names_{};  // the playlist names the damaged files state
  bool own_damaged_ = false;
  QHash<QString, std::vector<BackupEntry>> own_{};
  std::vector<BackupEntry> own_entries_{};
  QHash<QString, std::vector<BackupEntry>> others_{};
  QHash<QString, std::vector<BackupEntry>> older_rows_{};  // others' removed rows without a digest
  QSet<QString> named_{};
  QSet<QString> other_sources_{};
  QSet<QString> foreign_sources_{};  // sources only backups of other libraries list
  QString own_id_{};
  bool may_write_ = true;
  bool library_unknown_ = false;
  QStringList foreign_names_{};
  QStringList untold_names_{};
  QHash<QString, std::vector<BackupEntry>> untold_{};
  QHash<QString, QString> digests_{};
  bool listed_ = true;
};

// "（a.json、b.json、c.json）": up to three file names of damaged backups, as the texts that refuse
// a deletion for them show them.
QString damaged_backups_text(const QStringList& files);

}  // namespace corvalen::storage
