// The appearance mode in config.json: what each content reads as, what a save leaves behind, and
// that a save shares the file with the other owners of its keys.
#include "base/paths.h"
#include "devices/custom.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "support/ui/qt_print.h"
#include "ui/common/display_settings.h"
#include "util/fs.h"

#include <QDir>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

// The exact bytes of a save that has no other keys to keep: CR LF line ends, two spaces of indent
// and a line end after the closing brace.
const std::string ONLY_DARK = "{\r\n  \"ui_theme\": \"dark\"\r\n}\r\n";

class DisplaySettings : public ::testing::Test {
 protected:
  test::TempAppData appdata;
  // Only the path is computed here; the folder does not exist until write() or a save creates it,
  // which the unknown-mode test relies on.
  stdfs::path config() const { return appdata.root() / "corvalen" / "config.json"; }
  // The bytes go in unchecked, so a test can plant damaged JSON or invalid UTF-8 as easily as a
  // good file.
  void write(const std::string& bytes) {
    stdfs::create_directories(config().parent_path());
    fs::write_file_atomic(config(), bytes);
  }
  // A missing file reads as a marker text, so a comparison fails with a readable difference
  // instead of an exception.
  std::string bytes() const { return fs::read_file_if_exists(config()).value_or("<missing>"); }
  // The files kept aside beside config.json ("config.json.bad-<stamp>").
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> out;
    // The iterator throws if the folder is missing, so call this only after a write or a save. The
    // order of the entries is unspecified, which is why callers check for a single name before
    // they take the first.
    for (const auto& e : stdfs::directory_iterator(config().parent_path()))
      if (e.path().filename().string().starts_with("config.json.bad-")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(DisplaySettings, FreshSaveWritesTheSharedLayout) {
  EXPECT_EQ(load_theme_mode(), THEME_SYSTEM);
  save_theme_mode(THEME_DARK);
  EXPECT_EQ(bytes(), ONLY_DARK);
  EXPECT_EQ(load_theme_mode(), THEME_DARK);
  EXPECT_FALSE(stdfs::exists(config().string() + ".tmp"));
}

TEST_F(DisplaySettings, SaveKeepsOtherKeysTheirOrderAndChineseText) {
  write(R"({"custom_devices": [{"alias": "游泳耳机"}], "ui_theme": "light", "x": 1})");
  save_theme_mode(THEME_DARK);
  EXPECT_EQ(bytes(),
            "{\r\n  \"custom_devices\": [\r\n    {\r\n      \"alias\": \"游泳耳机\"\r\n    }\r\n  ],\r\n"
            "  \"ui_theme\": \"dark\",\r\n  \"x\": 1\r\n}\r\n");
}

// The two flags are independent. An array is valid JSON but not an object, so loading it gives no
// warning, while a save still has to move it aside. The name becomes part of the test name, so it
// must be unique and hold only letters, digits and underscores.
struct ContentCase {
  const char* name;
  std::optional<std::string> content;  // absent: no file
  bool warns;                          // one WARNING on load
  bool kept_aside;                     // a save first moves the old file aside
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its output instead
// of a dump of the object's bytes.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class DisplaySettingsContent : public DisplaySettings, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(DisplaySettingsContent, LoadsAsSystemAndSaveStartsAfresh) {
  const ContentCase& c = GetParam();
  if (c.content) write(*c.content);
  std::string expected_warning;
  {
    test::LogCapture log(QStringLiteral("corvalen.ui"));
    EXPECT_EQ(load_theme_mode(), THEME_SYSTEM);
    const QStringList lines = log.lines();
    if (c.warns) {
      // This must be an ASSERT: the checks below index the first line, which is not there if
      // nothing was logged.
      ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
      const QString prefix = QStringLiteral("WARNING 显示设置读取失败（按默认值处理）: path=") +
                             fs::from_path(config()) + QStringLiteral(" reason=");
      EXPECT_TRUE(lines[0].startsWith(prefix)) << lines[0].toStdString();
      // Being longer than the prefix proves that some reason follows it; the wording of the reason
      // is left open.
      EXPECT_GT(lines[0].size(), prefix.size());
    } else {
      EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    }
  }
  {
    // The save reads the file too, and tells of damaged content in the same words, once (the
    // shared writer only adds where it kept the old file).
    test::LogCapture log;
    save_theme_mode(THEME_DARK);
    QStringList warnings = log.messages(WARNING);
    // The notice about the kept file is dropped before counting. For the array case it would
    // otherwise count as one warning where none is expected.
    warnings.removeIf([](const QString& m) { return m.startsWith(QStringLiteral("配置文件已损坏，原文件另存为 ")); });
    ASSERT_EQ(warnings.size(), c.warns ? 1 : 0) << warnings.join('\n').toStdString();
    if (c.warns) {
      EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("显示设置读取失败（按默认值处理）: path=") +
                                         fs::from_path(config()) + QStringLiteral(" reason=")))
          << warnings[0].toStdString();
    }
  }
  // This holds for every row, because the contents that are objects have no key besides ui_theme
  // and the others are replaced as a whole.
  EXPECT_EQ(bytes(), ONLY_DARK);
  EXPECT_EQ(kept_aside().size(), c.kept_aside ? 1u : 0u);
  if (c.kept_aside) {
    EXPECT_EQ(fs::read_file(config().parent_path() / kept_aside()[0]), *c.content);
  }
}

// The capital and blank rows show that a mode must match exactly, with no trimming or case
// folding. The bom row holds good JSON after the mark and still counts as damaged.
INSTANTIATE_TEST_SUITE_P(Contents, DisplaySettingsContent,
                         ::testing::Values(ContentCase{"missing", std::nullopt, false, false},
                                           ContentCase{"capital", R"({"ui_theme": "Dark"})", false, false},
                                           ContentCase{"blank", R"({"ui_theme": " dark"})", false, false},
                                           ContentCase{"number", R"({"ui_theme": 1})", false, false},
                                           ContentCase{"boolean", R"({"ui_theme": true})", false, false},
                                           ContentCase{"null", R"({"ui_theme": null})", false, false},
                                           ContentCase{"array", R"([1, 2])", false, true},
                                           ContentCase{"text", R"("dark")", false, true},
                                           ContentCase{"bad_json", R"({"ui_theme": "dark")", true, true},
                                           ContentCase{"bad_utf8", "{\"ui_theme\": \"\xff\xfe\"}", true, true},
                                           ContentCase{"bom", "\xEF\xBB\xBF{\"ui_theme\": \"dark\"}", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplaySettings, AnUnreadableFileWarnsAndIsMovedAsideNotReplaced) {
  stdfs::create_directories(config());  // a folder where the file belongs cannot be read
  test::LogCapture log(QStringLiteral("corvalen.ui"));
  EXPECT_EQ(load_theme_mode(), THEME_SYSTEM);
  EXPECT_EQ(log.lines().size(), 1);
  save_theme_mode(THEME_LIGHT);
  EXPECT_EQ(bytes(), "{\r\n  \"ui_theme\": \"light\"\r\n}\r\n");
  ASSERT_EQ(kept_aside().size(), 1u);
  // The folder itself was renamed, so whatever it might hold is kept, and a regular file took its
  // place.
  EXPECT_TRUE(stdfs::is_directory(config().parent_path() / kept_aside()[0]));
}

TEST_F(DisplaySettings, AnUnknownModeTouchesNothing) {
  // The message is checked as well as the type, so the exception is caught by hand instead of with
  // EXPECT_THROW.
  try {
    save_theme_mode(QStringLiteral("auto"));
    ADD_FAILURE() << "accepted auto";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("未知的外观模式: 'auto'（允许: system, light, dark）"));
  }
  // The mode has to be checked before anything is created: even the folder of the config file must
  // not appear.
  EXPECT_FALSE(stdfs::exists(appdata.root() / "corvalen"));
}

TEST_F(DisplaySettings, AFailedRenameKeepsTheOldBytesAndNoTemporaryFile) {
  write(R"({"ui_theme": "light"})");
  // The hook makes each atomic rename fail with EBUSY. It is set after write() has put the old
  // bytes in place. EXPECT_THROW goes on after a failure, so the previous hook is put back in
  // either case.
  const auto previous = fs::set_atomic_rename_fault([](const auto&, const auto&) { return EBUSY; });
  EXPECT_THROW(save_theme_mode(THEME_DARK), std::system_error);
  fs::set_atomic_rename_fault(previous);
  EXPECT_EQ(bytes(), R"({"ui_theme": "light"})");
  for (const auto& e : stdfs::directory_iterator(config().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "a temporary file is left: " << e.path();
}

TEST_F(DisplaySettings, AnOlderTemporaryNameIsNeverWrittenThrough) {
  write(R"({"ui_theme": "light"})");
  // An older version's fixed temporary name, planted as a link to a file elsewhere.
  const stdfs::path victim = appdata.root() / "victim.txt";
  fs::write_file_atomic(victim, "keep me");
  // Opening this name for writing would follow the link and overwrite the victim, so the save must
  // write its temporary file under another name.
  stdfs::create_symlink(victim, config().string() + ".tmp");
  save_theme_mode(THEME_DARK);
  EXPECT_EQ(bytes(), ONLY_DARK);
  EXPECT_EQ(fs::read_file(victim), "keep me");
}

TEST_F(DisplaySettings, ATemporaryLeftByACrashIsGoneAfterTheNextSave) {
  write(R"({"ui_theme": "light"})");
  // The fork only supplies a process id that was real and has ended. _exit() leaves without
  // running the exit handlers or flushing the buffers copied from the test. Until waitpid()
  // collects the child, its id still belongs to a process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // the crashed copy is gone
  // The name carries the id of the process that wrote it: a child with id 4321 gives
  // "config.json.tmp-4321-5eed0f00". As that process is gone, the next save may remove the file.
  const stdfs::path leftover = config().string() + ".tmp-" + std::to_string(child) + "-5eed0f00";
  fs::write_file_atomic(leftover, R"({"ui_theme": "li)");
  save_theme_mode(THEME_DARK);
  EXPECT_EQ(bytes(), ONLY_DARK);
  EXPECT_FALSE(stdfs::exists(leftover));
}

TEST_F(DisplaySettings, AnExplicitPathCreatesNothingOnLoadAndItsFolderOnSave) {
  const stdfs::path elsewhere = appdata.root() / "elsewhere" / "deeper" / "settings.json";
  EXPECT_EQ(load_theme_mode(elsewhere), THEME_SYSTEM);
  EXPECT_FALSE(stdfs::exists(elsewhere.parent_path()));
  save_theme_mode(THEME_LIGHT, elsewhere);
  EXPECT_EQ(fs::read_file(elsewhere), "{\r\n  \"ui_theme\": \"light\"\r\n}\r\n");
  EXPECT_EQ(load_theme_mode(elsewhere), THEME_LIGHT);
  // With a path given, neither the load nor the saves may touch the default file.
  EXPECT_FALSE(stdfs::exists(config()));
}

// Another owner of config.json saving on another thread while the theme is saved over and over:
// both writers go through the one lock, so neither loses the other's key.
TEST_F(DisplaySettings, ConcurrentSavesOfAnotherOwnerKeepBothKeys) {
  const stdfs::path device = appdata.root() / "device";
  stdfs::create_directories(device);
  std::thread other([&] {
    // The same folder is added 20 times under a new alias, so one entry must remain, holding the
    // last alias, number 19.
    for (int i = 0; i < 20; ++i) devices::add_custom_path(fs::from_path(device), QStringLiteral("游泳耳机%1").arg(i));
  });
  // The last round has i = 99, which is odd, so the theme must end as dark however the two threads
  // interleave.
  for (int i = 0; i < 100; ++i) save_theme_mode(i % 2 ? THEME_DARK : THEME_LIGHT);
  other.join();
  EXPECT_EQ(load_theme_mode(), THEME_DARK);
  EXPECT_EQ(devices::load_custom_paths().size(), 1);
  EXPECT_NE(bytes().find("游泳耳机19"), std::string::npos);
}

}  // namespace
}  // namespace corvalen::ui
