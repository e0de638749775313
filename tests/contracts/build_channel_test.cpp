#include "contracts/build_channel.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvalen::contracts {
namespace {

TEST(BuildChannel, StoredValuesAndTextEquality) {
  EXPECT_EQ(build_channel_value(BuildChannel::STABLE), "stable");
  EXPECT_EQ(build_channel_value(BuildChannel::PREVIEW), "preview");
  EXPECT_TRUE(BuildChannel::PREVIEW == QStringLiteral("preview"));
  EXPECT_FALSE(BuildChannel::PREVIEW == QStringLiteral("stable"));
  EXPECT_EQ(SOURCE_FALLBACK, BuildChannel::STABLE);
}

TEST(BuildChannel, ParseAcceptsTrimmedAnyCaseTexts) {
  struct Case {
    std::optional<QString> raw;
    BuildChannel expected;
  };
  const Case cases[] = {
      {std::nullopt, BuildChannel::STABLE},
      {QStringLiteral(" Preview "), BuildChannel::PREVIEW},
      {QStringLiteral("STABLE"), BuildChannel::STABLE},
      {QStringLiteral("\u3000preview\t"), BuildChannel::PREVIEW},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_build_channel(c.raw), c.expected) << c.raw.value_or("<absent>").toStdString();
  EXPECT_EQ(parse_build_channel(BuildChannel::PREVIEW), BuildChannel::PREVIEW);
}

TEST(BuildChannel, ParseRefusesOtherTextsWithTheQuotedValue) {
  struct Case {
    QString raw;
    std::string message;
  };
  const Case cases[] = {
      {QString(), "未知构建通道: ''（只接受 stable / preview）"},
      {QStringLiteral("nightly"), "未知构建通道: 'nightly'（只接受 stable / preview）"},
      {QStringLiteral(" beta "), "未知构建通道: ' beta '（只接受 stable / preview）"},
  };
  for (const auto& c : cases) {
    try {
      parse_build_channel(c.raw);
      ADD_FAILURE() << "no error for " << c.raw.toStdString();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(BuildChannel, BakedValueDegradesToStable) {
  struct Case {
    bool present;
    const char* channel;
    BuildChannel expected;
  };
  const Case cases[] = {
      {true, "preview", BuildChannel::PREVIEW}, {true, "Preview ", BuildChannel::PREVIEW},
      {true, "stable", BuildChannel::STABLE},   {true, "nightly", BuildChannel::STABLE},
      {true, "", BuildChannel::STABLE},         {true, nullptr, BuildChannel::STABLE},
      {false, "preview", BuildChannel::STABLE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::baked_from(c.present, c.channel), c.expected) << (c.channel ? c.channel : "<missing>");
  }
}

TEST(BuildChannel, ResolveReadsExplicitValuesStrictlyAndElseTheBakedOne) {
  EXPECT_EQ(resolve_build_channel(), baked_build_channel());
  EXPECT_EQ(resolve_build_channel(QStringLiteral("preview")), BuildChannel::PREVIEW);
  EXPECT_EQ(resolve_build_channel(BuildChannel::STABLE), BuildChannel::STABLE);
  EXPECT_THROW(resolve_build_channel(QStringLiteral("nightly")), std::invalid_argument);
}

TEST(BuildChannel, NoEnvironmentVariableChangesTheBakedChannel) {
  const BuildChannel before = baked_build_channel();
  qputenv("CORVALEN_BUILD_CHANNEL", before == BuildChannel::STABLE ? "preview" : "stable");
  EXPECT_EQ(baked_build_channel(), before);
  EXPECT_EQ(resolve_build_channel(), before);
  qunsetenv("CORVALEN_BUILD_CHANNEL");
}

}  // namespace
}  // namespace corvalen::contracts
