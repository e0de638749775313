/*
 * Keeps the consent of each platform account in one JSON file and decides from it whether a
 * login's playlists may be read. record() stamps the time and the hash of the texts and rewrites
 * the file from a fresh read under the file's mutex; clear() takes the same mutex. The gate hashes
 * the credential to an account reference, looks up the record under platform and reference, and
 * leaves the verdict to contracts::allows_playlist_read. Damaged entries count as no consent.
 */
#include "providers/platform/consent.h"

#include "base/logging_setup.h"
#include "base/paths.h"
#include "providers/platform/account_files.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#ifndef CORVALEN_SITE_URL
// A build may set its own value, but it must be a string literal without a final slash: the two
// addresses below are made by joining literals.
#define CORVALEN_SITE_URL "https://corvalen.example"
#endif

namespace corvalen::providers::platform {

namespace stdfs = std::filesystem;

// The hash covers this text with the placeholder still in it. effective_state compares versions,
// not hashes, so a new wording needs a new CONSENT_TEXT_VERSION before older grants stop counting.
const QString CONSENT_BODY_TEMPLATE = QStringLiteral(
    "为了把「{platform_label}」账号里的歌单与歌曲匹配到本地音乐库，本应用需要读取：\n"
    "· 歌单列表与歌单标识；\n"
    "· 歌单内曲目标题、艺术家、专辑、时长、封面等匹配元数据。\n"
    "\n"
    "本同意：\n"
    "· 只覆盖上述歌单与匹配元数据的读取；\n"
    "· 不代表任何音乐平台的官方授权，也不是音乐版权许可；\n"
    "· 不包含播放地址获取、缺歌下载或音频格式转换的许可；\n"
    "· 同意记录只保存在本机，不会上传。\n"
    "\n"
    "你可以随时在「平台账号」里撤回；撤回不会删除已经导入本机的歌单和曲目。");

const QString TERMS_URL = QStringLiteral(CORVALEN_SITE_URL "/terms.html");
const QString PRIVACY_URL = QStringLiteral(CORVALEN_SITE_URL "/privacy.html");

namespace {

Logger& log() { return get_log("providers.platform.consent"); }

const QString PLACEHOLDER = QStringLiteral("{platform_label}");

// The platform must hold no colon, since key_platform cuts at the first one: "a:b" plus "1" would
// be filed as "a:b:1" and found under platform "a". The reference may hold colons.
QString key_of(const QString& platform, const QString& account_ref) {
  return platform + QLatin1Char(':') + account_ref;
}

// The platform part of a key: the text before its first colon, or the whole key.
QString key_platform(const QString& key) {
  const qsizetype colon = key.indexOf(QLatin1Char(':'));
  return colon < 0 ? key : key.left(colon);
}

// An absent value is written as null, which string_member reads back as absent.
Json optional_text(const std::optional<QString>& value) { return value ? to_json(*value) : Json(); }

// A member of the wrong type counts as absent, so a damaged evidence field does not cost the whole
// record.
std::optional<QString> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return to_qstring(*it);
}

// Throws std::invalid_argument for a value that is no object; read_all catches that type and skips
// the entry. Platform and reference come from the entry's own members, while look-ups compare the
// key it is stored under.
ConsentRecord record_from_json(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("同意条目必须是 JSON 对象");
  return ConsentRecord{
      .platform = account_files::stored_text(value, "platform"),
      .account_ref = account_files::stored_text(value, "account_ref"),
      .text_version = account_files::stored_text(value, "text_version"),
      .state = contracts::ConsentStateField(account_files::stored_text(value, "state")),
      .changed_at = string_member(value, "changed_at"),
      .text_hash = string_member(value, "text_hash"),
      .ui_version = string_member(value, "ui_version"),
  };
}

Json record_to_json(const ConsentRecord& r) {
  Json out = Json::object();
  out["platform"] = to_json(r.platform);
  out["account_ref"] = to_json(r.account_ref);
  out["text_version"] = to_json(r.text_version);
  out["state"] = to_json(contracts::to_text(r.state));
  out["changed_at"] = optional_text(r.changed_at);
  out["text_hash"] = optional_text(r.text_hash);
  out["ui_version"] = optional_text(r.ui_version);
  return out;
}

// Whole seconds; the offset can be a fixed text because the time is already UTC.
QString utc_now() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

}  // namespace

// The placeholder is looked for before the label goes in, so a label that itself contains
// "{platform_label}" stays as it is.
QString consent_scope_text(const QString& platform_label) {
  QString out = CONSENT_BODY_TEMPLATE;
  const qsizetype at = out.indexOf(PLACEHOLDER);
  if (at >= 0) out.replace(at, PLACEHOLDER.size(), platform_label);
  return out;
}

// Member names count towards the hash as much as the texts do: adding or renaming one changes the
// hash under an unchanged version. The order here does not matter, as consent_canonical_text
// sorts.
Json consent_text_payload(const QString& text_version) {
  Json payload = Json::object();
  payload["version"] = to_json(text_version);
  payload["body"] = to_json(CONSENT_BODY_TEMPLATE);
  payload["checkbox"] = to_json(CHECKBOX_TEXT);
  payload["terms_url"] = to_json(TERMS_URL);
  payload["terms_text"] = to_json(TERMS_LINK_TEXT);
  payload["privacy_url"] = to_json(PRIVACY_URL);
  payload["privacy_text"] = to_json(PRIVACY_LINK_TEXT);
  payload["links_hint"] = to_json(LINKS_HINT_TEXT);
  return payload;
}

// The payload is parsed again only to sort it: it is filled from "version" on, but the result
// starts with "body" and ends with "version". Without this, moving a line in consent_text_payload
// would change the hash.
std::string consent_canonical_text(const QString& text_version) {
  // nlohmann's unordered json keeps members sorted by their UTF-8 bytes (code point order) and
  // its compact dump has no white space and only the required escapes.
  const nlohmann::json sorted = nlohmann::json::parse(consent_text_payload(text_version).dump());
  return sorted.dump();
}

QString consent_text_hash(const QString& text_version) {
  return QString::fromStdString(hash::sha256_hex(consent_canonical_text(text_version)));
}

// Has a side effect: the folder is prepared even when the caller only wants to read.
stdfs::path default_consent_path() {
  const stdfs::path dir = paths::data_dir();
  fs::ensure_private_dir(dir, true);
  return dir / CONSENT_FILENAME;
}

// The default path is worked out only when none is given, so a store on its own path leaves the
// data folder untouched.
ConsentStore::ConsentStore(std::optional<stdfs::path> path) : path_(path ? std::move(*path) : default_consent_path()) {}

// Damage is contained by level: an unusable document gives no records, a bad entry costs only
// itself. A skipped entry is missing from the result, so the next write_all drops it from the file
// too.
std::vector<std::pair<QString, ConsentRecord>> ConsentStore::read_all() const {
  const std::optional<Json> doc =
      account_files::read(path_, log(), "平台同意记录文件损坏，按无同意处理: path=%s reason=%s");
  if (!doc) return {};
  if (!doc->is_object()) {
    log().warning("平台同意记录文件顶层不是对象，按无同意处理: path=%s", fs::from_path(path_));
    return {};
  }
  auto consents = doc->find("consents");
  if (consents == doc->end() || !consents->is_object()) return {};
  std::vector<std::pair<QString, ConsentRecord>> out;
  for (auto it = consents->begin(); it != consents->end(); ++it) {
    const QString key = QString::fromStdString(it.key());
    try {
      out.emplace_back(key, record_from_json(it.value()));
    } catch (const std::invalid_argument& e) {
      log().warning("平台同意记录条目损坏，已跳过: key=%s reason=%s", key, error_message(e));
    }
  }
  return out;
}

// Replaces the whole document, so the caller must hold the file's mutex from its read_all on;
// otherwise a record stored in between would be lost. The version is written for the file's sake:
// read_all does not look at it.
void ConsentStore::write_all(const std::vector<std::pair<QString, ConsentRecord>>& records) const {
  Json consents = Json::object();
  for (const auto& [key, record] : records) consents[key.toStdString()] = record_to_json(record);
  Json doc = Json::object();
  doc["version"] = CONSENT_SCHEMA_VERSION;
  doc["consents"] = std::move(consents);
  account_files::write(path_, doc);
}

std::optional<ConsentRecord> ConsentStore::consent_for(const QString& platform, const QString& account_ref) const {
  if (platform.isEmpty()) return std::nullopt;
  const QString key = key_of(platform, account_ref);
  for (auto& [k, record] : read_all())
    if (k == key) return record;
  return std::nullopt;
}

// Compares the whole platform part, not a prefix: "ab:1" is no record of platform "a".
bool ConsentStore::has_any(const QString& platform) const {
  if (platform.isEmpty()) return false;
  const auto records = read_all();
  return std::any_of(records.begin(), records.end(), [&](const auto& e) { return key_platform(e.first) == platform; });
}

bool ConsentStore::allows_read(const QString& platform, const QString& account_ref, const QString& text_version) const {
  return contracts::allows_playlist_read(consent_for(platform, account_ref), text_version);
}

ConsentRecord ConsentStore::record(const QString& platform, const QString& account_ref, const QString& state,
                                   const ConsentRecordOptions& options) const {
  // Checked here as well as in the overload below, so that an empty platform or reference is
  // reported ahead of an unknown state text.
  if (platform.isEmpty() || account_ref.isEmpty()) throw std::invalid_argument("同意记录必须带平台与账号不可逆标识");
  return record(platform, account_ref, contracts::consent_state_from_text(state), options);
}

ConsentRecord ConsentStore::record(const QString& platform, const QString& account_ref, ConsentState state,
                                   const ConsentRecordOptions& options) const {
  if (platform.isEmpty() || account_ref.isEmpty()) throw std::invalid_argument("同意记录必须带平台与账号不可逆标识");
  // Under any other version the hash stays absent unless the caller gives one: hashing today's
  // wording with an older version number would be false evidence.
  std::optional<QString> text_hash = options.text_hash;
  // The hash is made only for the texts this build shows.
  if (!text_hash && options.text_version == CONSENT_TEXT_VERSION) text_hash = consent_text_hash(options.text_version);
  ConsentRecord record{
      .platform = platform,
      .account_ref = account_ref,
      .text_version = options.text_version,
      .state = state,
      .changed_at = utc_now(),
      .text_hash = text_hash,
      .ui_version = options.ui_version.value_or(CONSENT_UI_VERSION),
  };
  {
    // Held over read, change and write together; two threads storing different accounts would
    // otherwise each write back a list without the other's record.
    std::lock_guard lock(fs::file_mutex(path_));
    auto records = read_all();
    account_files::put_entry(records, key_of(platform, account_ref), record);
    write_all(records);
  }
  log().info("平台同意记录已更新: platform=%s account_ref=%s version=%s state=%s", record.platform, record.account_ref,
             record.text_version, contracts::to_text(record.state));
  return record;
}

bool ConsentStore::clear(const std::optional<QString>& platform) const {
  std::lock_guard lock(fs::file_mutex(path_));
  if (!platform) {
    // Deletes without reading, so this also clears a file that cannot be parsed.
    if (!account_files::remove(path_)) return false;
    log().info("平台同意记录已清除（全部）: path=%s", fs::from_path(path_));
    return true;
  }
  auto records = read_all();
  const auto before = records.size();
  std::erase_if(records, [&](const auto& e) { return key_platform(e.first) == *platform; });
  // Nothing matched, so the file is left unwritten.
  if (records.size() == before) return false;
  if (records.empty())
    account_files::remove(path_);
  else
    write_all(records);
  log().info("平台同意记录已清除: platform=%s path=%s", *platform, fs::from_path(path_));
  return true;
}

// The user id comes first because it outlasts a new login, so the consent is found again. The
// "uid" and "secret" tags keep a user id and a secret of the same text apart: "p|uid|42" and
// "p|secret|42" hash differently.
QString account_ref_from_credential(const std::optional<PlatformCredential>& credential) {
  if (!credential) return {};
  QString basis;
  if (!credential->user_id.isEmpty()) {
    basis = credential->platform + QStringLiteral("|uid|") + credential->user_id;
  } else {
    // Without a user id the reference follows the chosen secret: once that changes, a new
    // reference results and the earlier consent no longer matches.
    QString element = credential->extra_value(QStringLiteral("refresh_token"));
    if (element.isEmpty()) element = credential->token;
    if (element.isEmpty()) element = credential->cookie;
    if (element.isEmpty()) return {};
    basis = credential->platform + QStringLiteral("|secret|") + element;
  }
  return hash::sha256_hex(basis).left(16);
}

// Only a grant can be superseded: one stored under "v2" and asked for with "v3" gives SUPERSEDED,
// while any other state is returned as stored, whatever its version. The record itself is not
// changed.
ConsentState effective_state(const std::optional<ConsentRecord>& record, const QString& text_version) {
  if (!record) return ConsentState::NOT_CONSENTED;
  if (record->state == ConsentState::GRANTED && record->text_version != text_version) return ConsentState::SUPERSEDED;
  return record->state.value();
}

bool can_read_playlists(const std::optional<PlatformCredential>& credential, const QString& platform,
                        const contracts::ConsentQuery* store, const QString& text_version) {
  if (platform.isEmpty()) return false;
  // The reference is hashed with the credential's own platform, but looked up under the argument,
  // so the two should name the same platform. An empty reference ends here, before any store is
  // opened.
  const QString ref = account_ref_from_credential(credential);
  if (ref.isEmpty()) return false;
  if (store) return contracts::allows_playlist_read(store->consent_for(platform, ref), text_version);
  const ConsentStore fresh;
  return contracts::allows_playlist_read(fresh.consent_for(platform, ref), text_version);
}

}  // namespace corvalen::providers::platform
