#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace corvalen;

TEST(Fs, SafeNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  for (auto c : std::vector<Case>{{"a.mp3", true},
                                  {"sub/a.mp3", true},
                                  {"", false},
                                  {"../a", false},
                                  {"a/../b", false},
                                  {"/abs", false},
                                  {"C:x", false},
                                  {"\\\\srv\\x", false},
                                  {"a//b", false},
                                  {"./a", false},
                                  {"a\\..\\b", false}}) {
    EXPECT_EQ(fs::is_safe_relative_name(QString::fromUtf8(c.name)), c.ok) << c.name;
  }
  EXPECT_FALSE(fs::is_safe_relative_name(QString(QChar(0)) + "a"));
  EXPECT_FALSE(fs::is_safe_component("a/b"));
  EXPECT_TRUE(fs::is_safe_component("abc.json"));
}

TEST(Fs, PathTexts) {
  struct Case {
    const char* path;
    const char* name;
    const char* parent;
  };
  for (const Case& c : std::vector<Case>{{"/m/a.mp3", "a.mp3", "/m"},
                                         {"a.mp3", "a.mp3", "."},
                                         {"/a.mp3", "a.mp3", "/"},
                                         {"/m/sub/", "", "/m/sub"},
                                         {"", "", "."}}) {
    EXPECT_EQ(fs::file_name_of(QString::fromUtf8(c.path)), QString::fromUtf8(c.name)) << c.path;
    EXPECT_EQ(fs::parent_of(QString::fromUtf8(c.path)), QString::fromUtf8(c.parent)) << c.path;
  }
  EXPECT_EQ(fs::join("/m", "a.mp3"), "/m/a.mp3");
  EXPECT_EQ(fs::join("/m/", "a.mp3"), "/m/a.mp3");
  EXPECT_EQ(fs::join("/", "a.mp3"), "/a.mp3");
  EXPECT_EQ(fs::join("", "a.mp3"), "a.mp3");
}

TEST(Fs, AtomicWriteAndNoReplaceRename) {
  QTemporaryDir tmp;
  std::filesystem::path root = tmp.path().toStdString();
  fs::write_file_atomic(root / "f.json", "one");
  fs::write_file_atomic(root / "f.json", "two");
  EXPECT_EQ(fs::read_file(root / "f.json"), "two");
  EXPECT_FALSE(std::filesystem::exists(root / "f.json.tmp"));
  fs::write_file_atomic(root / "g", "g");
  std::error_code ec;
  EXPECT_FALSE(fs::rename_noreplace(root / "g", root / "f.json", ec));
  EXPECT_EQ(ec.value(), EEXIST);
  EXPECT_EQ(fs::read_file(root / "f.json"), "two");
  EXPECT_TRUE(fs::rename_noreplace(root / "g", root / "h", ec));
  EXPECT_FALSE(fs::read_file_if_exists(root / "missing").has_value());
}

TEST(Fs, SymlinkEscapeIsOutside) {
  QTemporaryDir tmp, other;
  std::filesystem::path root = tmp.path().toStdString();
  std::filesystem::create_directory_symlink(other.path().toStdString(), root / "link");
  EXPECT_FALSE(fs::is_within(root, root / "link" / "x"));
  EXPECT_TRUE(fs::is_within(root, root / "sub" / "x"));
  EXPECT_FALSE(fs::safe_join(root, "link/x").has_value());
  EXPECT_TRUE(fs::safe_join(root, "sub/x").has_value());
}
