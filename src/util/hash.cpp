#include "util/hash.h"

#include "util/errors.h"
#include "util/fs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace corvalen::hash {

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool done = false;
};

namespace {

// The algorithms are fetched from the provider once: handing EVP_sha256() to every digest makes
// OpenSSL look the implementation up again each time, under its store's lock, which the reader
// threads of a scan then contend on.
const EVP_MD* algorithm(Digest::Kind kind) {
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  const EVP_MD* md = kind == Digest::SHA256 ? sha256 : sha1;
  return md ? md : kind == Digest::SHA256 ? EVP_sha256() : EVP_sha1();
}

// One read buffer per thread, kept: a fresh 1 MiB block per file is a mapping of its own, mapped
// and unmapped again under the process's memory lock, on every reader thread at once.
char* chunk_buffer() {
  thread_local std::unique_ptr<char[]> buf;
  // Uninitialised on purpose: zero-filling 1 MiB is a visible share of a scan of small files.
  if (!buf) buf.reset(new char[FILE_CHUNK]);
  return buf.get();
}

}  // namespace

Digest::Digest(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, algorithm(kind), nullptr);
}

Digest::~Digest() { EVP_MD_CTX_free(impl_->ctx); }

void Digest::update(const void* data, size_t n) {
  if (n) EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string Digest::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Digest d(Digest::SHA256);
  d.update(bytes);
  return d.hex();
}

std::string sha1_hex(std::string_view bytes) {
  Digest d(Digest::SHA1);
  d.update(bytes);
  return d.hex();
}

QString sha256_hex(const QString& text) {
  QByteArray b = text.toUtf8();
  return QString::fromLatin1(sha256_hex(std::string_view(b.constData(), static_cast<size_t>(b.size()))));
}

QString sha1_hex(const QString& text) {
  QByteArray b = text.toUtf8();
  return QString::fromLatin1(sha1_hex(std::string_view(b.constData(), static_cast<size_t>(b.size()))));
}

std::string sha256_fd(int fd, const std::filesystem::path& shown, const FdReading& how) {
  Digest d(Digest::SHA256);
  char* buf = chunk_buffer();
  uint64_t total = 0;
  if (how.head) {
    how.head->clear();
    how.head->reserve(std::min<uint64_t>(how.keep, how.expected_size.value_or(how.keep)));
  }
  for (;;) {
    if (how.before_read) how.before_read();
    ssize_t n = ::read(fd, buf, FILE_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("read", shown.string(), errno);
    }
    if (n == 0) break;
    d.update(buf, static_cast<size_t>(n));
    if (how.head && how.head->size() < how.keep)
      how.head->append(buf, std::min(static_cast<size_t>(n), how.keep - how.head->size()));
    total += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < FILE_CHUNK && how.expected_size == total) break;
  }
  if (how.bytes_read) *how.bytes_read = total;
  return d.hex();
}

std::string sha256_fd(int fd, const std::filesystem::path& shown, const std::function<void()>& before_read,
                      uint64_t* bytes_read) {
  FdReading how;
  how.before_read = before_read;
  how.bytes_read = bytes_read;
  return sha256_fd(fd, shown, how);
}

std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& before_read,
                        uint64_t* bytes_read) {
  // Never waits on a FIFO or a device: only a regular file is read.
  const fs::UniqueFd fd = fs::open_regular(path);
  return sha256_fd(fd.get(), path, before_read, bytes_read);
}

}  // namespace corvalen::hash
