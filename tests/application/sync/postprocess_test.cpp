/*
 * Tests the step that turns a source audio file into an output file, from single helpers up to the
 * whole chain. A processor writes the output, a validator judges it against the request and a
 * digest of the source taken beforehand, and the runner tries a custom processor first and a
 * fallback second. The tests work on real files in a temporary folder, since most rules concern
 * file identity, content and leftovers. Throughout, the source must keep its bytes, and
 * cancellation must escape as an exception while other processor errors become failure values.
 */
#include "application/sync/postprocess.h"

#include "base/logging_setup.h"
#include "support/audio_fixtures.h"
#include "support/file_times.h"
#include "support/log_capture.h"
#include "util/errors.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace corvalen::application {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not see into the unnamed
// namespace below. It therefore stands outside it, and failed comparisons print the code, message
// and validator code instead of raw bytes.
static void PrintTo(const PostprocessFailure& f, std::ostream* os) {
  *os << "{" << f.error_code.toStdString() << ", \"" << f.error_message.toStdString() << "\", "
      << f.validator_error_code.toStdString() << "}";
}

namespace {

namespace stdfs = std::filesystem;
using test::AudioKind;
using test::LogCapture;

const QString LOGGER = QStringLiteral("corvalen.application.postprocess");

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// folder, which QTemporaryDir removes at the end.
class PostprocessTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  stdfs::path dir() const { return fs::to_path(tmp.path()); }
  QString at(const char* name) const { return fs::from_path(dir() / name); }
  // The kind alone decides the content; the name may carry any extension, which the probe and
  // mismatch tests rely on.
  QString audio(const char* name, AudioKind kind, const test::AudioTags& tags = {}) const {
    test::write_audio(dir() / name, kind, tags);
    return at(name);
  }
  QString bytes(const char* name, const std::string& content) const {
    test::write_bytes(dir() / name, content);
    return at(name);
  }
  static std::string read(const QString& path) { return fs::read_file(fs::to_path(path)); }
  static bool exists(const QString& path) { return stdfs::exists(fs::to_path(path)); }
};

// All other fields keep their defaults, with which the default processor makes a plain copy and no
// tags are written.
PostprocessRequest request(const QString& source, const QString& output) {
  PostprocessRequest r;
  r.source_path = source;
  r.output_path = output;
  return r;
}

// Claims success without any processor having run, so a test can hand the validator whatever file
// it has prepared under that path.
PostprocessResult ok_result(const QString& output) {
  PostprocessResult r;
  r.ok = true;
  r.output_path = output;
  r.output_format = FORMAT_COPY;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Probe

TEST_F(PostprocessTest, ProbeRecognisesFormatsByContentWhateverTheName) {
  struct Case {
    const char* name;
    AudioKind kind;
    const char* mime;
  };
  // Each name is paired with content of another type, so a probe that trusted the extension would
  // report the wrong MIME type.
  for (const Case& c : {Case{"a.bin", AudioKind::WAV, "audio/wav"}, Case{"b.mp3", AudioKind::FLAC, "audio/flac"},
                        Case{"c.flac", AudioKind::MP3, "audio/mpeg"}, Case{"d.wav", AudioKind::M4A, "audio/mp4"},
                        Case{"e.m4a", AudioKind::OGG, "audio/vorbis"}}) {
    SCOPED_TRACE(c.name);
    std::optional<ProbedAudio> a = validator_probe(audio(c.name, c.kind));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->mime_types().value(0), QString::fromUtf8(c.mime));
    // The fixtures last about half a second; the margin leaves room for codecs that store whole
    // frames.
    EXPECT_NEAR(a->length_seconds(), 0.5, 0.1);
  }
}

TEST_F(PostprocessTest, ProbeRejectsWhatIsNoPlayableAudio) {
  LogCapture logs;
  EXPECT_FALSE(validator_probe(at("missing.mp3")));
  EXPECT_FALSE(validator_probe(bytes("empty.mp3", "")));
  EXPECT_FALSE(validator_probe(bytes("text.mp3", "just some words, not a song\n")));
  // A FLAC signature followed by rubbish: recognised, then refused as damaged.
  EXPECT_FALSE(validator_probe(bytes("broken.flac", std::string("fLaC") + std::string(60, '\x7f'))));
  std::vector<LogRecord> debug = logs.of(LOGGER, DEBUG);
  ASSERT_FALSE(debug.empty());
  // Only the last debug record is looked at, so the damaged FLAC has to be the last file probed.
  // The record names the file without its folder.
  EXPECT_TRUE(debug.back().message.startsWith(QStringLiteral("输出探针读取失败: broken.flac RuntimeError(")));
}

TEST_F(PostprocessTest, NativeTagsUseEachFormatsOwnKeys) {
  const test::AudioTags tags = {{"TITLE", {"歌名"}}, {"ARTIST", {"歌手"}}};
  struct Case {
    const char* name;
    AudioKind kind;
    QString title_key;
  };
  // The same "TITLE" goes into each file but comes back under the container's own key: an ID3
  // frame, a lower-case Vorbis comment or an MP4 atom.
  for (const Case& c : {Case{"t.mp3", AudioKind::MP3, "TIT2"}, Case{"t.flac", AudioKind::FLAC, "title"},
                        Case{"t.m4a", AudioKind::M4A, QString::fromUtf8("©nam")}}) {
    SCOPED_TRACE(c.name);
    std::optional<ProbedAudio> a = validator_probe(audio(c.name, c.kind, tags));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->tags().value(c.title_key), QStringList{QStringLiteral("歌名")});
  }
}

// A blank value counts as absent, so the search moves on from "TIT2" to "title", takes its first
// entry and strips it. An empty list and an unknown key are passed over in the same way, and an
// empty string is returned when nothing is left.
TEST(PostprocessFirstTag, TakesTheFirstNonBlankValueInKeyOrder) {
  const NativeTags tags = {{"TIT2", {"  "}}, {"title", {" 第一 ", "第二"}}, {"empty", {}}};
  EXPECT_EQ(PostprocessValidator::first_tag(tags, {"TIT2", "title"}), QStringLiteral("第一"));
  EXPECT_EQ(PostprocessValidator::first_tag(tags, {"empty", "TIT2", "missing"}), QString());
}

TEST(PostprocessPaths, SamePathTextAgreesWithLexicalNormalisation) {
  // The quick answer for plain paths must be the one normalisation gives.
  const char* paths[] = {
      "/m/a.mp3", "/m/./a.mp3", "/m/x/../a.mp3", "/m//a.mp3", "//m/a.mp3", "/m/a.mp3/",  "m/a.mp3", "./m/a.mp3", "/",
      ".",        "..",         "/m/.a.mp3",     "/m/..a",    "/m/a..",    "/m/a.mp3/.", ""};
  // Every path is compared with every other and with itself, in both orders. "/m/a.mp3/" and
  // "/m/a.mp3/." both normalise to "/m/a.mp3/" and are equal, yet differ from "/m/a.mp3" because
  // the trailing slash counts. Names such as "..a" and "a.." merely contain dots and must not be
  // taken for parent steps.
  for (const char* a : paths)
    for (const char* b : paths)
      EXPECT_EQ(detail::same_path_text(QString::fromUtf8(a), QString::fromUtf8(b)),
                stdfs::path(a).lexically_normal() == stdfs::path(b).lexically_normal())
          << a << " vs " << b;
}

TEST_F(PostprocessTest, Sha256FileYieldsNoneInsteadOfFailing) {
  EXPECT_EQ(detail::sha256_file(at("missing")), std::nullopt);
  // A folder can be opened but not read as a file, and it gives no digest either. An empty file is
  // different: it is readable and has a digest.
  EXPECT_EQ(detail::sha256_file(tmp.path()), std::nullopt);
  EXPECT_EQ(detail::sha256_file(bytes("empty", "")),
            QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// A fingerprint stands for the file only while every part of its stamp holds: an edit in place
// that keeps the size (with a new time, or with the old time set back), a replacement by a file of
// the same size and time, and a removal each have the file read again.
TEST_F(PostprocessTest, AFingerprintIsTrustedOnlyWhileTheFileStampIsUnchanged) {
  const QString path = at("song.mp3");
  const stdfs::path file = fs::to_path(path);
  const int64_t ns = 1'700'000'000'123'456'789;
  // Deliberately not the real digest of any content used here. Getting it back proves that the
  // file was not read, and getting another value proves that it was.
  const QString believed(64, QLatin1Char('d'));
  struct Case {
    const char* name;
    std::function<void()> edit;  // what happens to the file after its fingerprint was taken
    bool trusted;
  };
  // All contents are four bytes long, so size never gives an edit away. Where the old time is set
  // back as well, size and modification time together look unchanged, and the stamp has to tell
  // the files apart by something more.
  const std::vector<Case> cases = {
      {"unchanged", [] {}, true},
      {"rewritten in place, size kept, new time",
       [&] {
         test::write_bytes(file, "BBBB");
         test::set_mtime_ns(file, ns + 1'000'000'000);
       },
       false},
      {"rewritten in place, size and time kept",
       [&] {
         test::write_bytes(file, "BBBB");
         test::set_mtime_ns(file, ns);
       },
       false},
      {"replaced by a file of the same size and time",
       [&] {
         const stdfs::path other = dir() / "other.mp3";
         test::write_bytes(other, "AAAA");
         test::set_mtime_ns(other, ns);
         stdfs::rename(other, file);
       },
       false},
      {"removed", [&] { stdfs::remove(file); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores content and time for each case, and recreates the file if the case before replaced
    // it.
    test::write_bytes(file, "AAAA");
    test::set_mtime_ns(file, ns);
    // The stamp must be taken before the edit; taken afterwards, it would match the edited file
    // and every case would be trusted. Dereferencing it is fine because the file has just been
    // written.
    const SourceFingerprint known{believed, *file_stamp(path)};
    c.edit();
    // Read after the edit, so for the removed file this is nullopt, and that is then the expected
    // answer instead of the old fingerprint.
    const std::optional<QString> read = detail::sha256_file(path);
    const std::optional<QString> expected = c.trusted ? std::optional(believed) : read;
    EXPECT_EQ(detail::current_sha256(path, known), expected);
    // This overload is handed a stamp the caller already has, and must decide just as the one that
    // takes the path alone.
    EXPECT_EQ(detail::current_sha256(path, file_stamp(path), known), expected);
    // With no earlier fingerprint there is nothing to trust, so the file is read even where it is
    // unchanged.
    EXPECT_EQ(detail::current_sha256(path, std::nullopt), read);
  }
}

// ---------------------------------------------------------------------------------------------
// Built-in processor

TEST_F(PostprocessTest, DefaultProcessorRefusesOtherFormatsAndTheSourceAsOutput) {
  const QString src = audio("s.wav", AudioKind::WAV);
  DefaultAudioPostprocessor p;
  // The format name is matched with its case: "COPY" is refused although "copy" is the supported
  // one.
  for (const char* format : {"COPY", "mp3"}) {
    PostprocessRequest r = request(src, at("out.wav"));
    r.target_format = QString::fromUtf8(format);
    PostprocessResult res = p.process(r);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error_code, QStringLiteral("unsupported_format"));
    EXPECT_EQ(res.error_message, QStringLiteral("默认处理器只支持 copy，收到 '%1'").arg(format));
    EXPECT_FALSE(exists(at("out.wav")));
  }
  // The two texts differ by "/./" but name the same file, so comparing the raw strings would let
  // the processor overwrite its own source.
  PostprocessResult same = p.process(request(src, tmp.path() + QStringLiteral("/./s.wav")));
  EXPECT_EQ(same.error_code, QStringLiteral("bad_request"));
  EXPECT_EQ(same.error_message, QStringLiteral("输出路径与源文件相同（源文件只读）"));
  // A refused request names no output, so the caller cannot mistake the source path for a product.
  EXPECT_EQ(same.output_path, std::nullopt);
}

TEST_F(PostprocessTest, DefaultProcessorCopiesTheBytes) {
  const QString src = audio("s.flac", AudioKind::FLAC, {{"TITLE", {"原名"}}});
  const QString out = at("out.flac");
  // With an output already present, the copy has to replace it; any old bytes left behind would
  // show in the comparison with the source.
  test::write_bytes(fs::to_path(out), "an older, longer product that must be replaced entirely");
  PostprocessRequest r = request(src, out);
  r.metadata.title = QStringLiteral("新名");  // no tag writing asked for: a pure copy
  int calls = 0;
  r.check_cancelled = [&] { ++calls; };
  PostprocessResult res = DefaultAudioPostprocessor().process(r);
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.output_path, out);
  EXPECT_EQ(res.output_format, QStringLiteral("copy"));
  // The requested metadata is handed back in the result even though none of it was written to the
  // file.
  EXPECT_EQ(res.metadata, r.metadata);
  EXPECT_EQ(read(out), read(src));
  EXPECT_EQ(calls, 2);  // before and after the copy
}

// The copy is a clone where the file system can make one, else an in-kernel copy, else a plain
// read and write; a file system that cannot do one of them only moves the copy on to the next,
// and every way gives the source's bytes. A real failure of the in-kernel copy fails the copy.
TEST_F(PostprocessTest, DefaultProcessorFallsBackFromCloneToKernelCopyToReadAndWrite) {
  using detail::KernelCopy;
  // The size is 3 × 1,048,576 + 12,345 = 3,158,073 bytes, so the read and write path has to loop
  // and finish with a partial chunk.
  std::string content(3 * (1 << 20) + 12345, '\0');  // several read chunks, not a multiple of one
  // The bytes vary with their position, so a chunk that is lost, repeated or written at the wrong
  // offset changes the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 2654435761u) >> 13);
  const QString src = bytes("big.wav", content);
  struct Case {
    const char* label;
    int clone_errno;  // 0: the real call (this machine's file system decides)
    int range_errno;
    bool ok;
  };
  // Codes that mean "not possible here" send the copy on to the next way, and they differ per
  // step: EXDEV, ENOTTY, EINVAL or EOPNOTSUPP for the clone, EXDEV, ENOSYS or EOPNOTSUPP for the
  // range copy. EIO and ENOSPC are real failures. In the last case the range copy would have been
  // free to work, yet ENOSPC from the clone ends the copy at once.
  for (const Case& c : {
           Case{"this file system as it is", 0, 0, true},
           Case{"no clones here", EOPNOTSUPP, 0, true},
           Case{"another file system", EXDEV, EXDEV, true},
           Case{"an old kernel", ENOTTY, ENOSYS, true},
           Case{"neither supported", EINVAL, EOPNOTSUPP, true},
           Case{"the in-kernel copy fails", EOPNOTSUPP, EIO, false},
           Case{"the clone fails", ENOSPC, 0, false},
       }) {
    SCOPED_TRACE(c.label);
    std::vector<KernelCopy> asked;
    // The hook runs before each kernel step and returns the errno to pretend, or 0 to let the real
    // call go ahead. Setting it returns the hook that was there before.
    const auto previous = detail::set_kernel_copy_fault([&](KernelCopy step) {
      asked.push_back(step);
      return step == KernelCopy::CLONE ? c.clone_errno : c.range_errno;
    });
    const QString out = at("out.wav");
    PostprocessResult res = DefaultAudioPostprocessor().process(request(src, out));
    // Put back before the assertions: a failing ASSERT leaves the test at once, and the hook would
    // then stay installed with references to locals that are gone.
    detail::set_kernel_copy_fault(previous);
    ASSERT_FALSE(asked.empty());
    // The clone is asked first in every case; the range copy may not be asked at all where the
    // clone succeeds.
    EXPECT_EQ(asked.front(), KernelCopy::CLONE);
    EXPECT_EQ(res.ok, c.ok) << res.error_message.toStdString();
    if (c.ok) {
      EXPECT_EQ(read(out), content);
    } else {
      EXPECT_EQ(res.error_code, QStringLiteral("copy_failed"));
      // A failed copy removes whatever it had begun, so a file under the output name never stands
      // for half a track.
      EXPECT_FALSE(exists(out));
    }
  }
}

TEST_F(PostprocessTest, FailedCopyLeavesNoOutput) {
  DefaultAudioPostprocessor p;
  PostprocessResult missing = p.process(request(at("gone.mp3"), at("out.mp3")));
  EXPECT_EQ(missing.error_code, QStringLiteral("copy_failed"));
  EXPECT_TRUE(missing.error_message.startsWith(QStringLiteral("复制源文件失败: ")));
  EXPECT_FALSE(exists(at("out.mp3")));

  // An output that is a second name of the source loses that name, never the source its bytes.
  const QString src = audio("s.wav", AudioKind::WAV);
  const std::string before = read(src);
  // Opening this output for writing in place would truncate the source too, since both names share
  // one inode. The old name has to be dropped first.
  stdfs::create_hard_link(fs::to_path(src), dir() / "link.wav");
  PostprocessResult linked = p.process(request(src, at("link.wav")));
  EXPECT_TRUE(linked.ok) << linked.error_message.toStdString();
  EXPECT_EQ(read(src), before);
  EXPECT_EQ(read(at("link.wav")), before);
  // A link count of 1 shows that the output is now a file of its own and not still the source
  // under a second name.
  EXPECT_EQ(stdfs::hard_link_count(fs::to_path(src)), 1u);

  // A FIFO in the source's place fails at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir() / "pipe.wav").c_str(), 0644), 0);
  EXPECT_EQ(p.process(request(at("pipe.wav"), at("pipe-out.wav"))).error_code, QStringLiteral("copy_failed"));
  EXPECT_FALSE(exists(at("pipe-out.wav")));

  // A folder in the output's place: the copy fails, and so does its removal, with one warning.
  LogCapture logs;
  // The inner folder keeps "taken.wav" from being empty, so removing it as an empty folder would
  // not work either.
  stdfs::create_directories(dir() / "taken.wav" / "inner");
  EXPECT_EQ(p.process(request(src, at("taken.wav"))).error_code, QStringLiteral("copy_failed"));
  std::vector<LogRecord> warnings = logs.of(LOGGER, WARNING);
  // Exactly one warning, about the clean-up; the copy failure itself is told by the result and
  // adds none.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.startsWith(QStringLiteral("清理半成品失败: ") + at("taken.wav") +
                                             QStringLiteral(" IsADirectoryError(")))
      << warnings[0].message.toStdString();
}

TEST_F(PostprocessTest, CancellationBeforeTheCopyWritesNothingAfterItKeepsTheCopy) {
  const QString src = audio("s.wav", AudioKind::WAV);
  for (int cancel_at : {1, 2}) {
    const QString out = at(cancel_at == 1 ? "first.wav" : "second.wav");
    PostprocessRequest r = request(src, out);
    int calls = 0;
    r.check_cancelled = [&] {
      // The hook is asked twice, so 1 cancels before the copy and 2 after it.
      if (++calls == cancel_at) throw CancelledError();
    };
    EXPECT_THROW(DefaultAudioPostprocessor().process(r), CancelledError);
    // Cancelling at the second call leaves a complete copy on disk although process throws. A
    // caller cannot conclude from the exception that no output exists.
    EXPECT_EQ(exists(out), cancel_at == 2);
  }
}

TEST_F(PostprocessTest, TagWritingOnlyWhenAskedAndNeverFailsTheCopy) {
  const QString src = audio("s.mp3", AudioKind::MP3);
  DefaultAudioPostprocessor p;
  struct Case {
    const char* flag;
    bool written;
  };
  int n = 0;
  // The flag is compared without regard to case, and only "true" switches tag writing on; "yes"
  // and an empty value count as off.
  for (const Case& c : {Case{"TRUE", true}, Case{"True", true}, Case{"yes", false}, Case{"", false}}) {
    SCOPED_TRACE(c.flag);
    // Every case writes to a new name, o1.mp3 to o4.mp3, so tags from an earlier case cannot show
    // up in a later one.
    const QString out = at(("o" + std::to_string(++n) + ".mp3").c_str());
    PostprocessRequest r = request(src, out);
    r.params.insert(QStringLiteral("metadata.write_tags"), QString::fromUtf8(c.flag));
    r.metadata = TrackMetadata{QStringLiteral("标题"), QStringLiteral("艺人"), QStringLiteral("专辑"), 500};
    ASSERT_TRUE(p.process(r).ok);
    std::optional<ProbedAudio> a = validator_probe(out);
    ASSERT_TRUE(a.has_value());
    NativeTags t = a->tags();
    // The source was written without tags, so an empty list proves that nothing was added.
    EXPECT_EQ(t.value(QStringLiteral("TIT2")), c.written ? QStringList{QStringLiteral("标题")} : QStringList{});
    EXPECT_EQ(t.value(QStringLiteral("TPE1")), c.written ? QStringList{QStringLiteral("艺人")} : QStringList{});
    EXPECT_EQ(t.value(QStringLiteral("TALB")), c.written ? QStringList{QStringLiteral("专辑")} : QStringList{});
    // Byte equality holds only without tag writing, because adding tags changes the file.
    if (!c.written) {
      EXPECT_EQ(read(out), read(src));
    }
  }

  // Asked for, but nothing to write: the output stays a byte copy.
  PostprocessRequest blank = request(src, at("blank.mp3"));
  blank.params.insert(QStringLiteral("metadata.write_tags"), QStringLiteral("true"));
  ASSERT_TRUE(p.process(blank).ok);
  EXPECT_EQ(read(at("blank.mp3")), read(src));

  // A damaged copy of a damaged source: one warning, still a success (validation judges it).
  LogCapture logs;
  const QString broken = bytes("broken.flac", std::string("fLaC") + std::string(60, '\x7f'));
  PostprocessRequest bad = request(broken, at("broken-out.flac"));
  bad.params.insert(QStringLiteral("metadata.write_tags"), QStringLiteral("true"));
  bad.metadata.title = QStringLiteral("x");
  // Tag writing is an extra on top of a finished copy: its failure is logged and does not turn the
  // result into an error.
  EXPECT_TRUE(p.process(bad).ok);
  std::vector<LogRecord> warnings = logs.of(LOGGER, WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.startsWith(QStringLiteral("写标签失败（输出保持原样）: broken-out.flac ")));
  // The failed attempt must leave the copy untouched, byte for byte.
  EXPECT_EQ(read(at("broken-out.flac")), read(broken));
}

// ---------------------------------------------------------------------------------------------
// Validator

TEST_F(PostprocessTest, ValidatorReturnsTheFirstFailedCheck) {
  // One row of the validator table. The digest is optional because only the checks for a changed
  // or deleted source need it; the others run without one.
  struct Case {
    const char* label;
    // Prepares the files and returns the request and the processor's result.
    std::function<std::pair<PostprocessRequest, PostprocessResult>()> setup;
    ValidatorOptions options;
    bool with_digest;
    std::optional<PostprocessFailure> expected;
  };
  // Gives source and output the same half-second length, so a case that uses it fails only through
  // what it changes afterwards or through the kind it asks for.
  auto wav_pair = [this](const char* out_name, AudioKind kind = AudioKind::WAV) {
    const QString src = audio("src.wav", AudioKind::WAV);
    const QString out = audio(out_name, kind);
    return std::pair{request(src, out), ok_result(out)};
  };
  // Content checks share the code "invalid_output" and differ in the third field. Failures written
  // out by hand below leave that field empty, as they come from other checks.
  auto invalid = [](const char* check, QString message) {
    return PostprocessFailure{QStringLiteral("invalid_output"), std::move(message), QString::fromUtf8(check)};
  };
  // The rows follow the order in which the validator is expected to look: the processor's own
  // verdict, the source, the output's existence and identity, its size, extension, content,
  // duration and tags. A file may break several rules, and only the first failure is reported.
  const std::vector<Case> cases = {
      {"passes", [&] { return wav_pair("out.wav"); }, {}, true, std::nullopt},
      {"upper-case extension passes", [&] { return wav_pair("OUT.WAV"); }, {}, false, std::nullopt},
      {"processor failed",
       [&] {
         auto [req, res] = wav_pair("out.wav");
         // A good output file exists, but the processor's own failure counts first. Its code and
         // message are joined into the text of the new failure.
         res = PostprocessResult{false, std::nullopt, {}, std::nullopt, "copy_failed", "磁盘已满"};
         return std::pair{req, res};
       },
       {},
       false,
       PostprocessFailure{"plugin_error", "处理器返回失败: copy_failed: 磁盘已满"}},
      {"no output path",
       [&] {
         auto [req, res] = wav_pair("out.wav");
         // The result still says ok, so success without a path has to be caught separately.
         res.output_path.reset();
         return std::pair{req, res};
       },
       {},
       false,
       PostprocessFailure{"plugin_error", "处理器未给出输出路径"}},
      {"output path is the source",
       [&] {
         auto [req, res] = wav_pair("out.wav");
         // Caught by comparing the paths themselves, which gives another failure than the two
         // cases below, where only the files turn out to be the same.
         res.output_path = req.source_path;
         return std::pair{req, res};
       },
       {},
       false,
       PostprocessFailure{"invalid_output", "输出路径与源文件相同（源文件只读）"}},
      {"source changed",
       [&] {
         auto p = wav_pair("out.wav");
         // The output is still a good file, so nothing but the digest taken before setup can
         // reveal the change.
         test::write_bytes(fs::to_path(p.first.source_path), "changed");
         return p;
       },
       {},
       true,
       PostprocessFailure{"source_modified", "源文件在处理过程中被修改（处理器越权）"}},
      {"source deleted",
       [&] {
         auto p = wav_pair("out.wav");
         // With a digest to compare against, an unreadable source counts as modified and is not
         // skipped.
         stdfs::remove(fs::to_path(p.first.source_path));
         return p;
       },
       {},
       true,
       PostprocessFailure{"source_modified", "源文件处理后不可读（可能被删除）"}},
      {"missing output",
       [&] {
         auto p = wav_pair("out.wav");
         stdfs::remove(fs::to_path(*p.second.output_path));
         return p;
       },
       {},
       false,
       invalid("missing_output", "输出文件不存在")},
      {"symlink to the source",
       [&] {
         const QString src = audio("src.wav", AudioKind::WAV);
         // The two path texts differ, so the link has to be resolved before the comparison can see
         // that both are one file.
         stdfs::create_symlink(fs::to_path(src), dir() / "alias.wav");
         return std::pair{request(src, at("alias.wav")), ok_result(at("alias.wav"))};
       },
       {},
       false,
       invalid("output_is_source", "输出解析后与源文件相同（含硬链接/别名）")},
      {"hard link of the source",
       [&] {
         const QString src = audio("src.wav", AudioKind::WAV);
         // Resolving does not help with a hard link, because both names are real paths. Only the
         // identity of the file shows that they are the same.
         stdfs::create_hard_link(fs::to_path(src), dir() / "link.wav");
         return std::pair{request(src, at("link.wav")), ok_result(at("link.wav"))};
       },
       {},
       false,
       invalid("output_is_source", "输出与源文件为同一实体（硬链接）")},
      {"empty output",
       [&] {
         const QString src = audio("src.wav", AudioKind::WAV);
         // With the minimum size at 0 the size limit cannot catch this file; emptiness is a check
         // of its own.
         return std::pair{request(src, bytes("out.mp3", "")), ok_result(at("out.mp3"))};
       },
       ValidatorOptions{.min_size = 0}, false, invalid("empty_output", "输出文件为空")},
      {"too small",
       [&] {
         const QString src = audio("src.wav", AudioKind::WAV);
         // One byte short of the minimum of 1000. The content is no audio either, but size is
         // judged first.
         return std::pair{request(src, bytes("out.mp3", std::string(999, 'x'))), ok_result(at("out.mp3"))};
       },
       ValidatorOptions{.min_size = 1000}, false, invalid("too_small", "输出文件过小（999 < 1000）")},
      {"ogg output",
       [&] { return wav_pair("out.ogg", AudioKind::OGG); },
       {},
       false,
       invalid("unsupported_extension", "不支持的输出扩展名: '.ogg'")},
      {"text named .mp3",
       [&] {
         const QString src = audio("src.wav", AudioKind::WAV);
         return std::pair{request(src, bytes("out.mp3", "not audio at all\n")), ok_result(at("out.mp3"))};
       },
       {},
       false,
       invalid("not_playable", "输出不是可播放音频（容器/流校验失败）")},
      {"FLAC named .mp3",
       [&] { return wav_pair("out.mp3", AudioKind::FLAC); },
       {},
       false,
       invalid("format_mismatch", "扩展名与实际格式不符: .mp3 vs audio/flac")},
      {"MP3 named .m4a",
       [&] { return wav_pair("out.m4a", AudioKind::MP3); },
       {},
       false,
       invalid("format_mismatch", "扩展名与实际格式不符: .m4a vs audio/mpeg")},
      {"duration at the tolerance",
       [&] {
         auto p = wav_pair("out.wav");
         p.first.metadata.duration_ms = 1500;  // 500 ms off, tolerance 1000 ms
         return p;
       },
       {},
       false,
       std::nullopt},
      {"duration beyond the tolerance",
       [&] {
         auto p = wav_pair("out.wav");
         // The output lasts 500 ms, so this is 1100 ms off and fails. The 1500 ms of the case
         // before is 1000 ms off and still passes, although half of 1500 is only 750: the
         // allowance has a lower bound.
         p.first.metadata.duration_ms = 1600;
         return p;
       },
       {},
       false,
       invalid("duration_mismatch", "时长校验失败: 输出 500ms vs 声明 1600ms")},
      {"half the declared duration is the tolerance",
       [&] {
         auto p = wav_pair("out.wav");
         // For a declared 3000 ms half is 1500 ms, and the output is 2500 ms off, so it fails
         // under the wider allowance as well.
         p.first.metadata.duration_ms = 3000;
         return p;
       },
       {},
       false,
       invalid("duration_mismatch", "时长校验失败: 输出 500ms vs 声明 3000ms")},
      {"declared duration 0 is not checked",
       [&] {
         auto p = wav_pair("out.wav");
         // Zero stands for an unknown length; compared literally, the 500 ms output would be
         // checked against nothing useful.
         p.first.metadata.duration_ms = 0;
         return p;
       },
       {},
       false,
       std::nullopt},
      {"required tags missing",
       [&] {
         const QString src = audio("src.wav", AudioKind::WAV);
         // The title holds only spaces and counts as missing, just like the absent artist. Both
         // are reported together in one failure.
         const QString out = audio("out.flac", AudioKind::FLAC, {{"TITLE", {"   "}}});
         return std::pair{request(src, out), ok_result(out)};
       },
       ValidatorOptions{.require_title = true, .require_artist = true}, false,
       invalid("missing_metadata", "缺少必要元数据: title/artist")},
      {"required tags present",
       [&] {
         const QString src = audio("src.wav", AudioKind::WAV);
         const QString out = audio("out.flac", AudioKind::FLAC, {{"TITLE", {"t"}}, {"ARTIST", {"a"}}});
         return std::pair{request(src, out), ok_result(out)};
       },
       ValidatorOptions{.require_title = true, .require_artist = true}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases reuse file names, so the folder is emptied to keep leftovers of one case out of
    // the next.
    for (const auto& e : stdfs::directory_iterator(dir())) stdfs::remove_all(e.path());
    const QString src = at("src.wav");
    std::optional<QString> digest;
    if (c.with_digest) {
      // The digest has to be taken before setup, which is where a case changes or deletes the
      // source. Setup writes src.wav again, so this relies on the fixture writer producing the
      // same bytes every time; otherwise "passes" would report a modified source.
      test::write_audio(dir() / "src.wav", AudioKind::WAV);
      digest = detail::sha256_file(src);
    }
    auto [req, res] = c.setup();
    EXPECT_EQ(PostprocessValidator(c.options).validate(req, res, digest), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Runner

// A processor whose behaviour the test gives.
class FakeProcessor : public AudioPostprocessor {
 public:
  // Version 1 is the one the runner accepts; the test for a contract mismatch passes 2.
  explicit FakeProcessor(std::function<PostprocessResult(const PostprocessRequest&)> body, int version = 1)
      : body_(std::move(body)), version_(version) {}
  int contract_version() const override { return version_; }
  QString name() const override { return QStringLiteral("fake"); }
  PostprocessResult process(const PostprocessRequest& r) override {
    // Counted before the body runs, so a call that throws is counted too.
    ++calls;
    return body_(r);
  }
  int calls = 0;

 private:
  std::function<PostprocessResult(const PostprocessRequest&)> body_;
  int version_;
};

class PostprocessRunnerTest : public PostprocessTest {
 protected:
  // Only the source is written. The output path stays free, so a file found there later shows that
  // a processor has run.
  void SetUp() override {
    src = audio("src.wav", AudioKind::WAV);
    out = at("out.wav");
  }
  QString src, out;
  DefaultAudioPostprocessor fallback;
};

TEST_F(PostprocessRunnerTest, WithoutProcessorsNothingRuns) {
  PostprocessRun run = run_postprocess(request(src, out));
  // With nothing to run, the outcome is neither a success nor a failure: all three fields stay
  // unset, and a caller has to allow for that.
  EXPECT_FALSE(run.output_path || run.result || run.failure);
  EXPECT_FALSE(exists(out));
}

TEST_F(PostprocessRunnerTest, RequestsThatMustNotRunFailBeforeAnyProcessor) {
  FakeProcessor custom([](const PostprocessRequest&) { return PostprocessResult{}; });
  FakeProcessor newer([](const PostprocessRequest&) { return PostprocessResult{}; }, 2);
  struct Case {
    const char* label;
    PostprocessRequest req;
    AudioPostprocessor* processor;
    PostprocessFailure expected;
  };
  const std::vector<Case> cases = {
      {"same file through ..",
       request(src, tmp.path() + QStringLiteral("/sub/../src.wav")),
       &custom,
       {"bad_request", "输出路径与源文件相同（源文件只读）"}},
      {"missing source", request(at("gone.wav"), out), &custom, {"bad_request", "源文件不存在: " + at("gone.wav")}},
      {"contract version", request(src, out), &newer, {"contract_mismatch", "处理器契约版本不符: 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PostprocessRun run = run_postprocess(c.req, c.processor, nullptr, &fallback);
    // A refused request is final: the fallback is available in each case but is not tried, even
    // when only the custom processor's version is at fault.
    EXPECT_EQ(run.failure, c.expected);
    EXPECT_FALSE(run.output_path || run.result);
  }
  EXPECT_EQ(custom.calls + newer.calls, 0);
  EXPECT_FALSE(exists(out));
}

TEST_F(PostprocessRunnerTest, TheSameObjectAsFallbackRunsOnce) {
  // The empty result does not claim success, so the runner would normally go on to the fallback.
  // Here that is the same object, and a second run could only repeat the first.
  FakeProcessor once([](const PostprocessRequest&) { return PostprocessResult{}; });
  PostprocessRun run = run_postprocess(request(src, out), &once, nullptr, &once);
  EXPECT_EQ(once.calls, 1);
  EXPECT_EQ(run.failure->error_code, QStringLiteral("plugin_error"));
}

TEST_F(PostprocessRunnerTest, DefaultProcessorAloneGivesAValidatedCopy) {
  PostprocessRun run = run_postprocess(request(src, out), nullptr, nullptr, &fallback);
  EXPECT_EQ(run.output_path, out);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->ok);
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(read(out), read(src));
}

TEST_F(PostprocessRunnerTest, CancellationSignalsPassAndStopTheChain) {
  // A thrown type that is not derived from std::exception, which a handler for std::exception
  // alone would not see.
  struct NotAnError {};
  const std::vector<std::pair<const char*, std::function<void()>>> throwers = {
      {"CancelledError", [] { throw CancelledError(); }},
      {"message ' Cancelled '", [] { throw std::runtime_error(" Cancelled "); }},
      {"message 已取消", [] { throw std::runtime_error("已取消"); }},
      {"no std::exception", [] { throw NotAnError{}; }},
  };
  // Cancellation is recognised by type or by the whole message, after stripping spaces and
  // ignoring case. An exception outside std::exception passes through as well, since it cannot be
  // folded into an error text.
  for (const auto& [label, thrower] : throwers) {
    SCOPED_TRACE(label);
    FakeProcessor custom([&](const PostprocessRequest&) -> PostprocessResult {
      thrower();
      return {};
    });
    FakeProcessor after([](const PostprocessRequest&) { return PostprocessResult{}; });
    EXPECT_ANY_THROW(run_postprocess(request(src, out), &custom, nullptr, &after));
    // Falling back after a cancellation would carry on with work that was meant to stop.
    EXPECT_EQ(after.calls, 0);
  }
  // The request's own hook, asked before the first processor.
  PostprocessRequest r = request(src, out);
  r.check_cancelled = [] { throw CancelledError(); };
  EXPECT_THROW(run_postprocess(r, nullptr, nullptr, &fallback), CancelledError);
  EXPECT_FALSE(exists(out));
}

TEST_F(PostprocessRunnerTest, ProcessorErrorsAreFoldedAndTheFallbackRuns) {
  LogCapture logs;
  FakeProcessor custom(
      [](const PostprocessRequest&) -> PostprocessResult { throw std::runtime_error("cancelled due to disk full"); });
  // The message begins with "cancelled" but says more, so it is an ordinary error. Matching only
  // part of the text would abort the chain here.
  PostprocessRun run = run_postprocess(request(src, out), &custom, nullptr, &fallback);
  EXPECT_EQ(run.output_path, out);
  // Once the fallback succeeds, the first processor's error remains only in the log and not in the
  // outcome.
  EXPECT_EQ(run.failure, std::nullopt);
  std::vector<LogRecord> errors = logs.of(LOGGER, ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, QStringLiteral("后处理处理器异常（fake）: cancelled due to disk full"));
  EXPECT_FALSE(errors[0].traceback.isEmpty());

  // Without a fallback the same exception comes back as a failure and is not thrown. This run
  // follows the log check because it would add a second error record.
  PostprocessRun alone = run_postprocess(request(src, at("o2.wav")), &custom);
  EXPECT_EQ(alone.failure,
            (PostprocessFailure{"plugin_error", "处理器异常: RuntimeError: cancelled due to disk full"}));
}

TEST_F(PostprocessRunnerTest, FallbackStartsFromACleanOutputPath) {
  LogCapture logs;
  // Starts as true so that the test also fails if the second processor is never called.
  bool output_there_for_fallback = true;
  FakeProcessor custom([&](const PostprocessRequest& r) {
    // Claims success for a file that is not audio, so it is the validator that rejects it. The
    // rejected file has to be gone before the next processor starts, or it could be taken for that
    // one's work.
    test::write_bytes(fs::to_path(r.output_path), "not audio");
    return ok_result(r.output_path);
  });
  FakeProcessor second([&](const PostprocessRequest& r) {
    output_there_for_fallback = exists(r.output_path);
    return DefaultAudioPostprocessor().process(r);
  });
  PostprocessRun run = run_postprocess(request(src, out), &custom, nullptr, &second);
  EXPECT_FALSE(output_there_for_fallback);
  EXPECT_EQ(run.output_path, out);
  EXPECT_EQ(read(out), read(src));
  std::vector<LogRecord> warnings = logs.of(LOGGER, WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0].message,
      QStringLiteral("后处理输出校验失败（fake -> out.wav）: invalid_output 输出不是可播放音频（容器/流校验失败）"));
}

TEST_F(PostprocessRunnerTest, ATouchedSourceFailsEveryProcessor) {
  FakeProcessor changes([&](const PostprocessRequest& r) {
    // The source is replaced by valid audio of another length, and the copy made from it is
    // faithful. Only the comparison with the digest from before the run can tell that something is
    // wrong.
    test::write_audio(fs::to_path(r.source_path), AudioKind::WAV, {}, 0.25);
    return DefaultAudioPostprocessor().process(r);
  });
  PostprocessRun changed = run_postprocess(request(src, out), &changes, nullptr, &fallback);
  // The fallback cannot repair this: its copy comes from the changed source and is measured
  // against the same earlier digest.
  EXPECT_EQ(changed.failure, (PostprocessFailure{"source_modified", "源文件在处理过程中被修改（处理器越权）"}));

  // Puts the source back, since the next run takes its own digest at the start and needs a file to
  // read.
  test::write_audio(fs::to_path(src), AudioKind::WAV);
  FakeProcessor deletes([&](const PostprocessRequest& r) {
    stdfs::remove(fs::to_path(r.source_path));
    // The result does not claim success, yet the missing source is what gets reported, as the more
    // serious finding.
    return PostprocessResult{};
  });
  PostprocessRun deleted = run_postprocess(request(src, out), &deletes, nullptr, &fallback);
  EXPECT_EQ(deleted.failure, (PostprocessFailure{"source_modified", "源文件处理后不可读（可能被删除）"}));
}

TEST_F(PostprocessRunnerTest, WhenBothFailTheFallbacksFailureIsReturnedAndItsOutputStays) {
  // Plain text copies without trouble but is not playable, so the fallback fails in validation and
  // not in the copy itself.
  const QString text_src = bytes("song.mp3", "plain text");
  const QString text_out = at("song-out.mp3");
  FakeProcessor custom(
      [](const PostprocessRequest&) { return PostprocessResult{false, std::nullopt, {}, std::nullopt, "x", "y"}; });
  PostprocessRun run = run_postprocess(request(text_src, text_out), &custom, nullptr, &fallback);
  // The custom processor's "x" and "y" do not appear: the last processor's failure is the one
  // returned.
  EXPECT_EQ(run.failure,
            (PostprocessFailure{"invalid_output", "输出不是可播放音频（容器/流校验失败）", "not_playable"}));
  // The last output is not cleared away after a failed validation. Whether the file exists
  // therefore says nothing about success; callers have to look at the failure.
  EXPECT_TRUE(exists(text_out));
}

}  // namespace
}  // namespace corvalen::application
