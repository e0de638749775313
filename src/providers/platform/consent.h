#pragma once
// Data-access consent: the one wording the user agrees to (with its version and hash), the
// records kept in platform_consent.json, and the gate before every playlist read of a logged-in
// account.
//
// Logging in and allowing playlists to be read are two acts. A record holds only the platform,
// an irreversible account reference, the text version, the state, the time and two evidence
// fields; never a token, cookie or playlist content. The gate fails closed and only reads.
#include "contracts/consent.h"
#include "providers/platform/credentials.h"
#include "util/json.h"

#include <QString>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::providers::platform {

using contracts::ConsentRecord;
using contracts::ConsentState;

// ---- The consent texts ----------------------------------------------------------------------

// A grant under any other version no longer allows reading.
inline const QString CONSENT_TEXT_VERSION = QStringLiteral("v3");
// The generation of the consent dialog: stored as evidence, never decided on.
inline const QString CONSENT_UI_VERSION = QStringLiteral("2");
// The body, with the one placeholder "{platform_label}".
extern const QString CONSENT_BODY_TEMPLATE;
inline const QString CHECKBOX_TEXT = QStringLiteral("我已阅读并同意上述条款");
inline const QString TERMS_LINK_TEXT = QStringLiteral("《用户协议》");
inline const QString PRIVACY_LINK_TEXT = QStringLiteral("《隐私政策》");
inline const QString LINKS_HINT_TEXT = QStringLiteral("链接可在浏览器打开完整文本");
// The product site's pages (build settings).
extern const QString TERMS_URL;
extern const QString PRIVACY_URL;

// The body for one platform: the label put in once, literally.
QString consent_scope_text(const QString& platform_label);
// The eight texts the hash covers; only "version" depends on the argument.
Json consent_text_payload(const QString& text_version = CONSENT_TEXT_VERSION);
// The payload in canonical form (keys sorted, no white space, non-ASCII as itself).
std::string consent_canonical_text(const QString& text_version = CONSENT_TEXT_VERSION);
// SHA-256 of the canonical form, 64 lower-case hexadecimal digits.
QString consent_text_hash(const QString& text_version = CONSENT_TEXT_VERSION);

// ---- The consent store ------------------------------------------------------------------------

inline constexpr const char* CONSENT_FILENAME = "platform_consent.json";
inline constexpr int CONSENT_SCHEMA_VERSION = 2;

// <data folder>/platform_consent.json (the data folder is created, and kept private).
std::filesystem::path default_consent_path();

struct ConsentRecordOptions {
  QString text_version = CONSENT_TEXT_VERSION;
  std::optional<QString> text_hash{};   // absent: the current texts' hash under the current version
  std::optional<QString> ui_version{};  // absent: CONSENT_UI_VERSION
};

// The latest consent of every platform account, keyed "<platform>:<account_ref>". No cache:
// every operation reads the file anew; writes replace it whole (unique exclusive temporary, mode
// 0600, atomic rename), one at a time per file within the process.
class ConsentStore : public contracts::ConsentQuery {
 public:
  explicit ConsentStore(std::optional<std::filesystem::path> path = std::nullopt);

  const std::filesystem::path& path() const { return path_; }

  // The record under exactly this platform and account; an empty platform gives none unread.
  std::optional<ConsentRecord> consent_for(const QString& platform, const QString& account_ref) const override;
  // Whether any account of the platform has a record (leftovers of earlier accounts included).
  bool has_any(const QString& platform) const;
  bool allows_read(const QString& platform, const QString& account_ref,
                   const QString& text_version = CONSENT_TEXT_VERSION) const;
  // Stores this account's record, replacing the previous one in its place, and returns it.
  // Throws std::invalid_argument "同意记录必须带平台与账号不可逆标识" for an empty platform or
  // reference, and for a state text that names no state; nothing is written then.
  ConsentRecord record(const QString& platform, const QString& account_ref, ConsentState state,
                       const ConsentRecordOptions& options = {}) const;
  ConsentRecord record(const QString& platform, const QString& account_ref, const QString& state,
                       const ConsentRecordOptions& options = {}) const;
  // Absent: deletes the whole file. Otherwise removes every record of that platform. True when
  // something was removed.
  bool clear(const std::optional<QString>& platform = std::nullopt) const;

 private:
  std::vector<std::pair<QString, ConsentRecord>> read_all() const;
  void write_all(const std::vector<std::pair<QString, ConsentRecord>>& records) const;

  std::filesystem::path path_;
};

// ---- The consent gate -------------------------------------------------------------------------

// The first 16 hexadecimal digits of SHA-256 of "<platform>|uid|<user_id>", or, without a user id,
// of "<platform>|secret|<refresh token, else token, else cookie>"; empty when none can be made.
QString account_ref_from_credential(const std::optional<PlatformCredential>& credential);
// The state as it counts now: none is NOT_CONSENTED, a grant under another version SUPERSEDED.
ConsentState effective_state(const std::optional<ConsentRecord>& record, const QString& text_version);
// True only for a grant of exactly this platform account under `text_version`. `store` absent:
// a new store on the default file, made on every call.
bool can_read_playlists(const std::optional<PlatformCredential>& credential, const QString& platform,
                        const contracts::ConsentQuery* store = nullptr,
                        const QString& text_version = CONSENT_TEXT_VERSION);

}  // namespace corvalen::providers::platform
