#include "util/hash.h"

#include "util/errors.h"
#include "util/fs.h"

#include <openssl/evp.h>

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

Digest::Digest(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, kind == SHA256 ? EVP_sha256() : EVP_sha1(), nullptr);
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

std::string sha256_fd(int fd, const std::filesystem::path& shown, const std::function<void()>& before_read,
                      uint64_t* bytes_read) {
  Digest d(Digest::SHA256);
  // Uninitialised on purpose: zero-filling 1 MiB per file is a visible share of a scan.
  std::unique_ptr<char[]> buf(new char[FILE_CHUNK]);
  uint64_t total = 0;
  for (;;) {
    if (before_read) before_read();
    ssize_t n = ::read(fd, buf.get(), FILE_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("read", shown.string(), errno);
    }
    if (n == 0) break;
    d.update(buf.get(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  if (bytes_read) *bytes_read = total;
  return d.hex();
}

std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& before_read,
                        uint64_t* bytes_read) {
  // Never waits on a FIFO or a device: only a regular file is read.
  const fs::UniqueFd fd = fs::open_regular(path);
  return sha256_fd(fd.get(), path, before_read, bytes_read);
}

}  // namespace corvalen::hash
