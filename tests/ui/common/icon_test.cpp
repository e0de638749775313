// Finding resources beside the program, the application's names and icon, and themed symbols.
#include "support/temp_appdata.h"
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "ui/common/icon.h"
#include "util/fs.h"

#include <QApplication>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

// Two halves of equal height that differ only in the letter case of their fill, so one rendering
// shows which spelling gets the theme colour.
const char* SYMBOL = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<rect x="0" y="0" width="16" height="8" fill="currentColor"/><rect x="0" y="8" width="16" height="8" fill="CURRENTCOLOR"/>
</svg>)";

// Points the resource search at a fresh temporary folder for each test. The folders under it do
// not exist until a test creates them, so at the start no resource can be found.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads `roots` at each call, so a test can still add a root such as `unpack_dir` after SetUp.
    previous_ = set_resource_roots([this] { return roots; });
    roots.package_dir = base() / "package";
    roots.executable_dir = base() / "bin";
  }
  void TearDown() override { set_resource_roots(previous_); }
  stdfs::path base() const { return fs::to_path(dir.path()); }
  // Creates the parent folders first. The one-byte default is enough where only the presence of a
  // file matters; tests that render a symbol pass real content.
  void put(const stdfs::path& file, const std::string& bytes = "x") {
    stdfs::create_directories(file.parent_path());
    fs::write_file_atomic(file, bytes);
  }
  QTemporaryDir dir;
  ResourceRoots roots;

 private:
  std::function<ResourceRoots()> previous_;
};

TEST_F(Resources, SearchesThePlacesInOrder) {
  // Without `unpack_dir` there are three places: one under the package and two beside the
  // executable. Setting it adds two more at the end.
  EXPECT_EQ(resource_candidates(roots).size(), 3u);
  roots.unpack_dir = base() / "unpacked";
  EXPECT_EQ(resource_candidates(roots),
            (std::vector<stdfs::path>{base() / "package/resources", base() / "bin/resources",
                                      base() / "bin/corvalen/resources", base() / "unpacked/resources",
                                      base() / "unpacked/corvalen/resources"}));
  // The second place is filled first and found; once the package has the file too, the package
  // wins. The calls with and without 256 look for the same name, so 256 is the default size.
  put(base() / "bin/resources/icons/icon-256.png");
  EXPECT_EQ(icon_path(), base() / "bin/resources/icons/icon-256.png");
  put(base() / "package/resources/icons/icon-256.png");
  EXPECT_EQ(icon_path(256), base() / "package/resources/icons/icon-256.png");
  EXPECT_EQ(icon_path(64), std::nullopt);
}

TEST_F(Resources, AFolderOfTheNameDoesNotCount) {
  // The folder sits in the first place and the real file in the third, so the search must pass
  // over the folder and go on instead of stopping there.
  stdfs::create_directories(base() / "package/resources/icons/icon-256.png");
  put(base() / "bin/corvalen/resources/icons/icon-256.png");
  EXPECT_EQ(icon_path(), base() / "bin/corvalen/resources/icons/icon-256.png");
}

TEST_F(Resources, PartsMustBeSafeNamesInsideTheResources) {
  // This file really exists where the ".." parts and the link lead, so those refusals come from
  // the rules on parts and not from a missing target.
  put(base() / "package/secret.txt");
  put(base() / "package/resources/icons/ok.svg");
  stdfs::create_symlink(base() / "package/secret.txt", base() / "package/resources/icons/link.svg");
  EXPECT_TRUE(resource_path({"icons", "ok.svg"}));
  for (const QStringList& parts :
       {QStringList{"..", "secret.txt"}, QStringList{"icons", "../../secret.txt"}, QStringList{"/etc/passwd"},
        QStringList{"icons", ""}, QStringList{"icons", "link.svg"}, QStringList{}}) {
    EXPECT_EQ(resource_path(parts), std::nullopt) << parts.join('|').toStdString();
  }
  EXPECT_TRUE(themed_svg_icon("../secret.txt", "#000000").isNull());
}

TEST_F(Resources, ThemedSymbolsReplaceOnlyCurrentColor) {
  put(base() / "bin/resources/icons/sym.svg", SYMBOL);
  const QIcon icon = themed_svg_icon("sym.svg", "#2568ab");
  ASSERT_FALSE(icon.isNull());
  // 16 logical pixels at a ratio of 2 give 32 device pixels a side. In the symbol's own units, row
  // 3 lies in the upper rectangle and row 12 in the lower one.
  const QPixmap pixmap = icon.pixmap(QSize(16, 16), 2.0);
  EXPECT_EQ(pixmap.size(), QSize(32, 32));
  EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
  const QImage image = pixmap.toImage();
  EXPECT_TRUE(test::pixel_is(image, {8, 3}, "#2568ab"));
  EXPECT_NE(test::pixel_at(image, {8, 12}).name(), QStringLiteral("#2568ab"));  // the other case is not replaced
  EXPECT_TRUE(themed_svg_icon("missing.svg", "#2568ab").isNull());
  EXPECT_TRUE(themed_svg_icon("sym.svg", "red").isNull());  // only colours the theme arithmetic reads
  EXPECT_FALSE(themed_svg_icon("sym.svg", "rgba(0, 0, 0, 70)", 24).isNull());
}

TEST_F(Resources, TheApplicationGetsItsNamesAndIcon) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // The application object outlives this test, so its icon is kept here and put back at the end.
  const QIcon before = app->windowIcon();
  apply_app_icon(*app);
  EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("corvalen"));
  // No display name of its own (it reads back as the application name): Qt would append one to
  // every window title.
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("corvalen"));
  EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("corvalen"));
  EXPECT_EQ(app->windowIcon().cacheKey(), before.cacheKey());  // no icon file: the default stays

  QImage png(8, 8, QImage::Format_ARGB32);
  png.fill(Qt::red);
  // QImage::save does not create folders, so the path has to exist first.
  stdfs::create_directories(base() / "bin/resources/icons");
  ASSERT_TRUE(png.save(fs::from_path(base() / "bin/resources/icons/icon-256.png")));
  apply_app_icon(*app);
  EXPECT_FALSE(app->windowIcon().isNull());
  // A different cache key shows that the icon was replaced; merely being non-null would not.
  EXPECT_NE(app->windowIcon().cacheKey(), before.cacheKey());
  app->setWindowIcon(before);
}

}  // namespace
}  // namespace corvalen::ui
