// Playlist covers: palette index and initials, the choice between image, accent, colour and
// style, the geometry at device pixel ratios, image files that are refused, and the cache.
#include "storage/playlist_repo.h"
#include "support/temp_appdata.h"
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "ui/playlists/playlist_cover.h"
#include "util/fs.h"

#include <QColor>
#include <QImage>
#include <QTemporaryDir>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

QImage render(const Theme& theme, const QString& kind, const QString& value, const QString& name,
              std::optional<stdfs::path> dir = std::nullopt) {
  CoverRequest r;
  r.kind = kind;
  r.value = value;
  r.name = name;
  r.covers_dir = std::move(dir);
  r.use_cache = false;
  return cover_pixmap(theme, r).toImage();
}

QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// Pixels of the middle of a 48-pixel cover that stand out from its fill: the initials.
int marked_pixels(const QImage& image, const QColor& fill) {
  int n = 0;
  for (int y = 12; y < 36; ++y)
    for (int x = 6; x < 42; ++x) n += test::colour_near(image.pixelColor(x, y), fill, 40) ? 0 : 1;
  return n;
}

bool near(const QColor& c, const QString& expected, int tolerance = test::PIXEL_TOLERANCE) {
  return test::colour_near(c, QColor(expected), tolerance);
}

class Covers : public ::testing::Test {
 protected:
  void SetUp() override { clear_cover_cache(); }
  void TearDown() override { clear_cover_cache(); }
  stdfs::path dir() const { return fs::to_path(tmp_.path()); }
  void write(const char* name, const QByteArray& bytes) const {
    std::ofstream(dir() / name, std::ios::binary).write(bytes.constData(), bytes.size());
  }
  // A picture twice as wide as high (200 × 100 unless given): red, then green in the middle half,
  // then blue.
  void write_banded_png(const char* name, int width = 200) const {
    QImage image(width, width / 2, QImage::Format_RGB32);
    image.fill(Qt::green);
    for (int y = 0; y < width / 2; ++y)
      for (int x = 0; x < width / 4; ++x) {
        image.setPixelColor(x, y, Qt::red);
        image.setPixelColor(width - 1 - x, y, Qt::blue);
      }
    ASSERT_TRUE(image.save(fs::from_path(dir() / name), "PNG"));
  }
  QTemporaryDir tmp_;
};

TEST(CoverNames, PaletteIndexAndInitials) {
  const struct {
    const char* name;
    int index;
    const char* initials;
  } cases[] = {
      {"abc", 6, "ab"},         {" ABC ", 6, "AB"},    {"", 10, "?"},    {"   ", 10, "?"},
      {"我的歌单", 11, "我的"}, {" a b c ", -1, "ab"}, {"晨", -1, "晨"}, {"\u3000x\ty", -1, "xy"},
  };
  for (const auto& c : cases) {
    const QString name = QString::fromUtf8(c.name);
    if (c.index >= 0) {
      EXPECT_EQ(auto_index(name), c.index) << c.name;
      EXPECT_EQ(auto_style(name).id, COVER_STYLES[static_cast<size_t>(c.index)].id) << c.name;
    }
    EXPECT_EQ(cover_initials(name), QString::fromUtf8(c.initials)) << c.name;
  }
  // Astral characters count as one character each.
  EXPECT_EQ(cover_initials(QStringLiteral("😀😁😂")), QStringLiteral("😀😁"));
}

TEST(CoverNames, StyleChoiceByKindAndValue) {
  const QString name = QStringLiteral("我的歌单");  // its own style is "grad-slate"
  const struct {
    const char* kind;
    const char* value;
    const char* style;
  } cases[] = {
      {"auto", "grad-amber", "grad-amber"},
      {"", "solid-blue", "solid-blue"},
      {"auto", "#ff0000", "grad-slate"},
      {"solid", "solid-teal", "solid-teal"},
      {"solid", "grad-teal", "grad-slate"},
      {"gradient", "grad-rose", "grad-rose"},
      {"gradient", "solid-rose", "grad-slate"},
      {"image", "solid-rose", "grad-slate"},
      {"other", "", "grad-slate"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(style_for(QString::fromUtf8(c.kind), QString::fromUtf8(c.value), name).id, QString::fromUtf8(c.style))
        << c.kind << " " << c.value;
}

TEST(CoverGeometryTest, SizesAndRadiiAtPixelRatios) {
  const struct {
    int size;
    double dpr;
    std::optional<double> radius;
    int render_size;
    double render_radius;
    int font;
  } cases[] = {
      {48, 1.0, {}, 48, 3.0, 18},  {48, 2.0, {}, 96, 6.0, 36},    {48, 1.25, {}, 60, 3.75, 22},
      {48, 0.0, {}, 48, 3.0, 18},  {48, 0.5, {}, 48, 3.0, 18},    {0, 1.0, {}, 8, 1.0, 8},
      {40, 1.0, {}, 40, 2.5, 15},  {88, 1.0, 11.0, 88, 11.0, 33}, {96, 1.0, 0.0, 96, 1.0, 36},
      {56, 1.5, {}, 84, 5.25, 32},
  };
  for (const auto& c : cases) {
    const CoverGeometry g = cover_geometry(c.size, c.dpr, c.radius);
    EXPECT_EQ(g.render_size, c.render_size) << c.size << "@" << c.dpr;
    EXPECT_DOUBLE_EQ(g.render_radius, c.render_radius) << c.size << "@" << c.dpr;
    EXPECT_EQ(initials_pixel_size(g.render_size), c.font) << c.size << "@" << c.dpr;
  }
  // The pixmap holds the device pixels and carries the ratio, so it draws at its logical size.
  CoverRequest r;
  r.name = QStringLiteral("晨泳");
  r.dpr = 1.25;
  const QPixmap p = cover_pixmap(LIGHT, r);
  EXPECT_EQ(p.width(), 60);
  EXPECT_DOUBLE_EQ(p.devicePixelRatio(), 1.25);
}

TEST_F(Covers, WhatIsDrawnForEachDescription) {
  // The centre of a colour cover shows the initials; its fill is read off the left middle.
  for (const Theme* t : {&LIGHT, &DARK}) {
    const QImage accent = render(*t, QStringLiteral("auto"), QStringLiteral("grad-rose"), QStringLiteral("  "));
    EXPECT_TRUE(near(at(accent, 4, 24), t->accent));
    EXPECT_EQ(marked_pixels(accent, QColor(t->accent)), 0) << "no initials on the accent square";
    EXPECT_LT(at(accent, 0, 0).alpha(), 16) << "outside the rounded corner";

    const QImage empty_kind = render(*t, QString(), QString(), QString());
    EXPECT_EQ(empty_kind, accent) << "an empty kind is automatic";

    const QImage flat = render(*t, QStringLiteral("solid"), QStringLiteral("#123456"), QStringLiteral("晨泳"));
    EXPECT_TRUE(near(at(flat, 3, 24), QStringLiteral("#123456")));
    EXPECT_TRUE(near(at(flat, 44, 44), QStringLiteral("#123456")));
    EXPECT_GT(marked_pixels(flat, QColor(QStringLiteral("#123456"))), 20) << "initials in the middle";

    // A gradient runs from the top-left (start) to the bottom-right (end).
    const auto& rose = STYLES_BY_ID().at(QStringLiteral("grad-rose"))->colors(*t);
    const QImage grad = render(*t, QStringLiteral("gradient"), QStringLiteral("grad-rose"), QStringLiteral("晨泳"));
    EXPECT_TRUE(near(at(grad, 2, 2), rose.first, 12));
    EXPECT_TRUE(near(at(grad, 45, 45), rose.second, 12));

    // Colour kinds with a blank name draw their style (or the empty name's) with "?".
    const QImage blank_solid = render(*t, QStringLiteral("solid"), QString(), QString());
    const QColor violet(STYLES_BY_ID().at(QStringLiteral("grad-violet"))->colors(*t).first);
    EXPECT_TRUE(test::colour_near(at(blank_solid, 2, 2), violet, 12));
  }
}

TEST_F(Covers, ImageIsCentreCroppedWithoutInitials) {
  write_banded_png("band.png");
  const QImage cover =
      render(LIGHT, QStringLiteral("image"), QStringLiteral("band.png"), QStringLiteral("晨泳"), dir());
  for (const QPoint p : {QPoint(1, 24), QPoint(24, 24), QPoint(46, 24), QPoint(24, 46)})
    EXPECT_TRUE(near(at(cover, p.x(), p.y()), QStringLiteral("#00ff00"))) << p.x() << "," << p.y();
  EXPECT_LT(at(cover, 0, 0).alpha(), 16);
  EXPECT_TRUE(is_image_usable(QStringLiteral("band.png"), dir()));
  // Without a folder no image is ever drawn.
  EXPECT_EQ(render(LIGHT, QStringLiteral("image"), QStringLiteral("band.png"), QStringLiteral("晨泳")),
            render(LIGHT, QStringLiteral("auto"), QString(), QStringLiteral("晨泳")));
}

TEST_F(Covers, RefusedImagesFallBackToTheNameStyle) {
  QTemporaryDir outside;
  QImage(8, 8, QImage::Format_RGB32).save(outside.path() + QStringLiteral("/x.png"), "PNG");
  write("empty.png", {});
  write("junk.png", "not a picture at all");
  stdfs::create_directory(dir() / "folder.png");
  stdfs::create_symlink(fs::to_path(outside.path()) / "x.png", dir() / "link.png");
  // Declares a picture far larger than any cover: refused before it is decoded.
  QImage wide(COVER_IMAGE_MAX_EDGE + 1, 1, QImage::Format_Mono);
  wide.fill(0);
  ASSERT_TRUE(wide.save(fs::from_path(dir() / "wide.png"), "PNG"));

  const QString name = QStringLiteral("晨泳");
  const QImage fallback = render(LIGHT, QStringLiteral("auto"), QString(), name);
  for (const char* value :
       {"missing.png", "empty.png", "junk.png", "folder.png", "../x.png", "link.png", "wide.png", "", "sub/x.png"}) {
    EXPECT_EQ(render(LIGHT, QStringLiteral("image"), QString::fromUtf8(value), name, dir()), fallback) << value;
  }
  for (const char* value : {"missing.png", "empty.png", "folder.png", "../x.png", "link.png"})
    EXPECT_FALSE(is_image_usable(QString::fromUtf8(value), dir())) << value;
  // A blank name falls back to the empty name's style with "?", never to the accent square.
  EXPECT_NE(render(LIGHT, QStringLiteral("image"), QStringLiteral("junk.png"), QString(), dir()),
            render(LIGHT, QStringLiteral("auto"), QString(), QString()));
}

TEST_F(Covers, CacheKeepsTheMostRecentlyUsed) {
  auto request = [](int i) {
    CoverRequest r;
    r.name = QStringLiteral("p%1").arg(i);
    return r;
  };
  const qint64 first = cover_pixmap(LIGHT, request(0)).cacheKey();
  const qint64 one = cover_pixmap(LIGHT, request(1)).cacheKey();
  for (int i = 2; i < CACHE_MAX; ++i) cover_pixmap(LIGHT, request(i));
  EXPECT_EQ(cover_cache_size(), CACHE_MAX);
  EXPECT_EQ(cover_pixmap(LIGHT, request(0)).cacheKey(), first) << "a hit returns the cached pixmap";
  // Entry 0 was used last, so the 257th key evicts entry 1, the least recently used.
  cover_pixmap(LIGHT, request(CACHE_MAX));
  EXPECT_EQ(cover_cache_size(), CACHE_MAX);
  EXPECT_EQ(cover_pixmap(LIGHT, request(0)).cacheKey(), first);
  EXPECT_NE(cover_pixmap(LIGHT, request(1)).cacheKey(), one);
  EXPECT_EQ(cover_cache_size(), CACHE_MAX);

  // Without the cache nothing is read or stored.
  clear_cover_cache();
  CoverRequest off = request(0);
  off.use_cache = false;
  const qint64 a = cover_pixmap(LIGHT, off).cacheKey();
  EXPECT_NE(cover_pixmap(LIGHT, off).cacheKey(), a);
  EXPECT_EQ(cover_cache_size(), 0);

  // Light and dark, and an empty kind against "auto".
  cover_pixmap(LIGHT, request(0));
  cover_pixmap(DARK, request(0));
  EXPECT_EQ(cover_cache_size(), 2);
  CoverRequest empty_kind = request(0);
  empty_kind.kind.clear();
  cover_pixmap(LIGHT, empty_kind);
  EXPECT_EQ(cover_cache_size(), 2);
}

TEST_F(Covers, RewrittenImageIsDrawnAgain) {
  write_banded_png("c.png");
  CoverRequest r;
  r.kind = QStringLiteral("image");
  r.value = QStringLiteral("c.png");
  r.name = QStringLiteral("晨泳");
  r.covers_dir = dir();
  const QPixmap before = cover_pixmap(LIGHT, r);
  EXPECT_EQ(cover_pixmap(LIGHT, r).cacheKey(), before.cacheKey());

  QImage red(10, 10, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(fs::from_path(dir() / "c.png"), "PNG"));
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / "c.png").c_str(), times, 0), 0);
  const QPixmap after = cover_pixmap(LIGHT, r);
  EXPECT_NE(after.cacheKey(), before.cacheKey());
  EXPECT_TRUE(near(after.toImage().pixelColor(24, 24), QStringLiteral("#ff0000")));

  // A missing file is cached as the fallback and tried again once it is written.
  r.value = QStringLiteral("later.png");
  const QPixmap missing = cover_pixmap(LIGHT, r);
  ASSERT_TRUE(red.save(fs::from_path(dir() / "later.png"), "PNG"));
  EXPECT_NE(cover_pixmap(LIGHT, r).cacheKey(), missing.cacheKey());
}

// A cover read ahead (on a worker, from a device) is drawn as the file would be, without the
// folder: kept small, looked up by where and when it was read, and never read again to draw.
TEST_F(Covers, ACoverReadAheadIsDrawnWithoutItsFile) {
  write_banded_png("big.png", 1200);
  const CoverImage read = read_cover_image(QStringLiteral("big.png"), dir());
  EXPECT_EQ(read.image.size(), QSize(2 * COVER_READ_EDGE, COVER_READ_EDGE));
  const QImage from_file =
      render(LIGHT, QStringLiteral("image"), QStringLiteral("big.png"), QStringLiteral("晨泳"), dir());
  stdfs::remove(dir() / "big.png");
  CoverRequest r;
  r.kind = QStringLiteral("image");
  r.value = QStringLiteral("big.png");
  r.name = QStringLiteral("晨泳");
  r.image = read;
  const QImage ahead = cover_pixmap(LIGHT, r).toImage();
  for (const QPoint p : {QPoint(1, 24), QPoint(24, 24), QPoint(46, 24)})
    EXPECT_TRUE(test::colour_near(at(ahead, p.x(), p.y()), at(from_file, p.x(), p.y()), 8)) << p.x();

  // A new read of a rewritten file is drawn anew; a file that cannot be used reads as nothing.
  QImage red(10, 10, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(fs::from_path(dir() / "big.png"), "PNG"));
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / "big.png").c_str(), times, 0), 0);
  r.image = read_cover_image(QStringLiteral("big.png"), dir());
  EXPECT_TRUE(near(cover_pixmap(LIGHT, r).toImage().pixelColor(24, 24), QStringLiteral("#ff0000")));
  r.image = read_cover_image(QStringLiteral("missing.png"), dir());
  EXPECT_TRUE(r.image->image.isNull());
  EXPECT_EQ(cover_pixmap(LIGHT, r).toImage(), render(LIGHT, QStringLiteral("auto"), QString(), QStringLiteral("晨泳")));
}

TEST_F(Covers, PlaylistRecordsAndTheDefaultFolder) {
  test::TempAppData appdata;
  const stdfs::path covers = appdata.data_dir() / "covers";
  stdfs::create_directories(covers);
  QImage red(10, 10, QImage::Format_RGB32);
  red.fill(Qt::red);
  const QString cached = QStringLiteral("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.png");
  ASSERT_TRUE(red.save(fs::from_path(covers / fs::to_path(cached)), "PNG"));
  ASSERT_TRUE(red.save(fs::from_path(covers / "r.png"), "PNG"));

  storage::Playlist p;
  p.name = QStringLiteral("晨泳");
  p.cover_kind = QStringLiteral("image");
  p.cover_value = cached;
  EXPECT_TRUE(near(resolve_cover(p, LIGHT).toImage().pixelColor(24, 24), QStringLiteral("#ff0000")));
  // A stored value that is no name of the cover cache never becomes a path, even to a picture.
  p.cover_value = QStringLiteral("r.png");
  EXPECT_EQ(resolve_cover(p, LIGHT).toImage(),
            render(LIGHT, QStringLiteral("auto"), QString(), QStringLiteral("晨泳")));
  // A record without cover fields is an automatic cover.
  const PlaylistCard bare(QStringLiteral("晨泳"));
  EXPECT_EQ(resolve_cover(bare, LIGHT, 48, 1.0, dir()).toImage(),
            render(LIGHT, QStringLiteral("auto"), QString(), QStringLiteral("晨泳"), dir()));
}

}  // namespace
}  // namespace corvalen::ui
