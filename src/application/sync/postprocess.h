#pragma once
// In-process audio post-processing of one track: the built-in processor (a plain copy with
// optional tag writing), the validator that judges every output by its content, and the runner
// that tries a custom processor, then a fallback, and folds every failure into one record.
// A processor's own report is never trusted: only an output that passed the validator counts.
#include "contracts/postprocess.h"
#include "util/file_stamp.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace TagLib {
class File;
class IOStream;
}  // namespace TagLib

namespace corvalen {
class Logger;
}

namespace corvalen::application {

using contracts::AudioPostprocessor;
using contracts::PostprocessRequest;
using contracts::PostprocessResult;
using contracts::TrackMetadata;

// "corvalen.application.postprocess"
Logger& postprocess_log();

inline const QString DEFAULT_POSTPROCESSOR_NAME = QStringLiteral("default");
inline const QString FORMAT_COPY = QStringLiteral("copy");

// A callable that throws CancelledError once the work is to stop.
using CancelCheck = std::function<void()>;

// The SHA-256 of a source as it was while the file had `stamp`: it stands for the file's content
// for as long as the file's stamp stays the same.
struct SourceFingerprint {
  QString sha256{};
  FileStamp stamp{};
  bool operator==(const SourceFingerprint&) const = default;
};

// The machine-readable failure of one post-processed track. `error_code` is one of
// "contract_mismatch", "bad_request", "source_modified", "plugin_error", "cancelled" (reserved),
// "invalid_output"; for "invalid_output", `validator_error_code` names the output check.
struct PostprocessFailure {
  QString error_code;
  QString error_message{};
  QString validator_error_code{};
  bool operator==(const PostprocessFailure&) const = default;
};

// Tags by their native keys: ID3v2 frame ids ("TIT2"), Vorbis comment names in lower case
// ("title"), MP4 atom names ("©nam"); each with its values in order.
using NativeTags = QMap<QString, QStringList>;

// An audio file opened by its content (its name plays no part). Holds the file open.
class ProbedAudio {
 public:
  ProbedAudio(std::unique_ptr<TagLib::IOStream> stream, std::unique_ptr<TagLib::File> file, QStringList mime_types);
  ~ProbedAudio();
  ProbedAudio(ProbedAudio&&) noexcept;
  ProbedAudio& operator=(ProbedAudio&&) noexcept;

  // Whether the content has an audio stream.
  bool has_stream() const;
  // The stream length in seconds; 0 when the stream information has no length.
  double length_seconds() const;
  // MIME types of the detected format, most specific first.
  const QStringList& mime_types() const { return mime_types_; }
  // Empty when the file carries no tags.
  NativeTags tags() const;
  // Sets "title", "artist" and "album" from the map (format-neutral names) and writes the tags
  // into the file; the file must have been opened for writing. Throws std::runtime_error.
  void set_and_save(const QMap<QString, QString>& values);

 private:
  std::unique_ptr<TagLib::IOStream> stream_;
  std::unique_ptr<TagLib::File> file_;
  QStringList mime_types_;
};

// The file opened by its content, or absent when it is not playable audio: unreadable,
// damaged, no audio format the reader knows, or no audio stream.
std::optional<ProbedAudio> validator_probe(const QString& path);

// The built-in processor: copies the source byte for byte (the copy gets its own times) and,
// when the parameter "metadata.write_tags" is "true" (any case), writes title, artist and album.
// The copy is a clone (a new file sharing the source's blocks) where the file system can make
// one, else an in-kernel copy, else a plain read and write.
class DefaultAudioPostprocessor : public AudioPostprocessor {
 public:
  int contract_version() const override { return contracts::POSTPROCESS_CONTRACT_VERSION; }
  QString name() const override { return DEFAULT_POSTPROCESSOR_NAME; }
  // Failures come back as a result ("unsupported_format", "bad_request", "copy_failed"); only
  // what the request's cancellation hook throws leaves it.
  PostprocessResult process(const PostprocessRequest& request) override;
  // Best effort: a failure is logged and leaves the output as copied. Returns the request's
  // metadata.
  TrackMetadata maybe_write_tags(const PostprocessRequest& request, const QString& output) const;
  // Removes a partial output; never throws.
  static void discard_partial(const QString& output);
};

struct ValidatorOptions {
  int64_t min_size = 1;
  bool require_title = false;
  bool require_artist = false;
};

// Checks a processor's result; holds no mutable state, so one validator serves many tracks.
class PostprocessValidator {
 public:
  explicit PostprocessValidator(const ValidatorOptions& options = {});

  // Extensions (lower case, with the dot) an output may have, each with the MIME types that
  // its content may be detected as.
  static const QMap<QString, QStringList>& EXT_FORMATS();

  // Absent when the output passes; else the failure of the first check that fails. With a
  // digest of the source taken before processing, a changed or unreadable source fails first;
  // with the source's stamp of that moment too, a source whose stamp is still the same is not
  // read again. A file-system error while reading the output's size is not caught.
  std::optional<PostprocessFailure> validate(const PostprocessRequest& request, const PostprocessResult& result,
                                             const std::optional<QString>& source_digest_before = std::nullopt,
                                             const std::optional<FileStamp>& source_stamp_before = std::nullopt) const;
  // "title" and "artist", in that order, for the required tags the object lacks.
  QStringList missing_required_tags(const ProbedAudio& audio) const;
  // The first non-empty (trimmed) tag text under any of the keys, or "".
  static QString first_tag(const NativeTags& tags, const QStringList& keys);

 private:
  int64_t min_size_;
  bool require_title_;
  bool require_artist_;
};

// The outcome of one post-processing run: on success the output path the successful processor
// reported and its result; on failure only the failure. All three are absent when no processor
// was given at all.
struct PostprocessRun {
  std::optional<QString> output_path{};
  std::optional<PostprocessResult> result{};
  std::optional<PostprocessFailure> failure{};
};

// Checks the request, runs the processor, then the fallback (when it is another object) on a
// cleared output path, validates each output and returns the first that passes. Every failure
// of a processor is folded into the returned failure; cancellation passes unchanged: a
// CancelledError, an error whose whole message means "cancelled", and anything that is no
// std::exception (an interrupt of the program, the unwinding of an exiting thread). What the
// request's cancellation hook throws passes too. File-system errors of the pre-checks and of
// the output's size read reach the caller. The source's digest from before processing is
// `known_source`'s while the source still has its stamp, else the source is read for it.
// `output_absent`: the caller's listing shows nothing at the output path, which is then not
// looked up to tell whether it is the source.
PostprocessRun run_postprocess(const PostprocessRequest& request, AudioPostprocessor* processor = nullptr,
                               const PostprocessValidator* validator = nullptr, AudioPostprocessor* fallback = nullptr,
                               const std::optional<SourceFingerprint>& known_source = std::nullopt,
                               bool output_absent = false);

namespace detail {

// Lower-case hexadecimal SHA-256 of the file, or absent when it cannot be opened or read.
std::optional<QString> sha256_file(const QString& path);
// The SHA-256 of the file whose stamp is `now` (absent: it could not be examined): `known`'s
// while that is the stamp it was taken with, else read from the file (absent when it cannot be
// read). The one rule by which a fingerprint stands for a file's content. Where the medium
// renumbers files (the stamp holds no inode: FAT, exFAT, FUSE) the driver gives no change time of
// the kernel's, so the size and the modification time alone vouch for the file, as rsync's quick
// check takes them: a rewrite in place that puts both back is noticed once either changes.
std::optional<QString> current_sha256(const QString& path, const std::optional<FileStamp>& now,
                                      const std::optional<SourceFingerprint>& known);
// The same with the file's stamp taken now (only when there is a fingerprint to compare).
std::optional<QString> current_sha256(const QString& path, const std::optional<SourceFingerprint>& known);

// The kernel's ways of copying a whole file that the built-in processor tries before reading and
// writing it: a clone (FICLONE) and an in-kernel copy (copy_file_range).
enum class KernelCopy { CLONE, COPY_RANGE };
// Test seam: asked before each such call; a non-zero errno it returns fails the call as the
// system would. Returns the previous hook; an empty function removes it.
using KernelCopyFault = std::function<int(KernelCopy step)>;
KernelCopyFault set_kernel_copy_fault(KernelCopyFault hook);
// Whether the failure is a cancellation signal that must leave unchanged.
bool propagate_if_cancelled(const std::exception_ptr& error);
// Whether the error's whole message, trimmed and lower-cased, is a cancellation text.
bool cancelled_message(const std::exception& error);
// The form in which log lines show an error: its type name and its quoted message.
QString error_repr(const std::exception& error);
// Path equality without resolving links ("a//b" and "a/./b" are "a/b").
bool same_path_text(const QString& a, const QString& b);

}  // namespace detail

}  // namespace corvalen::application
