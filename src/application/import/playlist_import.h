#pragma once
// Bringing the playlists of one platform account into the library: listing them, marking the ones
// already imported, previewing matches, importing a playlist in one transaction (its platform
// entries stored, matched against the library, the matched tracks made its members) and filling
// its missing songs through a downloader. No window code: the dialogs and the main window call it
// on worker threads with their own progress callbacks and cancellation hooks. Every operation
// opens its own library connection and closes it before returning.
#include "application/downloads/downloader.h"
#include "base/progress.h"
#include "providers/platform/base.h"
#include "storage/playlist_entry_repo.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace corvalen::storage {
class Connection;
}

namespace corvalen::application {

using providers::platform::PlatformProvider;
using providers::platform::PlaylistMeta;
using providers::platform::TrackMeta;

inline constexpr int DEFAULT_TRACK_PAGE_SIZE = 100;
inline constexpr int DEFAULT_PLAYLIST_PAGE_SIZE = 50;
// The highest number a numbered playlist name may carry.
inline constexpr int MAX_NAME_ATTEMPTS = 100;
// imported_map asks for at most this many ids per statement (SQLite's parameter limit).
inline constexpr int IMPORTED_MAP_CHUNK = 500;

// Platform id -> the short name that marks a new playlist whose name is taken. Platforms without
// an entry use their display name.
const std::map<QString, QString>& PLATFORM_SHORT_NAMES();

// (phase, done, total, detail); phases "list" and "import"; a total of 0 is not counted yet.
using ImportProgressCb = ProgressFn;
// Raises CancelledError once the caller asked to stop.
using CheckCancelled = std::function<void()>;

// The result of importing one platform playlist.
struct ImportResult {
  int64_t playlist_id = 0;
  QString external_id{};
  QString name{};
  bool created = false;
  int total = 0;  // entries stored for the playlist
  int matched = 0;
  int unmatched = 0;
  int inserted = 0;
  int updated = 0;
  int removed = 0;
  double elapsed_s = 0.0;
  QString cover_url{};
  // Where fewer different tracks came than the platform counts in the playlist (and no cap cut
  // them), or the list bound cut it: that count and how many different ones arrived; 0 and 0
  // otherwise.
  int platform_count = 0;
  int arrived = 0;
  // Of a list that came short, the entries that brought a track read before (a playlist may hold a
  // track twice, a server may shift its pages); 0 otherwise.
  int repeated = 0;
  // The playlist holds more tracks than any playlist here: its first MAX_LIST_ITEMS came.
  bool over_bound = false;
  // The unit the texts count the tracks in: "首", or "集" for a podcast's episodes.
  QString unit = QStringLiteral("首");

  // "我的歌单：共 12 首（匹配 10 / 未匹配 2）", and "，平台记有 500 首，只收到 100 首" where
  // fewer arrived.
  QString summary() const;
  // "导入完成：1 个歌单，共 12 首（匹配 10 / 未匹配 2）", with the same ending.
  QString headline() const;
  // "平台记有 500 首，只收到 100 首", with "，另有 3 首重复收到" where entries came again, or for a
  // list over the bound "平台记有 20000 首，只收到 10000 首（超过单个歌单的上限）" ("歌单超过 10000 首，
  // 只收到前 10000 首（超过单个歌单的上限）" where the count is no larger); "" when nothing is missing.
  QString shortfall_text() const;
  bool operator==(const ImportResult&) const = default;
};

// One missing-song download after an import: its summary, or a text that says why none ran.
using DownloadOutcome = std::variant<DownloadSummary, QString>;

// Several imports and the missing-song downloads that followed them.
struct ImportSummary {
  std::vector<ImportResult> results;
  std::vector<std::pair<QString, DownloadOutcome>> download_summaries{};  // (playlist name, outcome)

  int total() const;
  int matched() const;
  int unmatched() const;  // total() - matched()
  // `unit` is "集" for a podcast platform.
  QString headline(const QString& unit = QStringLiteral("首")) const;
  // One line per import, then the download lines; empty when there is nothing to tell.
  QString details() const;
};

// One row of a preview, never stored.
struct PreviewEntry {
  int position = 0;
  QString external_track_id;
  QString title;
  QString artist;
  QString album;
  int64_t duration_ms = 0;
  std::optional<int64_t> track_id{};

  bool matched() const { return track_id.has_value(); }
  bool operator==(const PreviewEntry&) const = default;
};

struct PreviewResult {
  std::vector<PreviewEntry> entries;
  int matched = 0;
  int unmatched = 0;

  // "预匹配：共 20 首（匹配 18 / 未匹配 2）", counting the entries themselves.
  QString summary() const;
};

// What the missing-song fill needs of a track downloader: the folder its files land in, and the
// download of a batch. download() calls on_progress(done, total, title) after each finished track
// and raises CancelledError out of check_cancelled once the tracks in flight have finished, the
// completed files staying on disk.
class SongDownloader {
 public:
  using Progress = std::function<void(int done, int total, const QString& detail)>;

  explicit SongDownloader(std::filesystem::path dest) : dest_dir(std::move(dest)) {}
  virtual ~SongDownloader() = default;
  SongDownloader(const SongDownloader&) = delete;
  SongDownloader& operator=(const SongDownloader&) = delete;

  std::filesystem::path dest_dir;

  virtual DownloadSummary download(const std::vector<TrackMeta>& tracks, const Progress& on_progress = {},
                                   const CheckCancelled& check_cancelled = {}) = 0;
};

// The suffix that marks a new imported playlist whose name is taken: the platform's short name,
// else its display name, else its id, else "平台".
QString platform_suffix(const PlatformProvider& provider);

// The first of base, base（suffix）, base（suffix 2） … base（suffix 100） that no playlist is
// named; reads only. A blank base is "平台歌单", a blank suffix "平台". All taken: throws
// DatabaseConstraintError "歌单名冲突过多，无法为 '<base>' 生成唯一名称".
QString unique_playlist_name(storage::Connection& conn, const std::optional<QString>& base,
                             const std::optional<QString>& suffix);

struct PlaylistImporterOptions {
  int track_page_size = DEFAULT_TRACK_PAGE_SIZE;
  int playlist_page_size = DEFAULT_PLAYLIST_PAGE_SIZE;
  int max_tracks = 0;  // tracks fetched per playlist; 0: no cap
  ImportProgressCb on_progress{};
  CheckCancelled check_cancelled{};
};

struct DownloadMissingOptions {
  SongDownloader::Progress on_progress{};
  // Narrows the download to these platform track ids; absent or empty (after dropping empty
  // texts) narrows nothing.
  std::optional<QStringList> only_ids{};
  CheckCancelled check_cancelled{};
};

class PlaylistImporter {
 public:
  using Options = PlaylistImporterOptions;

  // Opens nothing and checks nothing: the provider refuses a bad page size when it is used.
  PlaylistImporter(std::filesystem::path db_path, std::shared_ptr<PlatformProvider> provider, Options options = {});

  PlatformProvider& provider() const { return *provider_; }
  QString platform_id() const { return provider_->platform_id; }

  // Every playlist of the account in the platform's order; then older QQ Music imports that
  // stored a folder id move to the playlists' current ids (one transaction).
  std::vector<PlaylistMeta> list_playlists();
  // On the caller's connection, never committing: moves the one "qq" row of this playlist's name
  // whose external id differs from the playlist's id to that id. True when it moved one.
  bool _try_migrate_legacy_import(storage::Connection& conn, const PlaylistMeta& meta);
  // The migration of a whole listing, committed together; the number of playlists moved.
  int _migrate_legacy_dir_id_imports(const std::vector<PlaylistMeta>& metas);

  std::optional<int64_t> imported_playlist_id(const QString& external_id);
  // Platform playlist id -> local playlist id, for the given ids that are imported here.
  std::map<QString, int64_t> imported_map(const QStringList& external_ids);
  // The stored platform entries of a local playlist, in platform order.
  std::vector<storage::PlaylistEntry> entries(int64_t playlist_id);

  // The playlist's tracks with the library track each would be matched to; writes nothing.
  PreviewResult preview_playlist(const PlaylistMeta& meta);
  // Imports or refreshes one platform playlist in one transaction; a failure leaves the library
  // as it was and is raised unchanged.
  ImportResult import_playlist(const PlaylistMeta& meta);
  // One after another; stops at the first failure and raises it (earlier imports stay).
  std::vector<ImportResult> import_many(const std::vector<PlaylistMeta>& metas);

  // Downloads the unmatched entries of an imported playlist, scans the download folder into the
  // library and matches the playlist again; after a cancellation the files already written are
  // scanned and matched before CancelledError("下载已取消") leaves. Throws std::invalid_argument
  // "歌单尚未导入，无法下载" for a playlist not imported on this platform.
  DownloadSummary download_missing(const PlaylistMeta& meta, SongDownloader& downloader,
                                   const DownloadMissingOptions& options = {});
  // Matches every stored entry of the playlist anew against the library and rewrites its members,
  // in one transaction on the given connection; (total, matched) afterwards.
  std::pair<int, int> _rematch(storage::Connection& conn, int64_t playlist_id);

  // Hands one report to the progress callback; a failing callback is logged and ignored.
  void _progress(const QString& phase, int64_t done, int64_t total, const QString& detail) const;

 private:
  // Every track of the playlist; a failure is logged with `failure_line` (the playlist id its
  // argument) and raised.
  std::vector<TrackMeta> fetch_tracks(const PlaylistMeta& meta, const char* failure_line) const;

  std::filesystem::path db_path_;
  std::shared_ptr<PlatformProvider> provider_;
  int track_page_size_;
  int playlist_page_size_;
  int max_tracks_;
  ImportProgressCb on_progress_;
  CheckCancelled check_cancelled_;
};

}  // namespace corvalen::application
