#include "application/sync/sync_postprocess.h"

#include "base/logging_setup.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/repr.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

Logger& sync_postprocess_log() { return get_log("application.sync_postprocess"); }

namespace {

Logger& log() { return sync_postprocess_log(); }

// The sync transfer's suffix of a partial file (a transfer from the product folder leaves
// "<product>.part" behind only when it is killed).
const QString TRANSFER_PART_SUFFIX = QStringLiteral(".part");

// The extension as written in the name, from its last dot; a name whose only dot leads it, or
// that ends in a dot, has none.
QString raw_suffix(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == name.size() - 1) return {};
  return name.mid(dot);
}

QString stem_of(const QString& name) {
  const QString suffix = raw_suffix(name);
  return suffix.isEmpty() ? name : name.left(name.size() - suffix.size());
}

bool is_sync_audio(const QString& name) { return domain::SYNC_AUDIO_EXTS.contains(text::lower(raw_suffix(name))); }

struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

std::optional<FileStamp> stamp_of(const QString& path) {
  struct stat st {};
  if (::stat(fs::to_path(path).c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// What a product was made from, as its record states it.
struct SourceRecord {
  int64_t source_size = 0;
  QString source_sha256;
  int64_t product_size = 0;
};

std::optional<SourceRecord> read_record(const QString& product) {
  try {
    std::optional<std::string> bytes = fs::read_file_if_exists(fs::to_path(detail::done_record_path(product)), 4096);
    if (!bytes) return std::nullopt;
    std::optional<Json> j = try_parse_json(*bytes);
    if (!j || !j->is_object()) return std::nullopt;
    const auto& o = *j;
    if (!o.contains("source_size") || !o["source_size"].is_number_integer() || !o.contains("source_sha256") ||
        !o["source_sha256"].is_string() || !o.contains("product_size") || !o["product_size"].is_number_integer())
      return std::nullopt;
    return SourceRecord{o["source_size"].get<int64_t>(), QString::fromStdString(o["source_sha256"].get<std::string>()),
                        o["product_size"].get<int64_t>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_record(const QString& product, const SourceRecord& r) {
  Json j = Json::object();
  j["source_size"] = r.source_size;
  j["source_sha256"] = text::to_utf8(r.source_sha256);
  j["product_size"] = r.product_size;
  fs::write_file_atomic(fs::to_path(detail::done_record_path(product)), dump_json(j));
}

void fsync_file(const QString& path) {
  const fs::UniqueFd fd = fs::open_regular(fs::to_path(path), false);
  if (int err = fs::fsync_fd(fd.get(), fs::to_path(path))) throw_fs_error("fsync", text::to_utf8(path), err);
}

// Puts a validated working file in place as the product and records what it was made from.
void commit(const QString& working, const QString& product, const std::optional<SourceRecord>& made_from) {
  fsync_file(working);
  const stdfs::path from = fs::to_path(working), to = fs::to_path(product);
  if (int err = fs::rename_at(AT_FDCWD, from.string(), AT_FDCWD, to.string(), 0, from, to))
    throw stdfs::filesystem_error("rename", from, to, std::error_code(err, std::generic_category()));
  fs::fsync_dir(to.parent_path());
  if (!made_from) return;  // the source could not be read beforehand: the product is never reused
  SourceRecord r = *made_from;
  r.product_size = static_cast<int64_t>(stdfs::file_size(fs::to_path(product)));
  write_record(product, r);
}

void remove_regular_file(const QString& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(fs::to_path(path), ec))) return;
  if (::unlink(fs::to_path(path).c_str()) != 0) {
    stdfs::filesystem_error err("cannot remove", fs::to_path(path), std::error_code(errno, std::generic_category()));
    log().warning("清理半成品失败: %s %s", path, detail::error_repr(err));
  }
}

}  // namespace

PostprocessGateError::PostprocessGateError(QString error_code, QString message)
    : std::runtime_error(text::to_utf8(error_code + QStringLiteral(": ") + message)),
      error_code_(std::move(error_code)),
      message_(std::move(message)) {}

QString outputs_dir(const QString& source) {
  return fs::from_path(fs::to_path(source).parent_path() / fs::to_path(POSTPROCESS_DIRNAME));
}

QString planned_output_path(const QString& source, const std::optional<QString>& postprocess_dir) {
  const QString name = fs::file_name_of(source);
  QString ext = text::lower(raw_suffix(name));
  if (!domain::SYNC_AUDIO_EXTS.contains(ext)) ext = QStringLiteral(".mp3");
  const QString base = postprocess_dir ? *postprocess_dir : outputs_dir(source);
  // Room for the longest name made beside a product (".done", ".part"): a long source name is
  // shortened with a short hash, the same way every time.
  const int room = static_cast<int>(std::max(DONE_SUFFIX.size(), TRANSFER_PART_SUFFIX.size()));
  return fs::join(base, fs::fit_name(stem_of(name) + PROCESSED_SUFFIX + ext, room));
}

bool postprocess_ready(const QString& source, const std::optional<QString>& postprocess_dir) {
  if (!is_sync_audio(fs::file_name_of(source))) return false;
  const std::optional<FileStamp> src = stamp_of(source);
  if (!src) return false;
  // The cheap checks first: without a complete product the source is not read at all.
  const QString product = planned_output_path(source, postprocess_dir);
  const std::optional<FileStamp> out = stamp_of(product);
  if (!out || out->mtime_ns < src->mtime_ns) return false;
  const std::optional<SourceRecord> record = read_record(product);
  if (!record || record->source_size != src->size || record->product_size != out->size) return false;
  const std::optional<QString> digest = detail::sha256_file(source);
  if (!digest || record->source_sha256 != *digest) return false;
  return validator_probe(product).has_value();
}

QString process_track(const QString& source, const ProcessTrackOptions& options) {
  const QString name = fs::file_name_of(source);
  if (!is_sync_audio(name))
    throw PostprocessGateError(
        QStringLiteral("bad_request"),
        QStringLiteral("不支持的源格式: ") + repr(raw_suffix(name)) + QStringLiteral("（同步只处理本地合法音频）"));
  const QString product = planned_output_path(source, options.postprocess_dir);
  const QString working = detail::working_path(product);
  stdfs::create_directories(fs::to_path(product).parent_path());

  // From here on a product already in place is being replaced: it must not pass as complete.
  remove_regular_file(detail::done_record_path(product));
  std::optional<SourceRecord> made_from;
  if (std::optional<FileStamp> st = stamp_of(source))
    if (std::optional<QString> digest = detail::sha256_file(source)) made_from = SourceRecord{st->size, *digest, 0};

  PostprocessRequest request;
  request.source_path = source;
  request.output_path = working;
  request.target_format = DEFAULT_TARGET_FORMAT;
  request.metadata = options.metadata.value_or(TrackMetadata{});
  request.check_cancelled = options.check_cancelled;

  DefaultAudioPostprocessor fallback;
  PostprocessRun run;
  try {
    run = run_postprocess(request, options.processor, nullptr, &fallback);
  } catch (...) {
    detail::cleanup_partial(product);
    throw;
  }
  if (!run.failure && run.output_path) {
    // A processor may report another path than it was asked for; that output was validated
    // where it is and is taken from there, but it is no product of this folder to reuse.
    if (!detail::same_path_text(*run.output_path, working)) return *run.output_path;
    try {
      commit(working, product, made_from);
    } catch (...) {
      detail::cleanup_partial(product);
      throw;
    }
    return product;
  }

  detail::cleanup_partial(product);
  const PostprocessFailure f =
      run.failure.value_or(PostprocessFailure{QStringLiteral("plugin_error"), QStringLiteral("后处理未产出结果")});
  QString detail_text = f.error_message.isEmpty() ? f.error_code : f.error_message;
  if (!f.validator_error_code.isEmpty())
    detail_text += QStringLiteral("（") + f.validator_error_code + QStringLiteral("）");
  log().error("同步后处理失败: %s -> %s code=%s reason=%s", name, fs::file_name_of(product), f.error_code, detail_text);
  throw PostprocessGateError(f.error_code, detail_text);
}

namespace detail {

QString working_path(const QString& product) {
  const QString name = fs::file_name_of(product);
  const QString dir = fs::from_path(fs::to_path(product).parent_path());
  return fs::join(dir, stem_of(name) + TRANSFER_PART_SUFFIX + raw_suffix(name));
}

QString done_record_path(const QString& product) { return product + DONE_SUFFIX; }

void cleanup_partial(const QString& output) {
  // The record first, so that no product passes as complete while it is being removed.
  for (const QString& candidate :
       {done_record_path(output), output, output + TRANSFER_PART_SUFFIX, working_path(output)})
    remove_regular_file(candidate);
}

}  // namespace detail

}  // namespace corvalen::application
