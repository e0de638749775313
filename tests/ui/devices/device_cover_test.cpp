// Device cover pictures: the category of a label, the cover folder, the rendered rounded square,
// its cache and the credits.
#include "support/log_capture.h"
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "ui/devices/device_cover.h"
#include "ui/common/icon.h"
#include "util/fs.h"

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

// A program folder of our own as the only place the covers are looked for.
class CoverFolder : public ::testing::Test {
 protected:
  // Only the second of the three roots is set, so pictures installed on the machine running the
  // tests cannot influence a result.
  void SetUp() override {
    exe = fs::to_path(tmp.path()) / "bin";
    stdfs::create_directories(exe);
    previous = set_resource_roots([this] { return ResourceRoots{std::nullopt, exe, std::nullopt}; });
    // The cache outlives a single test. A pixmap left from an earlier one would be returned
    // without looking at this test's folder.
    detail::clear_device_cover_cache();
  }
  // The installed function reads `exe` through `this`, so it must be replaced before the fixture
  // is destroyed.
  void TearDown() override {
    set_resource_roots(previous);
    detail::clear_device_cover_cache();
  }
  stdfs::path covers() const { return exe / "resources" / "device_covers"; }
  // A picture of `size` whose left and right margins (outside the centre square) are red and
  // whose centre square is green.
  void picture(const QString& file, QSize size) const {
    // Creating a folder that already exists is no error, so a test may call this before or after
    // making the folder itself.
    stdfs::create_directories(covers());
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor("#ff0000"));
    // The painter is a temporary that ends with this statement, so the drawing is finished before
    // the image is saved.
    QPainter(&image).fillRect(detail::centre_square(size), QColor("#00ff00"));
    // JPEG is lossy even at quality 100, so pixels read back are compared with some tolerance. A
    // failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(image.save(fs::from_path(covers() / fs::to_path(file)), "JPEG", 100));
  }

  QTemporaryDir tmp;
  stdfs::path exe;
  // What `set_resource_roots` returned in SetUp, kept to be put back in TearDown.
  std::function<ResourceRoots()> previous;
};

// The groups are tried in the order swim, bone, mp3, and generic is what remains. So "防水MP3" is
// swim although it also contains an mp3 word. Case does not matter, and a blank label counts like
// an absent one.
TEST(DeviceCover, CategoryFromKeywordsInOrder) {
  const struct {
    std::optional<QString> label;
    QString category;
  } cases[] = {
      {std::nullopt, COVER_GENERIC},
      {QString(), COVER_GENERIC},
      {QStringLiteral("   "), COVER_GENERIC},
      {QStringLiteral("OpenSwim Pro"), COVER_SWIM},
      {QStringLiteral("Shokz OpenSwim"), COVER_SWIM},  // a swim word wins over a bone word
      {QStringLiteral("XIAOMI SPORT"), COVER_BONE},
      {QStringLiteral("SONY WALKMAN"), COVER_MP3},
      {QStringLiteral("cardplayer"), COVER_MP3},  // words match inside longer words
      {QStringLiteral("防水MP3"), COVER_SWIM},
      {QStringLiteral("USB DISK"), COVER_GENERIC},
  };
  for (const auto& c : cases)
    EXPECT_EQ(category_for(c.label), c.category) << c.label.value_or("(absent)").toStdString();
}

TEST(DeviceCover, TheCentreSquareOfAPicture) {
  // The surplus is halved and rounded down: (400 - 300) / 2 = 50, and 101 / 2 also gives 50, which
  // leaves the odd pixel on the right or at the bottom.
  EXPECT_EQ(detail::centre_square({400, 300}), QRect(50, 0, 300, 300));
  EXPECT_EQ(detail::centre_square({401, 300}), QRect(50, 0, 300, 300));
  EXPECT_EQ(detail::centre_square({300, 401}), QRect(0, 50, 300, 300));
}

TEST_F(CoverFolder, NoFolderOrNoPictureGivesNoPath) {
  EXPECT_EQ(cover_dir(), std::nullopt);
  EXPECT_EQ(cover_path(QStringLiteral("SWIM")), std::nullopt);
  // An empty folder is enough for `cover_dir`, while `cover_path` also needs the category's own
  // picture.
  stdfs::create_directories(covers());
  EXPECT_EQ(cover_dir(), covers());
  EXPECT_EQ(cover_path(QStringLiteral("SWIM")), std::nullopt);
  picture(QStringLiteral("swim-headphones.jpg"), {40, 40});
  EXPECT_EQ(cover_path(QStringLiteral("SWIM")), covers() / "swim-headphones.jpg");
  // "USB" is generic, and its picture is absent; the swim picture that does exist is not used in
  // its place.
  EXPECT_EQ(cover_path(QStringLiteral("USB")), std::nullopt);
}

TEST_F(CoverFolder, TheFolderInsideTheProgramsOwnFolderComesFirst) {
  const stdfs::path own = exe / "corvalen" / "resources" / "device_covers";
  stdfs::create_directories(own);
  // Both folders exist here, so only the search order decides.
  stdfs::create_directories(covers());
  EXPECT_EQ(cover_dir(), own);
}

TEST_F(CoverFolder, RendersTheCentreSquareRounded) {
  // 401 x 300 leaves red margins of 50 and 51 pixels. Squeezing the full width into 48 would put
  // red at x 1, since one target pixel would then cover about 8 source pixels.
  picture(QStringLiteral("swim-headphones.jpg"), {401, 300});
  const std::optional<QPixmap> p = device_cover_pixmap(QStringLiteral("Swim"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), QSize(48, 48));
  const QImage image = p->toImage();
  EXPECT_TRUE(test::pixel_is(image, {24, 24}, "#00ff00", 12));
  EXPECT_TRUE(test::pixel_is(image, {1, 24}, "#00ff00", 12)) << "the red margin is cropped away";
  EXPECT_LT(qAlpha(image.pixel(0, 0)), 40) << "the corner is cut by the rounded clip";
}

TEST_F(CoverFolder, RenderSizesAndRatios) {
  picture(QStringLiteral("headphones-generic.jpg"), {64, 64});
  // Pixels are size times ratio, for instance 48 * 2.0 = 96. A ratio below 1, such as 0.0 or 0.5,
  // is raised to 1.0, and a size of 0 is raised to 8.
  const struct {
    int size;
    std::optional<double> dpr;
    int device_px;
    double ratio;
  } cases[] = {
      {48, 1.0, 48, 1.0}, {48, 2.0, 96, 2.0}, {45, 1.5, 68, 1.5},  // 67.5 goes to the even 68
      {48, 0.0, 48, 1.0}, {48, 0.5, 48, 1.0}, {48, std::nullopt, 48, 1.0}, {0, 1.0, 8, 1.0},
  };
  for (const auto& c : cases) {
    const std::optional<QPixmap> p = device_cover_pixmap(QStringLiteral("x"), c.size, std::nullopt, c.dpr);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width(), c.device_px) << c.size << " @ " << c.dpr.value_or(-1);
    EXPECT_EQ(p->devicePixelRatio(), c.ratio);
  }
}

TEST_F(CoverFolder, OneCacheEntryPerCategorySizeRatioAndRadius) {
  picture(QStringLiteral("bone-conduction.jpg"), {64, 64});
  const std::optional<QPixmap> a = device_cover_pixmap(QStringLiteral("Shokz"));
  const std::optional<QPixmap> b = device_cover_pixmap(QStringLiteral("小米运动"));
  ASSERT_TRUE(a && b);
  // Both labels belong to the bone category. Equal cache keys mean the same pixmap was handed out,
  // so the entry depends on the category and not on the label text.
  EXPECT_EQ(a->cacheKey(), b->cacheKey());
  EXPECT_EQ(detail::device_cover_cache_size(), 1);
  // Same category and size but an explicit radius of 8.0, which must not share the entry drawn
  // with the default radius.
  const std::optional<QPixmap> c = device_cover_pixmap(QStringLiteral("Shokz"), 48, 8.0);
  ASSERT_TRUE(c);
  EXPECT_NE(c->cacheKey(), a->cacheKey());
  EXPECT_EQ(detail::device_cover_cache_size(), 2);
  // A hit touches no file: the picture may go and the pixmap still comes from the cache.
  stdfs::remove(covers() / "bone-conduction.jpg");
  EXPECT_TRUE(device_cover_pixmap(QStringLiteral("Shokz")));
}

TEST_F(CoverFolder, FailuresAreLoggedEachTimeAndNotCached) {
  test::LogCapture log(QStringLiteral("corvalen.ui.device_cover"));
  EXPECT_EQ(device_cover_pixmap(QStringLiteral("SWIM")), std::nullopt);
  EXPECT_EQ(device_cover_pixmap(QStringLiteral("SWIM")), std::nullopt);
  // A missing picture is an INFO message, once per call; a file that exists but cannot be decoded
  // is a WARNING with its path.
  EXPECT_EQ(log.messages(INFO), QStringList(2, QStringLiteral("设备封面素材缺失: category=swim")));
  stdfs::create_directories(covers());
  fs::write_file_atomic(covers() / "swim-headphones.jpg", "not a picture");
  EXPECT_EQ(device_cover_pixmap(QStringLiteral("SWIM")), std::nullopt);
  EXPECT_EQ(log.messages(WARNING),
            QStringList{QStringLiteral("设备封面解码失败: ") + fs::from_path(covers() / "swim-headphones.jpg")});
  // Storing a failure would hide a picture that is put in place later, which the last step checks
  // by overwriting the bad file.
  EXPECT_EQ(detail::device_cover_cache_size(), 0);
  picture(QStringLiteral("swim-headphones.jpg"), {32, 32});
  EXPECT_TRUE(device_cover_pixmap(QStringLiteral("SWIM"))) << "a picture added later is found";
}

TEST_F(CoverFolder, CreditsFromTheFileOrBuiltIn) {
  EXPECT_EQ(credits_markdown(), CREDITS_FALLBACK);
  // This also creates the cover folder itself, the parent of the path.
  stdfs::create_directories(covers() / "CREDITS.md");  // a folder in its place counts as no file
  EXPECT_EQ(credits_markdown(), CREDITS_FALLBACK);
  stdfs::remove(covers() / "CREDITS.md");
  fs::write_file_atomic(covers() / "CREDITS.md", "# 素材\n");
  EXPECT_EQ(credits_markdown(), QStringLiteral("# 素材\n"));
  // The summary stays with the built-in text even while a credits file is present.
  EXPECT_EQ(credits_summary(), CREDITS_FALLBACK);
  EXPECT_TRUE(CREDITS_FALLBACK.startsWith(QStringLiteral("设备歌单封面素材：\n· 骨传导耳机（示意图）— ")));
  EXPECT_FALSE(CREDITS_FALLBACK.contains(QStringLiteral("照片")));
}

}  // namespace
}  // namespace corvalen::ui
