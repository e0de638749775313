#pragma once
// SHA-256 and SHA-1 through OpenSSL's EVP interface, as lower-case hexadecimal digests.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen::hash {

class Digest {
 public:
  enum Kind { SHA256, SHA1 };
  explicit Digest(Kind kind = SHA256);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string hex();  // finishes the digest; the object can't be updated afterwards

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
QString sha256_hex(const QString& text);  // of the text's UTF-8 bytes
QString sha1_hex(const QString& text);

constexpr size_t FILE_CHUNK = 1 << 20;  // 1 MiB
// Streams a file through SHA-256. `before_read` (optional) runs before every read and may throw
// (a deadline or a cancellation). File-system failures throw std::filesystem::filesystem_error.
// Only a regular file is read (a FIFO or a device fails at once, EINVAL).
std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& before_read = {},
                        uint64_t* bytes_read = nullptr);
// The same over an open file, from its current position; `shown` names it in failures.
std::string sha256_fd(int fd, const std::filesystem::path& shown, const std::function<void()>& before_read = {},
                      uint64_t* bytes_read = nullptr);

// How sha256_fd reads, for a caller that wants more of the one read than the digest.
struct FdReading {
  std::function<void()> before_read;  // runs before every read and may throw
  uint64_t* bytes_read = nullptr;
  // The first bytes read, up to `keep` of them, are copied here as well: a caller that parses
  // the file's start next need not read it again.
  std::string* head = nullptr;
  size_t keep = 0;
  // The file's size as its status gave it. A read that stops short exactly there is taken for the
  // end, which saves the read that would find nothing more (a file that grew is read to its end).
  std::optional<uint64_t> expected_size;
};
std::string sha256_fd(int fd, const std::filesystem::path& shown, const FdReading& how);

}  // namespace corvalen::hash
