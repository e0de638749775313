#include "application/sync/sync_request.h"

#include "base/logging_setup.h"
#include "storage/db.h"
#include "storage/playlist_repo.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/text.h"

#include <memory>
#include <stdexcept>
#include <system_error>

namespace corvalen::application {

Logger& orchestrator_log() {
  static Logger& log = get_log("orchestrator");
  return log;
}

int SyncReport::planned_count(const QString& action) const {
  for (const auto& [key, count] : planned)
    if (key == action) return count;
  return 0;
}

int SyncReport::not_transferred() const {
  return planned_count(QStringLiteral("over_capacity")) + planned_count(QStringLiteral("conflict")) +
         planned_count(QStringLiteral("unavailable"));
}

QString SyncReport::summary() const {
  QStringList parts;
  if (transferred != 0) parts << pyfmt("已传输 %d 首", transferred);
  if (int skipped = on_device(); skipped != 0) parts << pyfmt("%d 首已在设备", skipped);
  if (deleted != 0) parts << pyfmt("清理 %d 个旧文件", deleted);
  if (converted != 0) parts << pyfmt("转换 %d 首", converted);
  if (failed != 0) parts << pyfmt("失败 %d 首", failed);
  if (backup_failed) parts << TEXT_BACKUP_FAILED;
  // Tracks the plan kept off the device are no failure, but the line must not read as if
  // everything had arrived.
  if (int n = planned_count(QStringLiteral("over_capacity")); n != 0) parts << pyfmt("超容量 %d 首", n);
  if (int n = planned_count(QStringLiteral("conflict")); n != 0) parts << pyfmt("冲突 %d 首", n);
  if (int n = planned_count(QStringLiteral("unavailable")); n != 0) parts << pyfmt("不可用 %d 首", n);
  if (int n = let_go_kept(); n != 0) parts << pyfmt("%d 个已移出的文件仍在设备上", n);
  if (parts.isEmpty()) parts << QStringLiteral("没有需要传输的文件");
  if (elapsed_s >= 1.0) parts << pyfmt("用时 %.1f 秒", elapsed_s);
  return parts.join(QStringLiteral(" · "));
}

QString let_go_reasons(int kept_for_others, int held_back, int declined, int untold, int foreign, int unwritten) {
  QStringList why;
  if (kept_for_others != 0) why << pyfmt("其它歌单仍在使用 %d 个", kept_for_others);
  if (held_back != 0) why << pyfmt("等待歌单备份修复 %d 个", held_back);
  if (declined != 0) why << pyfmt("本次未允许删除 %d 个", declined);
  if (untold != 0) why << pyfmt("旧歌单备份无法确认是否为本音乐库所写 %d 个", untold);
  if (foreign != 0) why << pyfmt("其它音乐库写入或仍在使用 %d 个", foreign);
  if (unwritten != 0) why << pyfmt("%d 个文件没有记录是哪个库写的，未自动删除", unwritten);
  return why.join(QStringLiteral("，"));
}

QString let_go_text(int kept_for_others, int held_back, int declined, int untold, int foreign, int unwritten) {
  const int total = kept_for_others + held_back + declined + untold + foreign + unwritten;
  if (total == 0) return {};
  return pyfmt("已移出歌单的 %d 个文件仍在设备上（%s）", total,
               let_go_reasons(kept_for_others, held_back, declined, untold, foreign, unwritten));
}

QString let_go_text(const SyncReport& r) {
  return let_go_text(r.kept_for_others, r.held_back, r.declined, r.untold, r.foreign, r.unwritten);
}

QString let_go_reasons(const SyncReport& r) {
  return let_go_reasons(r.kept_for_others, r.held_back, r.declined, r.untold, r.foreign, r.unwritten);
}

QString replace_declined_text(int songs) {
  return songs == 0 ? QString() : pyfmt("有 %d 首因同名的已移出歌曲仍在设备上而未复制（本次未允许删除）", songs);
}

QString playlist_name(const SyncRequest& req, const PlaylistNameReader& read_name) {
  const QString fallback = pyfmt("playlist-%d", req.playlist_id);
  std::optional<QString> name;
  try {
    name = read_name(req.db_path, req.playlist_id);
  } catch (const DatabaseError& e) {
    orchestrator_log().warning("备份歌单名读取失败（用 %s）: %s", fallback, e.what());
    return fallback;
  } catch (const std::system_error& e) {  // file-system errors included
    orchestrator_log().warning("备份歌单名读取失败（用 %s）: %s", fallback, e.what());
    return fallback;
  } catch (const std::invalid_argument& e) {
    orchestrator_log().warning("备份歌单名读取失败（用 %s）: %s", fallback, e.what());
    return fallback;
  }
  if (name) {
    const QString stripped = text::strip(*name);
    if (!stripped.isEmpty()) return stripped;
  }
  return fallback;
}

QString playlist_name(const SyncRequest& req) { return playlist_name(req, read_playlist_name); }

std::optional<QString> read_playlist_name(const QString& db_path, int64_t playlist_id) {
  // Closed again when it goes out of scope, whether the read succeeded or not.
  const std::unique_ptr<storage::Connection> conn = storage::connect(db_path);
  if (std::optional<storage::Playlist> p = storage::PlaylistRepo(*conn).get(playlist_id)) return p->name;
  return std::nullopt;
}

}  // namespace corvalen::application
