/*
 * Keeps the logins of all platforms in one JSON file and converts them to and from
 * PlatformCredential. Every query parses the file anew through read_all, which accepts both the
 * accounts form and the older single-account form. save() and clear() hold the file's mutex while
 * they read, change and rewrite the list. Damaged content is logged and treated as not logged in,
 * and secrets reach log texts only through mask_secret.
 */
#include "providers/platform/credentials.h"

#include "base/config_file.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "providers/platform/account_files.h"
#include "providers/platform/redact.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace corvalen::providers::platform {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("providers.platform.credentials"); }

// Shared by account_files::read and the format 1 branch of read_all, so both must supply the path
// first and the reason second.
constexpr const char* DAMAGED_FILE = "平台凭据文件损坏，按未登录处理: path=%s reason=%s";

// "obtained_at": empty-like is 0.0, a number its value, a text a decimal floating-point number.
double read_obtained_at(const Json& object) {
  // Each failure is thrown as std::invalid_argument, the one type read_all catches; another type
  // would escape it and make every account unreadable instead of this one.
  auto it = object.find("obtained_at");
  if (it == object.end() || json_is_empty(*it)) return 0.0;
  const Json& v = *it;
  if (v.is_boolean()) return 1.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = text::to_utf8(text::strip(to_qstring(v)));
    const std::optional<double> d = text::parse_c_number(s);
    // A text that parses to infinity or NaN is refused like one that is no number.
    if (d && std::isfinite(*d)) return *d;
    // The reason is logged: it names the member, never its text (the file holds secrets).
    throw std::invalid_argument("obtained_at: could not convert string to float");
  }
  throw std::invalid_argument(std::string("float() argument must be a string or a real number, not '") +
                              (v.is_array() ? "list" : "dict") + "'");
}

QString text_or(const Json& object, const char* key, const QString& fallback) {
  const QString s = account_files::stored_text(object, key);
  return s.isEmpty() ? fallback : s;
}

// The default is worked out only when no path is given, because doing so also prepares the data
// folder.
stdfs::path resolve(std::optional<stdfs::path> path) { return path ? std::move(*path) : default_credentials_path(); }

}  // namespace

// A missing key and an empty value look the same to the caller; account_ref_from_credential relies
// on this to move on to the next secret.
QString PlatformCredential::extra_value(const QString& key) const {
  for (const auto& [k, v] : extra)
    if (k == key) return v;
  return {};
}

// Overwrites in place, so a key keeps its position and is not added twice.
void PlatformCredential::set_extra(const QString& key, const QString& value) {
  for (auto& [k, v] : extra) {
    if (k == key) {
      v = value;
      return;
    }
  }
  extra.emplace_back(key, value);
}

// Token, cookie and extras come out unmasked: this form is for the credentials file, and repr() is
// the one for logs.
Json PlatformCredential::to_json() const {
  Json extras = Json::object();
  for (const auto& [k, v] : extra) extras[k.toStdString()] = v.toStdString();
  Json out = Json::object();
  out["platform"] = platform.toStdString();
  out["token"] = token.toStdString();
  out["cookie"] = cookie.toStdString();
  out["user_id"] = user_id.toStdString();
  out["nickname"] = nickname.toStdString();
  out["obtained_at"] = obtained_at;
  out["extra"] = std::move(extras);
  return out;
}

PlatformCredential PlatformCredential::from_json(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("凭据文件顶层必须是 JSON 对象");
  PlatformCredential c;
  // Matters mainly for format 1, where nothing else names the platform; in the accounts form a
  // non-empty key replaces it.
  c.platform = text_or(value, "platform", DEFAULT_PLATFORM);
  c.token = account_files::stored_text(value, "token");
  c.cookie = account_files::stored_text(value, "cookie");
  c.user_id = account_files::stored_text(value, "user_id");
  c.nickname = account_files::stored_text(value, "nickname");
  c.obtained_at = read_obtained_at(value);
  auto extras = value.find("extra");
  if (extras != value.end() && extras->is_object()) {
    // The extras hold only texts, so other scalars are converted: true becomes "True" and is a
    // string in the file from the next save on.
    for (auto it = extras->begin(); it != extras->end(); ++it) {
      const Json& v = it.value();
      QString text;
      if (v.is_string())
        text = to_qstring(v);
      else if (v.is_boolean())
        text = v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
      else if (v.is_number())
        text = json_py_value(v).str();
      else
        continue;  // null, lists and objects are dropped
      c.extra.emplace_back(QString::fromStdString(it.key()), text);
    }
  }
  return c;
}

// The extras are left out altogether, as they can hold a refresh token; a secret field added here
// needs mask_secret. The corvalen:: prefix is needed because this member hides the free function
// of the same name.
QString PlatformCredential::repr() const {
  return QStringLiteral("PlatformCredential(platform=") + corvalen::repr(platform) + QStringLiteral(", user_id=") +
         corvalen::repr(user_id) + QStringLiteral(", nickname=") + corvalen::repr(nickname) +
         QStringLiteral(", token=") + mask_secret(token) + QStringLiteral(", cookie=") + mask_secret(cookie) +
         QStringLiteral(")");
}

stdfs::path default_credentials_path() {
  const stdfs::path dir = paths::data_dir();
  fs::ensure_private_dir(dir, true);
  return dir / CREDENTIALS_FILENAME;
}

CredentialStore::CredentialStore(std::optional<stdfs::path> path) : path_(resolve(std::move(path))) {}

CredentialMap CredentialStore::read_all() const {
  const std::optional<Json> doc = account_files::read(path_, log(), DAMAGED_FILE);
  if (!doc) return {};
  if (!doc->is_object()) {
    log().warning("平台凭据文件顶层不是对象，按未登录处理: path=%s", fs::from_path(path_));
    return {};
  }
  CredentialMap out;
  auto accounts = doc->find("accounts");
  // The form is told by the presence of an "accounts" object, not by the version number. An empty
  // object therefore means no accounts and does not fall through to format 1.
  if (accounts != doc->end() && accounts->is_object()) {
    for (auto it = accounts->begin(); it != accounts->end(); ++it) {
      const QString key = QString::fromStdString(it.key());
      PlatformCredential c;
      try {
        c = PlatformCredential::from_json(it.value());
      } catch (const std::invalid_argument& e) {
        log().warning("平台凭据条目损坏，已跳过: platform=%s reason=%s", key, error_message(e));
        continue;
      }
      // The key wins over the entry's own platform: an entry under "a" that says "b" loads as "a",
      // so the list and the credential agree. With an empty key the entry's own platform stands.
      if (!key.isEmpty()) c.platform = key;
      // Copied first, because c is moved from in the same call that needs its platform as the key.
      const QString platform = c.platform;
      account_files::put_entry(out, platform, std::move(c));
    }
    return out;
  }
  // Format 1: the document itself is the one account.
  try {
    // An account read here is written in the accounts form the next time the file is rewritten, so
    // no separate conversion is needed.
    PlatformCredential c = PlatformCredential::from_json(*doc);
    const QString platform = c.platform;
    out.emplace_back(platform, std::move(c));
  } catch (const std::invalid_argument& e) {
    log().warning(DAMAGED_FILE, fs::from_path(path_), error_message(e));
  }
  return out;
}

// The caller must hold the file's mutex since its read_all. Entries that read_all skipped are not
// in the list and vanish from the file with this write.
void CredentialStore::write_all(const CredentialMap& accounts) const {
  Json list = Json::object();
  for (const auto& [platform, credential] : accounts) list[platform.toStdString()] = credential.to_json();
  Json doc = Json::object();
  doc["version"] = CREDENTIALS_SCHEMA_VERSION;
  doc["accounts"] = std::move(list);
  account_files::write(path_, doc);
}

// Nothing tells a damaged entry from a missing one here; only the log does.
std::optional<PlatformCredential> CredentialStore::load(const QString& platform) const {
  for (auto& [key, credential] : read_all())
    if (key == platform) return credential;
  return std::nullopt;
}

CredentialMap CredentialStore::load_all() const { return read_all(); }

stdfs::path CredentialStore::save(const PlatformCredential& credential) const {
  {
    // Covers the read as well as the write, so that logins to two platforms saved at once both
    // survive. The block ends before the logging, which does not need the mutex.
    std::lock_guard lock(fs::file_mutex(path_));
    CredentialMap accounts = read_all();
    account_files::put_entry(accounts, credential.platform, credential);
    write_all(accounts);
  }
  log().info("平台凭据已保存: platform=%s user_id=%s token=%s path=%s", credential.platform,
             credential.user_id.isEmpty() ? QStringLiteral("-") : credential.user_id, mask_secret(credential.token),
             fs::from_path(path_));
  return path_;
}

bool CredentialStore::clear(const std::optional<QString>& platform) const {
  std::lock_guard lock(fs::file_mutex(path_));
  if (!platform) {
    // The file is deleted unread, so this works on a damaged one too.
    if (!account_files::remove(path_)) return false;
    log().info("平台凭据已清除（全部）: path=%s", fs::from_path(path_));
    return true;
  }
  CredentialMap accounts = read_all();
  auto it = std::find_if(accounts.begin(), accounts.end(), [&](const auto& e) { return e.first == *platform; });
  if (it == accounts.end()) return false;
  // One erase is enough as long as the list holds one entry for each platform.
  accounts.erase(it);
  if (accounts.empty())
    account_files::remove(path_);
  else
    write_all(accounts);
  log().info("平台凭据已清除: platform=%s path=%s", *platform, fs::from_path(path_));
  return true;
}

// Tells only that an entry could be read, not that its token is present or still accepted by the
// platform.
bool CredentialStore::has_credentials(const std::optional<QString>& platform) const {
  const CredentialMap accounts = read_all();
  if (!platform) return !accounts.empty();
  return std::any_of(accounts.begin(), accounts.end(), [&](const auto& e) { return e.first == *platform; });
}

}  // namespace corvalen::providers::platform
