#include "conversion/ncm.h"

#include "support/mount_namespace.h"

#include "util/fs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <filesystem>
#include <fstream>

using namespace corvalen;
using namespace corvalen::conversion;
namespace stdfs = std::filesystem;

namespace {

// A stand-in converter: records its arguments, then behaves as FAKE_NCM_MODE says.
const char* const FAKE_CONVERTER = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_NCM_ARGS"
out="$2"; src="$3"
name=$(basename "$src"); stem="${name%.*}"
case "$FAKE_NCM_MODE" in
  ok) printf 'decoded' > "$out/$stem.flac" ;;
  both) printf 'm' > "$out/$stem.mp3"; printf 'f' > "$out/$stem.flac" ;;
  silent) exit 2 ;;
  stderr) echo "stdout text"; printf '  坏文件：无法解密 \n' >&2; exit 1 ;;
  newline) echo "only on stdout"; printf '\n' >&2; exit 1 ;;
  hang) echo $$ > "$FAKE_NCM_ARGS.pid"; printf 'partial' > "$out/$stem.flac"; sleep 30 ;;
  none) exit 0 ;;
esac
)";

std::string read(const QString& path) { return fs::read_file(fs::to_path(path)); }

void write(const QString& path, const std::string& bytes, bool executable = false) {
  stdfs::create_directories(fs::to_path(path).parent_path());
  { std::ofstream(fs::to_path(path), std::ios::binary) << bytes; }
  if (executable)
    stdfs::permissions(fs::to_path(path),
                       stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {}
  ~EnvGuard() {
    if (had_)
      qputenv(name_, old_);
    else
      qunsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

class Ncm : public ::testing::Test {
 protected:
  void SetUp() override {
    converter = tmp.path() + "/bin/fake-ncmdump";
    write(converter, FAKE_CONVERTER, true);
    args_file = tmp.path() + "/args.txt";
    qputenv(ENV_VAR, converter.toUtf8());
    qputenv("FAKE_NCM_ARGS", args_file.toUtf8());
    source = tmp.path() + "/music/Song.NCM";
    write(source, "CTENFDAM-encrypted");
  }
  ConversionResult run(const char* mode, const std::optional<QString>& out = std::nullopt, double timeout = 20.0) {
    qputenv("FAKE_NCM_MODE", mode);
    return convert_ncm(source, out, timeout);
  }
  QStringList entries(const QString& dir) const {
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    std::sort(names.begin(), names.end());
    return names;
  }

  EnvGuard env_{ENV_VAR}, mode_{"FAKE_NCM_MODE"}, args_{"FAKE_NCM_ARGS"};
  QTemporaryDir tmp;
  QString converter, args_file, source;
};

}  // namespace

TEST_F(Ncm, SuccessMovesTheProductBesideTheSource) {
  ConversionResult r = run("ok");
  QString music = tmp.path() + "/music";
  EXPECT_EQ(r, (ConversionResult{source, music + "/Song.flac", true, ""}));
  EXPECT_EQ(read(music + "/Song.flac"), "decoded");
  EXPECT_EQ(read(source), "CTENFDAM-encrypted");
  // Exactly four arguments; the product was written into a private folder first.
  QStringList args = QString::fromStdString(read(args_file)).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(args.size(), 3);  // $0 is not among "$@"
  EXPECT_EQ(args[0], "-o");
  EXPECT_TRUE(args[1].startsWith(music + "/.corvalen-ncm-")) << args[1].toStdString();
  EXPECT_EQ(args[2], source);
  EXPECT_EQ(entries(music), QStringList({"Song.NCM", "Song.flac"}));
}

TEST_F(Ncm, ProductPreferenceAndNestedOutputFolder) {
  QString out = tmp.path() + "/a/b/c";
  ConversionResult r = run("both", out);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, out + "/Song.flac");
  EXPECT_FALSE(QFileInfo::exists(out + "/Song.mp3"));
  // An empty folder text means the source's folder.
  EXPECT_EQ(run("ok", QString()).output, tmp.path() + "/music/Song.flac");
}

TEST_F(Ncm, RejectionsComeInOrder) {
  qputenv(ENV_VAR, QByteArray("/nonexistent/ncmdump"));
  EXPECT_EQ(convert_ncm(tmp.path() + "/nothere.mp3").error, "非 .ncm 文件");
  QString folder = tmp.path() + "/x.ncm";
  QDir().mkpath(folder);
  EXPECT_EQ(convert_ncm(folder).error, "源文件不存在: " + folder);
  EXPECT_EQ(convert_ncm(tmp.path() + "/missing.ncm").error, "源文件不存在: " + tmp.path() + "/missing.ncm");
}

TEST_F(Ncm, ConverterFailures) {
  struct Case {
    const char* mode;
    QString error;
  };
  for (const auto& c : std::vector<Case>{{"silent", "退出码 2"},
                                         {"stderr", "坏文件：无法解密"},
                                         {"newline", "退出码 1"},
                                         {"none", "转换器报告成功但未找到输出文件"}}) {
    ConversionResult r = run(c.mode);
    EXPECT_FALSE(r.ok) << c.mode;
    EXPECT_EQ(r.error, c.error) << c.mode;
    EXPECT_EQ(entries(tmp.path() + "/music"), QStringList({"Song.NCM"})) << c.mode;
  }
}

TEST_F(Ncm, TimeoutKillsAndLeavesNoProduct) {
  QElapsedTimer timer;
  timer.start();
  ConversionResult r = run("hang", std::nullopt, 2.0);
  EXPECT_LT(timer.elapsed(), 15000);
  EXPECT_EQ(r.error, "超时 2.0s");
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(QFileInfo::exists(args_file + ".pid")) << "the stand-in did not start within the time-out";
  pid_t pid = pid_t(std::stol(read(args_file + ".pid")));
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  // The half-written product of the killed run is gone, and a later run that writes nothing
  // is not taken for a success.
  EXPECT_EQ(entries(tmp.path() + "/music"), QStringList({"Song.NCM"}));
  EXPECT_EQ(run("none").error, "转换器报告成功但未找到输出文件");
}

TEST_F(Ncm, ExistingFileAtTheTargetIsNeverReplaced) {
  QString target = tmp.path() + "/music/Song.flac";
  write(target, "someone else's file");
  ConversionResult r = run("ok");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "输出文件已存在且内容不同: " + target);
  EXPECT_EQ(read(target), "someone else's file");
  // The same bytes already there are the product.
  write(target, "decoded");
  EXPECT_EQ(run("ok"), (ConversionResult{source, target, true, ""}));
  // An existing file no run produced is not a product either.
  EXPECT_EQ(run("none").error, "转换器报告成功但未找到输出文件");
}

TEST_F(Ncm, ConverterThatCannotStart) {
  write(converter, "\x7f\x01garbage", true);
  EXPECT_EQ(run("ok").error, "无法执行转换器: " + QString::fromLocal8Bit(std::strerror(ENOEXEC)));
}

TEST(FindConverter, SearchOrder) {
  EnvGuard env(ENV_VAR), path("PATH");
  QTemporaryDir tmp;
  const QString t = tmp.path();
  const QString exe = t + "/app/bin";  // the executable's folder
  QDir().mkpath(exe);
  qputenv("PATH", (t + "/path").toUtf8());
  qputenv(ENV_VAR, QByteArray());
  EXPECT_EQ(detail::find_converter_from(exe), std::nullopt);
  // Each later candidate outranks the ones before it.
  for (const QString& file : {t + "/path/ncmdump", t + "/app/vendor/ncmdump/bin/ncmdump", t + "/tools/ncmdump",
                              t + "/app/tools/ncmdump", t + "/app/bin/tools/ncmdump"}) {
    write(file, "#!/bin/sh\n", true);
    EXPECT_EQ(detail::find_converter_from(exe), file);
  }
  // The variable counts only when it names an existing regular file.
  for (const QString& unusable : {t, t + "/missing"}) {
    qputenv(ENV_VAR, unusable.toUtf8());
    EXPECT_EQ(detail::find_converter_from(exe), t + "/app/bin/tools/ncmdump");
  }
  write(t + "/mine", "#!/bin/sh\n", true);
  qputenv(ENV_VAR, (t + "/mine").toUtf8());
  EXPECT_EQ(detail::find_converter_from(exe), t + "/mine");
}

TEST(FindConverter, MissingConverterReportedOnlyForAnExistingSource) {
  EnvGuard env(ENV_VAR), path("PATH");
  QTemporaryDir tmp;
  qputenv(ENV_VAR, QByteArray());
  qputenv("PATH", (tmp.path() + "/empty").toUtf8());
  write(tmp.path() + "/a.ncm", "x");
  EXPECT_EQ(convert_ncm(tmp.path() + "/a.ncm").error, "未找到 ncmdump（设置 CORVALEN_NCMDUMP_BIN 或安装到 PATH）");
  EXPECT_EQ(convert_ncm(tmp.path() + "/b.ncm").error, "源文件不存在: " + tmp.path() + "/b.ncm");
}

namespace {

// Work folders a killed conversion left, with another file system mounted where the sweep would
// reach it: inside one (below its top, as a converter never writes) and as one itself. What those
// file systems hold is no conversion's; the sweep leaves them, and what leads to them.
void a_sweep_beside_mounted_drives() {
  test::enter_mount_namespace();
  QTemporaryDir dir;
  const stdfs::path music = stdfs::path(dir.path().toStdString()) / "music";
  const stdfs::path inside = music / ".corvalen-ncm-Mnt123", mounted = music / ".corvalen-ncm-Mnt456";
  stdfs::create_directories(inside / "sub" / "drive");
  stdfs::create_directories(mounted);
  const auto write = [](const stdfs::path& p, const char* bytes) { std::ofstream(p) << bytes; };
  write(inside / "half.flac", "half a product");
  test::Mounts mounts;
  mounts.tmpfs(inside / "sub" / "drive");
  mounts.tmpfs(mounted);
  write(inside / "sub" / "drive" / "song.flac", "the drive's own");
  write(mounted / "song.flac", "the drive's own");
  NS_EXPECT(sweep_work_dirs(fs::from_path(music)) == 0);
  NS_EXPECT(!stdfs::exists(inside / "half.flac"));
  NS_EXPECT(fs::read_file(inside / "sub" / "drive" / "song.flac") == "the drive's own");
  NS_EXPECT(fs::read_file(mounted / "song.flac") == "the drive's own");
}

}  // namespace

TEST(NcmDeathTest, TheSweepOfWorkFoldersStaysOnTheirFileSystem) {
  RUN_IN_MOUNT_NAMESPACE(a_sweep_beside_mounted_drives);
}
