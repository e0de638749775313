/*
 * Checks how a folder name is mapped to a music platform and how a directory tree is searched for
 * such folders. The name tests pass plain strings to platform_of_dir and normalize_dir_name and
 * touch no disk. The tree tests create real folders under a temporary directory, run
 * find_platform_dirs over it and compare the resulting paths, order included.
 */
#include "providers/platform_dirs.h"

#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

using namespace corvalen;
using namespace corvalen::providers;
namespace stdfs = std::filesystem;

TEST(PlatformOfDir, Names) {
  struct Case {
    QString name;
    std::optional<QString> platform;
  };
  // "kugou qqmusic" holds two platform names and gives QQ音乐, so the name that stands first in the
  // string does not decide. The ASCII hyphen and underscore are dropped before matching, but the
  // dashes U+FF0D and U+2013 stay and break the match.
  const std::vector<Case> cases = {
      {"CloudMusic Cache", "网易云音乐"},
      {"QQMusicCache", "QQ音乐"},
      {"VipSongsDownload", "QQ音乐"},
      {"Vip_Songs-Download", "QQ音乐"},
      {"KuGou", "酷狗音乐"},
      {"KGMusic", "酷狗音乐"},
      {"Net-Ease", "网易云音乐"},
      {"网易云音乐 (1)", "网易云音乐"},
      {"Cloud Music", "网易云音乐"},
      {QString::fromUtf8("Cloud\u3000Music"), "网易云音乐"},
      {QString::fromUtf8("Cloud\u00A0Music"), "网易云音乐"},
      {QString::fromUtf8("Cloud\uFF0DMusic"), std::nullopt},
      {QString::fromUtf8("Cloud\u2013Music"), std::nullopt},
      {"kugou qqmusic", "QQ音乐"},
      {"KUWO", "酷我音乐"},
      {"咪咕", "咪咕音乐"},
      {"xiami-downloads", "虾米音乐"},
      {"千千音乐", "百度/千千音乐"},
      {"My Spotify", "Spotify"},
      {"My Music", std::nullopt},
      {"", std::nullopt},
      {"___", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_of_dir(c.name), c.platform) << c.name.toStdString();
}

TEST(PlatformOfDir, NormalisesWithFullCaseFolding) {
  EXPECT_EQ(normalize_dir_name("CloudMusic Cache"), "cloudmusiccache");
  EXPECT_EQ(normalize_dir_name("网易云音乐 (1)"), "网易云音乐(1)");
  EXPECT_EQ(normalize_dir_name("Vip_Songs-Download"), "vipsongsdownload");
  // Full folding turns ß into two letters, so the result is longer than the input; plain
  // lower-casing would keep ß.
  EXPECT_EQ(normalize_dir_name("Straße"), "strasse");
  // White space as the program counts it: the separator controls go, U+180E stays.
  EXPECT_EQ(normalize_dir_name(QString::fromUtf8("Cloud\x1fMusic\x1c")), "cloudmusic");
  EXPECT_EQ(normalize_dir_name(QString::fromUtf8("Cloud\u180eMusic")), QString::fromUtf8("cloud\u180emusic"));
}

namespace {

class PlatformTree : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path(); }
  void mk(const QString& rel) { stdfs::create_directories(fs::to_path(root() + "/" + rel)); }
  // Cuts the root and the slash after it from each path, which relies on results starting with the
  // root exactly as it was passed in.
  QStringList found(int depth = 3) {
    QStringList rel;
    for (const QString& p : find_platform_dirs(root(), depth)) rel.push_back(p.mid(root().size() + 1));
    return rel;
  }
};

}  // namespace

TEST_F(PlatformTree, DepthFirstInFoldedOrderTopmostOnly) {
  mk("b/kugou");
  mk("A/netease");
  // The search does not descend into a match, so the inner qqmusic is absent from the result.
  mk("A/CloudMusicX/Sub/qqmusic");
  mk("c");
  mk(".hidden/spotify");
  EXPECT_EQ(found(), QStringList({".hidden/spotify", "A/CloudMusicX", "A/netease", "b/kugou"}));
}

TEST_F(PlatformTree, DepthLimit) {
  mk("a/b/kugou");
  // netease lies four levels below the root, one more than the default depth of 3 reaches.
  mk("x/y/z/netease");
  EXPECT_EQ(found(), QStringList({"a/b/kugou"}));
  EXPECT_EQ(found(4), QStringList({"a/b/kugou", "x/y/z/netease"}));
  EXPECT_TRUE(found(0).isEmpty());
}

TEST_F(PlatformTree, FilesAndLinks) {
  stdfs::path r = fs::to_path(root());
  { std::ofstream(r / "netease.mp3") << "x"; }
  // This one folder is reported twice, once by each path that leads to it.
  mk("elsewhere/kugou");
  stdfs::create_directory_symlink(r / "elsewhere", r / "link");
  // Ordinary folders are walked below a link too; a link to a folder counts as a folder.
  EXPECT_EQ(found(), QStringList({"elsewhere/kugou", "link/kugou"}));
}

TEST(FindPlatformDirs, RootItselfAndMissingRoots) {
  QTemporaryDir tmp;
  QString named = tmp.path() + "/CloudMusic";
  // A root named after a platform is its own result, whether or not it exists.
  EXPECT_EQ(find_platform_dirs(named), QStringList({named}));
  // The trailing slash is dropped from the reported path.
  EXPECT_EQ(find_platform_dirs(named + "/"), QStringList({named}));
  EXPECT_TRUE(find_platform_dirs(tmp.path() + "/missing").isEmpty());
  // The file-system root has no name of its own and never matches itself.
  EXPECT_FALSE(find_platform_dirs("/", 0).contains("/"));
}
