/*
 * Preparation runs in a fixed order: look up the playlist, import it, download what stayed
 * unmatched, then count from the database. Each stage needs the one before it, so a failed lookup
 * or import ends the run with ok = false, while a failed download still returns ok = true because
 * the import stands. One share provider serves the whole run and is asked at the end how many
 * songs were not returned. The result's summary is built on demand from the stored counts.
 */
#include "application/import/quick_start.h"

#include "application/import/playlist_share.h"
#include "base/logging_setup.h"
#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "storage/db.h"
#include "storage/playlist_entry_repo.h"
#include "util/errors.h"

#include <stdexcept>

namespace corvalen::application::quick_start {

namespace api = providers::platform::api;

namespace {

Logger& log() {
  static Logger& l = get_log("application");
  return l;
}

// The pointer form of dynamic_cast gives null for another type instead of throwing, so share read
// errors keep their own text and everything else gets the platform module's description.
QString failure_text(const std::exception& e) {
  if (dynamic_cast<const playlist_share::ShareReadError*>(&e)) return error_message(e);
  return providers::platform::describe_error(e);
}

// A specialType or trackCount: missing, null, 0 and "" count as 0.
long long count_of(const Json& value) { return json_is_empty(value) ? 0 : playlist_share::detail::to_integer(value); }

}  // namespace

// After a failed download ok is true, so the sentence is built from the counts and leaves message
// out; a caller that wants that reason must read message itself.
QString QuickStartResult::summary() const {
  if (!ok) return message;
  QStringList parts{QStringLiteral("《%1》共 %2 首，匹配 %3 首").arg(playlist_name).arg(total).arg(matched)};
  if (downloaded != 0) parts << QStringLiteral("新下载 %1 首").arg(downloaded);
  if (failed != 0) parts << QStringLiteral("下载失败 %1 首").arg(failed);
  if (const QString missing = playlist_share::missing_text(import_result.value_or(ImportResult{}), not_returned);
      !missing.isEmpty())
    parts << missing;
  return parts.join(QStringLiteral("，"));
}

Json _get_json(const QString& base_url, const QString& path, const api::QueryParams& params, const QString& cookie) {
  return playlist_share::_get_json(base_url, path, params, playlist_share::DEFAULT_TIMEOUT_S, cookie);
}

// Entries are checked only up to the first match: a malformed entry before the favourites playlist
// raises, one after it is never looked at.
std::optional<PlaylistMeta> find_favorite_playlist(const QString& base_url, const QString& cookie, const QString& uid) {
  if (uid.isEmpty()) return std::nullopt;
  Json answer;
  try {
    answer = _get_json(base_url, QStringLiteral("/user/playlist"),
                       {{QStringLiteral("uid"), uid}, {QStringLiteral("limit"), 1000}}, cookie);
  } catch (const std::exception& e) {
    log().warning("读取账号歌单失败: %s", failure_text(e));
    throw;
  }
  if (!answer.is_object()) throw std::invalid_argument("账号歌单应答不是 JSON 对象");
  const Json& list = api::member(answer, "playlist");
  // An empty or missing list is an ordinary "none found" and falls through to the final return;
  // only a non-empty value of another type is an error.
  if (!json_is_empty(list)) {
    if (!list.is_array()) throw std::invalid_argument("账号歌单应答的 playlist 不是列表");
    for (const Json& entry : list) {
      if (!entry.is_object()) throw std::invalid_argument("账号歌单条目不是 JSON 对象");
      if (count_of(api::member(entry, "specialType")) != FAVORITE_SPECIAL_TYPE) continue;
      QString name = api::text_or_empty(api::member(entry, "name"));
      if (name.isEmpty()) name = QStringLiteral("我喜欢的音乐");
      const PlaylistMeta meta{api::py_str(api::member(entry, "id")),
                              name,
                              static_cast<int>(count_of(api::member(entry, "trackCount"))),
                              {},
                              {},
                              {}};
      log().info("找到喜欢的音乐: id=%s name=%r tracks=%d", meta.id, meta.name, meta.track_count);
      return meta;
    }
  }
  log().info("账号歌单中没有 specialType=5 的「我喜欢的音乐」");
  return std::nullopt;
}

QuickStartResult prepare_favorites(const std::filesystem::path& db_path, const QString& base_url, const QString& cookie,
                                   const QString& uid, const PrepareOptions& options) {
  if (cookie.isEmpty()) return QuickStartResult{.ok = false, .message = QStringLiteral("未登录：请先扫码登录平台账号")};
  std::optional<PlaylistMeta> favorite;
  try {
    favorite = find_favorite_playlist(base_url, cookie, uid);
  } catch (const std::exception& e) {
    return QuickStartResult{
        .ok = false,
        .message = providers::platform::with_unreachable_hint(QStringLiteral("读取账号歌单失败：") + failure_text(e),
                                                              providers::platform::platform_unreachable(e))};
  }
  // An empty uid ends here too, since the lookup then returns nothing without a request.
  if (!favorite) return QuickStartResult{.ok = false, .message = QStringLiteral("账号里没有「我喜欢的音乐」歌单")};

  // Kept as a shared pointer because the importer uses it while this function still needs its
  // not_returned() count for the results below.
  auto provider = std::make_shared<playlist_share::ShareProvider>(
      base_url, playlist_share::ShareRef{QStringLiteral("netease"), favorite->id}, cookie);
  PlaylistImporter importer(db_path, provider, {.on_progress = options.on_progress.phased});

  std::optional<ImportResult> imported;
  try {
    const auto listed = importer.list_playlists();
    // at(0) throws on an empty list, which the catch below turns into a failed import rather than
    // undefined behaviour.
    imported = importer.import_playlist(listed.at(0));
  } catch (const std::exception& e) {
    log().exception("一键准备: 导入失败");
    return QuickStartResult{
        .ok = false,
        .message = providers::platform::with_unreachable_hint(QStringLiteral("导入失败：") + failure_text(e),
                                                              providers::platform::platform_unreachable(e))};
  }
  const ImportResult& result = *imported;

  std::optional<DownloadSummary> summary;
  if (options.downloader && result.unmatched > 0) {
    try {
      // The first listing went out of scope with its try block, so the playlist is listed again;
      // if that fails, it is reported as a download failure.
      const auto listed = importer.list_playlists();
      summary =
          importer.download_missing(listed.at(0), *options.downloader, {.on_progress = options.on_progress.counted});
    } catch (const std::exception& e) {
      log().exception("一键准备: 下载失败");
      // The totals come from the import, and downloaded and failed stay 0 even if some songs
      // arrived before the exception.
      return QuickStartResult{.ok = true,
                              .message = QStringLiteral("已导入《") + result.name + QStringLiteral("》，但下载失败：") +
                                         failure_text(e) + QStringLiteral("；可稍后重试"),
                              .playlist_name = result.name,
                              .playlist_id = result.playlist_id,
                              .total = result.total,
                              .matched = result.matched,
                              .not_returned = provider->not_returned(),
                              .import_result = result};
    }
  }

  // The import's own figures predate the download, so the counts are read afresh: with 95 of 120
  // matched at import and 20 more matched after downloading, this gives 120 and 115. The block
  // releases the connection before the result is built.
  std::pair<int, int> counted;
  {
    auto conn = storage::connect(db_path);
    counted = storage::PlaylistEntryRepo(*conn).counts(result.playlist_id);
  }
  // No summary exists when no downloader was given or nothing was unmatched; both count as 0.
  const int downloaded = summary ? summary->downloaded() : 0;
  const int failed = summary ? summary->failed : 0;
  log().info("一键准备完成: %r 共 %d 首 匹配 %d 下载 %d 失败 %d", result.name, counted.first, counted.second,
             downloaded, failed);
  return QuickStartResult{.ok = true,
                          .message = QString(),
                          .playlist_name = result.name,
                          .playlist_id = result.playlist_id,
                          .total = counted.first,
                          .matched = counted.second,
                          .downloaded = downloaded,
                          .failed = failed,
                          .not_returned = provider->not_returned(),
                          .import_result = result,
                          .download_summary = summary};
}

}  // namespace corvalen::application::quick_start
