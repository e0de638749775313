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

// An empty page ends a list only where the platform does not say that more follows: throws
// where it said so along with the page, or counts more in the whole list (`total`, 0 for no
// count) than the `offset` of the page.
void raise_if_more_follows(const PlatformProvider& provider, const ListEnd& end, long long total, int offset,
                           std::size_t read, bool tracks) {
  const bool more = end.more.value_or(false);
  if (!more && total <= offset) return;
  log().warning("平台分页遇到空页但平台仍说有更多: platform=%s %s offset=%d total=%d more=%s", provider.platform_id,
                tracks ? "曲目" : "歌单", offset, total, more);
  const QString list = tracks ? QStringLiteral("歌单曲目") : QStringLiteral("歌单列表");
  const QString unit = tracks ? QStringLiteral("首") : QStringLiteral("个");
  const QString head =
      QStringLiteral("%1的%2未读完：offset=%3 的一页是空的，").arg(provider.display_name, list).arg(offset);
  if (more) throw PlatformError(head + QStringLiteral("平台却说还有更多（已读 %1 %2）").arg(read).arg(unit));
  throw PlatformError(head + QStringLiteral("平台却记有 %1 %2（已读 %3 %2）").arg(total).arg(unit).arg(read));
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
  long long total = 0;  // the platform's count of the whole list, as its pages said it
  int offset = 0;
  for (int pages = 0;; ++pages) {
    last_playlist_page_raw_count = 0;
    last_playlist_page_end = {};
    std::vector<PlaylistMeta> page = list_playlists(offset, page_size);
    const int raw = last_playlist_page_raw_count;
    const ListEnd end = last_playlist_page_end;
    total = std::max(total, end.total.value_or(0));
    if (page.empty() && raw <= 0) {
      raise_if_more_follows(*this, end, total, offset, result.size(), false);
      break;
    }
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
  QSet<QString> seen;
  const long long listed = meta ? meta->track_count : 0;  // the playlist's own count
  long long total = 0;                                    // the platform's, as its pages said it
  int offset = 0;
  for (int pages = 0;; ++pages) {
    last_page_raw_count = 0;
    last_page_end = {};
    std::vector<TrackMeta> page = list_tracks(playlist_id, offset, page_size, meta);
    const int raw = last_page_raw_count;
    const ListEnd end = last_page_end;
    total = std::max(total, end.total.value_or(0));
    if (page.empty() && raw <= 0) {
      raise_if_more_follows(*this, end, total, offset, result.size(), true);
      break;
    }
    if (pages >= max_pages) {
      log().warning("平台曲目分页达到页数上限，停止拉取: playlist=%s 页数=%d 累计=%d", playlist_id, pages,
                    result.size());
      throw PlatformError(QStringLiteral("歌单曲目超过 %1 页仍未读完（已读 %2 首）").arg(max_pages).arg(result.size()));
    }
    // A playlist may hold a track twice, so a page without a new track is no end by itself. Once as
    // many as the platform counts have been read, such a page ends the list where as many
    // different tracks came (the platform answers past the end with tracks read before); where
    // fewer did (a list that goes round two pages, or repeats one), the pages would only go on to
    // the page cap.
    bool fresh = false;
    for (const auto& t : page) fresh = fresh || !seen.contains(t.id);
    if (const long long count = std::max(total, listed); !fresh && count > 0 && offset >= count) {
      if (seen.size() >= count) {
        log().info("平台曲目分页读满所记数目后只有读过的曲目，按读完处理: playlist=%s offset=%d 所记=%d", playlist_id,
                   offset, count);
        break;
      }
      log().warning("平台曲目分页读过所记数目后无新曲目，停止拉取: playlist=%s offset=%d 所记=%d 不同=%d", playlist_id,
                    offset, count, seen.size());
      throw PlatformError(
          QStringLiteral(
              "%1的歌单曲目未读完：平台记有 %2 首，offset=%3 的一页却仍只有读过的曲目（已读 %4 首，不同的 %5 首）")
              .arg(display_name)
              .arg(count)
              .arg(offset)
              .arg(result.size())
              .arg(seen.size()));
    }
    // A platform that ignores the offset hands back the same page again; only a repeated page of
    // several tracks counts, since a playlist may hold one track twice in a row.
    std::vector<QString> ids;
    ids.reserve(page.size());
    for (const auto& t : page) ids.push_back(t.id);
    if (ids.size() >= 2 && ids == previous_ids) {
      log().warning("平台曲目分页无进展，停止拉取: playlist=%s offset=%d 本页=%d", playlist_id, offset, page.size());
      throw PlatformError(
          QStringLiteral("歌单曲目未读完：offset=%1 的一页与上一页相同，平台却仍在给出更多（已读 %2 首）")
              .arg(offset)
              .arg(result.size()));
    }
    for (const QString& id : ids) seen.insert(id);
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
  // Only the playlist's own count says more: the list is the platform's as it sent it, and the
  // importer says how many it counts and how many came.
  if (listed > static_cast<long long>(result.size()))
    log().warning("平台曲目少于歌单所记: playlist=%s 所记=%d 收到=%d", playlist_id, listed, result.size());
  log().info("平台曲目拉取完成: playlist=%s 共 %d 首", playlist_id, result.size());
  return result;
}

}  // namespace corvalen::providers::platform
