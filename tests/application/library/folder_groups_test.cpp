#include "application/library/folder_groups.h"

#include <gtest/gtest.h>

using namespace corvalen::application;

namespace {

GroupRow row(qint64 source, const QString& path) { return {QVariant(source), QVariant(path)}; }

FolderNode exact(const QString& root, int64_t n) { return {root, ROOT_DIR_LABEL, KIND_EXACT, n}; }
FolderNode sub(const QString& path, const QString& label, int64_t n) { return {path, label, KIND_SUB, n}; }

}  // namespace

TEST(FolderGroups, CountsDirectTracksAndFirstLevelFolders) {
  auto groups = build_folder_groups(
      {{1, "/m"}}, {row(1, "/m/a.mp3"), row(1, "/m/Rock/b.mp3"), row(1, "/m/Rock/Live/c.mp3"), row(1, "/m/pop/d.mp3")});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].root_path, "/m");
  EXPECT_EQ(groups[0].nodes,
            std::vector<FolderNode>({exact("/m", 1), sub("/m/pop", "pop", 1), sub("/m/Rock", "Rock", 2)}));
  EXPECT_EQ(groups[0].count(), 4);
}

TEST(FolderGroups, RootForms) {
  // A trailing separator stays in the root text and the exact node, not in sub-node paths.
  auto g = build_folder_groups({{1, "/m/"}}, {row(1, "/m/x.mp3"), row(1, "/m/Rock/y.mp3")});
  EXPECT_EQ(g[0].root_path, "/m/");
  EXPECT_EQ(g[0].nodes, std::vector<FolderNode>({exact("/m/", 1), sub("/m/Rock", "Rock", 1)}));
  // A backslash root (as older libraries hold) joins with a backslash.
  auto w = build_folder_groups({{1, "D:\\Music\\"}}, {row(1, "D:\\Music\\Rock\\x.mp3")});
  EXPECT_EQ(w[0].nodes, std::vector<FolderNode>({sub("D:\\Music\\Rock", "Rock", 1)}));
  // The file-system root.
  auto r = build_folder_groups({{1, "/"}}, {row(1, "/a.mp3"), row(1, "/srv/b.mp3")});
  EXPECT_EQ(r[0].nodes, std::vector<FolderNode>({exact("/", 1), sub("/srv", "srv", 1)}));
}

TEST(FolderGroups, SlowPathByComponents) {
  // Paths that fail the plain prefix test are compared by components (empty and "." ignored),
  // names as they are: on this system "/Data" is another folder than "/data".
  auto g = build_folder_groups({{1, "/data/./m"}},
                               {row(1, "/data/m/Rock/x.mp3"), row(1, "/data//m/Rock/y.mp3"), row(1, "/data/m"),
                                row(1, "/Data/m/Rock/z.mp3"), row(1, "/data/m2/x.mp3")});
  EXPECT_EQ(g[0].nodes, std::vector<FolderNode>({exact("/data/./m", 1), sub("/data/./m/Rock", "Rock", 2)}));
  // The prefix includes the separator: a sibling whose name begins with the root's is no member.
  auto sibling = build_folder_groups({{1, "/m"}}, {row(1, "/m2/x.mp3")});
  EXPECT_TRUE(sibling[0].nodes.empty());
  EXPECT_EQ(detail::first_level("/m", "/m/a/b/c.mp3"), "a");
  EXPECT_EQ(detail::first_level("/m", "/m/c.mp3"), "");
  EXPECT_EQ(detail::first_level("/m", "relative/c.mp3"), std::nullopt);
  EXPECT_EQ(detail::relative_posix("/m", "/m"), ".");
}

TEST(FolderGroups, BadRowsAreLeftOut) {
  auto g = build_folder_groups({{1, "/m"}}, {{QVariant(), QVariant("/m/a.mp3")},
                                             {QVariant("x"), QVariant("/m/a.mp3")},
                                             {QVariant("1"), QVariant("/m/b.mp3")},
                                             {QVariant(1), QVariant()},
                                             row(1, ""),
                                             row(7, "/m/c.mp3")});
  EXPECT_EQ(g[0].nodes, std::vector<FolderNode>({exact("/m", 1)}));
}

TEST(FolderGroups, OrderAndMerging) {
  auto g = build_folder_groups({{1, "b"}, {2, "/A"}, {3, "c"}, {4, "/A"}, {5, "/empty"}},
                               {row(4, "/A/rock/1.mp3"), row(2, "/A/Rock/2.mp3"), row(2, "/A/rock/3.mp3"),
                                row(3, "c/x.mp3"), row(2, "/A/Beta/4.mp3")});
  std::vector<QString> roots;
  for (const auto& r : g) roots.push_back(r.root_path);
  EXPECT_EQ(roots, std::vector<QString>({"/A", "/empty", "b", "c"}));
  // One group for one root text; folders differing in case are two nodes, in order of first row.
  EXPECT_EQ(g[0].nodes,
            std::vector<FolderNode>({sub("/A/Beta", "Beta", 1), sub("/A/rock", "rock", 2), sub("/A/Rock", "Rock", 1)}));
  EXPECT_TRUE(g[1].nodes.empty());
  EXPECT_EQ(g[1].count(), 0);
  // A track is counted only under its own source's root, even inside another root.
  auto nested = build_folder_groups({{1, "/m"}, {2, "/m/sub"}}, {row(2, "/m/sub/x.mp3")});
  EXPECT_TRUE(nested[0].nodes.empty());
  EXPECT_EQ(nested[1].nodes, std::vector<FolderNode>({exact("/m/sub", 1)}));
}

TEST(FolderGroups, Signature) {
  auto a = build_folder_groups({{1, "/m"}}, {row(1, "/m/a.mp3"), row(1, "/m/R/b.mp3")});
  auto b = build_folder_groups({{1, "/m"}}, {row(1, "/m/a.mp3"), row(1, "/m/R/b.mp3"), row(1, "/m/R/c.mp3")});
  EXPECT_EQ(groups_signature(a), groups_signature(a));
  EXPECT_NE(groups_signature(a), groups_signature(b));
  GroupsSignature expected = {{"/m", {{"/m", KIND_EXACT, ROOT_DIR_LABEL, 1}, {"/m/R", KIND_SUB, "R", 1}}}};
  EXPECT_EQ(groups_signature(a), expected);
  EXPECT_TRUE(groups_signature({}).empty());
}
