#pragma once
// The gate between a sync and audio post-processing: where a source's product lives, whether an
// existing product may be reused, and how one post-processing call is made and its failure
// folded into one error. The source is only read; only validated output ever becomes a product.
//
// A product is made in its place in the product folder and validated there; only then is its
// record added to the folder's record log (product_records): it states the size, SHA-256
// and stamp of the source it was made from and the product's size, SHA-256 and stamp. A product
// is reused only with a record that matches the source as it is now, so an interrupted run or an
// edited source never lets a truncated or stale product reach a device. Neither file is read for
// its fingerprint while its stamp is the one the record states (records of older versions state
// no stamps: their files are read once and the record is brought up to date). Products are not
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
// outside domain::SYNC_AUDIO_EXTS); the folder is `postprocess_dir` when given. A name too long
// for the file system with its record and working names beside it is shortened (fs::fit_name).
// No file-system access.
QString planned_output_path(const QString& source, const std::optional<QString>& postprocess_dir = std::nullopt);
// Whether the existing product may be transferred unchanged: the source is a sync audio file
// and readable, the product is complete (its record matches the source's size and SHA-256 and
// the product's size and is about the file now at the product path), not older than the source,
// and playable by content (judged when it was made while its stamp is the one its record states). Writes nothing; never
// throws for missing or unreadable files. `known_source` (the library's fingerprint of the source) spares reading a
// source whose stamp the record does not state.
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

// The product when postprocess_ready accepts it, with its fingerprint: the record's while the
// product's stamp is the one the record states, else read from the product now, and the record
// is then brought up to date. Absent when the product must be made (again). Never throws for
// missing or unreadable files.
std::optional<Product> reuse_product(const QString& source,
                                     const std::optional<QString>& postprocess_dir = std::nullopt,
                                     const std::optional<SourceFingerprint>& known_source = std::nullopt);

struct ProcessTrackOptions {
  std::optional<TrackMetadata> metadata{};
  AudioPostprocessor* processor = nullptr;  // tried before the built-in processor
  CancelCheck check_cancelled{};
  std::optional<QString> postprocess_dir{};
  // The library's fingerprint of the source; used while the source still has its stamp.
  std::optional<SourceFingerprint> known_source{};
  // The caller's listing of the product folder shows no product there, so there is no record to
  // withdraw first (one another process made since is replaced, and its record with it once this
  // product is recorded; the copy checks a product's bytes against its record in any case).
  bool product_absent = false;
};

// Makes the validated product of the source and returns it. Throws PostprocessGateError for a
// refused source or a failed run; a file-system error when the product folder cannot be made or
// the product cannot be put in place; cancellation and anything else the runner lets through
// unchanged. Every failure removes the product and its record.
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
void cleanup_partial(const QString& output);

}  // namespace detail

}  // namespace corvalen::application
