#include "providers/platform/quality.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <limits>

using namespace corvalen;
using namespace corvalen::providers::platform;

namespace {

QStringList list(std::initializer_list<const char*> items) {
  QStringList out;
  for (const char* i : items) out << QString::fromUtf8(i);
  return out;
}

TEST(Quality, OfferedLevelsPerPlatform) {
  EXPECT_EQ(quality_values_for("netease"), QUALITY_VALUES);
  EXPECT_EQ(quality_values_for("qq"), list({"auto", "standard", "exhigh", "lossless"}));
  for (const char* none : {"xiaoyuzhou", "", "NetEase"}) EXPECT_TRUE(quality_values_for(none).isEmpty()) << none;
  // Every offered level has a label, and every platform with a choice offers the default.
  for (const QString& platform : QUALITY_PLATFORMS) {
    EXPECT_TRUE(quality_values_for(platform).contains(DEFAULT_QUALITY));
    for (const QString& level : quality_values_for(platform))
      EXPECT_TRUE(QUALITY_LABELS.count(level)) << level.toStdString();
  }
  EXPECT_EQ(QUALITY_LABELS.at("auto"), QStringLiteral("自动（最高可用）"));
}

TEST(Quality, NormalisationFallsBackToTheDefault) {
  EXPECT_EQ(normalize_quality(Json(" lossless ")), "lossless");
  EXPECT_EQ(normalize_quality(QStringLiteral("\u3000auto")), "auto");
  for (const Json& bad : {Json("LOSSLESS"), Json("hires"), Json(""), Json("   "), Json(320), Json()})
    EXPECT_EQ(normalize_quality(bad), "exhigh") << bad.dump();

  struct Case {
    const char* platform;
    const char* value;
    const char* want;
  };
  for (const Case& c : {Case{"qq", "higher", "exhigh"}, Case{"qq", "auto", "auto"}, Case{"netease", "higher", "higher"},
                        Case{"netease", "ultra", "exhigh"}, Case{"xiaoyuzhou", "lossless", "auto"}})
    EXPECT_EQ(normalize_quality_for(c.platform, QString::fromUtf8(c.value)), c.want) << c.platform << " " << c.value;
}

TEST(Quality, RequestChains) {
  EXPECT_EQ(netease_levels("auto"), list({"lossless", "exhigh", "higher", "standard"}));
  EXPECT_EQ(netease_levels("lossless"), list({"lossless", "exhigh", "standard"}));
  EXPECT_EQ(netease_levels("nonsense"), list({"exhigh", "standard"}));
  EXPECT_EQ(qq_quality_levels("auto"), list({"best"}));
  EXPECT_EQ(qq_quality_levels("higher"), list({"128"}));
  EXPECT_EQ(qq_quality_value("lossless"), "flac");
  EXPECT_EQ(qq_quality_value("exhigh"), "320");
}

TEST(Quality, ActualLevelOfAnAnswer) {
  struct Case {
    Json item;
    const char* requested;
    const char* want;
  };
  const Case cases[] = {
      {{{"type", "FLAC"}, {"level", "hires"}}, "lossless", "hires"},
      {{{"type", "flac"}, {"level", "exhigh"}}, "lossless", "lossless"},
      {{{"type", "mp3"}, {"br", 320000}, {"level", "lossless"}}, "lossless", "exhigh"},
      {{{"br", 300000}}, "auto", "exhigh"},
      {{{"br", 299999}}, "auto", "higher"},
      {{{"br", 190000}}, "auto", "higher"},
      {{{"br", 189999}}, "auto", "standard"},
      {{{"br", 128000}}, "auto", "standard"},
      {{{"br", "192000"}}, "auto", "higher"},
      {{{"br", 320000.9}}, "auto", "exhigh"},
      {{{"br", "fast"}, {"level", " Higher "}}, "exhigh", "higher"},
      {Json::object(), "exhigh", "exhigh"},
      {{{"br", -5}, {"level", ""}}, "standard", "standard"},
      // Rates beyond any whole number are cut to the largest one, never converted out of range.
      {{{"br", 1e300}}, "standard", "exhigh"},
      {{{"br", 10000000000000000000ull}}, "standard", "exhigh"},
      {{{"br", std::numeric_limits<double>::infinity()}}, "standard", "exhigh"},
      {{{"br", -1e300}, {"level", "higher"}}, "standard", "higher"},
      {{{"type", nullptr}, {"level", false}, {"br", nullptr}}, "lossless", "lossless"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(netease_actual_level(c.item, QString::fromUtf8(c.requested)), c.want) << c.item.dump();
}

TEST(Quality, RankDecidesFallbacks) {
  EXPECT_EQ(netease_rank(Json("HIRES")), 5);
  EXPECT_EQ(netease_rank(Json(" lossless ")), 4);
  EXPECT_EQ(netease_rank(Json("ultra")), 1);
  EXPECT_EQ(netease_rank(Json()), 1);
  // An "exhigh" answer is a fallback under the "auto" chain, not under the "exhigh" chain.
  EXPECT_LT(netease_rank("exhigh"), netease_rank(netease_levels("auto").front()));
  EXPECT_EQ(netease_rank("exhigh"), netease_rank(netease_levels("exhigh").front()));
}

}  // namespace
