/*
 * Checks the path and file helpers against plain tables of texts and against real folders. The
 * first tests look only at strings: which relative names are accepted, and how paths split and
 * join. The later ones each build their own temporary folder, so they share no state and can run
 * in any order. They follow a file through atomic writes and a rename that refuses to replace,
 * then plant symbolic links to see which targets count as inside a root.
 */
#include "util/fs.h"
#include "util/resolved_root.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvalen;

// Backslash and drive forms are refused here too, though a POSIX system would take them as
// ordinary characters in a name.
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
  // A NUL cannot go in the table: the name is a C string and would end there, leaving the empty
  // case again.
  EXPECT_FALSE(fs::is_safe_relative_name(QString(QChar(0)) + "a"));
  // A component is held to a stricter rule than a relative name: "sub/a.mp3" passes above, but a
  // separator is refused here.
  EXPECT_FALSE(fs::is_safe_component("a/b"));
  EXPECT_TRUE(fs::is_safe_component("abc.json"));
}

TEST(Fs, PathTexts) {
  struct Case {
    const char* path;
    const char* name;
    const char* parent;
  };
  // The split is at the last slash, so "/m/sub/" gives an empty name and the parent "/m/sub".
  // Without a slash the parent is ".", and directly below the root it stays "/" rather than
  // becoming empty.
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
  // An empty folder adds no separator; "/a.mp3" would turn a relative name into an absolute one.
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
  // The refused rename must leave both files alone: the target still reads "two", and "g" is still
  // there for the rename to "h" below.
  EXPECT_FALSE(fs::rename_noreplace(root / "g", root / "f.json", ec));
  EXPECT_EQ(ec.value(), EEXIST);
  EXPECT_EQ(fs::read_file(root / "f.json"), "two");
  EXPECT_TRUE(fs::rename_noreplace(root / "g", root / "h", ec));
  EXPECT_FALSE(fs::read_file_if_exists(root / "missing").has_value());
}

// A crash leaves a temporary behind under a name no later write picks again; the next write of the
// same file removes it once its writer is gone, and nothing that may still be in use.
TEST(Fs, AWriteRemovesTheTemporariesOfEndedWritersOnly) {
  QTemporaryDir tmp;
  const std::filesystem::path root = tmp.path().toStdString();
  // A child that has ended supplies a process id that was real and is now free, which a made-up
  // number could not promise.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the stdio buffers copied from the test process, so the child
  // prints nothing twice.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: its pid is no longer alive
  const std::string dead = std::to_string(child), self = std::to_string(::getpid());
  // Two shapes of temporary name are recognised, one with the id after ".tmp-" and one hidden with
  // ".tmp" at the end.
  const std::string gone[] = {"f.json.tmp-" + dead + "-0a1b2c3d", ".f.json." + dead + "-0a1b2c3d.tmp"};
  const std::string kept[] = {
      "f.json.tmp-" + self + "-0a1b2c3d",  // this process: another thread may be writing it
      "f.json.tmp-1-0a1b2c3d",             // a live process
      "g.json.tmp-" + dead + "-0a1b2c3d",  // another file's
      "f.json.tmp-" + dead + "-0a1b2c3",   // not a name of ours
      "f.json.tmp",                        // an older fixed name
  };
  for (const auto& name : gone) fs::write_file_atomic(root / name, "left");
  for (const auto& name : kept) fs::write_file_atomic(root / name, "left");
  // Its name has a dead writer's id and all eight digits, so only its being a directory keeps it.
  std::filesystem::create_directory(root / ("f.json.tmp-" + dead + "-00000000"));  // not a file
  fs::write_file_atomic(root / "f.json", "one");
  EXPECT_EQ(fs::read_file(root / "f.json"), "one");
  for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(root / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(fs::read_file(root / name), "left") << name;
  EXPECT_TRUE(std::filesystem::is_directory(root / ("f.json.tmp-" + dead + "-00000000")));
}

// One resolution of the root serves every check of a run; what leaves the root through a link or
// ".." is still outside, however the root itself was written.
TEST(Fs, ResolvedRootRefusesWhatLeavesIt) {
  QTemporaryDir tmp;
  namespace stdfs = std::filesystem;
  // The temporary folder may itself lie behind a link; resolving it first leaves only the links
  // made below to affect the results.
  const stdfs::path base = stdfs::canonical(tmp.path().toStdString());
  const stdfs::path root = base / "dev", outside = base / "outside";
  stdfs::create_directories(root / "sub");
  stdfs::create_directories(outside);
  stdfs::create_directory_symlink(outside, root / "out");        // a folder leading out
  stdfs::create_directory_symlink(root / "sub", root / "back");  // a folder leading inside
  { std::ofstream(outside / "x.mp3") << "x"; }
  stdfs::create_symlink(outside / "x.mp3", root / "file-out.mp3");
  stdfs::create_directory_symlink(root, base / "alias");  // the root under another name
  struct Case {
    const char* what;
    stdfs::path target;
    bool inside;
  };
  // Links must be followed before ".." is applied. "out/../outside/a.mp3" goes to the outside
  // folder, up to base and down into outside again, while cancelling "out/.." as text would give a
  // path below the root. The "device" case needs a comparison by whole components, since its text
  // begins with that of "dev".
  const Case cases[] = {
      {"a file (absent) below the root", root / "a.mp3", true},
      {"a file below a real folder", root / "sub" / "a.mp3", true},
      {"the root itself", root, true},
      {"a trailing separator", root / "sub" / "", true},
      {"below a folder that is missing", root / "none" / "deeper" / "a.mp3", true},
      {"through a folder link leading out", root / "out" / "a.mp3", false},
      {"a folder link leading out, by itself", root / "out", false},
      {"through a folder link leading inside", root / "back" / "a.mp3", true},
      {"a file link leading out", root / "file-out.mp3", false},
      {"\"..\" climbing out", root / "sub" / ".." / ".." / "outside" / "a.mp3", false},
      {"\"..\" staying inside", root / "sub" / ".." / "a.mp3", true},
      {"\"..\" after a link leading out", root / "out" / ".." / "outside" / "a.mp3", false},
      {"a sibling whose name starts like the root", base / "device" / "a.mp3", false},
      {"the root's parent", base, false},
      {"another spelling of the root", base / "alias" / "a.mp3", true},
  };
  // All three spellings name the same folder, so the expected answers do not change with the one
  // given.
  for (const stdfs::path& given : {root, base / "alias", root / "sub" / ".."}) {
    const fs::ResolvedRoot resolved(given);
    for (const Case& c : cases) {
      EXPECT_EQ(resolved.contains(c.target), c.inside) << c.what << " (root given as " << given << ")";
      // The one-off check has to agree with the root resolved once, case by case.
      EXPECT_EQ(fs::is_within(given, c.target), c.inside) << c.what << " (root given as " << given << ")";
    }
  }
}

TEST(Fs, SymlinkEscapeIsOutside) {
  QTemporaryDir tmp, other;
  std::filesystem::path root = tmp.path().toStdString();
  std::filesystem::create_directory_symlink(other.path().toStdString(), root / "link");
  EXPECT_FALSE(fs::is_within(root, root / "link" / "x"));
  EXPECT_TRUE(fs::is_within(root, root / "sub" / "x"));
  // As text "link/x" is as harmless as "sub/x"; only looking at the link on disk tells them apart.
  EXPECT_FALSE(fs::safe_join(root, "link/x").has_value());
  EXPECT_TRUE(fs::safe_join(root, "sub/x").has_value());
}
