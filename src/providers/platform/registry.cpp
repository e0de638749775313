/*
 * Holds one fixed table of platform records and answers lookups against it. Searches by id go
 * through find_platform; get_platform turns its null into an exception, while the label functions
 * fall back to the id. The free create functions fetch the record first and let it build the
 * object, choosing the concrete class by comparing the id. A further platform therefore needs a
 * record in the table and a branch in the provider factory, in the base address setter and, if it
 * has a local service, in the service factory.
 */
#include "providers/platform/registry.h"

#include "providers/platform/local_service.h"
#include "providers/platform/netease.h"
#include "providers/platform/qq.h"
#include "providers/platform/settings.h"
#include "providers/platform/xiaoyuzhou.h"

#include <stdexcept>

namespace corvalen::providers::platform {
namespace {

// A field not assigned here keeps its PlatformSpec default: netease and qq rely on
// has_local_service being true, on the nouns "歌单" and "歌曲" and on having no track limit.
std::vector<PlatformSpec> build_platforms() {
  PlatformSpec netease;
  netease.id = QStringLiteral("netease");
  netease.label = QStringLiteral("网易云音乐");
  netease.short_ = QStringLiteral("网易云");
  netease.port_range = {40000, 49000};
  netease.default_base_url = DEFAULT_BASE_URL;
  netease.open_action = QStringLiteral("去网易云下载");
  netease.open_playlist_action = QStringLiteral("去网易云下载歌单");

  PlatformSpec qq;
  qq.id = QStringLiteral("qq");
  qq.label = QStringLiteral("QQ音乐");
  qq.short_ = QStringLiteral("QQ音乐");
  qq.port_range = {40000, 49000};
  qq.default_base_url = DEFAULT_QQ_BASE_URL;
  qq.open_action = QStringLiteral("去QQ音乐下载");
  qq.open_playlist_action = QStringLiteral("去QQ音乐下载歌单");

  PlatformSpec xyz;
  xyz.id = QStringLiteral("xiaoyuzhou");
  xyz.label = QStringLiteral("小宇宙");
  xyz.short_ = QStringLiteral("小宇宙");
  xyz.port_range = {0, 0};
  xyz.default_base_url = DEFAULT_XIAOYUZHOU_BASE_URL;  // the platform's own app API
  xyz.has_local_service = false;
  xyz.content_noun = QStringLiteral("播客");
  xyz.item_noun = QStringLiteral("单集");
  xyz.open_action = QStringLiteral("去小宇宙打开这一集");
  xyz.open_playlist_action = QStringLiteral("去小宇宙打开播客");
  xyz.supports_track_limit = true;
  return {netease, qq, xyz};
}

}  // namespace

// Built on the first call, which the language makes thread-safe. As the vector never changes
// afterwards, the pointers and references given out by find_platform and get_platform stay valid
// and can be read without a lock.
const std::vector<PlatformSpec>& PLATFORMS() {
  static const std::vector<PlatformSpec> platforms = build_platforms();
  return platforms;
}

const std::vector<QString>& platform_ids() {
  static const std::vector<QString> ids = [] {
    std::vector<QString> out;
    for (const PlatformSpec& spec : PLATFORMS()) out.push_back(spec.id);
    return out;
  }();
  return ids;
}

const PlatformSpec* find_platform(const QString& platform_id) {
  for (const PlatformSpec& spec : PLATFORMS())
    if (spec.id == platform_id) return &spec;
  return nullptr;
}

const PlatformSpec& get_platform(const QString& platform_id) {
  if (const PlatformSpec* spec = find_platform(platform_id)) return *spec;
  throw std::invalid_argument(("未知平台: " + platform_id).toStdString());
}

QString platform_label(const QString& platform_id) {
  const PlatformSpec* spec = find_platform(platform_id);
  return spec ? spec->label : platform_id;
}

QString platform_short(const QString& platform_id) {
  const PlatformSpec* spec = find_platform(platform_id);
  return spec ? spec->short_ : platform_id;
}

std::shared_ptr<PlatformProvider> PlatformSpec::create_provider(const QString& base_url,
                                                                std::optional<CredentialStore> store) const {
  // Filled before the ids are compared, so whichever class is chosen receives a store that is
  // present.
  if (!store) store.emplace();
  if (id == QLatin1String("netease")) return std::make_shared<NeteaseProvider>(base_url, std::move(store));
  if (id == QLatin1String("qq")) return std::make_shared<QQMusicProvider>(base_url, std::move(store));
  if (id == QLatin1String("xiaoyuzhou")) return std::make_shared<XiaoyuzhouProvider>(base_url, std::move(store));
  throw std::invalid_argument(("未知平台: " + id).toStdString());
}

std::shared_ptr<ApiService> PlatformSpec::create_service() const {
  // Tested before the ids, so xiaoyuzhou gets the no-op manager and does not reach the throw
  // below, which is for a record that claims a local service but has no branch here.
  if (!has_local_service) return std::make_shared<NoopApiService>(default_base_url);
  if (id == QLatin1String("netease")) return std::make_shared<LocalApiService>();
  if (id == QLatin1String("qq")) return std::make_shared<QQApiService>();
  throw std::invalid_argument(("平台没有内置服务: " + id).toStdString());
}

std::shared_ptr<PlatformProvider> create_provider(const QString& platform_id, const QString& base_url,
                                                  std::optional<CredentialStore> store) {
  return get_platform(platform_id).create_provider(base_url, std::move(store));
}

std::shared_ptr<ApiService> create_service(const QString& platform_id) {
  return get_platform(platform_id).create_service();
}

bool set_provider_base_url(PlatformProvider& provider, const QString& base_url) {
  // The cast goes by the object's real type, so a class derived from one of these matches too; the
  // comma runs set_base_url first and then yields true.
  if (auto* p = dynamic_cast<NeteaseProvider*>(&provider)) return p->set_base_url(base_url), true;
  if (auto* p = dynamic_cast<QQMusicProvider*>(&provider)) return p->set_base_url(base_url), true;
  if (auto* p = dynamic_cast<XiaoyuzhouProvider*>(&provider)) return p->set_base_url(base_url), true;
  return false;
}

std::shared_ptr<PlatformProvider> resolve_factory(const ProviderFactory& factory, const QString& platform_id,
                                                  const QString& base_url, std::optional<CredentialStore> store) {
  // The caller's factory gets the store as it came, possibly absent; the default store is made in
  // PlatformSpec::create_provider.
  if (factory) return factory(base_url, std::move(store));
  return create_provider(platform_id, base_url, std::move(store));
}

}  // namespace corvalen::providers::platform
