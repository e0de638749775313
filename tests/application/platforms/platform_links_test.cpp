/*
 * Checks how platform ids are cleaned and how they become web addresses with a label, tooltip and
 * kind. A track with a usable id gets its exact page and may otherwise fall back to a search by
 * title, depending on the platform; a playlist has no such fallback. Platforms without a web page
 * give no target, label or tooltip.
 */
#include "application/platforms/platform_links.h"

#include <gtest/gtest.h>

namespace corvalen::application {
namespace {

TEST(PlatformLinks, IdRules) {
  struct Case {
    std::optional<QString> in;
    QString external, numeric;
  };
  // The external id takes ASCII letters, digits and inner hyphens but no leading hyphen; the
  // numeric id takes ASCII digits only. So "0039Ab-1" passes the first rule and fails the second.
  // Spaces around the id are trimmed, spaces inside refuse it, and a refused or absent id becomes
  // an empty text.
  const Case cases[] = {
      {QStringLiteral("  0039Ab-1 "), "0039Ab-1", ""},
      {QStringLiteral("-abc"), "", ""},
      {QStringLiteral("a_b"), "", ""},
      {QStringLiteral("a b"), "", ""},
      {QStringLiteral("a/b"), "", ""},
      {QStringLiteral("a#b"), "", ""},
      {QStringLiteral("ａｂ１"), "", ""},            // full-width letters and digit
      {QStringLiteral(" 007\u3000"), "007", "007"},  // ideographic space trimmed, zeros kept
      {QStringLiteral("１２３"), "", ""},            // full-width digits are no numeric id
      {QStringLiteral("-1"), "", ""},
      {QStringLiteral("1.5"), "", ""},
      {QStringLiteral(" "), "", ""},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.in.value_or(QStringLiteral("<absent>")).toStdString();
    EXPECT_EQ(clean_external_id(c.in), c.external) << what;
    EXPECT_EQ(clean_numeric_id(c.in), c.numeric) << what;
  }
}

TEST(PlatformLinks, TrackTargets) {
  // The platform name is trimmed and lower-cased before the lookup, and the cleaned name is what
  // the target reports.
  const auto exact = platform_open_target(QStringLiteral(" NetEase "), QStringLiteral("12345"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->platform_id, QStringLiteral("netease"));
  EXPECT_EQ(exact->url, QStringLiteral("https://music.163.com/#/song?id=12345"));
  EXPECT_EQ(exact->label, QStringLiteral("去网易云下载"));
  EXPECT_EQ(exact->tooltip, QStringLiteral("打开网易云音乐官方页面；是否可下载、是否需要会员由平台决定"));
  EXPECT_TRUE(exact->has_external_id);
  EXPECT_EQ(exact->kind, QStringLiteral("track"));
  EXPECT_EQ(exact->external_id, QStringLiteral("12345"));

  // "12 34" fails the id rule, so title and artist make a search instead. They are trimmed, joined
  // by a space and percent-encoded: the space becomes %20 and the slash in "A/B" becomes %2F.
  const auto search = platform_open_target(QStringLiteral("netease"), QStringLiteral("12 34"),
                                           QStringLiteral(" Blue Sky "), QStringLiteral("A/B"));
  ASSERT_TRUE(search);
  EXPECT_EQ(search->url, QStringLiteral("https://music.163.com/#/search/m/?s=Blue%20Sky%20A%2FB&type=1"));
  // Tells callers that the address is a search and not the exact item; the refused id is not
  // passed on either.
  EXPECT_FALSE(search->has_external_id);
  EXPECT_EQ(search->external_id, QString());

  // The artist alone never makes a search; the numeric id is cleaned apart from the address.
  EXPECT_FALSE(platform_open_target(QStringLiteral("qq"), std::nullopt, QStringLiteral("  "), QStringLiteral("Band")));
  // The underscore makes the id unusable and leads to a search, yet the numeric id " 97773 " is
  // still cleaned and kept in the target.
  const auto qq = platform_open_target(QStringLiteral("QQ"), QStringLiteral("bad_id"), QStringLiteral("Blue Sky"),
                                       QStringLiteral("Band"), QStringLiteral(" 97773 "));
  ASSERT_TRUE(qq);
  EXPECT_EQ(qq->url, QStringLiteral("https://y.qq.com/n/ryqq/search?w=Blue%20Sky%20Band"));
  EXPECT_EQ(qq->numeric_id, QStringLiteral("97773"));

  // A title does not help here: this platform gets no search address, so a bad id means no target
  // at all.
  EXPECT_FALSE(platform_open_target(QStringLiteral("xiaoyuzhou"), QStringLiteral("bad id"), QStringLiteral("T")));
  EXPECT_EQ(platform_open_target(QStringLiteral("xiaoyuzhou"), QStringLiteral("abc123"))->url,
            QStringLiteral("https://www.xiaoyuzhoufm.com/episode/abc123"));
  // The title is encoded as UTF-8 bytes, so one character becomes the three escapes %E6%99%B4.
  // With no artist, no trailing space is added.
  EXPECT_EQ(build_platform_url(QStringLiteral("netease"), std::nullopt, QStringLiteral("晴")),
            QStringLiteral("https://music.163.com/#/search/m/?s=%E6%99%B4&type=1"));
  // A valid id and title are passed, so the refusal can only come from the platform name.
  for (const char* other : {"local", "device", ""}) {
    EXPECT_FALSE(platform_open_target(QString::fromLatin1(other), QStringLiteral("1"), QStringLiteral("t")));
    EXPECT_FALSE(playlist_open_target(QString::fromLatin1(other), QStringLiteral("1")));
    EXPECT_FALSE(platform_open_label(QString::fromLatin1(other)));
    EXPECT_FALSE(playlist_open_tooltip(QString::fromLatin1(other)));
  }
}

// For xiaoyuzhou a playlist is a podcast: the address and label say so, while the tooltip keeps
// the general playlist wording and kind stays "playlist".
TEST(PlatformLinks, PlaylistTargets) {
  const auto podcast = playlist_open_target(QStringLiteral("xiaoyuzhou"), QStringLiteral("abc123"));
  ASSERT_TRUE(podcast);
  EXPECT_EQ(podcast->url, QStringLiteral("https://www.xiaoyuzhoufm.com/podcast/abc123"));
  EXPECT_EQ(podcast->label, QStringLiteral("去小宇宙打开播客"));
  EXPECT_EQ(podcast->tooltip, QStringLiteral("打开小宇宙官方歌单页面；是否可下载、是否需要会员由平台决定"));
  EXPECT_EQ(podcast->kind, QStringLiteral("playlist"));
  EXPECT_TRUE(podcast->has_external_id);
  EXPECT_EQ(podcast->numeric_id, QString());
  EXPECT_EQ(playlist_open_target(QStringLiteral("qq"), QStringLiteral("77"))->url,
            QStringLiteral("https://y.qq.com/n/ryqq/playlist/77"));
  // No search fallback for playlists.
  for (const char* id : {"", "a b", "-x"})
    for (const char* platform : {"netease", "qq", "xiaoyuzhou"})
      EXPECT_FALSE(playlist_open_target(QString::fromLatin1(platform), QString::fromLatin1(id))) << platform << id;
}

}  // namespace
}  // namespace corvalen::application
