// Playlist covers: the name's palette and initials, what each kind draws, images from the covers
// folder, the render geometry and the least-recently-used cache.
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "ui/playlist_cover.h"
#include "ui_test_support.h"
#include "util/fs.h"

#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

// Renders covers through cover_pixmap from small requests and checks them by sampled pixels,
// pixmap sizes and cache keys. The cover cache outlives a single test, so the fixture empties it
// before and after each one, and gives each its own temporary covers folder. The CoverNames tests
// do without the fixture because they only call functions on strings. Tests that draw rely on
// SetUp having called test::ui_app(), since a QPixmap needs a QGuiApplication.
class Covers : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ui_app();
    clear_cover_cache();
    dir = fs::to_path(tmp.path());
  }
  void TearDown() override { clear_cover_cache(); }
  // A failed ASSERT here leaves only this helper: the calling test is marked failed but runs on.
  void image(const char* file, QColor colour, QSize size = {60, 40}) const {
    QImage img(size, QImage::Format_RGB32);
    img.fill(colour);
    ASSERT_TRUE(img.save(fs::from_path(dir / file), "PNG"));
  }
  QImage draw(CoverRequest r, const Theme& theme = LIGHT) const { return cover_pixmap(r, theme).toImage(); }
  QTemporaryDir tmp;
  stdfs::path dir;
};

TEST(CoverNames, PaletteIndexAndInitials) {
  EXPECT_EQ(auto_index(QStringLiteral("abc")), 6);
  // Case and outer blanks do not change the index, and a name of blanks alone counts as the empty
  // one.
  EXPECT_EQ(auto_index(QStringLiteral("  ABC ")), 6);
  EXPECT_EQ(auto_index(QString()), 10);
  EXPECT_EQ(auto_index(QStringLiteral("   ")), 10);
  EXPECT_EQ(auto_index(QStringLiteral("我的歌单")), 11);
  EXPECT_EQ(auto_style(QStringLiteral("我的歌单")).id, QStringLiteral("grad-slate"));
  const struct {
    // Blanks go, including the ideographic space U+3000, and the first two characters stay in
    // their own case. The emoji is two UTF-16 units but one character, so "😀a" is kept whole.
    const char *name, *initials;
  } cases[] = {{" a b c ", "ab"}, {"我的歌单", "我的"}, {"x", "x"}, {"", "?"}, {"\u3000 ", "?"}, {"😀a", "😀a"}};
  for (const auto& c : cases) EXPECT_EQ(cover_initials(QString::fromUtf8(c.name)), QString::fromUtf8(c.initials));
}

// The name is "abc" throughout and its own style is grad-blue, so grad-blue in a row means the
// value was not taken. An automatic or empty kind takes ids of both sorts, while solid and
// gradient refuse each other's.
TEST(CoverNames, StyleChoice) {
  const struct {
    const char *kind, *value, *style;
  } cases[] = {
      {"auto", "grad-amber", "grad-amber"},   {"", "solid-teal", "solid-teal"},
      {"solid", "solid-teal", "solid-teal"},  {"solid", "grad-teal", "grad-blue"},
      {"gradient", "grad-rose", "grad-rose"}, {"gradient", "solid-rose", "grad-blue"},
      {"auto", "#123456", "grad-blue"},       {"other", "grad-rose", "grad-blue"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(style_for(QString::fromUtf8(c.kind), QString::fromUtf8(c.value), QStringLiteral("abc")).id,
              QString::fromUtf8(c.style))
        << c.kind << " " << c.value;
}

TEST_F(Covers, WhatEachKindDraws) {
  // A blank name under an automatic cover is the accent square, whatever the value.
  EXPECT_TRUE(test::pixel_is(draw({.value = "grad-amber", .name = " "}), {24, 24}, "#2f7fd1"));
  EXPECT_TRUE(test::pixel_is(draw({.name = ""}, DARK), {24, 24}, "#5aa9f0"));
  // A solid colour text is one flat colour (initials aside).
  EXPECT_TRUE(test::pixel_is(draw({.kind = "solid", .value = "#336699", .name = "x"}), {4, 24}, "#336699"));
  EXPECT_TRUE(test::pixel_is(draw({.kind = "solid", .value = "solid-teal", .name = "x"}), {4, 24}, "#1f8a82"));
  // A gradient runs from the top-left corner.
  const QImage g = draw({.kind = "gradient", .value = "grad-rose", .name = "x"});
  // (4,4) and (43,43) mirror each other in a 48-pixel square. The wider tolerance is needed
  // because a few pixels in from the corner the colour has already moved off the end stop.
  EXPECT_TRUE(test::pixel_is(g, {4, 4}, "#b9506f", 12));
  EXPECT_TRUE(test::pixel_is(g, {43, 43}, "#e386a0", 12));
  // Solid and gradient kinds with a blank name draw the empty name's style, never the accent.
  EXPECT_TRUE(test::pixel_is(draw({.kind = "solid", .value = "nope", .name = ""}), {4, 4}, "#6e5fd4", 12));
  // The dark theme has its own pairs.
  EXPECT_TRUE(test::pixel_is(draw({.kind = "solid", .value = "solid-teal", .name = "x"}, DARK), {4, 24}, "#2aa79c"));
}

TEST_F(Covers, ImagesFromTheCoversFolder) {
  image("a.png", QColor("#10e020"));
  EXPECT_TRUE(
      test::pixel_is(draw({.kind = "image", .value = "a.png", .name = "x", .covers_dir = dir}), {24, 24}, "#10e020"));
  stdfs::create_directories(dir / "folder.png");
  fs::write_file_atomic(dir / "empty.png", "");
  fs::write_file_atomic(dir / "junk.png", "not a picture");
  // This path climbs out of the folder and back in to the very a.png that draws above, so a
  // refusal can only come from the form of the name, not from a missing file.
  const std::string outside = "../" + fs::to_path(tmp.path()).filename().string() + "/a.png";
  for (const std::string& value : {std::string("missing.png"), std::string("folder.png"), std::string("empty.png"),
                                   std::string("junk.png"), outside, std::string("/etc/hostname")}) {
    const QImage shown =
        draw({.kind = "image", .value = QString::fromStdString(value), .name = "abc", .covers_dir = dir});
    EXPECT_TRUE(test::pixel_is(shown, {4, 4}, "#3485d3", 12)) << value << ": the name's style instead";
  }
  EXPECT_FALSE(is_image_usable(QStringLiteral("a.png"), std::nullopt));
  EXPECT_FALSE(is_image_usable(QString::fromStdString(outside), dir)) << "a name may not leave the folder";
  EXPECT_TRUE(is_image_usable(QStringLiteral("a.png"), dir));
}

TEST_F(Covers, Geometry) {
  const QPixmap p = cover_pixmap({.name = "x", .size = 48, .dpr = 1.25}, LIGHT);
  EXPECT_EQ(p.width(), 60);
  EXPECT_EQ(p.devicePixelRatio(), 1.25);
  // The sizes fit three eighths of the side with halves going to the even number: 60 gives 22.5
  // and so 22, 84 gives 31.5 and so 32.
  EXPECT_EQ(detail::_initials_font(60).pixelSize(), 22);
  EXPECT_EQ(detail::_initials_font(84).pixelSize(), 32);
  EXPECT_EQ(detail::_initials_font(96).pixelSize(), 36);
  for (double dpr : {0.0, 0.5}) EXPECT_EQ(cover_pixmap({.name = "x", .dpr = dpr}, LIGHT).devicePixelRatio(), 1.0);
  EXPECT_EQ(cover_pixmap({.name = "x", .size = 0}, LIGHT).width(), 8);
  // A radius of 0 still rounds by one device pixel; the default of 3 cuts deeper.
  EXPECT_LT(qAlpha(draw({.name = "x", .radius = 0.0}).pixel(0, 0)), 255);
  EXPECT_LT(qAlpha(draw({.name = "x"}).pixel(0, 0)), 40);
  EXPECT_EQ(qAlpha(draw({.name = "x"}).pixel(3, 3)), 255);
}

TEST_F(Covers, LeastRecentlyUsedCache) {
  const QPixmap first = cover_pixmap({.name = "n0"}, LIGHT);
  for (int i = 1; i < COVER_CACHE_MAX; ++i) cover_pixmap({.name = QString("n%1").arg(i)}, LIGHT);
  EXPECT_EQ(detail::cover_cache_size(), 256);
  // Copies of a QPixmap share a cache key and a fresh rendering gets a new one, so equal keys
  // prove a hit.
  EXPECT_EQ(cover_pixmap({.name = "n0"}, LIGHT).cacheKey(), first.cacheKey()) << "a hit makes n0 the newest";
  // This lookup also refreshes n1, which would otherwise be the oldest entry and the next to go.
  const QPixmap n1 = cover_pixmap({.name = "n1"}, LIGHT);
  cover_pixmap({.name = "new"}, LIGHT);  // the 257th key evicts the oldest, now n2
  EXPECT_EQ(detail::cover_cache_size(), 256);
  EXPECT_EQ(cover_pixmap({.name = "n1"}, LIGHT).cacheKey(), n1.cacheKey());
  EXPECT_EQ(cover_pixmap({.name = "n0"}, LIGHT).cacheKey(), first.cacheKey());

  clear_cover_cache();
  cover_pixmap({.name = "x", .use_cache = false}, LIGHT);
  EXPECT_EQ(detail::cover_cache_size(), 0);
  cover_pixmap({.name = "x"}, LIGHT);
  cover_pixmap({.name = "x"}, DARK);
  cover_pixmap({.kind = "", .name = "x"}, LIGHT);  // an empty kind shares the "auto" entry
  // The theme is part of the key: light and dark make two entries, and the third call adds none.
  EXPECT_EQ(detail::cover_cache_size(), 2);
}

TEST_F(Covers, ARewrittenImageGetsANewEntry) {
  image("a.png", QColor("#ff0000"));
  const CoverRequest r{.kind = "image", .value = "a.png", .name = "x", .covers_dir = dir};
  EXPECT_TRUE(test::pixel_is(draw(r), {24, 24}, "#ff0000"));
  image("a.png", QColor("#0000ff"));
  // Both saves may fall within one tick of the file clock; moving the time five seconds on makes
  // the change visible to the cache.
  stdfs::last_write_time(dir / "a.png", stdfs::last_write_time(dir / "a.png") + std::chrono::seconds(5));
  EXPECT_TRUE(test::pixel_is(draw(r), {24, 24}, "#0000ff"));
}

}  // namespace
}  // namespace corvalen::ui
