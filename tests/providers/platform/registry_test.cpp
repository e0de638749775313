#include "providers/platform/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvalen::providers::platform {
namespace {

TEST(Registry, OrderLookupsAndFallbacks) {
  EXPECT_EQ(platform_ids(), (std::vector<QString>{"netease", "qq", "xiaoyuzhou"}));
  EXPECT_EQ(platform_label("netease"), QStringLiteral("网易云音乐"));
  EXPECT_EQ(platform_short("netease"), QStringLiteral("网易云"));
  EXPECT_EQ(platform_short("qq"), platform_label("qq"));
  // Unknown ids (older source types, "local", the empty text) come back unchanged.
  EXPECT_EQ(platform_label("local"), QStringLiteral("local"));
  EXPECT_EQ(platform_short(""), QString());
  try {
    get_platform("QQ");
    FAIL() << "ids are matched exactly";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未知平台: QQ");
  }
}

TEST(Registry, OnlyXiaoyuzhouHasNoServiceAndAnItemLimit) {
  for (const PlatformSpec& spec : PLATFORMS()) {
    const bool xyz = spec.id == QLatin1String("xiaoyuzhou");
    EXPECT_EQ(spec.has_local_service, !xyz) << spec.id.toStdString();
    EXPECT_EQ(spec.supports_track_limit, xyz) << spec.id.toStdString();
    EXPECT_EQ(spec.port_range, xyz ? std::pair(0, 0) : std::pair(40000, 49000));
    EXPECT_FALSE(spec.open_action.isEmpty());
  }
  EXPECT_EQ(get_platform("xiaoyuzhou").content_noun, QStringLiteral("播客"));
  EXPECT_EQ(get_platform("xiaoyuzhou").item_noun, QStringLiteral("单集"));
  EXPECT_EQ(get_platform("qq").default_base_url, QStringLiteral("http://127.0.0.1:3200"));
}

}  // namespace
}  // namespace corvalen::providers::platform
