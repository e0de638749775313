#pragma once
// Preparation of each playlist row before a sync is planned: an NCM row becomes its converted
// product, an ordinary sync audio row its validated post-processing product, and the Track the
// plan and the transfer use carries the size and SHA-256 of exactly the file that is copied.
// The sync orchestrator's preview calls these for every row, on its own thread.
#include "application/sync/sync_postprocess.h"
#include "conversion/ncm.h"
#include "domain/models.h"
#include "storage/db.h"
#include "util/file_stamp.h"
#include "util/folder_names.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::application {

// The columns of one library track row that the preparation reads.
struct TrackRow {
  int64_t id = 0;
  QString path{};    // the source file
  QString format{};  // extension with its dot as the scan stored it (".mp3", ".ncm")
  int64_t size = 0;
  QString sha256{};
  QString title{};
  QString artist{};
  QString album{};
  int track_number = 0;
  std::optional<int> year{};
  std::optional<int64_t> duration_ms{};  // absent or 0 when no duration is known
  QString converted_path{};              // an earlier NCM product; empty when there is none
  // The file's stamp when the scan took `sha256`; absent for rows scanned before stamps were kept.
  std::optional<FileStamp> stamp{};
};

// Records a row's conversion outcome in the library and commits (LibraryRepo.set_convert_status).
using ConvertStatusWriter =
    std::function<void(int64_t track_id, const QString& status, const std::optional<QString>& converted_path)>;
// Told once when a run waits long for another run's lock of a product folder, with the user's
// line (product_records::waiting_line); called on the waiting thread.
using WaitNotice = std::function<void(const QString& line)>;
// Runs the NCM converter on one source into its own folder; never throws.
using NcmConverter = std::function<conversion::ConversionResult(const QString& source)>;

// (product path, "") for an NCM row whose product exists or was made now; (absent, the
// converter's reason) for a failed conversion. Writes the outcome of a conversion through
// `set_convert_status`; a failure of that write propagates. The converter defaults to
// conversion::convert_ncm.
std::pair<std::optional<QString>, QString> ensure_converted(const TrackRow& row,
                                                            const ConvertStatusWriter& set_convert_status,
                                                            const NcmConverter& convert = {});

// The same, writing the outcome into the library through the preview's open connection
// (LibraryRepo.set_convert_status, committed at once).
std::pair<std::optional<QString>, QString> ensure_converted(storage::Connection& conn, const TrackRow& row,
                                                            const NcmConverter& convert = {});

// Why a file a sync would read cannot be opened for reading now (a drive that is not attached, no
// permission, a failing medium, something else than a regular file at its path), as the reason of
// its song: the song stays in the library and its playlists, so the sync neither copies it nor
// deletes its copy on the device. Absent when it opens. Reads no content and writes nothing.
// `device_copy` false: the device holds no copy of the song, and the text speaks of none.
std::optional<QString> unreadable_reason(const QString& path, bool device_copy = true);

// Why a song whose own drive is not the one attached at its path now (mounts::SongDrives) is not
// copied: whatever file lies at its path is another drive's, and is neither read nor copied nor
// made into a product; its copy on the device stays. `device_copy` as for unreadable_reason.
QString detached_reason(const QString& path, bool device_copy = true);

// The FAILED item of a row whose product cannot be made or taken now because its file is not there
// (a drive not attached) or is no regular file, with the texts of unreadable_reason; absent
// otherwise. Opens no source of a product (one that must be made anew reads its source and fails
// there), only an NCM container that has no earlier product (that product, the file its sync
// copies, is judged instead). Asked before anything is made for the row, so that nothing is made
// in the folder of a drive that is not there.
std::optional<domain::PreviewItem> unreadable_row(const TrackRow& row);

// A row of the library's track table (as PlaylistRepo.tracks gives it) in the form read here.
// Throws std::out_of_range when a column is missing.
TrackRow track_row_from(const storage::Row& row);

// The preview's failed items: (row index, FAILED item).
using FailedItemSink = std::vector<std::pair<int, domain::PreviewItem>>;

// What a run that prepares many rows knows of one of them.
struct RowRun {
  // The listing of the row's products folder, when given, spares the look-up of a product it shows
  // is not there.
  fs::FolderNames* product_folders = nullptr;
  // The caller holds the lock of the row's products folder, taken before `product_folders` listed
  // it.
  bool folder_locked = false;
  // Names of the row's products folder that other files took earlier in the run.
  QStringList taken{};
  // The row's product as plan_product gave it, when the caller named it already.
  std::optional<PlannedProduct> product{};
  // Counts the row when its product is taken as it was: the run says how many in one line.
  std::atomic<int64_t>* reused = nullptr;
};

// The product-form Track of the row, or absent after its failure was appended to the sink at
// `row_index` (the sink's length when absent): a refused post-processing and any other failure
// of this one row (a file-system error, an unreadable file). Cancellation (CancelledError, or any
// failure whose whole message is one of CANCELLED_MESSAGES) propagates unchanged and appends
// nothing. `check_cancelled` is called before each product is made and while it is made;
// `on_wait` hears of a long wait for a product's lock. The row's product record is looked up
// once (not at all when `run` names its product).
std::optional<domain::Track> postprocess_row(const TrackRow& row, FailedItemSink& failed_item_sink,
                                             std::optional<int> row_index = std::nullopt,
                                             const std::function<void()>& check_cancelled = {},
                                             const WaitNotice& on_wait = {}, const RowRun& run = {});

// What post-processing one row gave: its product-form Track, or its failure item.
struct PostprocessedRow {
  std::optional<domain::Track> track;
  FailedItemSink failed;
};

// postprocess_row for the rows at `indices` (each row's index is its place in `rows`), one result
// per index in that order, with every product folder they need locked for the whole call (another
// run that makes products there waits for it, then takes what it made; `on_wait` hears of a long
// wait for such a run). Many rows are shared out
// among a few threads, since making a product mostly waits on the file system; each product file
// is made once, whatever texts reach it: rows whose products may take one name (product_name_family
// in one products folder, by its identity) are taken in row order by one thread. The rows are
// taken folder by folder, so each row's product record is looked up once and each folder's log
// read once, however many folders the rows come from. Cancellation is checked before each product
// and inside each; it (or whatever else postprocess_row lets through) propagates once every thread
// has stopped, and what was made by then stays valid for the next run. How many products were
// taken as they were is logged in one line (DEBUG "复用有效后处理产物: <n> 个"), when any were.
std::vector<PostprocessedRow> postprocess_rows(const std::vector<TrackRow>& rows, const std::vector<size_t>& indices,
                                               const std::function<void()>& check_cancelled = {},
                                               const WaitNotice& on_wait = {});

// The product-form Track of a ready or newly made product; throws PostprocessGateError and
// whatever else post-processing or hashing throws.
domain::Track postprocess_track_impl(const TrackRow& row, const std::function<void()>& check_cancelled = {},
                                     const WaitNotice& on_wait = {}, const RowRun& run = {});

// The product-form Track of the sync audio row whose product `stale` is, with the product made
// again (the transfer found its bytes not the ones `stale` states), or the one another run made
// meanwhile when its fingerprint differs from `stale`'s; absent when no row has its product there.
// Throws what make_product throws.
std::optional<domain::Track> remake_product_track(const std::vector<TrackRow>& rows, const domain::Track& stale,
                                                  const std::function<void()>& check_cancelled = {},
                                                  const WaitNotice& on_wait = {});

namespace detail {

// Test seam over the look unreadable_reason (and unreadable_row at an NCM container) takes at a
// file: 0 when it opens for reading as a regular file, else the errno. Returns the previous function; an empty one
// restores the real look.
using SourceOpener = std::function<int(const QString& path)>;
SourceOpener set_source_opener(SourceOpener opener);

}  // namespace detail

// The Track of a row: an NCM row with a product gets the product's path, size, SHA-256 and
// extension (read from the file now); every other row keeps its path, size and SHA-256.
domain::Track row_to_track(const TrackRow& row, const std::optional<QString>& product = std::nullopt);

}  // namespace corvalen::application
