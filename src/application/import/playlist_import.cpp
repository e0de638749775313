/*
 * Copies playlists of a music platform into the local database and links their entries to library
 * tracks. The provider is read first with no database work in progress; matching then runs against
 * the library, and a short write transaction stores entries, matches and playlist members
 * together. Preview uses the same matching but writes nothing, while the missing-song path
 * downloads files, scans them into the library and matches the stored playlist again. Track ids
 * from the platform tie the steps together: the first occurrence of an id stands for the track,
 * and match results are keyed by it. Cancellation travels as an exception, so a cancelled import
 * rolls back like a failed one.
 */
#include "application/import/playlist_import.h"

#include "base/logging_setup.h"
#include "providers/local.h"
#include "providers/platform/api_common.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/match_candidates.h"
#include "storage/playlist_repo.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace corvalen::application {

namespace {

// The static inside the function is built on the first call, so the logger does not depend on the
// order in which globals of different files are initialised.
Logger& log() {
  static Logger& l = get_log("playlist_import");
  return l;
}

// The one platform id for which older imports are moved to a new external id; the migration
// methods return early for every other provider.
const QString QQ = QStringLiteral("qq");

// The three counts are printed as given, without checking that they add up. 10, 8 and 2 give "共 10
// 首（匹配 8 / 未匹配 2）".
QString counts_text(int total, int matched, int unmatched, const QString& unit = QStringLiteral("首")) {
  return QStringLiteral("共 %1 %2（匹配 %3 / 未匹配 %4）").arg(total).arg(unit).arg(matched).arg(unmatched);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A missing numeric id is passed on as a null QString whether it was null or merely empty, so both
// take one form in the payload.
storage::EntryPayload payload_of(const TrackMeta& t) {
  return storage::EntryPayload{t.id,
                               t.title,
                               t.artist,
                               t.album,
                               static_cast<int64_t>(t.duration_ms),
                               t.numeric_id.isEmpty() ? QString() : t.numeric_id};
}

// Keeps order, repeats and entries without an id; dropping those is left to stored_payloads.
std::vector<storage::EntryPayload> payloads_of(const std::vector<TrackMeta>& tracks) {
  std::vector<storage::EntryPayload> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) out.push_back(payload_of(t));
  return out;
}

// The first occurrence of every non-empty id: exactly the entries the repository stores, so the
// matching consumes no library track for a repeat that is never stored.
std::vector<storage::EntryPayload> stored_payloads(const std::vector<storage::EntryPayload>& payloads) {
  std::vector<storage::EntryPayload> out;
  QSet<QString> seen;
  for (const auto& p : payloads) {
    // Ids "a", "", "b", "a" leave "a" and "b" in that order. The result's positions therefore
    // differ from those of the fetched list, and match indexes must be resolved against this
    // vector.
    if (p.external_track_id.isEmpty() || seen.contains(p.external_track_id)) continue;
    seen.insert(p.external_track_id);
    out.push_back(p);
  }
  return out;
}

// External track id -> library track id, against every library track.
QHash<QString, int64_t> match_by_external(storage::Connection& conn, const std::vector<storage::EntryPayload>& unique) {
  const auto candidates = storage::load_candidates(conn);
  // The matcher answers with positions in `unique`, which are turned into external ids here
  // because the repository and the preview look matches up by id. The ids must already be
  // distinct, or a later match would overwrite an earlier one. An entry without a match has no key
  // in the map.
  const domain::MatchResult matches = domain::match_entries(unique, candidates);
  QHash<QString, int64_t> by_external;
  for (const auto& [index, track] : matches)
    by_external.insert(unique[static_cast<size_t>(index)].external_track_id, track);
  return by_external;
}

// Reads what the writes depend on before the write lock is taken, so the lock covers only the
// writes, and reads it again under the lock when another connection committed in between.
template <class Prepare>
void prepare_then_lock(storage::Connection& conn, Prepare&& prepare) {
  // The version is taken before the first read, so a commit that lands while prepare() runs still
  // shows as a difference below. Taken afterwards, it would hide that commit and stale matches
  // would be written.
  const int64_t before = conn.data_version();
  prepare();
  conn.begin_immediate();
  // Once the immediate transaction has begun no other connection can commit, so this second
  // reading is final. prepare() may run twice and has to assign its result afresh rather than
  // append to it. The transaction is left open, and the caller must commit it or roll it back,
  // also when the second prepare() throws.
  if (conn.data_version() != before) prepare();
}

// Meant for catch blocks: an exception leaving the rollback would replace the one being handled.
// It also covers a failure that came before any transaction was open, where there is nothing to
// roll back.
void rollback_quietly(storage::Connection& conn) {
  try {
    conn.rollback();
  } catch (const std::exception&) {
    // The connection is closed right after; closing discards the transaction too.
  }
}

}  // namespace

// Platforms without an entry here are named by platform_suffix from the provider's own fields.
const std::map<QString, QString>& PLATFORM_SHORT_NAMES() {
  static const std::map<QString, QString> names = {{QStringLiteral("netease"), QStringLiteral("网易云")},
                                                   {QStringLiteral("fake"), QStringLiteral("假平台")}};
  return names;
}

// --- records ---------------------------------------------------------------------------------

QString ImportResult::shortfall_text() const {
  // Tested first because a list cut at the bound is reported even when the platform's count is no
  // higher than what arrived. With 12000 counted and 10000 arrived both numbers are shown; with no
  // higher count the text can only say that the list goes beyond 10000.
  if (over_bound) {
    const QString why = QStringLiteral("（超过单个歌单的上限）");
    if (platform_count > arrived)
      return QStringLiteral("平台记有 %1 %3，只收到 %2 %3").arg(platform_count).arg(arrived).arg(unit) + why;
    return QStringLiteral("歌单超过 %1 %2，只收到前 %1 %2").arg(arrived).arg(unit) + why;
  }
  // import_playlist stores zero in both counts when nothing is missing, so a complete import ends
  // here with an empty text.
  if (platform_count <= arrived) return {};
  QString text = QStringLiteral("平台记有 %1 %3，只收到 %2 %3").arg(platform_count).arg(arrived).arg(unit);
  // Explains a gap caused by repeats: 100 entries received for a count of 100, but only 97
  // different tracks, gives 97 of 100 with 3 repeated.
  if (repeated > 0) text += QStringLiteral("，另有 %1 %2重复收到").arg(repeated).arg(unit);
  return text;
}

namespace {
// The text with the shortfall after it, where there is one.
QString with_shortfall(const QString& text, const ImportResult& result) {
  const QString shortfall = result.shortfall_text();
  return shortfall.isEmpty() ? text : text + QStringLiteral("，") + shortfall;
}
}  // namespace

// One line for one playlist, led by the name it has in the local database, which can differ from
// the platform's name after a clash.
QString ImportResult::summary() const {
  return with_shortfall(name + QStringLiteral("：") + counts_text(total, matched, unmatched, unit), *this);
}

QString ImportResult::headline() const {
  return with_shortfall(QStringLiteral("导入完成：1 个歌单，") + counts_text(total, matched, unmatched, unit), *this);
}

// Summed on each call from the results, so it needs no update when one is added.
int ImportSummary::total() const {
  int n = 0;
  for (const auto& r : results) n += r.total;
  return n;
}

int ImportSummary::matched() const {
  int n = 0;
  for (const auto& r : results) n += r.matched;
  return n;
}

// Derived from the two sums, so the three numbers of the headline add up.
int ImportSummary::unmatched() const { return total() - matched(); }

// Shortfalls do not appear here; they show in details(), through the summary of each result.
QString ImportSummary::headline(const QString& unit) const {
  return QStringLiteral("导入完成：%1 个歌单，").arg(results.size()) +
         counts_text(total(), matched(), unmatched(), unit);
}

QString ImportSummary::details() const {
  QStringList lines;
  for (const auto& r : results) lines.append(r.summary());
  for (const auto& [name, outcome] : download_summaries) {
    // An outcome holds either a ready text, shown as it is, or a full download summary that is
    // broken down below.
    if (const QString* text = std::get_if<QString>(&outcome)) {
      lines.append(QStringLiteral("缺歌下载：") + *text);
      continue;
    }
    const DownloadSummary& s = std::get<DownloadSummary>(outcome);
    // A download that did nothing and was not aborted adds no headline. Failure details are tested
    // separately, so they appear whether or not this line does.
    if (s.downloaded() != 0 || s.skipped != 0 || s.failed != 0 || !s.aborted.isEmpty())
      lines.append(QStringLiteral("缺歌下载：") + s.headline());
    const QString failures = s.failure_details();
    if (!failures.isEmpty()) lines.append(failures);
  }
  return lines.join(QLatin1Char('\n'));
}

QString PreviewResult::summary() const {
  return QStringLiteral("预匹配：共 %1 首（匹配 %2 / 未匹配 %3）").arg(entries.size()).arg(matched).arg(unmatched);
}

// --- names -----------------------------------------------------------------------------------

QString platform_suffix(const PlatformProvider& provider) {
  // Falls back from the short name to the display name, then the id, then a generic word, so the
  // suffix is never empty.
  const auto it = PLATFORM_SHORT_NAMES().find(provider.platform_id);
  if (it != PLATFORM_SHORT_NAMES().end() && !it->second.isEmpty()) return it->second;
  if (!provider.display_name.isEmpty()) return provider.display_name;
  if (!provider.platform_id.isEmpty()) return provider.platform_id;
  return QStringLiteral("平台");
}

// Tries the plain name, then the suffix, then a number after the suffix: "晚安", "晚安（网易云）", "晚安（网易云
// 2）". The answer holds only as long as no one else can insert a playlist, which is why
// import_playlist asks while it holds the write lock on the same connection.
QString unique_playlist_name(storage::Connection& conn, const std::optional<QString>& base,
                             const std::optional<QString>& suffix) {
  // Blank and absent input are treated alike: both parts are trimmed first and replaced by a
  // default when nothing remains.
  QString b = text::strip(base.value_or(QString()));
  if (b.isEmpty()) b = QStringLiteral("平台歌单");
  QString s = text::strip(suffix.value_or(QString()));
  if (s.isEmpty()) s = QStringLiteral("平台");
  const auto free = [&](const QString& name) {
    return !conn.query_one("SELECT 1 FROM playlists WHERE name = ?", {name}).has_value();
  };
  if (free(b)) return b;
  const QString with_suffix = b + QStringLiteral("（") + s + QStringLiteral("）");
  if (free(with_suffix)) return with_suffix;
  // Counting starts at 2 because the suffixed name without a number is the first variant. The
  // bound turns an endless run of clashes into an error that names the base.
  for (int n = 2; n <= MAX_NAME_ATTEMPTS; ++n) {
    const QString candidate =
        b + QStringLiteral("（") + s + QLatin1Char(' ') + QString::number(n) + QStringLiteral("）");
    if (free(candidate)) return candidate;
  }
  throw DatabaseConstraintError(
      text::to_utf8(QStringLiteral("歌单名冲突过多，无法为 ") + repr(b) + QStringLiteral(" 生成唯一名称")));
}

// --- frame -----------------------------------------------------------------------------------

PlaylistImporter::PlaylistImporter(std::filesystem::path db_path, std::shared_ptr<PlatformProvider> provider,
                                   Options options)
    : db_path_(std::move(db_path)),
      provider_(std::move(provider)),
      track_page_size_(options.track_page_size),
      playlist_page_size_(options.playlist_page_size),
      max_tracks_(options.max_tracks),
      on_progress_(std::move(options.on_progress)),
      check_cancelled_(options.check_cancelled ? std::move(options.check_cancelled) : CheckCancelled([] {})) {
  // The provider is used without a null test everywhere else, so this is the one place that
  // refuses a null one. An absent cancel callback has already been replaced by an empty function
  // and can be called directly; the progress callback may stay empty and is tested in _progress.
  if (!provider_) throw std::invalid_argument("PlaylistImporter needs a provider");
}

// Everything the callback throws is swallowed, a cancellation included. To stop the work a caller
// has to throw from check_cancelled instead.
void PlaylistImporter::_progress(const QString& phase, int64_t done, int64_t total, const QString& detail) const {
  if (!on_progress_) return;
  try {
    on_progress_(phase, done, total, detail);
  } catch (...) {
    // A report only feeds a display; it never stops the work.
    log().exception("平台歌单导入进度回调失败（已忽略）");
  }
}

std::vector<PlaylistMeta> PlaylistImporter::list_playlists() {
  _progress(QStringLiteral("list"), 0, 0, provider_->display_name);
  log().info("平台歌单列表拉取开始: platform=%s page_size=%d", platform_id(), playlist_page_size_);
  std::vector<PlaylistMeta> metas;
  try {
    // Checked on both sides of the fetch, so a cancellation made while the provider was busy takes
    // effect before the migration writes anything. It passes through the same catch block as a
    // provider error and is logged there too.
    check_cancelled_();
    metas = provider_->all_playlists(playlist_page_size_);
    check_cancelled_();
  } catch (...) {
    log().exception("平台歌单列表拉取失败: platform=%s", platform_id());
    throw;
  }
  const int n = static_cast<int>(metas.size());
  log().info("平台歌单列表拉取完成: platform=%s 共 %d 个", platform_id(), n);
  // Runs after the listing because it needs the current ids and names. An exception from it leaves
  // this method, and the caller then gets no list.
  const int migrated = _migrate_legacy_dir_id_imports(metas);
  if (migrated > 0) log().info("平台歌单旧导入迁移: platform=%s 迁移 %d 个", platform_id(), migrated);
  // The total is at least 1, so an empty listing reports 0 of 1 rather than 0 of 0.
  _progress(QStringLiteral("list"), n, std::max(n, 1), QString());
  return metas;
}

// Gives a playlist stored under an older external id the id the platform lists now, with the name
// as the link between them. It neither begins nor commits a transaction: both callers hold the
// write lock, and the change stands or falls with their commit.
bool PlaylistImporter::_try_migrate_legacy_import(storage::Connection& conn, const PlaylistMeta& meta) {
  if (platform_id() != QQ) return false;
  const QString tid = text::strip(meta.id);
  const QString name = text::strip(meta.name);
  if (tid.isEmpty() || name.isEmpty()) return false;
  storage::PlaylistRepo repo(conn);
  // A playlist that already carries this id wins; adopting the id for a second one would leave two
  // playlists for one source.
  if (repo.find_by_source(platform_id(), tid)) return false;
  const auto rows = conn.query("SELECT id, name, external_id FROM playlists WHERE source_type = ? AND name = ?",
                               {platform_id(), name});
  std::vector<int64_t> candidates;
  for (const auto& r : rows)
    if (r["external_id"].is_null() || r["external_id"].to_text() != tid) candidates.push_back(r["id"].to_int());
  // Only a single playlist of that name is unambiguous. Two local playlists with the same name are
  // both left as they are, and a later import creates a new one.
  if (candidates.size() != 1) return false;
  return repo.adopt_external_id(candidates.front(), tid, /*commit=*/false);
}

int PlaylistImporter::_migrate_legacy_dir_id_imports(const std::vector<PlaylistMeta>& metas) {
  if (platform_id() != QQ) return 0;
  auto conn = storage::connect(db_path_);
  int count = 0;
  try {
    // One transaction covers the whole listing, so either every adoption is kept or none. Each
    // call sees the adoptions made before it, which keeps an id that is listed twice from being
    // given out twice.
    conn->begin_immediate();
    for (const auto& meta : metas)
      if (_try_migrate_legacy_import(*conn, meta)) ++count;
    conn->commit();
  } catch (...) {
    rollback_quietly(*conn);
    log().exception("平台歌单旧导入迁移失败: platform=%s", platform_id());
    throw;
  }
  return count;
}

// Matches the id exactly as passed, within this provider's platform; nullopt means the playlist
// has not been imported.
std::optional<int64_t> PlaylistImporter::imported_playlist_id(const QString& external_id) {
  auto conn = storage::connect(db_path_);
  const auto found = storage::PlaylistRepo(*conn).find_by_source(platform_id(), external_id);
  if (!found) return std::nullopt;
  return found->id;
}

std::map<QString, int64_t> PlaylistImporter::imported_map(const QStringList& external_ids) {
  // Empty ids are dropped first, and with nothing left the database is not opened at all.
  QStringList ids;
  for (const QString& id : external_ids)
    if (!id.isEmpty()) ids.append(id);
  std::map<QString, int64_t> out;
  if (ids.isEmpty()) return out;
  auto conn = storage::connect(db_path_);
  check_cancelled_();
  // SQLite limits the bound parameters of one statement, so the ids are queried in slices and the
  // last slice takes the remainder. If the chunk were 500, 1200 ids would run as 500, 500 and 200.
  for (qsizetype start = 0; start < ids.size(); start += IMPORTED_MAP_CHUNK) {
    const qsizetype n = std::min<qsizetype>(IMPORTED_MAP_CHUNK, ids.size() - start);
    std::string sql = "SELECT external_id, id FROM playlists WHERE source_type = ? AND external_id IN (";
    // The platform id must come first, as it fills the first placeholder; the ids follow in the
    // order of the IN list. Ids without a playlist simply have no key in the result.
    storage::Params params{platform_id()};
    for (qsizetype i = 0; i < n; ++i) {
      sql += i == 0 ? "?" : ",?";
      params.emplace_back(ids[start + i]);
    }
    sql += ")";
    for (const auto& r : conn->query(sql, params)) out[r["external_id"].to_text()] = r["id"].to_int();
  }
  return out;
}

std::vector<storage::PlaylistEntry> PlaylistImporter::entries(int64_t playlist_id) {
  auto conn = storage::connect(db_path_);
  return storage::PlaylistEntryRepo(*conn).list(playlist_id);
}

// failure_line is a log format with exactly one placeholder, filled with the playlist id. The
// error is logged and thrown on unchanged, so preview and import can word the same failure
// differently.
std::vector<TrackMeta> PlaylistImporter::fetch_tracks(const PlaylistMeta& meta, const char* failure_line) const {
  try {
    return provider_->all_tracks(meta.id, track_page_size_, max_tracks_, meta);
  } catch (...) {
    log().exception(failure_line, meta.id);
    throw;
  }
}

// --- preview ---------------------------------------------------------------------------------

PreviewResult PlaylistImporter::preview_playlist(const PlaylistMeta& meta) {
  log().info("平台歌单预览开始: external_id=%s name=%r", meta.id, meta.name);
  const std::vector<TrackMeta> tracks = fetch_tracks(meta, "平台歌单预览失败（拉取曲目）: external_id=%s");
  const std::vector<storage::EntryPayload> payloads = payloads_of(tracks);
  QHash<QString, int64_t> by_external;
  {
    auto conn = storage::connect(db_path_);
    const auto candidates = storage::load_candidates(*conn);
    // The candidates are in memory by now, so the connection is closed before the matching, which
    // can take long on a large library.
    conn.reset();
    const auto unique = stored_payloads(payloads);
    for (const auto& [index, track] : domain::match_entries(unique, candidates))
      by_external.insert(unique[static_cast<size_t>(index)].external_track_id, track);
  }
  PreviewResult result;
  result.entries.reserve(tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) {
    const TrackMeta& t = tracks[i];
    PreviewEntry e{static_cast<int>(i), t.id, t.title, t.artist, t.album, static_cast<int64_t>(t.duration_ms)};
    // Every fetched entry is shown, repeats too, and each repeat takes the track matched to its
    // id. A list a, b, a with only "a" in the library shows 3 entries, 2 matched and 1 unmatched,
    // whereas an import stores 2. An entry without an id stays unmatched.
    if (!t.id.isEmpty()) {
      const auto it = by_external.constFind(t.id);
      if (it != by_external.constEnd()) e.track_id = it.value();
    }
    if (e.matched()) ++result.matched;
    result.entries.push_back(std::move(e));
  }
  result.unmatched = static_cast<int>(result.entries.size()) - result.matched;
  log().info("平台歌单预览完成: external_id=%s 共 %d 首 匹配 %d 未匹配 %d", meta.id,
             static_cast<int>(result.entries.size()), result.matched, result.unmatched);
  return result;
}

// --- import ----------------------------------------------------------------------------------

ImportResult PlaylistImporter::import_playlist(const PlaylistMeta& meta) {
  const auto start = std::chrono::steady_clock::now();
  log().info("平台歌单导入开始: platform=%s external_id=%s name=%r page_size=%d", platform_id(), meta.id, meta.name,
             track_page_size_);
  _progress(QStringLiteral("import"), 0, 1, meta.name);

  // Fetched before the database is opened, so slow network calls hold no connection and no lock.
  const std::vector<storage::EntryPayload> payloads =
      payloads_of(fetch_tracks(meta, "平台歌单导入失败（拉取曲目）: external_id=%s"));
  log().info("平台歌单导入: 曲目拉取完成 external_id=%s 共 %d 首", meta.id, static_cast<int>(payloads.size()));
  const std::vector<storage::EntryPayload> unique = stored_payloads(payloads);
  // The platform ended the list with fewer different tracks than it counts in the playlist (its
  // count from the listing, or the one its pages gave), or it holds more than any playlist here: the
  // list is imported as it came, and the result says how many are missing, and how many entries
  // brought a track again (a song read twice covers none that never came). A cap that cut the list
  // is no shortfall.
  const int arrived = static_cast<int>(unique.size());
  // The provider's last_list values are left behind by the fetch above and have to be read before
  // it fetches another list. The larger of the two counts is used, brought into the range of int.
  const int counted_by_platform =
      providers::platform::api::clamped_int(std::max<long long>(meta.track_count, provider_->last_list_count));
  // With 500 tracks counted and a cap of 200, 200 are expected, and 200 arrivals are complete. A
  // cap of zero or less means no cap.
  const int expected = max_tracks_ > 0 ? std::min(counted_by_platform, max_tracks_) : counted_by_platform;
  const bool over_bound = provider_->last_list_cut;
  const bool short_list = over_bound || arrived < expected;
  // Entries received minus different tracks kept: 103 entries with 100 distinct ids give 3. The
  // floor of zero covers a provider whose entry count is lower than the number of tracks.
  const int repeated =
      providers::platform::api::clamped_int(std::max<long long>(0, provider_->last_list_entries - arrived));
  if (short_list)
    log().warning("平台歌单导入: 平台记有 %d 首，只收到 %d 首 重复=%d 超过上限=%s external_id=%s", counted_by_platform,
                  arrived, repeated, over_bound, meta.id);

  check_cancelled_();

  auto conn = storage::connect(db_path_);
  const QString external_id = meta.id;
  const QString cover_url = text::strip(meta.cover_url);
  int64_t playlist_id = 0;
  QString name;
  bool created = false;
  storage::EntryChange change;
  std::pair<int, int> members{0, 0};
  std::pair<int, int> counted{0, 0};
  try {
    storage::PlaylistRepo playlists(*conn);
    storage::PlaylistEntryRepo entry_repo(*conn);
    // Matching reads the whole library; doing it before the write lock keeps the lock short.
    QHash<QString, int64_t> by_external;
    prepare_then_lock(*conn, [&] { by_external = match_by_external(*conn, unique); });

    // Has to come before the lookup below: a playlist adopted here is then found by its new id and
    // updated, instead of a second one being created.
    _try_migrate_legacy_import(*conn, meta);
    if (const auto found = playlists.find_by_source(platform_id(), external_id)) {
      playlist_id = found->id;
      // The local name is kept on a repeated import, so neither a rename by the user nor a suffix
      // from an earlier clash is overwritten.
      name = found->name;
      log().info("平台歌单导入: 复用已有歌单 id=%d name=%r（重复导入走更新）", playlist_id, name);
    } else {
      name = unique_playlist_name(*conn, meta.name, platform_suffix(*provider_));
      playlist_id = playlists.create(
          name,
          storage::CreatePlaylistOptions{.source_type = platform_id(), .external_id = external_id, .commit = false});
      created = true;
      log().info("平台歌单导入: 新建歌单 id=%d name=%r", playlist_id, name);
    }
    // The order matters: entries are stored first, matches are then set on them by external id,
    // and the playlist's members are derived from those matches last. None of these calls commits,
    // so readers on other connections never see entries without their matches.
    change = entry_repo.replace(playlist_id, payloads, /*commit=*/false);
    check_cancelled_();
    entry_repo.set_matches(playlist_id, by_external, /*commit=*/false);
    members = entry_repo.sync_tracks(playlist_id, /*commit=*/false);
    playlists.mark_external_updated(playlist_id, /*commit=*/false);
    // A platform that sends no cover address leaves the stored one untouched.
    if (!cover_url.isEmpty()) playlists.set_cover_source(playlist_id, cover_url, /*commit=*/false);
    // The last point at which a cancellation can still undo the import; after the commit it is not
    // asked again.
    check_cancelled_();
    // Counted inside the transaction: once the commit succeeds nothing can fail any more.
    counted = entry_repo.counts(playlist_id);
    conn->commit();
  } catch (...) {
    rollback_quietly(*conn);
    log().exception("平台歌单导入失败（已回滚）: external_id=%s", external_id);
    throw;
  }
  conn.reset();

  const auto [total, matched] = counted;
  const int unmatched = total - matched;
  log().info("平台歌单导入: 条目 total=%d 新增=%d 更新=%d 移除=%d 曲目成员写入=%d 移除=%d", change.total(),
             change.inserted, change.updated, change.removed, members.first, members.second);
  log().info("平台歌单匹配统计: 总=%d 匹配=%d 未匹配=%d", total, matched, unmatched);
  // Filled by position, so the values must follow the order of the fields in ImportResult. The
  // three shortfall numbers are zero for a complete list, which is what makes shortfall_text
  // return nothing.
  ImportResult result{playlist_id,
                      external_id,
                      name,
                      created,
                      total,
                      matched,
                      unmatched,
                      change.inserted,
                      change.updated,
                      change.removed,
                      seconds_since(start),
                      cover_url,
                      short_list ? counted_by_platform : 0,
                      short_list ? arrived : 0,
                      short_list ? repeated : 0,
                      over_bound,
                      provider_->track_words.unit};
  log().info("平台歌单导入完成: %s 新建=%s 耗时=%.2fs", result.summary(), created, result.elapsed_s);
  _progress(QStringLiteral("import"), 1, 1, name);
  return result;
}

// Imports one after another, each in its own transaction. The first failure ends the batch and is
// thrown on: playlists finished before it stay in the database, but their results are not
// returned.
std::vector<ImportResult> PlaylistImporter::import_many(const std::vector<PlaylistMeta>& metas) {
  const int m = static_cast<int>(metas.size());
  log().info("平台歌单批量导入开始: 共 %d 个", m);
  std::vector<ImportResult> results;
  for (int n = 1; n <= m; ++n) {
    const PlaylistMeta& meta = metas[static_cast<size_t>(n - 1)];
    // Reports the playlists already finished, so the first call says 0 of m.
    _progress(QStringLiteral("import"), n - 1, m, meta.name);
    try {
      results.push_back(import_playlist(meta));
    } catch (...) {
      log().exception("平台歌单批量导入中断: 第 %d/%d 个失败，已成功 %d 个", n, m, static_cast<int>(results.size()));
      throw;
    }
    log().info("平台歌单批量导入心跳: %d/%d 完成（%s）", n, m, meta.name);
  }
  int total = 0, matched = 0, unmatched = 0;
  for (const auto& r : results) {
    total += r.total;
    matched += r.matched;
    unmatched += r.unmatched;
  }
  log().info("平台歌单批量导入完成: %d 个，合计 %d 首（匹配 %d / 未匹配 %d）", static_cast<int>(results.size()), total,
             matched, unmatched);
  return results;
}

// --- missing songs ---------------------------------------------------------------------------

DownloadSummary PlaylistImporter::download_missing(const PlaylistMeta& meta, SongDownloader& downloader,
                                                   const DownloadMissingOptions& options) {
  // An empty set means no filter. That is the case when only_ids is absent, and also when it holds
  // nothing but empty ids.
  QSet<QString> wanted;
  if (options.only_ids)
    for (const QString& id : *options.only_ids)
      if (!id.isEmpty()) wanted.insert(id);

  int64_t playlist_id = 0;
  std::vector<TrackMeta> missing;
  {
    // This connection lives only in the block, so none stays open during the download, which may
    // run for a long time.
    auto conn = storage::connect(db_path_);
    const auto found = storage::PlaylistRepo(*conn).find_by_source(platform_id(), meta.id);
    if (!found) throw std::invalid_argument("歌单尚未导入，无法下载");
    playlist_id = found->id;
    for (const auto& e : storage::PlaylistEntryRepo(*conn).list(playlist_id)) {
      if (e.matched()) continue;
      if (!wanted.isEmpty() && !wanted.contains(e.external_track_id)) continue;
      missing.push_back(TrackMeta{e.external_track_id, e.title, e.artist, e.album, e.duration_ms, {}});
    }
  }
  if (missing.empty()) {
    log().info("下载未匹配曲目: 无需下载（全部已匹配）");
    return DownloadSummary{};
  }
  log().info("下载未匹配曲目开始: playlist=%r 共 %d 首 dest=%s", meta.name, static_cast<int>(missing.size()),
             downloader.dest_dir);

  std::optional<DownloadSummary> summary;
  bool cancelled = false;
  try {
    // Only a cancellation is held back. Any other exception leaves at once, without the scan and
    // the matching below.
    summary = downloader.download(missing, options.on_progress, options.check_cancelled);
  } catch (const CancelledError&) {
    // What reached the disk is scanned and matched before the cancellation goes on.
    cancelled = true;
  }

  const QString root = fs::from_path(downloader.dest_dir);
  int found_count = 0, written = 0;
  std::pair<int, int> counted{0, 0};
  {
    auto conn = storage::connect(db_path_);
    storage::LibraryRepo library(*conn);
    const int64_t source_id = library.add_source(QStringLiteral("local"), root);
    // The whole destination folder is scanned, not just the new files, so the number found can
    // exceed the number downloaded.
    const auto tracks = providers::scan_roots({root});
    found_count = static_cast<int>(tracks.size());
    written = library.upsert_tracks(source_id, tracks);
    // Comes after the upsert, because the matching reads its candidates from the library tables.
    _rematch(*conn, playlist_id);
    counted = storage::PlaylistEntryRepo(*conn).counts(playlist_id);
  }
  // Thrown once the connection is closed and the new matches are committed. It also guards the use
  // of `summary` below, which is empty only after a cancellation.
  if (cancelled) {
    log().info("下载未匹配曲目已取消（已落盘文件已入库）: playlist=%r", meta.name);
    throw CancelledError("下载已取消");
  }
  log().info("下载入库完成: 下载 %d 首，扫描到 %d 首，入库 %d；歌单 %d 首（匹配 %d）", summary->downloaded(),
             found_count, written, counted.first, counted.second);
  return *summary;
}

// Matches every stored entry again, not just the missing ones, and commits on its own, so it must
// not be called inside an open transaction.
std::pair<int, int> PlaylistImporter::_rematch(storage::Connection& conn, int64_t playlist_id) {
  storage::PlaylistEntryRepo repo(conn);
  QHash<QString, int64_t> by_external;
  try {
    prepare_then_lock(conn, [&] {
      // The list is local to the lambda and the entries are read inside it, so a second run starts
      // empty and sees what another connection has just committed.
      std::vector<storage::EntryPayload> payloads;
      for (const auto& e : repo.list(playlist_id))
        payloads.push_back(storage::EntryPayload{e.external_track_id, e.title, e.artist, e.album, e.duration_ms,
                                                 e.external_numeric_id});
      by_external = match_by_external(conn, payloads);
    });
    repo.set_matches(playlist_id, by_external, /*commit=*/false);
    repo.sync_tracks(playlist_id, /*commit=*/false);
    conn.commit();
  } catch (...) {
    rollback_quietly(conn);
    throw;
  }
  const auto [total, matched] = repo.counts(playlist_id);
  log().info("歌单重新匹配: playlist_id=%s 共 %d 首 匹配 %d", playlist_id, total, matched);
  return {total, matched};
}

}  // namespace corvalen::application
