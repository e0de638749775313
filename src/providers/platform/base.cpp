#include "providers/platform/base.h"

#include "base/logging_setup.h"
#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "util/text.h"

#include <algorithm>
#include <stdexcept>

namespace corvalen::providers::platform {

namespace {

Logger& log() { return get_log("providers.platform.base"); }

const std::vector<std::pair<LoginState, QString>>& states() {
  static const std::vector<std::pair<LoginState, QString>> s = {{LoginState::LOGGED_OUT, QStringLiteral("logged_out")},
                                                                {LoginState::QR_WAITING, QStringLiteral("qr_waiting")},
                                                                {LoginState::QR_SCANNED, QStringLiteral("qr_scanned")},
                                                                {LoginState::LOGGED_IN, QStringLiteral("logged_in")},
                                                                {LoginState::EXPIRED, QStringLiteral("expired")}};
  return s;
}

}  // namespace

QString to_text(LoginState state) {
  for (const auto& [s, t] : states())
    if (s == state) return t;
  return {};
}

LoginState login_state_from_text(const QString& text) {
  for (const auto& [s, t] : states())
    if (t == text) return s;
  throw std::invalid_argument(text::to_utf8(repr(text)) + " is not a valid LoginState");
}

const std::vector<std::pair<LoginState, QString>>& state_labels() {
  static const std::vector<std::pair<LoginState, QString>> labels = {
      {LoginState::LOGGED_OUT, QStringLiteral("未登录")},
      {LoginState::QR_WAITING, QStringLiteral("等待扫码")},
      {LoginState::QR_SCANNED, QStringLiteral("已扫码，等待确认")},
      {LoginState::LOGGED_IN, QStringLiteral("已登录")},
      {LoginState::EXPIRED, QStringLiteral("登录已过期")}};
  return labels;
}

QString state_label(LoginState state) {
  for (const auto& [s, label] : state_labels())
    if (s == state) return label;
  return {};
}

QString audio_ext_from_url(const QString& url, const QString& fallback) {
  QString path = split_url(url).path;
  // Parameters after ";" in the last segment are not part of the path.
  const int semi = path.indexOf(QLatin1Char(';'), std::max(0, static_cast<int>(path.lastIndexOf(QLatin1Char('/')))));
  if (semi >= 0) path = path.left(semi);
  if (!path.contains(QLatin1Char('.'))) return fallback;
  const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const QString ext = text::lower(segment.mid(segment.lastIndexOf(QLatin1Char('.')) + 1));
  return AUDIO_EXTS.contains(ext) ? ext : fallback;
}

std::optional<PlaybackSource> PlatformProvider::playback(const QString&, const std::optional<QString>&) {
  return std::nullopt;
}

std::pair<bool, QString> PlatformProvider::check_connection() {
  return {true, QStringLiteral("当前平台未提供连通性检测")};
}

std::vector<PlaylistMeta> PlatformProvider::all_playlists(int page_size) {
  if (page_size <= 0) throw std::invalid_argument("page_size 必须为正整数");
  log().info("平台歌单拉取开始: page_size=%d", page_size);
  std::vector<PlaylistMeta> result;
  QSet<QString> seen;
  int offset = 0;
  for (int pages = 0;; ++pages) {
    last_playlist_page_raw_count = 0;
    std::vector<PlaylistMeta> page = list_playlists(offset, page_size);
    const int raw = last_playlist_page_raw_count;
    if (page.empty() && raw <= 0) break;
    // The page after the cap decides: the platform still has more, and the list read so far is
    // not the account's.
    if (pages >= max_pages) {
      log().warning("平台歌单分页达到页数上限，停止拉取: 页数=%d 累计=%d", pages, result.size());
      throw PlatformError(QStringLiteral("歌单列表超过 %1 页仍未读完（已读 %2 个）").arg(max_pages).arg(result.size()));
    }
    // A platform that ignores the offset hands back the same playlists again, and the rest of the
    // list would never come.
    bool progress = page.empty();
    for (const auto& p : page) progress = progress || !seen.contains(p.id);
    if (!progress) {
      log().warning("平台歌单分页无进展，停止拉取: offset=%d 本页=%d", offset, page.size());
      throw PlatformError(
          QStringLiteral("歌单列表未读完：offset=%1 的一页没有新的歌单，平台却仍在给出更多").arg(offset));
    }
    for (const auto& p : page) seen.insert(p.id);
    result.insert(result.end(), page.begin(), page.end());
    log().info("平台歌单分页心跳: offset=%d 本页=%d 累计=%d", offset, page.size(), result.size());
    // Advance by the entries the server consumed, so that dropped ones shift nothing.
    offset += raw > 0 ? raw : static_cast<int>(page.size());
  }
  log().info("平台歌单拉取完成: 共 %d 个", result.size());
  return result;
}

std::vector<TrackMeta> PlatformProvider::all_tracks(const QString& playlist_id, int page_size, int max_tracks,
                                                    const std::optional<PlaylistMeta>& meta) {
  if (page_size <= 0) throw std::invalid_argument("page_size 必须为正整数");
  if (max_tracks < 0) throw std::invalid_argument("max_tracks 不能为负");
  log().info("平台曲目拉取开始: playlist=%s page_size=%d max_tracks=%d", playlist_id, page_size, max_tracks);
  std::vector<TrackMeta> result;
  std::vector<QString> previous_ids;
  int offset = 0;
  for (int pages = 0;; ++pages) {
    last_page_raw_count = 0;
    std::vector<TrackMeta> page = list_tracks(playlist_id, offset, page_size, meta);
    const int raw = last_page_raw_count;
    if (page.empty() && raw <= 0) break;
    if (pages >= max_pages) {
      log().warning("平台曲目分页达到页数上限，停止拉取: playlist=%s 页数=%d 累计=%d", playlist_id, pages,
                    result.size());
      throw PlatformError(QStringLiteral("歌单曲目超过 %1 页仍未读完（已读 %2 首）").arg(max_pages).arg(result.size()));
    }
    // A platform that ignores the offset hands back the same page again. A playlist may hold a
    // track twice, so only a repeated page of several tracks counts as no progress, and it ends
    // the list only when the platform's own count of the playlist has been read.
    std::vector<QString> ids;
    ids.reserve(page.size());
    for (const auto& t : page) ids.push_back(t.id);
    if (ids.size() >= 2 && ids == previous_ids) {
      if (meta && meta->track_count > 0 && result.size() >= static_cast<std::size_t>(meta->track_count)) break;
      log().warning("平台曲目分页无进展，停止拉取: playlist=%s offset=%d 本页=%d", playlist_id, offset, page.size());
      throw PlatformError(
          QStringLiteral("歌单曲目未读完：offset=%1 的一页与上一页相同，平台却仍在给出更多（已读 %2 首）")
              .arg(offset)
              .arg(result.size()));
    }
    previous_ids = std::move(ids);
    const int stride = raw != 0 ? raw : static_cast<int>(page.size());
    result.insert(result.end(), page.begin(), page.end());
    log().info("平台曲目分页心跳: playlist=%s offset=%d 本页=%d stride=%d 累计=%d", playlist_id, offset, page.size(),
               stride, result.size());
    offset += stride;
    if (max_tracks > 0 && static_cast<int>(result.size()) >= max_tracks) {
      log().info("平台曲目达到导入上限: playlist=%s 截断到 %d 首", playlist_id, max_tracks);
      result.resize(max_tracks);
      return result;
    }
    if (stride <= 0) break;
  }
  log().info("平台曲目拉取完成: playlist=%s 共 %d 首", playlist_id, result.size());
  return result;
}

}  // namespace corvalen::providers::platform
