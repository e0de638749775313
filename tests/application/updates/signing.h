#pragma once
// A throw-away Ed25519 key pair for signed manifests, and the seams that make the update fetch
// trust it and a test CA.
#include "application/updates/sources.h"

#include <QByteArray>
#include <QString>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>

namespace corvalen::test {

class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("ed25519 keygen");
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  QString public_base64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), static_cast<int>(n)).toBase64());
  }
  // The detached signature file's content: base64 of the 64 signature bytes.
  std::string sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char*>(sig), static_cast<int>(n)).toBase64().toStdString();
  }

 private:
  EVP_PKEY* key_;
};

// For the life of the object the update requests trust `ca_file` and manifests signed by `key`.
class TrustedUpdates {
 public:
  TrustedUpdates(const std::string& ca_file, const QString& public_key) {
    old_ca_ = updates::UpdateSeams::ca_bundle().set([ca_file] { return ca_file; });
    old_key_ = updates::UpdateSeams::public_key().set([public_key] { return public_key; });
  }
  ~TrustedUpdates() {
    updates::UpdateSeams::ca_bundle().set(std::move(old_ca_));
    updates::UpdateSeams::public_key().set(std::move(old_key_));
  }
  TrustedUpdates(const TrustedUpdates&) = delete;
  TrustedUpdates& operator=(const TrustedUpdates&) = delete;

 private:
  std::function<std::string()> old_ca_;
  std::function<QString()> old_key_;
};

}  // namespace corvalen::test
