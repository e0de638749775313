#include "providers/platform/registry.h"

#include "providers/platform/settings.h"

#include <stdexcept>

namespace corvalen::providers::platform {
namespace {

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

}  // namespace corvalen::providers::platform
