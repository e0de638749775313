#pragma once
// Where update manifests come from and how one is fetched: the built-in sources and their
// override, the switch that turns checks off, the platform key, the signed HTTPS fetch of one
// manifest within its size cap, and the one-line form of any failure.
#include "application/updates/manifest.h"
#include "providers/http_client.h"
#include "util/seam.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvalen::updates {

using Source = std::pair<QString, QString>;  // (label, address template)

inline constexpr std::uint64_t MANIFEST_LIMIT = 262144;
inline constexpr std::uint64_t SIGNATURE_LIMIT = 1024;
inline const QString USER_AGENT = QStringLiteral("corvalen-updater");
inline const QString INVALID_SIGNATURE = QStringLiteral("清单签名无效");
inline const QString UPDATES_NOT_CONFIGURED = QStringLiteral("本构建未配置在线更新");
inline const QString UPDATES_DISABLED = QStringLiteral("更新检查已禁用");

// The host of the maker's own update server (a deployment setting of the build).
QString primary_update_host();
const std::vector<Source>& default_sources();

// "linux-x86_64" for this build.
QString current_platform();

// Whether a switch value means "on": "1", "true", "yes", "on" after trimming, any case.
bool truthy(const QString& value);
// The sources to ask: CORVALEN_UPDATE_MANIFESTS ("label=address" or bare addresses, comma
// separated) when it names any, else the built-in list.
std::vector<Source> resolve_sources(const QProcessEnvironment& env);
// "{platform}" replaced; "{{"/"}}" are braces; any other placeholder or an unmatched brace
// throws std::invalid_argument.
QString expand_template(const QString& templ, const QString& platform);

// A transport failure that the manifest rules do not translate, named by its kind
// ("TimeoutError", "ConnectionError", "HTTPError").
class TransportError : public std::runtime_error, public NamedError {
 public:
  TransportError(const char* kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  const char* type_name() const noexcept override { return kind_; }

 private:
  const char* kind_;
};

// The PEM file that update requests trust instead of the system store (empty: the system store).
std::string update_ca_bundle();
// The Ed25519 public key manifests are signed with (base64 of the raw 32 bytes or of its
// SubjectPublicKeyInfo); empty when the build carries none.
QString update_public_key();

struct UpdateSeams {
  static Seam<std::function<std::string()>>& ca_bundle();
  static Seam<std::function<QString()>>& public_key();
};

// Whether `signature` (base64 text) is a valid Ed25519 signature of `bytes` under `public_key`.
bool verify_signature(std::string_view bytes, std::string_view signature, const QString& public_key);

// The request every update fetch starts from: the address, the User-Agent, the shared trust,
// redirects followed with each hop held to the address rule.
http::Request update_request(const QString& url, double timeout, bool allow_http);

struct FetchOptions {
  bool allow_http = false;
  http::Fetch opener{};  // absent: the HTTP client
};
// The manifest body at `url`, verified against its detached signature "<url>.sig" before it is
// returned. Throws ManifestError with the texts of the fetch rules; other failures pass through.
std::string fetch_text(const QString& url, double timeout, const FetchOptions& options = {});

// One line of at most 200 characters: an update error's message, else "<kind>: <message>",
// white space runs collapsed.
QString short_error(const std::exception& e);
QString short_error(const std::exception_ptr& e);

}  // namespace corvalen::updates
