#include "application/updates/check.h"

#include "util/hash.h"

namespace corvalen::updates {
namespace {

// Whether this build may ask the update sources at all: it needs the signing key, and packages
// are published for x86_64 only.
bool online_updates_configured() {
#if defined(__x86_64__)
  return !update_public_key().trimmed().isEmpty();
#else
  return false;
#endif
}

}  // namespace

bool UpdateCheck::available() const {
  if (!manifest) return false;
  try {
    return compare_versions(manifest->version, current) == 1;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

bool UpdateCheck::mandatory() const {
  if (!manifest) return false;
  if (manifest->mandatory) return true;
  try {
    return compare_versions(current, manifest->min_version) == -1;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

double rollout_bucket(const QString& machine_id) {
  const std::string hex = hash::sha256_hex(("corvalen-rollout-v1:" + machine_id).toStdString());
  const unsigned long long first = std::stoull(hex.substr(0, 16), nullptr, 16);
  return static_cast<double>(first) / 18446744073709551616.0;
}

bool UpdateCheck::in_rollout(const QString& machine_id) const {
  if (!manifest) return false;
  if (manifest->rollout >= 1.0) return true;
  if (manifest->rollout <= 0.0) return false;
  if (machine_id.isEmpty()) return true;
  return rollout_bucket(machine_id) < manifest->rollout;
}

bool UpdateCheck::should_prompt(const QString& skipped_version, const QString& machine_id, bool manual) const {
  if (!available()) return false;
  if (manual) return true;
  if (mandatory()) return true;
  if (manifest->version == skipped_version) return false;
  return in_rollout(machine_id);
}

QString UpdateCheck::summary() const {
  if (available()) {
    const QString label = source && !source->isEmpty() ? *source : QStringLiteral("未知");
    return QStringLiteral("发现新版本 ") + manifest->version + QStringLiteral("（来源 ") + label + QStringLiteral("）");
  }
  // A build without the signing key asked nobody: say so rather than "partly unavailable".
  if (attempted == 0 && errors == QStringList{UPDATES_NOT_CONFIGURED}) return UPDATES_NOT_CONFIGURED;
  if (!errors.isEmpty() && attempted > 0 && errors.size() >= attempted) return QStringLiteral("检查更新失败");
  if (!errors.isEmpty()) return QStringLiteral("已是最新版本（部分信源不可用）");
  return QStringLiteral("已是最新版本");
}

UpdateCheck check_for_update(const QString& current_version, const CheckOptions& options) {
  const QProcessEnvironment env = options.env.value_or(QProcessEnvironment::systemEnvironment());
  UpdateCheck result;
  result.current = current_version;
  result.platform = options.platform.isEmpty() ? current_platform() : options.platform;
  if (truthy(env.value(QStringLiteral("CORVALEN_UPDATE_DISABLE")))) {
    result.errors = {UPDATES_DISABLED};
    return result;
  }
  if (!options.fetcher && !online_updates_configured()) {
    result.errors = {UPDATES_NOT_CONFIGURED};
    return result;
  }
  const std::vector<Source> sources = options.sources ? *options.sources : resolve_sources(env);
  const auto fetch = options.fetcher ? options.fetcher : [&](const QString& url) {
    FetchOptions fetch_options;
    fetch_options.allow_http = options.allow_http;
    return fetch_text(url, options.timeout, fetch_options);
  };
  for (const auto& [label, templ] : sources) {
    const QString url = expand_template(templ, result.platform);
    try {
      const std::string body = fetch(url);
      const Json payload = parse_manifest_json(body);
      Manifest m = parse_manifest(payload, {.platform = result.platform, .allow_http = options.allow_http});
      if (compare_versions(m.version, current_version) == 1 &&
          (!result.manifest || compare_versions(m.version, result.manifest->version) == 1)) {
        result.manifest = std::move(m);
        result.source = label;
      }
    } catch (const std::exception& e) {
      result.errors << label + QStringLiteral(": ") + short_error(e);
    }
  }
  result.attempted = static_cast<int>(sources.size());
  return result;
}

}  // namespace corvalen::updates
