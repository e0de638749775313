#pragma once
// The vocabulary every update step shares: version texts and their order, the rule for acceptable
// resource addresses, the update manifest and its record, and the update error family. Pure
// functions: no files, no network, no logging.
#include "util/errors.h"
#include "util/json.h"

#include <QMetaType>
#include <QString>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvalen::updates {

inline constexpr int SCHEMA_VERSION = 1;
// The largest package a manifest may announce, and the most bytes one download may bring.
inline constexpr std::uint64_t DOWNLOAD_LIMIT = 4294967296ULL;

// The failures a user may see; the message is a finished text shown unchanged.
class UpdateError : public std::runtime_error, public NamedError {
 public:
  explicit UpdateError(const QString& message) : std::runtime_error(message.toStdString()) {}
  const char* type_name() const noexcept override { return "UpdateError"; }
};
class ManifestError : public UpdateError {
 public:
  using UpdateError::UpdateError;
  const char* type_name() const noexcept override { return "ManifestError"; }
};
class DownloadError : public UpdateError {
 public:
  using UpdateError::UpdateError;
  const char* type_name() const noexcept override { return "DownloadError"; }
};
class HashMismatch : public DownloadError {
 public:
  using DownloadError::DownloadError;
  const char* type_name() const noexcept override { return "HashMismatch"; }
};
class UpdateCancelled : public UpdateError {
 public:
  using UpdateError::UpdateError;
  const char* type_name() const noexcept override { return "UpdateCancelled"; }
};

// (major, minor, patch, 1 for a release / 0 for a pre-release).
using VersionTuple = std::array<std::int64_t, 4>;

// Throws std::invalid_argument "无法解析版本号：<display form>".
VersionTuple parse_version(const QString& text);
// A JSON value where a version text is expected: a non-text throws "版本号必须是字符串：…".
VersionTuple parse_version(const Json& value);
// 1, 0 or -1; the left text is parsed first.
int compare_versions(const QString& left, const QString& right);

// Throws ManifestError unless the address is https (or http with allow_http), has a host and
// carries no user name or password.
void require_secure_url(const QString& url, bool allow_http = false);
void require_secure_url(const Json& value, bool allow_http = false);

struct Manifest {
  QString version{};
  QString platform{};
  QString artifact_url{};
  QString sha256{};
  std::uint64_t size = 0;
  int schema = SCHEMA_VERSION;
  QString channel = QStringLiteral("stable");
  QString released_at{};
  QString min_version = QStringLiteral("0.0.0");
  double rollout = 1.0;
  bool mandatory = false;
  QString notes{};
  QString notes_url{};

  bool operator==(const Manifest&) const = default;
  Json to_dict() const;
};

struct ParseOptions {
  std::optional<QString> platform{};
  bool allow_http = false;
};
// A decoded manifest document to its record; throws ManifestError at the first broken rule.
Manifest parse_manifest(const Json& payload, const ParseOptions& options = {});

// Strict UTF-8 JSON into a document whose integers too wide for 64 bits keep their digits (as a
// binary value holding the text), so that a size of 30 digits is still an integer. Throws
// DecodeError.
Json parse_manifest_json(std::string_view bytes);

// The display form of a JSON value (texts quoted, True/None, lists and maps).
QString display_form(const Json& value);

}  // namespace corvalen::updates

Q_DECLARE_METATYPE(corvalen::updates::Manifest)
