#include "application/sync/postprocess.h"

#include "base/logging_setup.h"
#include "providers/audio_file.h"
#include "providers/local.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/repr.h"
#include "util/seam.h"
#include "util/text.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

Logger& postprocess_log() { return get_log("application.postprocess"); }

namespace {

Logger& log() { return postprocess_log(); }

using providers::AudioFormat;
using providers::to_qstring;

void add_id3v2(NativeTags& out, const TagLib::ID3v2::Tag* tag) {
  if (!tag) return;
  for (const auto& [id, frames] : tag->frameListMap()) {
    QStringList& values = out[QString::fromLatin1(id.data(), static_cast<qsizetype>(id.size()))];
    for (const TagLib::ID3v2::Frame* f : frames) values.push_back(to_qstring(f->toString()));
  }
}

void add_xiph(NativeTags& out, const TagLib::Ogg::XiphComment* tag) {
  if (!tag) return;
  // Vorbis comment names ignore letter case; TagLib keeps them in upper case.
  for (const auto& [name, values] : tag->fieldListMap()) {
    QStringList& list = out[text::lower(to_qstring(name))];
    for (const TagLib::String& v : values) list.push_back(to_qstring(v));
  }
}

void add_info(NativeTags& out, const TagLib::RIFF::Info::Tag* tag) {
  if (!tag) return;
  for (const auto& [id, value] : tag->fieldListMap())
    out[QString::fromLatin1(id.data(), static_cast<qsizetype>(id.size()))].push_back(to_qstring(value));
}

QStringList mime_types_of(AudioFormat format) {
  switch (format) {
    case AudioFormat::FLAC: return {QStringLiteral("audio/flac"), QStringLiteral("audio/x-flac")};
    case AudioFormat::MP4: return {QStringLiteral("audio/mp4")};
    case AudioFormat::WAV: return {QStringLiteral("audio/wav"), QStringLiteral("audio/x-wav")};
    case AudioFormat::OGG_VORBIS: return {QStringLiteral("audio/vorbis"), QStringLiteral("audio/ogg")};
    case AudioFormat::OGG_OPUS: return {QStringLiteral("audio/opus"), QStringLiteral("audio/ogg")};
    case AudioFormat::MPEG: return {QStringLiteral("audio/mpeg")};
  }
  return {};
}

// The audio object of a file by its content, or absent when the content is no audio format the
// reader knows. Throws std::runtime_error when the file cannot be opened or its format is
// recognised but the file is damaged.
std::optional<ProbedAudio> open_audio(const QString& path, bool writable) {
  std::optional<providers::OpenedAudio> o = providers::open_by_content(path, writable);
  if (!o) return std::nullopt;
  return ProbedAudio(std::move(o->stream), std::move(o->file), mime_types_of(o->format));
}

// unlink(2) of one path; a directory or any other failure sets `ec`.
void unlink_file(const QString& path, std::error_code& ec) {
  ec.clear();
  if (::unlink(fs::to_path(path).c_str()) != 0) ec = std::error_code(errno, std::generic_category());
}

// Deletes the file at `path` when there is one; returns the failure as a filesystem error.
std::optional<stdfs::filesystem_error> remove_if_exists(const QString& path) {
  std::error_code ec;
  const stdfs::path p = fs::to_path(path);
  if (!stdfs::exists(stdfs::symlink_status(p, ec))) return std::nullopt;
  unlink_file(path, ec);
  if (ec) return stdfs::filesystem_error("cannot remove", p, ec);
  return std::nullopt;
}

// Whether `output` names the source's file as the two resolve (links, and a path through a missing
// folder and ".." normalised as written). The paths are resolved only when the files and names
// leave it open: a plain source file is not named by an output that is another file, nor by a
// missing one whose final name is another (a name that is no link stays as it is).
bool names_source(const QString& source, const QString& output, bool output_absent) {
  const stdfs::path src = fs::to_path(source), out = fs::to_path(output);
  struct stat ls {
  }, lo{};
  if (::lstat(src.c_str(), &ls) == 0 && S_ISREG(ls.st_mode)) {
    if (!output_absent && ::lstat(out.c_str(), &lo) == 0) {
      if (S_ISREG(lo.st_mode) && (lo.st_dev != ls.st_dev || lo.st_ino != ls.st_ino)) return false;
    } else if (output_absent || errno == ENOENT) {
      const stdfs::path name = stdfs::absolute(out).lexically_normal().filename();
      if (!name.empty() && name != src.filename()) return false;
    }
  }
  return stdfs::weakly_canonical(stdfs::absolute(src)) == stdfs::weakly_canonical(stdfs::absolute(out));
}

Seam<detail::KernelCopyFault>& kernel_copy_fault() {
  static Seam<detail::KernelCopyFault> s;
  return s;
}

// The errno an injected fault gives the step, else 0.
int injected(detail::KernelCopy step) {
  const detail::KernelCopyFault fault = kernel_copy_fault().get();
  return fault ? fault(step) : 0;
}

// Whether a failed clone or in-kernel copy only says that this file system, or this pair of file
// systems, cannot do it: then the bytes are copied another way.
bool cannot_offload(int err) {
  return err == EXDEV || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == ENOTTY;
}

// A clone of the whole source into the empty output: no bytes are read or written.
bool cloned(int in, int out, const stdfs::path& out_path) {
  int err = injected(detail::KernelCopy::CLONE);
  if (err == 0 && ::ioctl(out, FICLONE, in) == 0) return true;
  if (err == 0) err = errno;
  if (!cannot_offload(err)) throw_fs_error("clone", out_path.string(), err);
  return false;
}

// How much one in-kernel copy call moves: small enough that a cancellation between two calls
// ends a copy of a large file within a fraction of a second.
constexpr size_t KERNEL_COPY_STEP = size_t(32) << 20;

// Copies inside the kernel from the current offsets on, as far as it can. Returns false when the
// file systems cannot, or the copy ended short of the size the source had when opened; the
// offsets then stand where the rest is to be copied from.
bool copied_in_kernel(int in, int out, int64_t expected, const stdfs::path& out_path, const CancelCheck& check) {
  int64_t done = 0;
  for (;;) {
    if (check && done > 0 && done < expected) check();
    int err = injected(detail::KernelCopy::COPY_RANGE);
    ssize_t n = -1;
    if (err == 0) {
      n = ::copy_file_range(in, nullptr, out, nullptr, KERNEL_COPY_STEP, 0);
      if (n < 0) err = errno;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      if (cannot_offload(err)) return false;
      throw_fs_error("copy_file_range", out_path.string(), err);
    }
    if (n == 0) return done >= expected;  // some file systems answer 0 for what they cannot copy
    done += n;
  }
}

void copied_by_hand(int in, int out, int64_t expected, const QString& source, const stdfs::path& out_path,
                    const CancelCheck& check) {
  std::unique_ptr<char[]> buf(new char[hash::FILE_CHUNK]);
  for (int64_t done = 0;;) {
    if (check && done > 0 && done < expected) check();
    const ssize_t n = ::read(in, buf.get(), hash::FILE_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("read", text::to_utf8(source), errno);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_fs_error("write", out_path.string(), errno);
      }
      off += w;
    }
    done += n;
  }
}

// Copies the source's bytes into a new file at `output`. Only a regular source is read (a FIFO
// fails at once); a leftover at the output (a file or a link a killed run left) is removed, and
// the output is then made exclusively, never through a link. The copy gets times of its own.
// `check` is called between the steps of a copy that takes more than one.
void copy_contents(const QString& source, const QString& output, const CancelCheck& check) {
  int64_t size = 0;
  const fs::UniqueFd in = fs::open_regular(fs::to_path(source), true, &size);
  const stdfs::path out_path = fs::to_path(output);
  const fs::UniqueFd out = fs::create_replacing(out_path);
  if (cloned(in.get(), out.get(), out_path)) return;
  if (copied_in_kernel(in.get(), out.get(), size, out_path, check)) return;
  copied_by_hand(in.get(), out.get(), size, source, out_path, check);
}

PostprocessResult failed_result(const char* code, const QString& message) {
  PostprocessResult r;
  r.ok = false;
  r.error_code = QString::fromUtf8(code);
  r.error_message = message;
  return r;
}

PostprocessFailure failure(const char* code, const QString& message, const char* check = "") {
  return PostprocessFailure{QString::fromUtf8(code), message, QString::fromUtf8(check)};
}

// Absolute, with links and ".." resolved as far as the path exists.
stdfs::path resolved(const QString& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(fs::to_path(path), ec);
  if (ec) abs = fs::to_path(path);
  stdfs::path r = stdfs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

QString processor_name(const AudioPostprocessor& p) {
  QString n = p.name();
  return n.isEmpty() ? QStringLiteral("?") : n;
}

const QStringList TITLE_KEYS = {QStringLiteral("TIT2"), QStringLiteral("title"), QString::fromUtf8("©nam")};
const QStringList ARTIST_KEYS = {QStringLiteral("TPE1"), QStringLiteral("artist"), QString::fromUtf8("©ART")};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ProbedAudio

ProbedAudio::ProbedAudio(std::unique_ptr<TagLib::IOStream> stream, std::unique_ptr<TagLib::File> file,
                         QStringList mime_types)
    : stream_(std::move(stream)), file_(std::move(file)), mime_types_(std::move(mime_types)) {}
ProbedAudio::~ProbedAudio() = default;
ProbedAudio::ProbedAudio(ProbedAudio&&) noexcept = default;
ProbedAudio& ProbedAudio::operator=(ProbedAudio&&) noexcept = default;

bool ProbedAudio::has_stream() const { return file_ && file_->audioProperties() != nullptr; }

double ProbedAudio::length_seconds() const { return file_ ? providers::length_seconds(*file_) : 0.0; }

NativeTags ProbedAudio::tags() const {
  NativeTags out;
  TagLib::File* f = file_.get();
  if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*>(f)) {
    if (mp3->hasID3v2Tag()) add_id3v2(out, mp3->ID3v2Tag());
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(f)) {
    if (flac->hasXiphComment()) add_xiph(out, flac->xiphComment());
    if (flac->hasID3v2Tag()) add_id3v2(out, flac->ID3v2Tag());
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
    if (wav->hasID3v2Tag()) add_id3v2(out, wav->ID3v2Tag());
    if (wav->hasInfoTag()) add_info(out, wav->InfoTag());
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    if (const TagLib::MP4::Tag* tag = mp4->tag()) {
      for (const auto& [key, item] : tag->itemMap()) {
        QStringList& list = out[to_qstring(key)];
        for (const TagLib::String& v : item.toStringList()) list.push_back(to_qstring(v));
      }
    }
  } else if (f) {
    add_xiph(out, dynamic_cast<const TagLib::Ogg::XiphComment*>(f->tag()));
  }
  return out;
}

void ProbedAudio::set_and_save(const QMap<QString, QString>& values) {
  TagLib::PropertyMap props = file_->properties();
  for (auto it = values.begin(); it != values.end(); ++it)
    props.replace(providers::to_tstring(it.key().toUpper()), TagLib::StringList(providers::to_tstring(it.value())));
  file_->setProperties(props);
  if (!file_->save()) throw std::runtime_error("the tags could not be saved");
}

std::optional<ProbedAudio> validator_probe(const QString& path) {
  try {
    std::optional<ProbedAudio> audio = open_audio(path, false);
    if (!audio || !audio->has_stream()) return std::nullopt;
    return audio;
  } catch (const std::exception& e) {
    log().debug("输出探针读取失败: %s %s", fs::file_name_of(path), detail::error_repr(e));
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// DefaultAudioPostprocessor

PostprocessResult DefaultAudioPostprocessor::process(const PostprocessRequest& request) {
  const QString& source = request.source_path;
  const QString& output = request.output_path;
  if (request.target_format != FORMAT_COPY)
    return failed_result("unsupported_format",
                         QStringLiteral("默认处理器只支持 copy，收到 ") + repr(request.target_format));
  if (detail::same_path_text(output, source))
    return failed_result("bad_request", QStringLiteral("输出路径与源文件相同（源文件只读）"));
  if (request.check_cancelled) request.check_cancelled();
  try {
    // Contents only: the copy gets times of its own, so it is never older than its source. An
    // output that is the source under another name loses that name, never the source its bytes.
    copy_contents(source, output, request.check_cancelled);
  } catch (const stdfs::filesystem_error& e) {
    discard_partial(output);
    return failed_result("copy_failed", QStringLiteral("复制源文件失败: ") + error_message(e));
  }
  if (request.check_cancelled) request.check_cancelled();
  TrackMetadata meta = maybe_write_tags(request, output);
  PostprocessResult r;
  r.ok = true;
  r.output_path = output;
  r.output_format = FORMAT_COPY;
  r.metadata = meta;
  return r;
}

TrackMetadata DefaultAudioPostprocessor::maybe_write_tags(const PostprocessRequest& request,
                                                          const QString& output) const {
  const TrackMetadata& meta = request.metadata;
  if (text::lower(request.params.value(QStringLiteral("metadata.write_tags"))) != QStringLiteral("true")) return meta;
  try {
    std::optional<ProbedAudio> audio = open_audio(output, true);
    if (!audio) return meta;
    QMap<QString, QString> values;
    if (!meta.title.isEmpty()) values.insert(QStringLiteral("title"), meta.title);
    if (!meta.artist.isEmpty()) values.insert(QStringLiteral("artist"), meta.artist);
    if (!meta.album.isEmpty()) values.insert(QStringLiteral("album"), meta.album);
    if (!values.isEmpty()) audio->set_and_save(values);
  } catch (const std::exception& e) {
    log().warning("写标签失败（输出保持原样）: %s %s", fs::file_name_of(output), detail::error_repr(e));
  }
  return meta;
}

void DefaultAudioPostprocessor::discard_partial(const QString& output) {
  if (auto err = remove_if_exists(output)) log().warning("清理半成品失败: %s %s", output, detail::error_repr(*err));
}

// ---------------------------------------------------------------------------------------------
// PostprocessValidator

PostprocessValidator::PostprocessValidator(const ValidatorOptions& options)
    : min_size_(options.min_size), require_title_(options.require_title), require_artist_(options.require_artist) {}

const QMap<QString, QStringList>& PostprocessValidator::EXT_FORMATS() {
  static const QMap<QString, QStringList> formats = {
      {QStringLiteral(".mp3"),
       {"audio/mpeg", "audio/mpg", "audio/mp3", "audio/mpeg3", "audio/x-mpeg", "audio/x-mpeg3", "audio/x-mp3"}},
      {QStringLiteral(".flac"), {"audio/flac", "audio/x-flac", "application/x-flac"}},
      {QStringLiteral(".m4a"), {"audio/mp4", "audio/m4a", "audio/x-m4a", "application/mp4"}},
      {QStringLiteral(".wav"), {"audio/wav", "audio/wave", "audio/x-wav", "audio/x-wave", "audio/vnd.wave"}},
  };
  return formats;
}

std::optional<PostprocessFailure> PostprocessValidator::validate(
    const PostprocessRequest& request, const PostprocessResult& result,
    const std::optional<QString>& source_digest_before, const std::optional<FileStamp>& source_stamp_before) const {
  if (!result.ok)
    return failure("plugin_error", QStringLiteral("处理器返回失败: ") + result.error_code + QStringLiteral(": ") +
                                       result.error_message);
  if (!result.output_path) return failure("plugin_error", QStringLiteral("处理器未给出输出路径"));
  const QString& source = request.source_path;
  const QString& output = *result.output_path;
  if (detail::same_path_text(output, source))
    return failure("invalid_output", QStringLiteral("输出路径与源文件相同（源文件只读）"));
  if (source_digest_before) {
    const std::optional<QString> now = detail::current_sha256(
        source, source_stamp_before ? std::optional(SourceFingerprint{*source_digest_before, *source_stamp_before})
                                    : std::nullopt);
    if (!now) return failure("source_modified", QStringLiteral("源文件处理后不可读（可能被删除）"));
    if (*now != *source_digest_before)
      return failure("source_modified", QStringLiteral("源文件在处理过程中被修改（处理器越权）"));
  }
  const stdfs::path out = fs::to_path(output);
  struct stat so {
  }, ss{};
  if (::stat(out.c_str(), &so) != 0 || !S_ISREG(so.st_mode))
    return failure("invalid_output", QStringLiteral("输出文件不存在"), "missing_output");
  // An output that resolves to the source is the source's own file: the paths are resolved only
  // for the text, once the two are known to be one file.
  if (::stat(fs::to_path(source).c_str(), &ss) == 0 && so.st_dev == ss.st_dev && so.st_ino == ss.st_ino) {
    if (resolved(output) == resolved(source))
      return failure("invalid_output", QStringLiteral("输出解析后与源文件相同（含硬链接/别名）"), "output_is_source");
    return failure("invalid_output", QStringLiteral("输出与源文件为同一实体（硬链接）"), "output_is_source");
  }
  const int64_t size = static_cast<int64_t>(so.st_size);
  if (size <= 0) return failure("invalid_output", QStringLiteral("输出文件为空"), "empty_output");
  if (size < min_size_)
    return failure("invalid_output",
                   QStringLiteral("输出文件过小（%1 < %2）").arg(QString::number(size), QString::number(min_size_)),
                   "too_small");
  const QString ext = text::extension_of(fs::from_path(out.filename()));
  auto formats = EXT_FORMATS().constFind(ext);
  if (formats == EXT_FORMATS().constEnd())
    return failure("invalid_output", QStringLiteral("不支持的输出扩展名: ") + repr(ext), "unsupported_extension");
  std::optional<ProbedAudio> audio = validator_probe(output);
  if (!audio) return failure("invalid_output", QStringLiteral("输出不是可播放音频（容器/流校验失败）"), "not_playable");
  const QString mime = audio->mime_types().isEmpty() ? QString() : text::lower(audio->mime_types().front());
  if (!formats->contains(mime))
    return failure("invalid_output", QStringLiteral("扩展名与实际格式不符: ") + ext + QStringLiteral(" vs ") + mime,
                   "format_mismatch");
  if (const auto& declared = request.metadata.duration_ms; declared && *declared != 0) {
    const double actual = audio->length_seconds() * 1000.0;
    const double tolerance = std::max(double(*declared) / 2.0, 1000.0);
    if (std::fabs(actual - double(*declared)) > tolerance)
      return failure(
          "invalid_output",
          QStringLiteral("时长校验失败: 输出 %1ms vs 声明 %2ms")
              .arg(QString::number(static_cast<int64_t>(std::nearbyint(actual))), QString::number(*declared)),
          "duration_mismatch");
  }
  if (QStringList missing = missing_required_tags(*audio); !missing.isEmpty())
    return failure("invalid_output", QStringLiteral("缺少必要元数据: ") + missing.join(QLatin1Char('/')),
                   "missing_metadata");
  return std::nullopt;
}

QStringList PostprocessValidator::missing_required_tags(const ProbedAudio& audio) const {
  QStringList missing;
  if (!require_title_ && !require_artist_) return missing;
  const NativeTags tags = audio.tags();
  if (require_title_ && first_tag(tags, TITLE_KEYS).isEmpty()) missing.push_back(QStringLiteral("title"));
  if (require_artist_ && first_tag(tags, ARTIST_KEYS).isEmpty()) missing.push_back(QStringLiteral("artist"));
  return missing;
}

QString PostprocessValidator::first_tag(const NativeTags& tags, const QStringList& keys) {
  for (const QString& key : keys) {
    auto it = tags.constFind(key);
    if (it == tags.constEnd() || it->isEmpty()) continue;
    QString value = text::strip(it->front());
    if (!value.isEmpty()) return value;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Runner

PostprocessRun run_postprocess(const PostprocessRequest& request, AudioPostprocessor* processor,
                               const PostprocessValidator* validator, AudioPostprocessor* fallback,
                               const std::optional<SourceFingerprint>& known_source, bool output_absent) {
  const QString& source = request.source_path;
  const QString& output = request.output_path;
  auto fail = [](PostprocessFailure f) { return PostprocessRun{std::nullopt, std::nullopt, std::move(f)}; };

  if (names_source(source, output, output_absent))
    return fail(failure("bad_request", QStringLiteral("输出路径与源文件相同（源文件只读）")));
  // The stamp is taken before the digest, so that a change while the source is read shows in it.
  const std::optional<FileStamp> stamp = file_stamp(source);
  if (!stamp) return fail(failure("bad_request", QStringLiteral("源文件不存在: ") + source));
  if (processor && processor->contract_version() != contracts::POSTPROCESS_CONTRACT_VERSION)
    return fail(failure("contract_mismatch",
                        QStringLiteral("处理器契约版本不符: ") + QString::number(processor->contract_version())));

  std::vector<AudioPostprocessor*> chain;
  if (processor) chain.push_back(processor);
  if (fallback && fallback != processor) chain.push_back(fallback);
  if (chain.empty()) return {};

  const std::optional<QString> digest = detail::current_sha256(source, *stamp, known_source);
  std::optional<SourceFingerprint> before;
  if (digest) before = SourceFingerprint{*digest, *stamp};
  const PostprocessValidator default_validator;
  const PostprocessValidator& check = validator ? *validator : default_validator;
  std::optional<PostprocessFailure> last;

  for (size_t i = 0; i < chain.size(); ++i) {
    AudioPostprocessor& p = *chain[i];
    if (request.check_cancelled) request.check_cancelled();
    if (i > 0) {
      // A fallback starts from a clean output path, never from the previous attempt's file.
      if (auto err = remove_if_exists(output))
        log().warning("回退前清理旧输出失败: %s %s", output, detail::error_repr(*err));
    }
    PostprocessResult result;
    try {
      result = p.process(request);
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      if (detail::propagate_if_cancelled(e)) throw;
      try {
        throw;
      } catch (const std::exception& ex) {
        log().exception("后处理处理器异常（%s）: %s", processor_name(p), error_message(ex));
        last = failure("plugin_error",
                       QStringLiteral("处理器异常: ") + error_type_name(ex) + QStringLiteral(": ") + error_message(ex));
      }
      continue;
    }
    std::optional<PostprocessFailure> bad = check.validate(request, result, digest, stamp);
    if (!bad) return PostprocessRun{result.output_path, result, std::nullopt};
    log().warning("后处理输出校验失败（%s -> %s）: %s %s", processor_name(p), fs::file_name_of(output), bad->error_code,
                  bad->error_message);
    last = std::move(bad);
  }

  if (digest && !detail::current_sha256(source, before))
    return fail(failure("source_modified", QStringLiteral("源文件处理后不可读（可能被删除）")));
  return PostprocessRun{std::nullopt, std::nullopt, std::move(last)};
}

namespace detail {

std::optional<QString> sha256_file(const QString& path) {
  try {
    return providers::sha256_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<QString> current_sha256(const QString& path, const std::optional<FileStamp>& now,
                                      const std::optional<SourceFingerprint>& known) {
  if (known && now == known->stamp) return known->sha256;
  return sha256_file(path);
}

std::optional<QString> current_sha256(const QString& path, const std::optional<SourceFingerprint>& known) {
  return current_sha256(path, known ? file_stamp(path) : std::nullopt, known);
}

KernelCopyFault set_kernel_copy_fault(KernelCopyFault hook) { return kernel_copy_fault().set(std::move(hook)); }

bool propagate_if_cancelled(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const std::exception& e) {
    return cancelled_message(e);
  } catch (...) {
    // No ordinary error: the program's interrupt or the unwinding of an exiting thread.
    return true;
  }
}

bool cancelled_message(const std::exception& error) { return is_cancelled_message(error_message(error)); }

QString error_repr(const std::exception& error) {
  return error_type_name(error) + QLatin1Char('(') + repr(error_message(error)) + QLatin1Char(')');
}

namespace {

// Whether lexical normalisation leaves the path text as it is: no empty, "." or ".." component.
bool lexically_plain(const QString& p) {
  if (p.isEmpty()) return false;
  qsizetype start = 0;
  for (qsizetype i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != QLatin1Char('/')) continue;
    const QStringView part = QStringView(p).mid(start, i - start);
    if (part == u"." || part == u"..") return false;
    if (part.isEmpty() && start != 0 && i != p.size()) return false;  // "//" inside
    start = i + 1;
  }
  return true;
}

}  // namespace

bool same_path_text(const QString& a, const QString& b) {
  if (a == b) return true;
  // The common case: two plain paths are the same path only when they are the same text.
  if (lexically_plain(a) && lexically_plain(b)) return false;
  return fs::to_path(a).lexically_normal() == fs::to_path(b).lexically_normal();
}

}  // namespace detail

}  // namespace corvalen::application
