#include "application/sync/orchestrator.h"

#include "application/device/device_layout_migrate.h"
#include "application/library/library_files.h"
#include "application/sync/sync_backup.h"
#include "application/sync/sync_layout.h"
#include "application/sync/sync_plan.h"
#include "application/sync/sync_postprocess.h"
#include "application/sync/sync_records.h"
#include "devices/custom.h"
#include "devices/device_io.h"
#include "devices/letter_case.h"
#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "domain/filenames.h"
#include "storage/db.h"
#include "storage/playlist_repo.h"
#include "util/drive_identity.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <QSet>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace corvalen::application {

namespace stdfs = std::filesystem;
using domain::PreviewAction;
using domain::PreviewItem;
using domain::SyncPlan;
using domain::Track;

namespace {

NcmConverter& ncm_converter() {
  static NcmConverter convert;
  return convert;
}

// The real migration with every flag at its default.
LayoutMigrator built_in_migrator() {
  return [](const devices::DeviceLayout& layout) {
    const MigrationReport report = migrate(layout);
    return MigrationOutcome{report.ok, report.error};
  };
}

LayoutMigrator& layout_migrator() {
  static LayoutMigrator migrate = built_in_migrator();
  return migrate;
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Items of a preview that need attention (deletions, conflicts, no room) logged one per line.
constexpr int64_t LOGGED_ATTENTION_ITEMS = 20;

// {'add': 3, 'skip': 2}
QString counts_text(const SyncPlan& plan) {
  PyValue::Dict entries;
  for (const auto& [action, count] : plan.counts()) entries.emplace_back(action, count);
  return PyValue::dict(std::move(entries)).repr();
}

// The library's identity (read by the preview already, as a rule); empty when the library cannot
// be read (the sync then writes nothing to the device).
QString read_library_id(const QString& db_path) {
  try {
    return storage::library_id(fs::to_path(db_path));
  } catch (const DatabaseError& e) {
    orchestrator_log().warning("音乐库标识读取失败: %s", error_message(e));
  } catch (const std::system_error& e) {
    orchestrator_log().warning("音乐库标识读取失败: %s", error_message(e));
  }
  return {};
}

// Whether a path names a regular file on this computer (an absolute path only: a backup's text
// of another computer's path says nothing here). A product says nothing either: it stays in its
// folder when the song it was made from has left the disk, and a song that is gone is nobody's.
bool computer_file(const QString& path) {
  const stdfs::path p = fs::to_path(path);
  std::error_code ec;
  return p.is_absolute() && !in_products_folder(p) && stdfs::is_regular_file(p, ec);
}

// A query of the device's backups (storage::ClaimsQuery, SyncContext::Options) with what tells
// whose an old backup of the playlist's id that names no library is: whether the songs it names are
// this library's files or other files on this computer, and the playlist name it records. Every
// reading of the backups for one playlist sets them alike, so that the sync and the scene link
// take the same backup for the playlist's own.
template <class Query>
Query judging_old_backups(Query query, LibraryFiles& library_files, std::function<QString()> playlist_name) {
  query.library_file = library_files.predicate();
  query.computer_file = computer_file;
  query.playlist_name = std::move(playlist_name);
  return query;
}

// An old backup of the playlist's id that names no library and could not be told this library's:
// it stays as it is and keeps its files, and the playlist's backup is written beside it.
QString untold_backup_text(const QStringList& names, const QString& backup_id) {
  return pyfmt(
      "设备上已有同编号的旧歌单备份「%s」，未写明所属音乐库，无法确认是否为本音乐库所写：保留不动，"
      "其中的文件不会因本歌单删除；本歌单的备份另存为 %s.json",
      names.join(QStringLiteral("」「")), backup_id);
}

// The name under which a FAILED item is reported: its device name, else its track's file name.
QString failed_item_name(const PreviewItem& item) {
  if (!item.device_name.isEmpty()) return item.device_name;
  if (item.track) return fs::file_name_of(item.track->path);
  return QStringLiteral("?");
}

}  // namespace

namespace detail {

QStringList earlier_copy_sources(const Track& source_track) {
  QStringList out{source_text(source_track)};
  const QString ext = text::extension_of(source_track.path);
  const auto add = [&out](const QString& path) {
    const QString text = source_text(Track{.path = path});
    if (!out.contains(text)) out << text;
  };
  if (domain::SYNC_AUDIO_EXTS.contains(ext)) {
    add(planned_output_path(source_track.path));
  } else if (domain::is_ncm(source_track.path)) {
    // The converter writes its product beside the source under the source's stem.
    const stdfs::path src = fs::to_path(source_track.path);
    for (const QString& product_ext : domain::NCM_PRODUCT_EXTS) {
      stdfs::path product = src;
      product.replace_extension(fs::to_path(product_ext));
      add(fs::from_path(product));
    }
  }
  return out;
}

NcmConverter set_ncm_converter(NcmConverter convert) {
  NcmConverter previous = std::move(ncm_converter());
  ncm_converter() = std::move(convert);
  return previous;
}

LayoutMigrator set_layout_migrator(LayoutMigrator migrate) {
  LayoutMigrator previous = std::move(layout_migrator());
  layout_migrator() = migrate ? std::move(migrate) : built_in_migrator();
  return previous;
}

}  // namespace detail

std::pair<SyncPlan, std::vector<Track>> SyncOrchestrator::preview(const SyncRequest& req,
                                                                  const std::function<void()>& check_cancelled) const {
  Logger& log = orchestrator_log();
  // The connection closes when it goes out of scope, on success and on every failure.
  const std::unique_ptr<storage::Connection> conn = storage::connect(db_path_);

  const QString library = storage::library_id(*conn);
  if (library.isEmpty()) throw std::invalid_argument(TEXT_LIBRARY_ID_UNREADABLE.toStdString());
  storage::PlaylistRepo playlists(*conn);
  std::vector<TrackRow> rows;
  std::vector<QString> drives;  // the drive each row's song was read from
  for (const storage::Row& r : playlists.tracks(req.playlist_id)) {
    rows.push_back(track_row_from(r));
    drives.push_back(r["drive"].to_text());
  }
  if (rows.empty()) throw std::invalid_argument(pyfmt("歌单为空或不存在: id=%d", req.playlist_id).toStdString());

  // The device as it is now, before the products are made (which may take minutes): a user-added
  // device off its mount is refused, and the root's identity goes with the plan, so that nothing
  // is written if another folder stands at the path by the time the plan runs.
  const SyncRoots roots = layout_for(req, false);
  const stdfs::path volume = fs::to_path(roots.layout.volume_root);
  devices::ensure_connected(volume);
  const std::optional<domain::RootIdentity> identity = devices::root_identity(volume);

  const double started = monotonic_seconds();
  const auto is_postprocessed = [](const TrackRow& row) {
    return !domain::is_ncm(row.format) && domain::SYNC_AUDIO_EXTS.contains(row.format);
  };
  std::vector<Track> selected;
  FailedItemSink failed;
  // Songs whose file cannot be read now (a drive not attached, no permission, a failing medium)
  // stay songs of the playlist: nothing of them is copied and their copies on the device stay.
  // A song with a product to make or take is looked at before anything is made for it, so that
  // nothing is made in its folder, which may be the empty mount point of a drive; one copied as
  // it is, only once the plan copies it (below).
  std::vector<bool> readable(rows.size(), true);
  int64_t unreadable = 0;
  QString first_unreadable;
  const auto tell_unreadable = [&](const QString& reason) {
    if (unreadable++ == 0) first_unreadable = reason;
  };
  // A song whose own drive is not attached is not read from whatever file another drive has at
  // its path: it fails at its row, and its copy on the device stays.
  std::vector<bool> detached(rows.size(), false);
  mounts::SongDrives song_drives;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!song_drives.attached(drives[i], rows[i].path)) {
      readable[i] = false;
      detached[i] = true;
      PreviewItem item{.action = PreviewAction::FAILED,
                       .track = row_to_track(rows[i]),
                       .device_name = domain::device_safe_name(fs::file_name_of(rows[i].path)),
                       .reason = detached_reason(rows[i].path)};
      tell_unreadable(item.reason);
      failed.emplace_back(static_cast<int>(i), std::move(item));
      continue;
    }
    if (!domain::is_ncm(rows[i].format) && !is_postprocessed(rows[i])) continue;
    if (check_cancelled) check_cancelled();
    if (std::optional<PreviewItem> item = unreadable_row(rows[i])) {
      readable[i] = false;
      tell_unreadable(item->reason);
      failed.emplace_back(static_cast<int>(i), std::move(*item));
    }
  }
  int64_t ncm_rows = 0;
  for (size_t i = 0; i < rows.size(); ++i) ncm_rows += readable[i] && domain::is_ncm(rows[i].format) ? 1 : 0;
  if (ncm_rows > 0) log.info("同步前 NCM 转换开始: 选曲内待处理 %d", ncm_rows);

  // NCM rows by outcome: converted now, earlier product reused, failed.
  int64_t converted = 0, reused = 0, ncm_failed = 0;
  int64_t postprocessed = 0;
  int64_t converter_runs = 0;
  const NcmConverter counting_converter = [&converter_runs](const QString& src) {
    ++converter_runs;
    const NcmConverter& convert = ncm_converter();
    return convert ? convert(src) : conversion::convert_ncm(src);
  };
  std::vector<size_t> postprocess_indices;
  for (size_t i = 0; i < rows.size(); ++i)
    if (readable[i] && is_postprocessed(rows[i])) postprocess_indices.push_back(i);
  std::vector<PostprocessedRow> made = postprocess_rows(rows, postprocess_indices, check_cancelled, req.on_wait);
  size_t next_made = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TrackRow& row = rows[i];
    const int index = static_cast<int>(i);
    if (!readable[i]) continue;
    if (is_postprocessed(row)) {
      PostprocessedRow& r = made[next_made++];
      for (auto& f : r.failed) failed.push_back(std::move(f));
      if (r.track) {
        selected.push_back(std::move(*r.track));
        ++postprocessed;
      }
    } else if (domain::is_ncm(row.format)) {
      if (check_cancelled) check_cancelled();
      const int64_t runs_before = converter_runs;
      auto [product, reason] = ensure_converted(*conn, row, counting_converter);
      if (product) {
        selected.push_back(row_to_track(row, product));
        ++(converter_runs > runs_before ? converted : reused);
      } else {
        ++ncm_failed;
        failed.emplace_back(index, PreviewItem{.action = PreviewAction::FAILED,
                                               .track = row_to_track(row),
                                               .reason = QStringLiteral("NCM 转换失败: ") + reason});
      }
    } else {
      selected.push_back(row_to_track(row));
    }
  }
  const int64_t failed_count = static_cast<int64_t>(failed.size());
  // The three outcomes add up to the NCM rows; failures of post-processing are not counted here.
  if (ncm_rows > 0)
    log.info("同步前 NCM 转换结束: 待处理 %d 现场转换 %d 复用产物 %d 失败 %d 耗时 %.2fs", ncm_rows, converted, reused,
             ncm_failed, monotonic_seconds() - started);
  if (postprocessed > 0) log.info("同步后处理: %d 首经校验产物进入传输", postprocessed);

  const std::optional<storage::Playlist> record = playlists.get(req.playlist_id);
  log.info("预览计算: 歌单=%s 选曲=%d 可传输=%d 转换失败=%d 设备=%s free=%d",
           record ? record->name : QStringLiteral("?"), static_cast<int64_t>(rows.size()),
           static_cast<int64_t>(selected.size()), failed_count, req.device.mount_path, req.device.free_bytes);

  devices::ensure_connected(volume);
  if (identity && devices::root_identity(volume) != identity) {
    log.error("预览中止: 设备目录已不是预览开始时的目录（拔出或卸载）: %s", roots.layout.volume_root);
    throw devices::DeviceGoneError();
  }
  // Earlier device copies of the rows that failed now stay: they are neither planned nor deleted.
  QStringList kept;
  for (const auto& [index, item] : failed)
    if (item.track) kept << detail::earlier_copy_sources(*item.track);
  LibraryFiles library_files(db_path_);
  const RecordsKey records{.data_root = roots.data_root,
                           .playlist_id = QString::number(req.playlist_id),
                           .library = library,
                           .folds_case = devices::medium_folds_case(roots.data_root, req.device.filesystem)};
  // A song copied as it is needs its file only when the plan copies it: a copy on the device that
  // holds what the library knows of it stays a skip. The plan asks before it gives the song room.
  const auto unreadable_now = [&tell_unreadable](const QString& path, bool device_copy) {
    std::optional<QString> reason = unreadable_reason(path, device_copy);
    if (reason) tell_unreadable(*reason);
    return reason;
  };
  SyncContext ctx(roots.sync_root, selected, req.device.free_bytes,
                  judging_old_backups(SyncContext::Options{.data_root = roots.data_root,
                                                           .playlist_id = records.playlist_id,
                                                           .library = library,
                                                           .folds_case = records.folds_case,
                                                           .in_playlist = library_files.in_playlist(),
                                                           .kept_sources = kept,
                                                           .unreadable = unreadable_now,
                                                           .check_cancelled = check_cancelled},
                                      library_files, [&record, &req] {
                                        return playlist_name(req, [&record](const QString&, int64_t) {
                                          return record ? std::optional(record->name) : std::nullopt;
                                        });
                                      }));
  SyncPlan plan = build_plan(ctx);
  // A song that could not be read before its product was made, of which the device's records name
  // no copy: its reason speaks of none.
  if (ctx.manifest && ctx.manifest->valid) {
    QSet<QString> recorded_sources;
    for (const auto& [name, file] : ctx.manifest->files) recorded_sources.insert(file.source_path);
    for (auto& [index, item] : failed) {
      if (index < 0 || readable[static_cast<size_t>(index)] || !item.track) continue;
      const QStringList sources = detail::earlier_copy_sources(*item.track);
      if (std::none_of(sources.begin(), sources.end(),
                       [&](const QString& s) { return recorded_sources.contains(s); })) {
        if (detached[static_cast<size_t>(index)])
          item.reason = detached_reason(item.track->path, false);
        else if (std::optional<QString> reason = unreadable_reason(item.track->path, false))
          item.reason = std::move(*reason);
      }
    }
  }
  plan.root = identity;
  // The execution decides again from the device's records once it holds the device; while they
  // are unchanged, what was read here is what they say.
  keep_read_records(records, ctx);
  if (!plan.deletions_blocked.isEmpty()) log.warning("预览: %s", plan.deletions_blocked);

  // A song copied as it is that cannot be read failed at its row (no deletion takes its copies)
  // and leaves the tracks the execution and the backup go by: the backup names its earlier copy
  // as that of a failed item. (The plan holds one item per selected track, in order, before the
  // deletions; an NCM track the plan failed stays, the backup passes over it.)
  size_t kept_tracks = 0;
  for (size_t k = 0; k < selected.size(); ++k) {
    if (plan.items[k].action == PreviewAction::FAILED && !domain::is_ncm(selected[k].path)) continue;
    if (kept_tracks != k) selected[kept_tracks] = std::move(selected[k]);
    ++kept_tracks;
  }
  selected.resize(kept_tracks);
  if (unreadable > 0)
    log.warning("源文件无法读取，不复制也不删除设备上的副本: %d 首（首个: %s）", unreadable, first_unreadable);

  // The plan holds one item per selected track in playlist order, so inserting the failures in
  // row order at their row index gives one item per playlist row, then the deletions.
  std::stable_sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, item] : failed) {
    const auto at = std::min<size_t>(static_cast<size_t>(std::max(index, 0)), plan.items.size());
    plan.items.insert(plan.items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  }

  log.info("预览结果: %s 持久字节=%d manifest=%s", counts_text(plan), plan.pending_bytes(),
           py_bool(plan.manifest_present));
  // A device with thousands of stale records must not fill the log: the first lines, then a count.
  int64_t noted = 0;
  for (const PreviewItem& item : plan.items) {
    if (item.action != PreviewAction::DELETE && item.action != PreviewAction::CONFLICT &&
        item.action != PreviewAction::OVER_CAPACITY)
      continue;
    if (noted++ < LOGGED_ATTENTION_ITEMS)
      log.info("  需注意: action=%s name=%s reason=%s", domain::to_text(item.action), item.device_name, item.reason);
  }
  if (noted > LOGGED_ATTENTION_ITEMS)
    log.info("  需注意: 另有 %d 项未逐条记录（共 %d 项）", noted - LOGGED_ATTENTION_ITEMS, noted);
  return {std::move(plan), std::move(selected)};
}

storage::DeviceClaims SyncOrchestrator::playlist_claims(const stdfs::path& data_root, int64_t playlist_id,
                                                        text::CaseRule folds_case) const {
  LibraryFiles library_files(db_path_);
  const SyncRequest req{.playlist_id = playlist_id, .db_path = db_path_};
  return storage::DeviceClaims::read(
      data_root, judging_old_backups(storage::ClaimsQuery{.playlist_id = QString::number(playlist_id),
                                                          .library = read_library_id(db_path_),
                                                          .folds_case = folds_case},
                                     library_files, [&req] { return playlist_name(req); }));
}

SyncReport SyncOrchestrator::execute(const SyncRequest& req, const SyncPlan& plan, const std::vector<Track>& selected,
                                     const SyncExecuteOptions& options) const {
  Logger& log = orchestrator_log();
  const double started = monotonic_seconds();
  SyncReport report{.planned = plan.counts()};
  std::vector<const PreviewItem*> failed_items;
  for (const PreviewItem& item : plan.items) {
    if (item.action != PreviewAction::FAILED) continue;
    failed_items.push_back(&item);
    ++report.failed;
    report.errors << failed_item_name(item) + QStringLiteral(": ") + item.reason;
  }

  if (options.check_cancelled) options.check_cancelled();
  // Read before the device is taken: a library without its id writes nothing there, not even a
  // layout.
  const QString library = read_library_id(db_path_);
  if (library.isEmpty()) {
    log.error("同步中止: %s", TEXT_LIBRARY_ID_UNREADABLE);
    report.errors << TEXT_LIBRARY_ID_UNREADABLE;
    return report;
  }
  const auto [ready, reason] = devices::probe_target(req.device);
  if (!ready) {
    log.error("同步中止: %s", reason);
    report.errors << reason;
    return report;
  }

  // The plan runs only on the root it was made on. A sync that finds another run on the device
  // waits for it, saying so, rather than giving up after a few seconds.
  const devices::DeviceLockWait wait{.check_cancelled = options.check_cancelled, .on_wait = req.on_wait};
  const SyncRoots roots = layout_for(req, true, layout_migrator(), plan.root ? &*plan.root : nullptr, &wait);
  report.layout_migrated = roots.migrated;
  if (options.check_cancelled) options.check_cancelled();
  QStringList kept_sources;
  for (const PreviewItem* item : failed_items)
    if (item->track) kept_sources << detail::earlier_copy_sources(*item->track);
  // What the device records is read now, while the run holds it: the plan was made before the
  // run waited its turn, and what another run did meanwhile decides the deletions and skips.
  LibraryFiles library_files(db_path_);
  const RecordsKey records{.data_root = roots.data_root,
                           .playlist_id = QString::number(req.playlist_id),
                           .library = library,
                           .folds_case = devices::medium_folds_case(roots.data_root, req.device.filesystem)};
  std::optional<ReadRecords> read = take_read_records(records);
  if (read) log.info("设备记录自预览以来未变，沿用预览读取的内容: %s", fs::from_path(roots.data_root));
  SyncContext ctx(roots.sync_root, selected, req.device.free_bytes,
                  judging_old_backups(
                      SyncContext::Options{.data_root = roots.data_root,
                                           .manifest = read ? std::optional(std::move(read->manifest)) : std::nullopt,
                                           .claims = read ? read->claims : nullptr,
                                           .manifest_digest = read ? read->digest.manifest : QString(),
                                           .playlist_id = records.playlist_id,
                                           .library = library,
                                           .folds_case = records.folds_case,
                                           .in_playlist = library_files.in_playlist(),
                                           .kept_sources = kept_sources,
                                           .io = roots.io,
                                           .check_cancelled = options.check_cancelled},
                      library_files, [&req] { return playlist_name(req); }));
  read.reset();
  const SyncPlan decided = recheck_plan(ctx, plan, req.confirm_deletions);
  report.planned = decided.counts();
  report.kept_for_others = decided.kept_for_others;
  report.held_back = decided.held_back;
  report.untold = decided.untold;
  report.foreign = decided.foreign;
  report.unwritten = decided.unwritten;
  if (!req.confirm_deletions.value_or(false)) report.declined = static_cast<int>(decided.deletions().size());
  report.replace_declined =
      static_cast<int>(std::count_if(decided.items.begin(), decided.items.end(), [](const PreviewItem& i) {
        return i.action == PreviewAction::CONFLICT && i.reason == TEXT_REPLACE_DECLINED;
      }));
  report.deletions_blocked = decided.deletions_blocked;
  if (!decided.deletions_blocked.isEmpty()) {
    log.warning("同步: %s", decided.deletions_blocked);
    // A library that cannot tell its id says so whether or not deletions were allowed: until it
    // can, no sync of it deletes anything.
    if (req.confirm_deletions.value_or(false) || ctx.claims->library_unknown())
      report.errors << decided.deletions_blocked;
  }
  const QString backup_id = ctx.claims->own_id();
  // Without its id the library cannot tell whether a backup under the playlist's id is its own:
  // it is left as it is, and this run's files are recorded for no playlist.
  const QString backup_refused = ctx.claims->may_write()
                                     ? QString()
                                     : pyfmt(
                                           "音乐库标识无法读取：设备上已有同编号的歌单备份 "
                                           "%s.json，无法确认是否为本音乐库所写，保留不动；本歌单的备份未写入",
                                           backup_id);
  if (!backup_refused.isEmpty())
    log.warning("%s", backup_refused);
  else if (!ctx.claims->foreign_names().isEmpty())
    log.warning("设备上已有另一个音乐库的同编号歌单备份「%s」，保留不动；本歌单的备份另存为 %s.json",
                ctx.claims->foreign_names().join(QStringLiteral("」「")), backup_id);
  else if (!ctx.claims->untold_names().isEmpty())
    log.warning("%s", untold_backup_text(ctx.claims->untold_names(), backup_id));

  ExecuteOptions run{.confirm_deletions = req.confirm_deletions,
                     .on_transfer = options.on_transfer,
                     .snapshot = options.snapshot,
                     .check_cancelled = options.check_cancelled};
  // The playlist's rows are read only when a product has to be made again.
  std::optional<std::vector<TrackRow>> rows;
  run.remake_product = [&](const Track& stale) -> std::optional<Track> {
    try {
      if (!rows) {
        const std::unique_ptr<storage::Connection> conn = storage::connect(db_path_);
        rows.emplace();
        for (const storage::Row& r : storage::PlaylistRepo(*conn).tracks(req.playlist_id))
          rows->push_back(track_row_from(r));
      }
      return remake_product_track(*rows, stale, options.check_cancelled, req.on_wait);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      log.warning("后处理产物重新生成失败: %s %s", fs::file_name_of(stale.path), error_message(e));
      return std::nullopt;
    }
  };
  if (options.on_progress && !options.on_transfer) {
    run.on_progress = [&on_progress = options.on_progress](int64_t done, int64_t total, const PreviewItem& item) {
      on_progress(QStringLiteral("sync"), done, total, item.device_name);
    };
  }
  QString closing_error;
  run.closing_error = &closing_error;
  std::vector<ItemResult> results;
  run.results = &results;

  // The backup is what spares this playlist's files from another playlist's deletions: it names
  // each track as the plan named its file, item by item, a track that failed this time under its
  // earlier copy, and the files of removed rows that are still on the device.
  std::function<void()> backup_check;
  // Whether the run changed what the device holds or records.
  const auto changed_anything = [&] {
    return (ctx.manifest && ctx.manifest->changed()) ||
           std::any_of(results.begin(), results.end(), [](const ItemResult& r) { return r.ok; });
  };
  // A run in scene mode notes its scene link before anything makes the songs the playlist's: a run
  // that changed the device, or one whose backup is new or renewed.
  bool link_noted = false;
  const auto note_link = [&] {
    if (!options.before_backup || std::exchange(link_noted, true)) return;
    options.before_backup();
  };
  const auto write_backup = [&] {
    if (changed_anything()) note_link();
    QSet<QString> skip_names;
    // Names under which the device holds another file than the track's: the entry names none.
    QSet<QString> unclaimed;
    QHash<QString, QStringList> planned_names;
    for (const PreviewItem& item : decided.items) {
      if (item.action == PreviewAction::SKIP) skip_names.insert(item.device_name);
      if (item.action == PreviewAction::CONFLICT) unclaimed.insert(item.device_name);
      if (item.track && item.action != PreviewAction::FAILED && item.action != PreviewAction::DELETE)
        planned_names[source_text(*item.track)] << item.device_name;
    }
    for (const ItemResult& r : results)
      if (r.name_taken) unclaimed.insert(r.device_name);
    std::vector<KeptCopy> kept;
    for (const domain::DeviceFile& rec : kept_device_files(ctx))
      for (const PreviewItem* item : failed_items)
        if (item->track && detail::earlier_copy_sources(*item->track).contains(rec.source_path)) {
          kept.push_back({*item->track, rec.device_name, rec});
          break;
        }
    // Every file the playlist wrote and let go that is still there stays its own to delete later.
    const std::vector<domain::DeviceFile> removed = removed_rows(ctx);
    QHash<QString, QString> written_by;
    for (const auto& [name, rec] : ctx.manifest->files)
      if (other_library_file(ctx, rec))
        written_by.insert(devices::medium_name_key(name, records.folds_case), rec.library);
    // The copies are done and the manifest saved: what the backup needs of the device's records is
    // taken, so they go before the backup's document is built (on a big playlist both are large).
    ctx.manifest.reset();
    ctx.claims.reset();
    // The cover reader left empty reads the library itself.
    backup_playlist(*ctx.io, req, selected, roots.data_root, &results, &skip_names, {.read_name = read_playlist_name},
                    kept, &planned_names, removed,
                    {.id = backup_id,
                     .library = library,
                     .unclaimed = &unclaimed,
                     .written_by = &written_by,
                     .folds_case = records.folds_case,
                     .check_cancelled = backup_check,
                     .before_write = note_link});
  };
  const auto cancel_requested = [&options] {
    try {
      if (options.check_cancelled) options.check_cancelled();
    } catch (const CancelledError&) {
      return true;
    }
    return false;
  };
  // A run that changed nothing the device holds or records leaves the playlist's backup there
  // standing: a cancellation may end the new one's making. One that changed anything has its
  // backup written whole, cancelled or not. Whether it did is known once the copies are done.
  const auto settle_backup_check = [&] {
    const bool changed = changed_anything();
    backup_check = changed ? std::function<void()>{} : options.check_cancelled;
    return changed;
  };

  try {
    execute_plan(ctx, decided, run);
  } catch (...) {
    // A run that ends early (cancelled, the window closed, a failure) still records what it copied
    // for its playlist; what ended it goes on to the caller. A cancelled run that changed nothing
    // leaves the backup there as it was.
    if ((settle_backup_check() || !cancel_requested()) && ctx.io && ctx.io->reachable() && backup_refused.isEmpty()) {
      try {
        write_backup();
      } catch (const CancelledError&) {
      } catch (const std::exception& e) {
        log.error("歌单备份未写入: %s", error_message(e));
      }
    }
    throw;
  }
  const bool gone = !ctx.io->reachable();

  bool left_by_unplug = false;
  for (const ItemResult& r : results) {
    if (r.ok) {
      if (r.action == PreviewAction::DELETE)
        ++report.deleted;
      else if (r.adopted)
        ++report.adopted;
      else if (r.action == PreviewAction::ADD || r.action == PreviewAction::UPDATE)
        ++report.transferred;
      continue;
    }
    ++report.failed;
    // The items a device that went away left undone are counted; the unplug is said once below,
    // not once per song.
    if (r.error == devices::TEXT_DEVICE_GONE) {
      left_by_unplug = true;
      continue;
    }
    report.errors << r.device_name + QStringLiteral(": ") + r.error;
    log.error("同步项失败: %s 原因: %s", r.device_name, r.error);
  }

  if (!closing_error.isEmpty()) report.errors << closing_error;
  if (left_by_unplug && !gone) report.errors << devices::TEXT_DEVICE_GONE;
  if (gone) {
    // The device went away during the run: nothing more is written, and the run has failed.
    report.errors << devices::TEXT_DEVICE_GONE;
  } else if (!backup_refused.isEmpty()) {
    report.backup_failed = true;
    report.errors << backup_refused;
  } else {
    // A run that changed nothing stops here when it was cancelled meanwhile.
    if (!settle_backup_check() && options.check_cancelled) options.check_cancelled();
    try {
      write_backup();
    } catch (const std::system_error& e) {  // file-system errors
      // Without it the files of this run are nobody's on the device: the run has failed.
      log.error("%s: %s", TEXT_BACKUP_FAILED, error_message(e));
      report.backup_failed = true;
      report.errors << TEXT_BACKUP_FAILED + QStringLiteral(": ") + error_message(e);
    } catch (const devices::DeviceGoneError& e) {
      log.error("歌单备份未写入: %s", error_message(e));
      if (!report.errors.contains(devices::TEXT_DEVICE_GONE)) report.errors << devices::TEXT_DEVICE_GONE;
    }
  }

  report.elapsed_s = monotonic_seconds() - started;
  // A cancellation that came while the records were written ends the run as cancelled, its records
  // whole: the result never reads as a finished sync.
  try {
    if (options.check_cancelled) options.check_cancelled();
  } catch (const CancelledError&) {
    log.info("同步已取消: %s device=%s", report.summary(), fs::from_path(roots.sync_root));
    throw;
  }
  log.info("同步完成: %s ok=%s device=%s", report.summary(), py_bool(report.ok()), fs::from_path(roots.sync_root));
  return report;
}

}  // namespace corvalen::application
