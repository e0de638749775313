#pragma once
// The music platforms the program supports, in display order, with the texts every view takes
// from here by platform id, and the one place that builds a platform's provider and the manager
// of its built-in service. The lookups are pure: using the table needs no provider or service
// code, and the provider and service units never depend on the registry.
#include "providers/platform/credentials.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::providers::platform {

class PlatformProvider;
class ApiService;

struct PlatformSpec {
  QString id;
  QString label;
  QString short_;  // the short display name (badges, status texts, tooltips)
  // The loopback port range of the platform's built-in service, first included, second excluded;
  // (0, 0) without a service. Descriptive only: the service manager keeps its own.
  std::pair<int, int> port_range;
  QString default_base_url;
  bool has_local_service = true;
  QString content_noun = QStringLiteral("歌单");
  QString item_noun = QStringLiteral("歌曲");
  QString open_action;
  QString open_playlist_action;
  bool supports_track_limit = false;

  // A new provider of this platform on `base_url` (each provider normalises it, an empty one
  // giving the platform's default) and `store` (absent: a store at the default location, made
  // first). Throws std::invalid_argument "未知平台: <id>" for a record of no known platform, and
  // whatever the provider's constructor throws.
  std::shared_ptr<PlatformProvider> create_provider(const QString& base_url,
                                                    std::optional<CredentialStore> store = std::nullopt) const;
  // A new manager of the platform's built-in service; a platform without one gets a no-op
  // manager on default_base_url.
  std::shared_ptr<ApiService> create_service() const;

  bool operator==(const PlatformSpec&) const = default;
};

// Platform id -> record, in the order "netease", "qq", "xiaoyuzhou"; built once, never changed.
const std::vector<PlatformSpec>& PLATFORMS();
// The ids of PLATFORMS() in that order.
const std::vector<QString>& platform_ids();
// The record stored under exactly this id (case-sensitive), or null.
const PlatformSpec* find_platform(const QString& platform_id);
// The record; an id outside the table throws std::invalid_argument "未知平台: <id>".
const PlatformSpec& get_platform(const QString& platform_id);
// The label / short name; an id outside the table gives the id itself.
QString platform_label(const QString& platform_id);
QString platform_short(const QString& platform_id);

// get_platform(id), then its factory.
std::shared_ptr<PlatformProvider> create_provider(const QString& platform_id, const QString& base_url,
                                                  std::optional<CredentialStore> store = std::nullopt);
std::shared_ptr<ApiService> create_service(const QString& platform_id);

// Points a NetEase, QQ Music or Xiaoyuzhou provider at another address of its back end (the
// built-in service may have come up on another port); false, and nothing changed, for any other
// provider. Safe while other threads use the provider.
bool set_provider_base_url(PlatformProvider& provider, const QString& base_url);

// A caller's own provider factory, given the base address and the store.
using ProviderFactory =
    std::function<std::shared_ptr<PlatformProvider>(const QString& base_url, std::optional<CredentialStore> store)>;
// The factory applied to base_url and store when one is given (the id is then not consulted),
// else create_provider.
std::shared_ptr<PlatformProvider> resolve_factory(const ProviderFactory& factory, const QString& platform_id,
                                                  const QString& base_url,
                                                  std::optional<CredentialStore> store = std::nullopt);

}  // namespace corvalen::providers::platform
