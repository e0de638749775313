/*
 * Serves reads from an in-memory copy of the file's start and turns to pread for bytes beyond it.
 * open fills that copy and settles the length to show; readBlock and seek then share one position,
 * which seek may leave past the end and readBlock advances by the bytes it delivered.
 */
#include "providers/content_stream.h"

#include "util/errors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <unistd.h>

namespace corvalen::providers {

ContentStream::ContentStream(fs::UniqueFd fd, std::string name, long length, std::string head)
    : fd_(std::move(fd)), name_(std::move(name)), length_(std::max(0L, length)), head_(std::move(head)) {
  // isOpen tests the two sizes for equality, so a longer head would make a stream without a
  // descriptor look closed.
  if (head_.size() > size_t(length_)) head_.resize(size_t(length_));
}

ContentStream::~ContentStream() = default;

std::unique_ptr<ContentStream> ContentStream::open(const std::filesystem::path& path) {
  int64_t size = 0;
  fs::UniqueFd fd = fs::open_regular(path, true, &size);
  const long length = long(size);
  std::string head(std::min(size_t(length), HEAD_MAX), '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_fs_error("read", path.string(), errno);
    if (n == 0) break;
    got += size_t(n);
  }
  // A file that shrank since its status was read ends where its bytes end.
  head.resize(got);
  // If 100 bytes were expected and 60 came, the stream shows 60; a full head leaves the length as
  // it was.
  const long shown = got < size_t(std::min(long(HEAD_MAX), length)) ? long(got) : length;
  return std::make_unique<ContentStream>(std::move(fd), path.string(), shown, std::move(head));
}

TagLib::ByteVector ContentStream::readBlock(unsigned long length) {
  if (length == 0 || position_ >= length_) return {};
  // A byte vector's size is an unsigned int: a damaged header asking for more gets that much.
  const size_t want = size_t(std::min<unsigned long>(
      {length, static_cast<unsigned long>(length_ - position_), std::numeric_limits<unsigned>::max()}));
  const size_t from = size_t(position_);
  if (from + want <= head_.size()) {
    position_ += long(want);
    return TagLib::ByteVector(head_.data() + from, static_cast<unsigned>(want));
  }
  TagLib::ByteVector out(static_cast<unsigned>(want));
  size_t got = 0;
  // A read may straddle the head's end: with a full head of 65536 bytes, 1000 bytes from 65000
  // take 536 here and 464 from pread at offset 65536.
  if (from < head_.size()) {
    got = head_.size() - from;
    std::copy_n(head_.data() + from, got, out.data());
  }
  while (got < want && fd_) {
    const ssize_t n = ::pread(fd_.get(), out.data() + got, want - got, off_t(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!read_error_) read_error_ = errno;
      break;
    }
    if (n == 0) break;  // the file shrank: it ends here
    got += size_t(n);
  }
  out.resize(static_cast<unsigned>(got));
  position_ += long(got);
  return out;
}

void ContentStream::seek(long offset, Position p) {
  const long base = p == Beginning ? 0 : p == Current ? position_ : length_;
  if (offset < 0 && base + offset < 0) return;
  // Caps the sum at LONG_MAX, since signed overflow is undefined; base is never negative, so a
  // negative offset cannot overflow.
  position_ = offset > 0 && base > LONG_MAX - offset ? LONG_MAX : base + offset;
}

}  // namespace corvalen::providers
