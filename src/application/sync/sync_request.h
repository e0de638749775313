#pragma once
// The inputs of one sync and its result, shared by every step of a sync and by its callers: the
// request, the report, and the playlist name a device backup carries.
#include "devices/discovery.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen {
class Logger;
}

namespace corvalen::application {

// The sync's logger, "corvalen.orchestrator".
Logger& orchestrator_log();

// All inputs of one sync. The first three fields have to be given.
struct SyncRequest {
  devices::DiscoveredDevice device{};
  int64_t playlist_id = 0;
  QString db_path{};
  QString target_subdir{};
  // Whether execute runs the plan's deletions: absent while nobody has decided (the sync use
  // case asks the user then), false when declined, true when confirmed. Only true deletes.
  std::optional<bool> confirm_deletions{};
  // Told, with one line for the user, when the run waits long for another run that makes the
  // products of a folder it needs or holds its device; called on the run's thread. Empty: nobody
  // is told.
  std::function<void(const QString& line)> on_wait{};
};

// What the result line and the headline say when the playlist backup could not be written.
inline const QString TEXT_BACKUP_FAILED = QStringLiteral("歌单备份失败");
// Why a library that cannot tell its id syncs nothing: the files and records it would write name
// no library, and another library over the same music folder could take them for its own.
inline const QString TEXT_LIBRARY_ID_UNREADABLE = QStringLiteral(
    "音乐库标识无法读取：本次不向设备复制文件、不写入任何记录，以免其它音乐库把这些文件当作自己的删除；"
    "请从备份恢复音乐库数据库（corvalen.db）后再同步");

// The result of one sync.
struct SyncReport {
  // Plan items per stored action value, in the order in which the actions first occur.
  std::vector<std::pair<QString, int>> planned{};
  int transferred = 0;
  // Adds that found their file already on the device (another run copied it) and only recorded it.
  int adopted = 0;
  int failed = 0;
  int deleted = 0;
  int converted = 0;
  double elapsed_s = 0.0;
  bool layout_migrated = false;
  // The playlist backup could not be written (its reason is among the errors): the files this run
  // wrote are recorded for no playlist, so the sync has failed.
  bool backup_failed = false;
  // Files the playlist let go that stay on the device: another playlist of the library keeps them,
  // a damaged backup holds their deletion back, the run was not allowed to delete, an old backup
  // could not be told the library's, another library wrote them or keeps them, or their record
  // names no library.
  int kept_for_others = 0;
  int held_back = 0;
  int declined = 0;
  int untold = 0;
  int foreign = 0;
  int unwritten = 0;
  // Why the run deleted nothing although the playlist let files go (a backup that cannot be read,
  // a library whose id is unknown); empty when nothing held the deletions back.
  QString deletions_blocked{};
  // Songs not copied because the old song of their name, which the playlist let go, was not
  // allowed to be deleted (they count among the conflicts).
  int replace_declined = 0;
  QStringList errors{};

  // Nothing failed and no error (an aborted sync has errors but no failed items).
  bool ok() const { return failed == 0 && errors.isEmpty(); }
  // The count under a stored action value in `planned`; 0 when absent.
  int planned_count(const QString& action) const;
  // Tracks that were on the device already: planned as such, or found there by the run.
  int on_device() const { return planned_count(QStringLiteral("skip")) + adopted; }
  // Selected tracks that this sync left off the device although they are not there yet: those
  // over the device's capacity, in conflict with a device file, or unavailable.
  int not_transferred() const;
  // Files the playlist let go that stay on the device, whatever keeps them.
  int let_go_kept() const { return kept_for_others + held_back + declined + untold + foreign + unwritten; }
  // The one-line result that the log and the command line print.
  QString summary() const;
};

// The one line on the files a playlist let go that stay on the device: "已移出歌单的 <n> 个文件仍在
// 设备上（其它歌单仍在使用 <a> 个，等待歌单备份修复 <b> 个，本次未允许删除 <c> 个，
// 旧歌单备份无法确认是否为本音乐库所写 <d> 个，其它音乐库写入或仍在使用 <e> 个，
// <f> 个文件没有记录是哪个库写的，未自动删除）", the parts without a count left out; empty when there
// are none. "其它歌单" are this library's playlists only.
QString let_go_text(int kept_for_others, int held_back, int declined, int untold = 0, int foreign = 0,
                    int unwritten = 0);
// What keeps them: the parenthesis of let_go_text, "其它歌单仍在使用 <a> 个，…", the parts without a
// count left out.
QString let_go_reasons(int kept_for_others, int held_back, int declined, int untold = 0, int foreign = 0,
                       int unwritten = 0);
// The same of what a sync left on the device.
QString let_go_text(const SyncReport& report);
QString let_go_reasons(const SyncReport& report);
// "有 <n> 首因同名的已移出歌曲仍在设备上而未复制（本次未允许删除）"; empty for none.
QString replace_declined_text(int songs);

// Reads a playlist's name from the library; absent when there is no such playlist. May throw
// database, file-system or invalid-value errors.
using PlaylistNameReader = std::function<std::optional<QString>(const QString& db_path, int64_t playlist_id)>;

// The playlist's name for the device backup: the stored name without surrounding white space, or
// "playlist-<id>" when the playlist is missing, its name is blank, or the library cannot be read
// (the last with a warning).
QString playlist_name(const SyncRequest& req, const PlaylistNameReader& read_name);
// The same over the library itself (read_playlist_name).
QString playlist_name(const SyncRequest& req);

// The stored name of a playlist, read through a connection of its own that is closed again on
// every way out; absent when there is no such playlist.
std::optional<QString> read_playlist_name(const QString& db_path, int64_t playlist_id);

}  // namespace corvalen::application
