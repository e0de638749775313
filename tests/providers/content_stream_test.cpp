#include "providers/content_stream.h"

#include "providers/audio_file.h"
#include "support/audio_fixtures.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/tfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>

using namespace corvalen;
using namespace corvalen::providers;
using corvalen::test::AudioKind;
namespace stdfs = std::filesystem;

namespace {

std::string read_head(const stdfs::path& path, size_t n) {
  std::string all = fs::read_file(path);
  return all.substr(0, n);
}

// A stream over the file with its first `head` bytes given, as the scan makes it.
std::unique_ptr<ContentStream> stream_over(const stdfs::path& path, size_t head) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const long length = long(stdfs::file_size(path));
  return std::make_unique<ContentStream>(std::move(fd), path.string(), length, read_head(path, head));
}

// What a run of seeks and reads shows, step by step.
std::vector<std::string> walk(TagLib::IOStream& s) {
  std::vector<std::string> out;
  const long n = s.length();
  const auto read = [&](unsigned long k) {
    const TagLib::ByteVector v = s.readBlock(k);
    out.push_back(std::string(v.data(), v.size()) + "@" + std::to_string(s.tell()));
  };
  out.push_back("length " + std::to_string(n));
  read(12);
  read(0);
  s.seek(7, TagLib::IOStream::Current);
  read(30);
  s.seek(-20, TagLib::IOStream::End);
  read(100);  // across the end
  read(5);    // at the end
  s.seek(n / 2);
  read(static_cast<unsigned long>(n));  // more than is left
  s.seek(n + 40);                       // past the end
  read(8);
  s.seek(-3, TagLib::IOStream::Current);  // still past the end
  read(8);
  s.seek(10);
  s.seek(-11, TagLib::IOStream::Current);  // before the start
  read(4);
  s.seek(-1);
  read(4);
  s.clear();
  s.seek(0);
  read(static_cast<unsigned long>(n) + 1000);
  return out;
}

std::string properties_of(const OpenedAudio& o) {
  return o.file->properties().toString().to8Bit(true) + " length " + std::to_string(length_seconds(*o.file));
}

}  // namespace

// On real files of every format, the stream answers every seek and read as TagLib's own file
// stream does, whether the file's start is held in memory whole, in part or not at all, and the
// tags and lengths read through it are the same.
TEST(ContentStream, AnswersAsTagLibsFileStream) {
  const std::vector<std::pair<const char*, AudioKind>> kinds = {
      {"a.wav", AudioKind::WAV}, {"a.flac", AudioKind::FLAC}, {"a.mp3", AudioKind::MP3},
      {"a.ogg", AudioKind::OGG}, {"a.m4a", AudioKind::M4A},
  };
  QTemporaryDir tmp;
  for (const auto& [name, kind] : kinds) {
    const stdfs::path path = fs::to_path(tmp.path()) / name;
    test::write_audio(path, kind, {{"TITLE", {"标题"}}, {"ARTIST", {"A", "B"}}, {"DATE", {"2001"}}});
    const size_t size = stdfs::file_size(path);
    TagLib::FileStream plain(path.c_str(), true);
    const std::vector<std::string> expected = walk(plain);
    std::optional<OpenedAudio> reference = open_by_content(fs::from_path(path), true);
    ASSERT_TRUE(reference) << name;
    for (size_t head : {size_t(0), size_t(37), size}) {
      SCOPED_TRACE(std::string(name) + " head " + std::to_string(head));
      std::unique_ptr<ContentStream> s = stream_over(path, head);
      EXPECT_EQ(walk(*s), expected);
      std::optional<OpenedAudio> o = open_by_content(stream_over(path, head));
      ASSERT_TRUE(o);
      EXPECT_EQ(o->format, reference->format);
      EXPECT_EQ(properties_of(*o), properties_of(*reference));
    }
    std::optional<OpenedAudio> by_path = open_by_content(fs::from_path(path));
    ASSERT_TRUE(by_path) << name;
    EXPECT_EQ(properties_of(*by_path), properties_of(*reference)) << name;
  }
}

// The stream shows the file as long as it was when it was made: a file that shrinks ends early,
// one that grows shows no more, and the start held in memory stays what was read.
TEST(ContentStream, FileChangingSizeWhileRead) {
  QTemporaryDir tmp;
  const stdfs::path path = fs::to_path(tmp.path()) / "f";
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += std::to_string(i % 10);
  test::write_bytes(path, bytes);
  std::unique_ptr<ContentStream> s = stream_over(path, 100);
  ASSERT_EQ(s->length(), 3000);

  ASSERT_EQ(::truncate(path.c_str(), 2000), 0);
  s->seek(1990);
  EXPECT_EQ(s->readBlock(50), TagLib::ByteVector(bytes.data() + 1990, 10));
  EXPECT_EQ(s->tell(), 2000);
  s->seek(2500);
  EXPECT_TRUE(s->readBlock(10).isEmpty());
  EXPECT_EQ(s->read_error(), 0);

  test::write_bytes(path, std::string(5000, 'x'));
  EXPECT_EQ(s->length(), 3000);
  s->seek(2990);
  EXPECT_EQ(s->readBlock(50), TagLib::ByteVector(10, 'x'));
  s->seek(0);
  EXPECT_EQ(s->readBlock(100), TagLib::ByteVector(bytes.data(), 100));
}

// A read that fails is told apart from the end of the file, and a file that cannot be opened
// (a FIFO among them, which is never waited on) fails at once.
TEST(ContentStream, UnreadableFile) {
  QTemporaryDir tmp;
  const stdfs::path path = fs::to_path(tmp.path()) / "a.wav";
  test::write_audio(path, AudioKind::WAV);
  const std::string head = read_head(path, 20);
  auto s = std::make_unique<ContentStream>(fs::UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), path.string(),
                                           long(stdfs::file_size(path)), head);
  s->seek(10);
  EXPECT_EQ(s->readBlock(5), TagLib::ByteVector(head.data() + 10, 5));
  EXPECT_EQ(s->read_error(), 0);
  EXPECT_EQ(s->readBlock(100).size(), 5u);  // what was held, then the failed read
  EXPECT_EQ(s->read_error(), EBADF);
  auto unreadable = std::make_unique<ContentStream>(fs::UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)),
                                                    path.string(), long(stdfs::file_size(path)), head);
  EXPECT_THROW(open_by_content(std::move(unreadable)), stdfs::filesystem_error);

  EXPECT_THROW(ContentStream::open(fs::to_path(tmp.path()) / "missing.wav"), stdfs::filesystem_error);
  const stdfs::path fifo = fs::to_path(tmp.path()) / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    ContentStream::open(fifo);
    FAIL() << "a FIFO opened";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), fs::NOT_REGULAR);
  }
  try {
    open_by_content(fs::from_path(fifo));
    FAIL() << "a FIFO opened";
  } catch (const AudioOpenError& e) {
    EXPECT_STREQ(e.what(), "not a regular file");
  }
}
