// The set-up and run scripts, each run from a copy beside stand-in tools, so that no test
// installs a package or starts a real build.
#include "support/run_program.h"
#include "support/build_paths.h"
#include "support/audio_fixtures.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    root_ = stdfs::path(tmp_.path().toStdString());
    stdfs::create_directories(root_ / "bin");
    stdfs::create_directories(root_ / "tree" / "scripts");
    // Only these real tools are on the path, so the host's own sudo never answers.
    for (const char* tool : {"bash", "dirname", "grep", "cat", "mkdir", "tail", "sed", "sha256sum", "cut", "nproc"}) {
      for (const char* dir : {"/usr/bin", "/bin"}) {
        const stdfs::path real = stdfs::path(dir) / tool;
        if (stdfs::exists(real) && !stdfs::exists(root_ / "bin" / tool)) {
          stdfs::create_symlink(real, root_ / "bin" / tool);
        }
      }
    }
  }

  void tool(const std::string& name, const std::string& body) { script(root_ / "bin" / name, body); }

  static void script(const stdfs::path& path, const std::string& body) {
    write_bytes(path, "#!/bin/sh\n" + body);
    stdfs::permissions(path, stdfs::perms::owner_all);
  }

  void copy_script(const std::string& name) {
    stdfs::copy_file(stdfs::path(test::checkout_dir()) / "scripts" / name, root_ / "tree" / "scripts" / name);
  }

  RunResult run(const std::string& name, std::vector<std::string> args = {},
                std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOptions o;
    o.program = (root_ / "tree" / "scripts" / name).string();
    o.args = std::move(args);
    o.env = std::move(env);
    // The copied scripts work on their own tree in the plain build unless a case names another
    // build folder or kind (the sanitizer pass of CI runs the suite with both set).
    o.unset_env = {"CORVALEN_BUILD_DIR", "CORVALEN_SANITIZE"};
    o.env.emplace_back("PATH", (root_ / "bin").string());
    o.env.emplace_back("CALLS", calls().string());
    return run_program(o);
  }

  stdfs::path calls() const { return root_ / "calls"; }
  std::string recorded() const { return stdfs::exists(calls()) ? fs::read_file(calls()) : std::string(); }

  QTemporaryDir tmp_;
  stdfs::path root_;
};

TEST_F(ScriptsTest, SetupWithoutRootOrSudoPrintsTheLineForRoot) {
  copy_script("setup");
  // Two packages are missing; everything else is installed.
  tool("dpkg-query",
       "for p; do :; done\n"
       "case \"$p\" in libqrencode-dev|libtag1-dev) exit 1;; esac\n"
       "echo 'install ok installed'\n");
  // Each call with the debconf front end it ran under.
  tool("apt-get", "echo \"apt-get $* ($DEBIAN_FRONTEND)\" >> \"$CALLS\"\n");
  tool("id", "echo \"$ID_U\"\n");
  tool("node", "exit 0\n");
  tool("npm", "exit 0\n");
  const char* sudo_refuses = "echo 'sudo: a password is required' >&2\nexit 1\n";
  const char* sudo_allows =
      "[ \"$1\" = -n ] && shift\necho \"sudo $*\" >> \"$CALLS\"\n"
      "while [ \"${1#*=}\" != \"$1\" ]; do export \"$1\"; shift; done\n\"$@\"\n";

  struct Case {
    const char* what;
    const char* uid;
    const char* sudo;  // nullptr: no sudo on the path
    bool installs;
    std::string calls;
  };
  const Case cases[] = {
      {"no sudo", "1000", nullptr, false, ""},
      {"sudo without rights", "1000", sudo_refuses, false, ""},
      {"sudo with rights", "1000", sudo_allows, true,
       "sudo true\nsudo DEBIAN_FRONTEND=noninteractive apt-get update\napt-get update (noninteractive)\n"
       "sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libtag1-dev libqrencode-dev\n"
       "apt-get install -y --no-install-recommends libtag1-dev libqrencode-dev (noninteractive)\n"},
      {"root", "0", nullptr, true,
       "apt-get update (noninteractive)\n"
       "apt-get install -y --no-install-recommends libtag1-dev libqrencode-dev (noninteractive)\n"},
  };
  for (const Case& c : cases) {
    stdfs::remove(calls());
    stdfs::remove(root_ / "bin" / "sudo");
    if (c.sudo) tool("sudo", c.sudo);
    const RunResult r = run("setup", {}, {{"ID_U", c.uid}});
    EXPECT_EQ(recorded(), c.calls) << c.what;
    if (c.installs) {
      EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
      EXPECT_EQ(r.err, "setup: updating the package lists\nsetup: installing libtag1-dev libqrencode-dev\nsetup: ok\n")
          << c.what;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.what;
      EXPECT_EQ(r.err,
                "setup: installing needs root or sudo rights; run this line as root, then try again:\n"
                "apt-get update && apt-get install -y --no-install-recommends libtag1-dev libqrencode-dev\n")
          << c.what;
    }
  }

  // Node.js comes from Debian only when none is on the path.
  stdfs::remove(root_ / "bin" / "node");
  stdfs::remove(calls());
  const RunResult without_node = run("setup", {}, {{"ID_U", "0"}});
  EXPECT_EQ(without_node.err,
            "setup: updating the package lists\nsetup: installing libtag1-dev libqrencode-dev nodejs\nsetup: ok\n");
  EXPECT_EQ(recorded(),
            "apt-get update (noninteractive)\n"
            "apt-get install -y --no-install-recommends libtag1-dev libqrencode-dev nodejs (noninteractive)\n");
  tool("node", "exit 0\n");

  // A step that fails is named, with the end of its output; the whole output stays in the log.
  tool("apt-get",
       "echo 'Reading package lists...'\n"
       "[ \"$1\" = install ] && { echo 'E: Unable to locate package libtag1-dev' >&2; exit 100; }\n"
       "exit 0\n");
  const RunResult failed = run("setup", {}, {{"ID_U", "0"}});
  EXPECT_EQ(failed.exit_code, 1);
  const stdfs::path log = root_ / "tree" / "build" / "setup.log";
  EXPECT_EQ(failed.err,
            "setup: updating the package lists\n"
            "setup: installing libtag1-dev libqrencode-dev\n"
            "setup: failed: installing libtag1-dev libqrencode-dev (exit status 100); the end of its output:\n"
            "  Reading package lists...\n"
            "  E: Unable to locate package libtag1-dev\n"
            "setup: the whole log: " +
                log.string() + "\n");
  EXPECT_EQ(fs::read_file(log),
            "\n== updating the package lists\n$ apt update\nReading package lists...\n"
            "\n== installing libtag1-dev libqrencode-dev\n"
            "$ apt install -y --no-install-recommends libtag1-dev libqrencode-dev\n"
            "Reading package lists...\nE: Unable to locate package libtag1-dev\n");

  // Nothing missing: nothing to ask for, whoever runs it.
  tool("dpkg-query", "echo 'install ok installed'\n");
  stdfs::remove(calls());
  const RunResult r = run("setup", {}, {{"ID_U", "1000"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(recorded(), "");
}

// Installing the NetEase API server on a Node.js older than its packages ask for says so in one
// line; a new enough one adds nothing.
TEST_F(ScriptsTest, SetupSaysWhenTheSystemsNodeIsOlderThanTheApiServerAsks) {
  copy_script("setup");
  tool("dpkg-query", "echo 'install ok installed'\n");
  tool("npm", "echo \"npm $*\" >> \"$CALLS\"\nmkdir -p node_modules\n");
  const stdfs::path api = root_ / "tree" / "runtime" / "api-enhanced";
  stdfs::create_directories(api);
  write_bytes(api / "package-lock.json", "{}");
  const struct {
    const char* version;
    std::string note;
  } cases[] = {
      {"v18.19.0",
       "setup: Node.js v18.19.0 is older than the 20.19 that the NetEase API server's packages ask for; the server is "
       "tested on Node 18 and 20\n"},
      {"v20.18.1",
       "setup: Node.js v20.18.1 is older than the 20.19 that the NetEase API server's packages ask for; the server is "
       "tested on Node 18 and 20\n"},
      {"v20.19.0", ""},
      {"v22.12.0", ""},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(api / "node_modules");
    stdfs::remove(calls());
    tool("node", std::string("echo ") + c.version + "\n");
    const RunResult r = run("setup");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "setup: installing the NetEase API server into runtime/api-enhanced\n" + c.note + "setup: ok\n")
        << c.version;
    EXPECT_EQ(recorded(), "npm ci --ignore-scripts --no-audit --no-fund\n") << c.version;
  }
  // Installed already: nothing is said again.
  const RunResult again = run("setup");
  EXPECT_EQ(again.err, "");
}

// The install script builds the program only, installs it into the prefix (~/.local unless one is
// given) after clearing what an earlier install of ours left there, and says where the command is
// and how to reach it when the prefix is not on the PATH.
TEST_F(ScriptsTest, TheInstallScriptInstallsIntoThePrefixAndSaysHowToCallIt) {
  copy_script("install");
  script(root_ / "tree" / "scripts" / "setup", "exit 0\n");
  script(root_ / "tree" / "scripts" / "build", "echo \"build $*\" >> \"$CALLS\"\n");
  tool("cmake", "echo \"cmake $*\" >> \"$CALLS\"\n");
  tool("rm", "echo \"rm $*\" >> \"$CALLS\"\n");
  const stdfs::path home = root_ / "home";
  const stdfs::path build = root_ / "tree" / "build";
  stdfs::create_directories(home / ".local" / "lib" / "corvalen");
  write_bytes(home / ".local" / "lib" / "corvalen" / "corvalen", "an earlier install");
  stdfs::create_directories(root_ / "elsewhere" / "lib" / "corvalen");  // not ours: no program in it
  write_bytes(build / "build.ninja", "");

  const RunResult home_prefix = run("install", {}, {{"HOME", home.string()}});
  EXPECT_EQ(home_prefix.exit_code, 0) << home_prefix.err;
  EXPECT_EQ(recorded(), "build --quiet --target corvalen\nrm -rf " + (home / ".local/lib/corvalen").string() +
                            "\ncmake --install " + build.string() + " --prefix " + (home / ".local").string() +
                            " --strip\n");
  EXPECT_EQ(home_prefix.err, "install: corvalen is " + (home / ".local/bin/corvalen").string() +
                                 "\ninstall: " + (home / ".local/bin").string() +
                                 " is not on this shell's PATH yet; a new login puts it there (Debian's ~/.profile "
                                 "does once it exists), or run: export PATH=\"" +
                                 (home / ".local/bin").string() + ":$PATH\"\n");

  stdfs::remove(calls());
  const RunResult other = run("install", {(root_ / "elsewhere").string()}, {{"HOME", home.string()}});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(recorded(), "build --quiet --target corvalen\ncmake --install " + build.string() + " --prefix " +
                            (root_ / "elsewhere").string() + " --strip\n");
  EXPECT_EQ(other.err, "install: corvalen is " + (root_ / "elsewhere/bin/corvalen").string() + "\ninstall: " +
                           (root_ / "elsewhere/bin").string() + " is not on PATH; add it: export PATH=\"" +
                           (root_ / "elsewhere/bin").string() + ":$PATH\"\n");

  EXPECT_EQ(run("install", {"a", "b"}).exit_code, 2);
}

// The run script with the real build script over a stand-in cmake that prints ninja's lines: the
// build's own output shows only when it fails, a build says how far it is (steps done of all)
// while it runs long, and one with nothing to do says nothing.
TEST_F(ScriptsTest, TheRunScriptShowsHowFarTheBuildIsAndItsOutputOnlyWhenItFails) {
  copy_script("corvalen");
  copy_script("build");
  script(root_ / "tree" / "scripts" / "setup", "exit 0\n");
  tool("cmake",
       "echo \"cmake $*\" >> \"$CALLS\"\n"
       "if [ \"$1\" = -S ]; then echo '-- Configuring done'; : > \"$4/build.ninja\"; exit 0; fi\n"
       "echo '[0/2] Re-checking globbed directories...'\n"
       "i=0\n"
       "while [ \"$i\" -lt \"$STEPS\" ]; do i=$((i + 1)); echo \"[$i/$STEPS] Building CXX object s$i.o\"; done\n"
       "[ \"$STEPS\" -eq 0 ] && echo 'ninja: no work to do.'\n"
       "[ -z \"$BUILD_RC\" ] || { echo 's2.cpp: error: it broke' >&2; exit \"$BUILD_RC\"; }\n");
  const stdfs::path build = root_ / "tree" / "build";
  stdfs::create_directories(build);
  script(build / "corvalen", "echo \"ran $*\"\necho 'own error' >&2\nexit 4\n");
  const std::string configure = "cmake -S " + (root_ / "tree").string() + " -B " + build.string() +
                                " -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo\n";
  const std::string make = "cmake --build " + build.string() + " --parallel 2 --target corvalen\n";
  const std::string first_line =
      "build: first build, the program alone (about 240 steps, some 40 minutes of compiling for one core): about 12 "
      "minutes with 4 jobs, up to half an hour on a heavily loaded machine; a line every half minute says how far it "
      "is\n";

  struct Case {
    const char* what;
    bool first;
    const char* steps;
    const char* period;  // seconds between two progress lines
    const char* build_rc;
    int exit_code;
    std::string err, calls;
  };
  const Case cases[] = {
      {"a later build with nothing to do", false, "0", "0", "", 4, "own error\n", make},
      {"a later build that ends before a line is due", false, "3", "1000", "", 4, "own error\n", make},
      {"the first build", true, "3", "0", "", 4, first_line + "build: 1/3\nbuild: 2/3\nbuild: 3/3\nown error\n",
       configure + make},
      {"a failing build", false, "2", "1000", "1", 1,
       "[0/2] Re-checking globbed directories...\n[1/2] Building CXX object s1.o\n[2/2] Building CXX object s2.o\n"
       "s2.cpp: error: it broke\ncorvalen: the build failed\n",
       make},
  };
  for (const Case& c : cases) {
    stdfs::remove(calls());
    if (c.first)
      stdfs::remove(build / "build.ninja");
    else
      write_bytes(build / "build.ninja", "");
    const RunResult r = run("corvalen", {"list", "-x"},
                            {{"STEPS", c.steps},
                             {"CORVALEN_PROGRESS_SECONDS", c.period},
                             {"BUILD_RC", c.build_rc},
                             {"CORVALEN_JOBS", "2"}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out, c.exit_code == 4 ? "ran list -x\n" : "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(recorded(), c.calls) << c.what;
  }
  // The whole output of the last build stays in the build folder.
  EXPECT_EQ(fs::read_file(build / "build.log"),
            "[0/2] Re-checking globbed directories...\n[1/2] Building CXX object s1.o\n[2/2] Building CXX object "
            "s2.o\ns2.cpp: error: it broke\n");
}

}  // namespace
}  // namespace corvalen::test
