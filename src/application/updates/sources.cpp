/*
 * Decides where manifests are looked for and fetches one only if its signature matches the update
 * key. Sources come from the environment or the built-in list, and their address templates are
 * expanded for a platform. A fetch then makes two requests, first the manifest and then the
 * signature beside it, and returns the body after the signature and encoding checks. All requests
 * share one setup, so the address rule also covers every redirect the client submits to it. Key
 * and certificate bundle can each be replaced through a process-wide seam that is consulted on
 * every call.
 */
#include "application/updates/sources.h"

#include "util/fs.h"
#include "util/process.h"
#include "util/text.h"

#include <QByteArray>
#include <QRegularExpression>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <memory>

#ifndef CORVALEN_UPDATE_PUBKEY
#define CORVALEN_UPDATE_PUBKEY ""
#endif
#ifndef CORVALEN_UPDATE_HOST
// The #ifndef guards let the build set the key, host and repository owner; these values apply only
// when it does not.
#define CORVALEN_UPDATE_HOST "updates.corvalen.example"
#endif
#ifndef CORVALEN_UPDATE_REPO_OWNER
#define CORVALEN_UPDATE_REPO_OWNER "corvalen"
#endif

namespace corvalen::updates {
namespace {

// Everything after the path: the signature sits beside the manifest file itself.
QString signature_url(const QString& url) {
  // The suffix belongs to the path, so "m.json?x=1" becomes "m.json.sig?x=1"; appended at the end
  // it would change the query instead.
  const qsizetype cut = url.indexOf(QRegularExpression(QStringLiteral("[?#]")));
  if (cut < 0) return url + QStringLiteral(".sig");
  return url.left(cut) + QStringLiteral(".sig") + url.mid(cut);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> load_public_key(const QString& text) {
  // Strict decoding gives an empty array on any stray character, and the caller then gets no key.
  const QByteArray der = QByteArray::fromBase64(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (der.isEmpty()) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
  // Accepts two forms: exactly 32 bytes are a raw Ed25519 key, any other length is read as a DER
  // public key structure.
  if (der.size() == 32)
    return std::unique_ptr<EVP_PKEY, PkeyFree>(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data, 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &data, der.size()));
  // DER can hold other key types, such as RSA; only Ed25519 goes on, since the verification below
  // is set up for it.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

// The answer of one request turned into the texts of the fetch rules; returns the body.
std::string checked_body(const http::Response& resp) {
  if (resp.error) {
    const http::Error& e = *resp.error;
    switch (e.kind) {
      case http::ErrorKind::RedirectRefused: throw ManifestError(QString::fromStdString(e.message));
      case http::ErrorKind::TooLarge: throw ManifestError(QStringLiteral("清单超过大小限制"));
      case http::ErrorKind::Timeout: throw ManifestError(QStringLiteral("连接超时"));
      case http::ErrorKind::ConnectTimeout:
      case http::ErrorKind::Tls:
      case http::ErrorKind::AddressRefused:
        throw ManifestError(QStringLiteral("网络错误：") + QString::fromStdString(e.message));
      case http::ErrorKind::Network:
        // Refused before any answer: the request was not delivered. A connection dropped
        // while the answer arrives is a failure of its own.
        if (resp.status == 0) throw ManifestError(QStringLiteral("网络错误：") + QString::fromStdString(e.message));
        throw TransportError("ConnectionError", e.message);
      case http::ErrorKind::Cancelled: throw UpdateCancelled(QStringLiteral("已取消下载"));
      default: throw TransportError("ConnectionError", std::string(http::kind_name(e.kind)) + ": " + e.message);
    }
  }
  // Reached only without a transfer error; an error status such as 404 must not let its page pass
  // as a manifest.
  if (resp.status < 200 || resp.status > 299)
    throw ManifestError(QStringLiteral("HTTP ") + QString::number(resp.status));
  return resp.body;
}

}  // namespace

Seam<std::function<std::string()>>& UpdateSeams::ca_bundle() {
  // A function-local static is created on first use, so it does not depend on the initialisation
  // order of other files.
  static Seam<std::function<std::string()>> seam;
  return seam;
}

Seam<std::function<QString()>>& UpdateSeams::public_key() {
  static Seam<std::function<QString()>> seam;
  return seam;
}

QString primary_update_host() { return QStringLiteral(CORVALEN_UPDATE_HOST); }

const std::vector<Source>& default_sources() {
  // The order of this list is the order of the result. {platform} stays unexpanded here and is
  // filled in by expand_template.
  static const std::vector<Source> sources = {
      {QStringLiteral("primary"),
       QStringLiteral("https://") + primary_update_host() + QStringLiteral("/downloads/updates/{platform}.json")},
      {QStringLiteral("gitee"), QStringLiteral("https://gitee.com/") + QStringLiteral(CORVALEN_UPDATE_REPO_OWNER) +
                                    QStringLiteral("/corvalen/raw/master/updates/{platform}.json")},
      {QStringLiteral("github"), QStringLiteral("https://github.com/") + QStringLiteral(CORVALEN_UPDATE_REPO_OWNER) +
                                     QStringLiteral("/corvalen/releases/latest/download/manifest-{platform}.json")},
  };
  return sources;
}

QString current_platform() { return QStringLiteral("linux-x86_64"); }

bool truthy(const QString& value) {
  const QString v = value.trimmed().toLower();
  return v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("on");
}

std::vector<Source> resolve_sources(const QProcessEnvironment& env) {
  const QString raw = env.value(QStringLiteral("CORVALEN_UPDATE_MANIFESTS")).trimmed();
  if (raw.isEmpty()) return default_sources();
  std::vector<Source> out;
  const QStringList pieces = raw.split(QLatin1Char(','));
  for (qsizetype i = 0; i < pieces.size(); ++i) {
    const QString piece = pieces[i].trimmed();
    if (piece.isEmpty()) continue;
    // Numbered by position in the list, counting blank pieces too, so a label points to the place
    // in the setting.
    const QString fallback = QStringLiteral("src") + QString::number(i + 1);
    QString label = fallback;
    QString address = piece;
    // Only the first '=' separates; later ones remain part of the address.
    if (const qsizetype eq = piece.indexOf(QLatin1Char('=')); eq >= 0) {
      label = piece.left(eq).trimmed();
      address = piece.mid(eq + 1).trimmed();
    }
    if (address.isEmpty()) continue;
    if (label.isEmpty()) label = fallback;
    out.emplace_back(label, address);
  }
  // A setting that holds nothing but blanks or empty addresses falls back to the built-in list, so
  // the result is not empty.
  return out.empty() ? default_sources() : out;
}

// Copies the text in one pass, with doubled braces standing for literal ones: "{{a}}/{platform}"
// for linux-x86_64 gives "{a}/linux-x86_64". Lone braces and other names throw.
QString expand_template(const QString& templ, const QString& platform) {
  QString out;
  for (qsizetype i = 0; i < templ.size(); ++i) {
    const QChar c = templ[i];
    if (c == QLatin1Char('{')) {
      if (i + 1 < templ.size() && templ[i + 1] == QLatin1Char('{')) {
        out += c;
        ++i;
        continue;
      }
      const qsizetype close = templ.indexOf(QLatin1Char('}'), i);
      if (close < 0) throw std::invalid_argument("Single '{' encountered in format string");
      const QString name = templ.mid(i + 1, close - i - 1);
      if (name != QLatin1String("platform"))
        throw std::invalid_argument(("unknown placeholder {" + name + "}").toStdString());
      // The inserted value is not scanned again, so braces inside it stay as they are.
      out += platform;
      // Moves to the closing brace; the loop increment then steps past it.
      i = close;
    } else if (c == QLatin1Char('}')) {
      if (i + 1 < templ.size() && templ[i + 1] == QLatin1Char('}')) {
        out += c;
        ++i;
        continue;
      }
      throw std::invalid_argument("Single '}' encountered in format string");
    } else {
      out += c;
    }
  }
  return out;
}

std::string update_ca_bundle() {
  if (auto seam = UpdateSeams::ca_bundle().get()) return seam();
  // The bundle shipped beside the executable; without it, the system store.
  const auto exe = process::executable_path();
  if (exe.empty()) return {};
  const auto bundle = exe.parent_path() / "resources" / "certs" / "ca-bundle.pem";
  std::error_code ec;
  // An empty result stands for the system store. The error code overload makes an unreadable path
  // count as absent instead of throwing.
  return std::filesystem::is_regular_file(bundle, ec) ? bundle.string() : std::string();
}

QString update_public_key() {
  if (auto seam = UpdateSeams::public_key().get()) return seam();
  return QStringLiteral(CORVALEN_UPDATE_PUBKEY);
}

// Every failure, from an unreadable key to a wrong signature, gives false, so callers have a
// single case to refuse.
bool verify_signature(std::string_view bytes, std::string_view signature, const QString& public_key) {
  auto key = load_public_key(public_key);
  if (!key) return false;
  const QByteArray sig = QByteArray::fromBase64(QByteArray(signature.data(), signature.size()).trimmed(),
                                                QByteArray::AbortOnBase64DecodingErrors);
  // An Ed25519 signature is always 64 bytes; the text form may have white space around it.
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself, which also requires the one-shot
  // call below over the whole body.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL may return negative values for errors, which would count as
  // true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()), sig.size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

http::Request update_request(const QString& url, double timeout, bool allow_http) {
  http::Request r;
  r.url = url.toStdString();
  r.headers.add("User-Agent", USER_AGENT.toStdString());
  r.connect_timeout_s = timeout;
  r.read_timeout_s = timeout;
  r.follow_redirects = true;
  // allow_http is captured by value because the rule runs after this function has returned. A
  // returned text refuses the hop and carries the reason; nullopt lets it continue.
  r.redirect_rule = [allow_http](const http::Redirect& hop) -> std::optional<std::string> {
    try {
      require_secure_url(QString::fromStdString(hop.to), allow_http);
    } catch (const ManifestError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  r.ca_bundle = update_ca_bundle();
  return r;
}

std::string fetch_text(const QString& url, double timeout, const FetchOptions& options) {
  require_secure_url(url, options.allow_http);
  const QString key = update_public_key();
  // Without a key nothing could be verified, so the call stops before any network traffic.
  if (key.trimmed().isEmpty()) throw ManifestError(UPDATES_NOT_CONFIGURED);
  const http::Fetch open = options.opener ? options.opener : http::Fetch(http::perform);

  http::Request request = update_request(url, timeout, options.allow_http);
  request.headers.add("Accept", "application/json");
  request.max_bytes = MANIFEST_LIMIT;
  http::Response resp = open(request);
  // The final address is checked again because an injected opener need not apply the redirect
  // rule.
  if (!resp.url.empty()) require_secure_url(QString::fromStdString(resp.url), options.allow_http);
  std::string body = checked_body(resp);

  // Mirrors carry bytes, not trust: the body counts only with a valid signature of our key.
  http::Request sig_request = update_request(signature_url(url), timeout, options.allow_http);
  sig_request.max_bytes = SIGNATURE_LIMIT;
  std::string signature;
  try {
    // Any failure to get the signature, a 404 or a time-out included, is reported as an invalid
    // signature, so a missing one can never let the body through.
    signature = checked_body(open(sig_request));
  } catch (const std::exception&) {
    throw ManifestError(INVALID_SIGNATURE);
  }
  // Verified over the bytes exactly as received; trimming or converting the body earlier would
  // break the match.
  if (!verify_signature(body, signature, key)) throw ManifestError(INVALID_SIGNATURE);
  if (!text::is_valid_utf8(body)) throw ManifestError(QStringLiteral("清单不是 UTF-8 文本"));
  return body;
}

QString short_error(const std::exception& e) {
  // Update errors already carry a finished user text; other exceptions go through failure_text.
  QString text = dynamic_cast<const UpdateError*>(&e) ? error_message(e) : failure_text(e);
  text = text.simplified();
  const auto ucs = text.toUcs4();
  // Counts code points, so the cut at 200 cannot split a surrogate pair.
  if (ucs.size() > 200) text = QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs.constData()), 200);
  return text;
}

QString short_error(const std::exception_ptr& e) {
  try {
    // Needs a non-null pointer, since rethrowing a null one is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return short_error(ex);
  } catch (...) {
    return QStringLiteral("Exception:");
  }
}

}  // namespace corvalen::updates
