/*
 * Builds the platform list once, on the first call, and hands out a reference to that same list
 * afterwards.
 */
#include "ui/standins/platform_registry.h"

namespace corvalen::ui {

const std::vector<PlatformSpec>& PLATFORMS() {
  static const std::vector<PlatformSpec> platforms = {
      {QStringLiteral("netease"), QStringLiteral("网易云音乐")},
      {QStringLiteral("qq"), QStringLiteral("QQ音乐")},
      {QStringLiteral("xiaoyuzhou"), QStringLiteral("小宇宙")},
  };
  return platforms;
}

}  // namespace corvalen::ui
