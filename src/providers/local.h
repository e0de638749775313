#pragma once
// The local music library's reading half: one audio file into a Track (size, mtime, SHA-256,
// tags, duration, file-name fallbacks), and the folder scan over music folders.
#include "base/progress.h"
#include "domain/models.h"
#include "util/drive_identity.h"
#include "util/seam.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvalen::providers {

// Folder beside source audio that holds the sync post-processing products; never scanned.
inline const QString POSTPROCESS_DIRNAME = QStringLiteral(".corvalen-postprocess");
// Prefix of the private folders in which NCM conversions write their product before it is moved
// into place; what a killed conversion leaves there is no music of the library.
inline const QString CONVERT_WORKDIR_PREFIX = QStringLiteral(".corvalen-ncm-");
constexpr size_t HASH_CHUNK = 1 << 20;

// An I/O failure whose message is exactly the given text (std::system_error appends the errno
// text to what(); our messages are user-facing and fixed). The errno names its kind.
class OsError : public std::system_error {
 public:
  OsError(int err, const std::string& message) : std::system_error(err, std::generic_category()), msg_(message) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// The fingerprint ran past its deadline ("TimeoutError").
class HashTimeoutError : public OsError {
 public:
  explicit HashTimeoutError(const std::string& message) : OsError(ETIMEDOUT, message) {}
};

// Seconds on the monotonic clock (the clock the hashing deadline is measured on).
double monotonic_seconds();

// Lower-case hexadecimal SHA-256 of the file, read in 1 MiB pieces. With a deadline (monotonic
// seconds) the clock is tested before every read; once it is reached HashTimeoutError
// "计算 sha256 超时: <path>" is thrown. Other failures throw std::filesystem::filesystem_error.
QString sha256_file(const QString& path, std::optional<double> deadline = std::nullopt);

// One file into a Track, with the file's stamp as it was before the read (none when its tags
// gave a warning, so that the next read of it warns again). A hash deadline of 0 (or absent)
// means none; a negative one times out at once. Throws what the status read and the fingerprint
// throw.
domain::Track scan_file(const QString& path, std::optional<double> hash_deadline_s = std::nullopt);

// The eight tag fields; `present` is false when nothing was read (NCM, unknown content, a
// failed read), and then every other field is empty.
struct TagFields {
  bool present = false;
  QString title;
  QString artist;
  QStringList artists;
  QString album;
  QString album_artist;
  int track_number = 0;
  std::optional<int> year;
  int64_t duration_ms = 0;
};

// Readers a scan uses by default, fewer where there are fewer cores. The caller's thread (the
// walk, the order, the batches) and the database writer bound a scan of small files long before
// this many readers do; more would only wait, and wake, for work.
constexpr int DEFAULT_READ_THREADS = 8;

using BatchFn = std::function<void(const std::vector<domain::Track>&, const QString&)>;

inline const QString PHASE_QUICK = QStringLiteral("快速扫描");
inline const QString PHASE_SCAN = QStringLiteral("扫描");
// How the failure of a scan begins whose root vanished or stopped answering while it was read
// (the root's path follows).
inline const QString TEXT_ROOT_VANISHED = QStringLiteral("扫描根在扫描期间消失或失联: ");

// What a scan could not see, and so cannot say is gone. A caller keeps what it holds at or below
// such a path as it is.
enum class Unread {
  FOLDER,      // a folder whose listing failed, at its start or part of the way through
  FILE,        // an audio file whose status or content could not be read (one seen gone is not)
  ENTRY,       // a name whose kind could not be told (a link whose target cannot be reached): it may
               // have been a folder of songs
  EMPTY_ROOT,  // a root that holds nothing at all, as the mount point of a drive that is not attached
  RESERVED,    // a folder the system keeps for itself that could not be listed (lost+found at a file
               // system's root): nothing the user can be asked to fix, so not warned about
};

struct ScanOptions {
  ProgressFn on_progress;
  int heartbeat_files = 500;
  double heartbeat_seconds = 5.0;
  bool dedupe = true;
  bool platform_first = true;
  BatchFn on_batch;
  int batch_files = 100;
  double batch_seconds = 1.0;
  std::function<void()> check_cancelled;
  // Called with the root's path text for every root that was passed over because it is
  // missing, not a folder or not readable: its result is no statement about its content, so a
  // caller must neither prune nor stamp it.
  std::function<void(const QString&)> on_root_skipped;
  // Called with the path (its bad bytes written as \xNN) of every folder and audio file that
  // was passed over, with a warning, because its name is not valid UTF-8.
  std::function<void(const QString&)> on_name_skipped;
  // Called, on the caller's thread, with every path below which the scan could not see what is
  // there (see Unread). A folder or file has been warned about already; a name of unknown kind,
  // which may well be a dead link to nothing of the library, and an empty root have not.
  std::function<void(const QString&, Unread)> on_unread;
  // Called, on the caller's thread, with every folder that was listed whole and the identity of
  // the drive it was listed on (mounts::DriveIdentity): only there can a file be seen gone.
  std::function<void(const QString& folder, const mounts::DriveIdentity& drive)> on_listed;
  // Called with each copy the de-duplication drops and the file it keeps in its place.
  std::function<void(const QString& copy, const QString& kept)> on_copy_dropped;
  // The digest an earlier scan stored for a file that this scan confirmed by its stamp alone (see
  // `known`); the de-duplication asks it for the few files whose names make them copies.
  std::function<QString(const QString&)> known_digest;
  // Files are read and hashed, and their statuses taken, on this many threads (0: one per core, at
  // most DEFAULT_READ_THREADS; 1: on the caller's thread only). Order, batches, heartbeats and
  // callbacks stay on the caller's thread.
  int read_threads = 0;
  // The stamps of the files an earlier scan stored, by exact path. A file whose stamp still equals
  // its entry is confirmed by its status alone, without reading its content, and comes back (in
  // its batch and in the result) as a track of its path, size, mtime and stamp only: the caller
  // holds the rest. Also read by the reader threads, so it must stay unchanged while the scan runs.
  const QHash<QString, FileStamp>* known = nullptr;
  // Test seam: the monotonic clock in seconds.
  std::function<double()> clock;
};

// Reads every audio file under the roots (platform download folders first) into tracks sorted
// by path, copies with a copy suffix and the content of the file they copy filtered out unless
// `dedupe` is false. Each track carries the identity of the drive its folder was listed on. A
// name the listing gave is there: a file whose read fails afterwards (also for want of it, as on a
// drive that left during the scan) is unread, never gone.
std::vector<domain::Track> scan_roots(const QStringList& roots, const ScanOptions& options = {});

namespace detail {

// Test seam: called (on whichever thread reads) with the path of every file whose content a
// scan is about to read.
extern Seam<std::function<void(const QString&)>> on_content_read;
// Test seam: asked (on the caller's thread) before each entry of a folder's listing is read, with
// the folder and the number of names read so far ("." and ".." not counted); an errno other than
// 0 makes the listing fail there with it.
extern Seam<std::function<int(const QString& dir, size_t listed)>> listing_fault;
// Test seam: asked (on the caller's thread) before a folder is opened for its listing, and before
// a scan root is first opened to see whether it can be listed; an errno other than 0 makes the
// open fail with it.
extern Seam<std::function<int(const QString& dir)>> open_fault;

// Values of a tag key: trimmed, empty ones dropped, exact repeats dropped, in order.
QStringList tag_values(const QStringList& raw);
TagFields read_tags(const QString& path);
// Same, the warning text handed back instead of logged (for readers off the caller's thread).
TagFields read_tags(const QString& path, QString* warning);
int64_t duration_fallback(const QString& path);
// Seconds to whole milliseconds, a half to the even neighbour; 0 for negative or not-a-number.
int64_t seconds_to_ms(double seconds);
// ("Artist", "Title") from "Artist - Title"; a pair of empty texts when the name has no split.
std::pair<QString, QString> split_artist_title(const QString& stem);
// The file name without its last extension (a leading dot alone is no extension).
QString stem_of(const QString& file_name);
// Builds a Track from the status, digest and tag fields by the fallback rules.
domain::Track build_track(const QString& path, int64_t size, double mtime, const QString& sha256,
                          const TagFields& tags);

QString norm_stem(const QString& stem);
// The content digest of a track, for the tracks that carry none (see ScanOptions::known_digest).
using DigestFn = std::function<QString(const QString& path)>;
// Drops the copies: a file whose name differs from a kept one's only by a copy suffix, in the same
// folder, and whose content digest is the kept file's. Each (copy, kept) goes to `dropped`.
std::vector<domain::Track> dedupe_tracks(std::vector<domain::Track> tracks, const DigestFn& digest_of = {},
                                         std::vector<std::pair<QString, QString>>* dropped = nullptr);
// Path order: component by component, each by its case-folded code points, then by its own
// code points (so two names differing only in case stay two, in a fixed order).
bool path_less(const QString& a, const QString& b);
// The same order with the folding done once per path: the folded path with its separators made
// U+0000, which is below every character a name holds, so that one comparison of the whole text
// orders component by component (a path before the longer paths it begins).
struct PathKey {
  QString path;
  QString folded;
};
PathKey path_key(const QString& path);
// The folded text that begins the key of every path directly in this folder.
QString folded_folder_prefix(const QString& dir);
bool key_less(const PathKey& a, const PathKey& b);
void sort_tracks(std::vector<domain::Track>& tracks);
// Names in case-folded code-point order, ties by their own code points.
bool name_less(const QString& a, const QString& b);
void sort_names(QStringList& names);
// The names in that order, each after its case-folded text: (folded, name).
std::vector<std::pair<QString, QString>> folded_in_name_order(const QStringList& names);
// A root text as a path: repeated slashes and "." components dropped, no trailing slash.
QString normalize_root(const QString& root);

}  // namespace detail

}  // namespace corvalen::providers
