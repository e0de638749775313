#include "util/hash.h"

#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

using namespace corvalen;

namespace {

std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

}  // namespace

// One read gives the digest and the file's start; the size the caller expects only ends the read
// early when the file really ends there.
TEST(Sha256Fd, KeepsTheStartAndReadsToTheEnd) {
  constexpr size_t keep = 1000;
  struct Case {
    size_t size;
    std::optional<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {0, std::nullopt},
      {1, 1},
      {keep - 1, keep - 1},
      {keep, keep},
      {keep + 1, std::nullopt},
      {4000, 4000},
      // The file grew since its status was taken: read to its real end.
      {4000, 1000},
      // It shrank: the expected size is never reached.
      {4000, 9000},
      {hash::FILE_CHUNK, hash::FILE_CHUNK},
      {hash::FILE_CHUNK + 5, hash::FILE_CHUNK + 5},
      {hash::FILE_CHUNK + 5, hash::FILE_CHUNK},
  };
  QTemporaryDir tmp;
  const std::filesystem::path path = fs::to_path(tmp.path()) / "f";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " expected " << c.expected.value_or(-1));
    const std::string bytes = noise(c.size);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string head = "left over";
    uint64_t total = 0;
    hash::FdReading how;
    how.bytes_read = &total;
    how.head = &head;
    how.keep = keep;
    how.expected_size = c.expected;
    EXPECT_EQ(hash::sha256_fd(fd.get(), path, how), hash::sha256_hex(bytes));
    EXPECT_EQ(total, c.size);
    EXPECT_EQ(head, bytes.substr(0, keep));
  }
}
