#pragma once
// A read-only TagLib stream over an open regular file. TagLib's own file stream makes a system
// call for every seek, tell and length (some 25 to open one small WAV) and reads the file's start
// again for every format it tries. This one keeps the position and the length in memory, reads
// with pread(2) on its descriptor, and serves the file's first bytes from a copy taken when the
// file was read: the scan reads each file once for its digest, and parsing a file that fits in
// that copy makes no system call of its own.
#include "util/fs.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <taglib/tiostream.h>

namespace corvalen::providers {

class ContentStream : public TagLib::IOStream {
 public:
  // How much of a file's start is kept in memory when the stream is made: the whole of a small
  // file, the tag headers of a large one. Below the allocator's threshold for mapping a block of
  // its own, so that one copy per file costs no system call either.
  static constexpr size_t HEAD_MAX = 64 * 1024;

  // `fd` is an open regular file, `length` the bytes the stream shows (reads end there, whatever
  // the file holds by then) and `head` the file's first bytes as already read (at most `length`).
  // When the head holds the whole length, the descriptor may be closed (an empty one): nothing is
  // read from it.
  ContentStream(fs::UniqueFd fd, std::string name, long length, std::string head = {});
  ~ContentStream() override;

  // Opens a regular file for reading (never waiting on a FIFO or a device) and reads its start.
  // Throws std::filesystem::filesystem_error.
  static std::unique_ptr<ContentStream> open(const std::filesystem::path& path);

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  // The stream is read-only: writes change nothing, as on a read-only TagLib file stream.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long = 0, unsigned long = 0) override {}
  void removeBlock(unsigned long = 0, unsigned long = 0) override {}
  void truncate(long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return fd_ || head_.size() == size_t(length_); }
  // A position before the start is refused (the position stays); one past the end is kept, and
  // reads there give nothing.
  void seek(long offset, Position p = Beginning) override;
  long tell() const override { return position_; }
  long length() override { return length_; }

  // The file's first bytes as held in memory (all of a small file).
  const std::string& head() const { return head_; }

  // The errno of the first read that failed, 0 when none did. TagLib takes a failed read for
  // the end of the file, so a caller that must tell a damaged file from an unreadable one asks.
  int read_error() const { return read_error_; }

 private:
  fs::UniqueFd fd_;
  std::string name_;
  long length_ = 0;
  long position_ = 0;
  std::string head_;
  int read_error_ = 0;
};

}  // namespace corvalen::providers
