#pragma once
// The platform logins kept on this computer: one account per platform id, all in
// platform_credentials.json in the data folder (mode 0600 in a 0700 folder).
//
// The plain token and cookie exist only inside that file: every text this module produces (log
// lines, the text form of a record) masks them. Reading never fails on missing or damaged
// content (no file means no accounts, a damaged entry is skipped); failures of the file system
// itself reach the caller. An older single-account file (format 1) is read as that platform's
// account and becomes format 2 at the next save.
#include "util/json.h"

#include <QString>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::providers::platform {

inline constexpr const char* CREDENTIALS_FILENAME = "platform_credentials.json";
inline constexpr int CREDENTIALS_SCHEMA_VERSION = 2;
inline const QString DEFAULT_PLATFORM = QStringLiteral("netease");

// Platform-specific values in their order (Xiaoyuzhou keeps "refresh_token" and "device_id").
using TextMap = std::vector<std::pair<QString, QString>>;

struct PlatformCredential {
  QString platform = DEFAULT_PLATFORM;
  QString token{};
  QString cookie{};
  QString user_id{};
  QString nickname{};
  double obtained_at = 0.0;  // seconds since the Unix epoch, set by the provider
  TextMap extra{};

  bool has_secret() const { return !token.isEmpty() || !cookie.isEmpty(); }
  // The value of an `extra` key, empty when there is none.
  QString extra_value(const QString& key) const;
  // Sets an `extra` key in its place, or appends it.
  void set_extra(const QString& key, const QString& value);

  // The seven members in field order.
  Json to_json() const;
  // A record read tolerantly from a stored value. Throws std::invalid_argument
  // "凭据文件顶层必须是 JSON 对象" for a value that is not an object, and std::invalid_argument when
  // "obtained_at" cannot be read as a number.
  static PlatformCredential from_json(const Json& value);
  // PlatformCredential(platform='qq', user_id='12345', nickname='', token=, cookie=***): the
  // secrets masked.
  QString repr() const;

  bool operator==(const PlatformCredential&) const = default;
};

// Accounts by platform id, in file order.
using CredentialMap = std::vector<std::pair<QString, PlatformCredential>>;

// <data folder>/platform_credentials.json (the data folder is created, and kept private).
std::filesystem::path default_credentials_path();

// The one reader and writer of the credentials file. No cache: every operation reads the file
// anew. Writes go through a unique exclusive temporary and an atomic rename, one at a time per
// file within the process, so concurrent saves of different platforms all survive.
class CredentialStore {
 public:
  explicit CredentialStore(std::optional<std::filesystem::path> path = std::nullopt);

  const std::filesystem::path& path() const { return path_; }

  std::optional<PlatformCredential> load(const QString& platform = DEFAULT_PLATFORM) const;
  CredentialMap load_all() const;
  // Stores the record under its platform (in its place, or appended); returns the path.
  std::filesystem::path save(const PlatformCredential& credential) const;
  // Absent: deletes the whole file. Otherwise removes that platform's entry (the file goes with
  // the last one). True when something was removed.
  bool clear(const std::optional<QString>& platform = std::nullopt) const;
  bool has_credentials(const std::optional<QString>& platform = std::nullopt) const;

 private:
  CredentialMap read_all() const;
  void write_all(const CredentialMap& accounts) const;

  std::filesystem::path path_;
};

}  // namespace corvalen::providers::platform
