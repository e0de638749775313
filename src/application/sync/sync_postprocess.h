#pragma once
// The gate between a sync and audio post-processing: where a source's product lives, whether an
// existing product may be reused, and how one post-processing call is made and its failure
// folded into one error. The source is only read; only validated output ever becomes a product.
//
// A product is made in its place in the product folder and validated there, under the product's
// lock (product_records::ProductLock); only then is its record added to the folder's record log
// (product_records): it states the size, SHA-256 and stamp of the source it was made from and the
// product's size, SHA-256 and stamp. A product is a function of its source: it is reused only while
// it has the stamp its record states and the record matches the source as it is now, so an
// interrupted run, an edited source or a product changed behind its record never lets a truncated,
// stale or altered product reach a device; anything else is made again from the source. Where
// the medium's driver numbers files anew at each mount (FUSE, FAT, exFAT), a stamp holds no inode
// and so survives a remount, and a product whose stamp is not the recorded one (its times shifted,
// a record from before) is checked by the digest its record states before it is made again: one
// with those bytes is kept, and its record states its stamp from then on. A source
// is not read for its fingerprint while its stamp is the one the record states. Products are not
// flushed: they are a cache of a pure function of their source, and the transfer checks what it
// reads of one against the digest the track states, so a product whose bytes a crash lost is made
// again there (remake_product_track) instead of reaching a device.
#include "application/sync/postprocess.h"
#include "application/sync/product_records.h"
#include "domain/audio_formats.h"
#include "providers/local.h"
#include "util/errors.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace corvalen {
class Logger;
}

namespace corvalen::application {

// "corvalen.application.sync_postprocess"
Logger& sync_postprocess_log();

// The library scan never enters a folder of this name.
inline const QString& POSTPROCESS_DIRNAME = providers::POSTPROCESS_DIRNAME;
inline const QString PROCESSED_SUFFIX = QStringLiteral("-processed");
inline const QString DEFAULT_TARGET_FORMAT = QStringLiteral("copy");
// Suffix of an older version's record file beside its product; product names leave room for it.
inline const QString& DONE_SUFFIX = product_records::OLD_RECORD_SUFFIX;

// Post-processing of one sync track failed. what() is "<error_code>: <message>".
class PostprocessGateError : public std::runtime_error, public NamedError {
 public:
  PostprocessGateError(QString error_code, QString message);
  const QString& error_code() const noexcept { return error_code_; }
  const QString& message() const noexcept { return message_; }
  const char* type_name() const noexcept override { return "PostprocessGateError"; }

 private:
  QString error_code_;
  QString message_;
};

// The source's folder joined with POSTPROCESS_DIRNAME.
QString outputs_dir(const QString& source);
// The product path: <folder>/<source stem>-processed<lower-case extension> (".mp3" for a source
// outside domain::SYNC_AUDIO_EXTS); the folder is `postprocess_dir` when given. A product's name is
// the source's for good once the product is made (its record names the source's file and folder),
// so a file that comes into the folder or goes from it never changes it, nor does a file of the
// same name in another folder whose products folder is this one too (reached through a link). A
// source without a product yet takes the rule's name, or, while its folder also holds a file named
// as it is but for the letter case of the extension, its extension as written (Song.MP3 beside
// Song.mp3: Song-processed.MP3 and Song-processed.mp3); the other of the two when that one is
// another file's product, and when both are, the first numbered name that is nobody's (Song.mp3
// beside a Song.MP3 that was synced alone: Song-processed-2.mp3). A record that names the file
// alone (an older version's) is the product of whichever file of that name asks. The products of
// still older versions (their records name no source) keep the names those gave them: such a
// product is the file's it was made from as the files stand now, or else the one the older rule
// names. A name too long for the file system with its record and working names beside it is
// shortened (fs::fit_name). Only a source whose extension is not written in lower case, or whose
// name holds an older version's product of another file, has its folder looked at (listed once
// while it stays unchanged).
QString planned_output_path(const QString& source, const std::optional<QString>& postprocess_dir = std::nullopt);
// That path with the product's record as the product folder's log held it when the name was
// chosen, so that the readiness check that follows need not look it up again. `taken`: names of
// the products folder that other files took earlier in the same run; they are others' products
// whatever their records say (a record of an older version names no folder).
struct PlannedProduct {
  QString path{};
  // The record (null: none); absent when it was not looked up.
  std::optional<product_records::RecordRef> record{};
};
PlannedProduct plan_product(const QString& source, const std::optional<QString>& postprocess_dir = std::nullopt,
                            const QStringList& taken = {});
// What every name the source's product may take is made from: the source's stem with its
// extension in lower case. The products of two sources of one products folder meet under one name
// only when these are the same (Song.MP3 and Song.mp3, or Song.mp3 of two folders that share it).
QString product_name_family(const QString& source);
// Adds the source's folder to the record of its product when the record names the file alone (as
// the version before wrote them), for a run in which files of one name in several folders share the
// products folder: from then on each product stays its own file's whichever of them asks.
void state_source_folder(const QString& product, const QString& source);
// The file the product at `product` (in a source's product folder) was made from, as the product's
// record names it: the file of that name in the folder that holds the product folder, or in the
// folder the record names when that is another folder whose products folder this is too. Absent
// when no record names one (none at all, or an older version's).
std::optional<QString> recorded_source(const QString& product);
// Whether the existing product may be transferred unchanged: the source is a sync audio file
// and readable, the product is complete and untouched (its record matches the source's size and
// SHA-256, and the product at the path has the size and the stamp the record states, or, where
// the medium renumbers files, the size and the SHA-256; it passed the output checks when it was
// made), and not older than the source. Writes nothing; never
// throws for missing or unreadable files. `known_source` (the library's fingerprint of the source)
// spares reading a source whose stamp the record does not state.
bool postprocess_ready(const QString& source, const std::optional<QString>& postprocess_dir = std::nullopt,
                       const std::optional<SourceFingerprint>& known_source = std::nullopt);

// A file a sync transfers, with its size and SHA-256 as the transfer verifies it.
struct Product {
  QString path{};
  int64_t size = 0;
  QString sha256{};
  bool operator==(const Product&) const = default;
};

// The file at `path` as it is on the disk now, its size and SHA-256 read from it: the product a
// transfer verifies when no record vouches for it. Throws a file-system error when it cannot be
// read.
Product read_product(const QString& path);

// The product when postprocess_ready accepts it, with the fingerprint its record states (the
// record then also states the source's stamp, when the source had to be read). Absent when the
// product must be made (again). Never throws for missing or unreadable files.
std::optional<Product> reuse_product(const QString& source,
                                     const std::optional<QString>& postprocess_dir = std::nullopt,
                                     const std::optional<SourceFingerprint>& known_source = std::nullopt);
// The same for the source's product as plan_product gave it (its record is looked up when the plan
// has none).
std::optional<Product> reuse_product_at(const PlannedProduct& product, const QString& source,
                                        const std::optional<SourceFingerprint>& known_source = std::nullopt);

struct ProcessTrackOptions {
  std::optional<TrackMetadata> metadata{};
  AudioPostprocessor* processor = nullptr;  // tried before the built-in processor
  CancelCheck check_cancelled{};
  std::optional<QString> postprocess_dir{};
  // The library's fingerprint of the source; used while the source still has its stamp.
  std::optional<SourceFingerprint> known_source{};
  // The caller's listing of the product folder shows no product there: unless the log has a
  // record of it by the time the product's lock is held (another process made it meanwhile), it
  // is not looked up and there is no record to withdraw first.
  bool product_absent = false;
  // Once the product's lock is held, a product that is ready by then (made by whoever held the
  // lock before) is taken instead of being made again, unless it has `stale_sha256`: the
  // fingerprint a transfer found the product's bytes not to match.
  bool reuse_ready = false;
  std::optional<QString> stale_sha256{};
  // The caller holds the product folder's lock (product_records::FolderLock), taken before its
  // listing: nobody else makes products there meanwhile, so the product's own lock is not taken
  // and the listing stands.
  bool folder_locked = false;
  // Hears of a long wait for the product's lock (another run makes it).
  product_records::WaitNotice on_wait{};
  // The product's path as planned_output_path gave it for the source (with `postprocess_dir`),
  // when the caller has it: it is not looked up again.
  std::optional<QString> product{};
};

// Makes the validated product of the source under the product's lock and returns it. Throws
// PostprocessGateError for a refused source or a failed run; a file-system error when the product
// folder cannot be made or the product cannot be put in place; cancellation (also while waiting
// for the lock) and anything else the runner lets through unchanged. Every failure removes the
// product and its record, which the lock makes this call's own.
Product make_product(const QString& source, const ProcessTrackOptions& options = {});
// The path of make_product's product.
QString process_track(const QString& source, const ProcessTrackOptions& options = {});

namespace detail {

// The name under which older versions made a product before renaming it into place; a run they
// left cut short may have left one behind, which a failure's clean-up removes.
QString working_path(const QString& product);
// An older version's completion record file of a product.
QString done_record_path(const QString& product);
// Removes the record, the product, "<product>.part" and an old working file; failures are logged.
// With `source`, the log keeps the product's name that source's (a line that vouches for no
// product).
void cleanup_partial(const QString& output, const std::optional<QString>& source = std::nullopt);

}  // namespace detail

}  // namespace corvalen::application
