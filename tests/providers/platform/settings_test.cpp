/*
 * Checks how platform settings are read from and saved to the shared JSON configuration: service
 * addresses, download quality and a few smaller values. Loading has to cope with damaged or
 * unsuitable content by giving a default, sometimes with a log line. Saving changes one key, keeps
 * the others, and throws on bad values or a failed write without altering the file. The fixture
 * gives each test a new data folder and log capture, so the tests can compare exact bytes and
 * whole messages.
 */
#include "providers/platform/settings.h"

#include "support/log_capture.h"
#include "support/qt_print.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include "support/device_io_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

using namespace corvalen;
using namespace corvalen::providers::platform;
namespace stdfs = std::filesystem;

namespace {

class PlatformSettings : public ::testing::Test {
 protected:
  // Declared before cfg, because members are initialised in order and cfg takes its path from
  // here.
  test::TempAppData app;
  test::LogCapture log{QStringLiteral("corvalen.providers.platform.settings")};
  stdfs::path cfg = app.config();

  void write(const std::string& bytes) { fs::write_file_atomic(cfg, bytes); }
  // A file that does not exist reads as empty text here, so comparisons need no separate check.
  std::string bytes() const { return fs::read_file_if_exists(cfg).value_or(""); }
  QStringList warnings() const { return log.messages(WARNING); }
  // The names of the files in the data folder, so that a test sees temporaries and kept copies.
  std::vector<std::string> data_files() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(cfg.parent_path())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make the result
    // repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PlatformSettings, NormaliseAddress) {
  struct Case {
    std::optional<QString> raw;
    const char* platform;
    const char* want;
  };
  // Surrounding blanks go first, the ideographic space U+3000 included, then trailing slashes. If
  // nothing is left, as with \"///\", the platform's default is used. The rest keeps its spelling:
  // the upper-case scheme is accepted but not lowered, and path and query stay.
  const Case cases[] = {
      {std::nullopt, "netease", "http://127.0.0.1:39100"},
      {QString(), "netease", "http://127.0.0.1:39100"},
      {QStringLiteral(" \u3000 "), "netease", "http://127.0.0.1:39100"},
      {QStringLiteral("///"), "netease", "http://127.0.0.1:39100"},
      // An emptied address means the platform's own built-in service.
      {QString(), "qq", "http://127.0.0.1:3200"},
      {QStringLiteral("  http://127.0.0.1:39100/ "), "netease", "http://127.0.0.1:39100"},
      {QStringLiteral("http://host:1//"), "netease", "http://host:1"},
      {QStringLiteral("HTTPS://Api.Example:8443"), "netease", "HTTPS://Api.Example:8443"},
      {QStringLiteral("http://127.0.0.1:3000/api?x=1"), "netease", "http://127.0.0.1:3000/api?x=1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_base_url(c.raw, c.platform), c.want) << c.raw.value_or("<none>").toStdString();

  // One address without a scheme, one without a host and one with a scheme other than http or
  // https. The message must quote the refused text.
  for (const char* bad : {"127.0.0.1:3000", "http://", "ftp://host/x"}) {
    try {
      normalize_base_url(QString::fromUtf8(bad));
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()),
                QStringLiteral("api-enhanced 地址必须是 http(s)://主机[:端口] 形式：'") + bad + "'");
    }
  }
}

TEST_F(PlatformSettings, LoadAddressFallsBackQuietlyOrWithOneWarning) {
  // There is no file yet, so these are the plain defaults. An id outside the known platforms gets
  // the same default as netease.
  EXPECT_EQ(load_base_url(cfg), DEFAULT_BASE_URL);
  EXPECT_EQ(load_base_url(cfg, "qq"), DEFAULT_QQ_BASE_URL);
  EXPECT_EQ(load_base_url(cfg, "xiaoyuzhou"), DEFAULT_XIAOYUZHOU_BASE_URL);
  EXPECT_EQ(load_base_url(cfg, "other"), DEFAULT_BASE_URL);
  // A number, an empty text and a blank text all count as not set, so the default is used without
  // a log line.
  for (const char* stored : {"5", "\"\"", "\"  \""}) {
    write(std::string("{\"qq_api_base_url\": ") + stored + "}");
    EXPECT_EQ(load_base_url(cfg, "qq"), DEFAULT_QQ_BASE_URL) << stored;
  }
  EXPECT_TRUE(log.lines().isEmpty());

  // A text that is set but malformed does earn a warning. Comparing the whole message also shows
  // that the stored address is not written to the log.
  write(R"({"qq_api_base_url": "ftp://secret-host/x"})");
  EXPECT_EQ(load_base_url(cfg, "qq"), DEFAULT_QQ_BASE_URL);
  ASSERT_EQ(warnings().size(), 1);
  EXPECT_EQ(warnings()[0], "已保存的平台 API 地址无效，回落默认: path=" + fs::from_path(cfg) + " platform=qq");
}

TEST_F(PlatformSettings, LegacyNeteaseDefaultReadsAsTheCurrentOne) {
  // The old default address is stored under both keys so that the two can be told apart. The slash
  // after the first shows that the address is normalised before it is compared.
  const std::string stored =
      R"({"netease_api_base_url": "http://127.0.0.1:3000/", "qq_api_base_url": "http://127.0.0.1:3000"})";
  write(stored);
  EXPECT_EQ(load_base_url(cfg), DEFAULT_BASE_URL);
  EXPECT_EQ(log.messages(INFO),
            QStringList{"平台地址使用旧默认端口，迁移到新默认: http://127.0.0.1:3000 -> http://127.0.0.1:39100"});
  EXPECT_EQ(bytes(), stored);  // not rewritten
  // Only the NetEase key migrates, and only the exact text.
  EXPECT_EQ(load_base_url(cfg, "qq"), "http://127.0.0.1:3000");
  // The same address with an upper-case scheme is not the exact old text, so it comes back as
  // stored.
  write(R"({"netease_api_base_url": "HTTP://127.0.0.1:3000"})");
  EXPECT_EQ(load_base_url(cfg), "HTTP://127.0.0.1:3000");
}

TEST_F(PlatformSettings, SaveAddressKeepsOtherKeysAndAppendsNewOnes) {
  // The address to be replaced sits between other keys, one of them unknown to the settings code,
  // so both a lost key and a changed order would show.
  write(
      "{\"ui_theme\": \"dark\", \"custom_devices\": [{\"path\": \"/m\"}], \"netease_api_base_url\": \"x\", "
      "\"future\": {\"a\": 1}}");
  EXPECT_EQ(save_base_url(QStringLiteral(" http://127.0.0.1:41234/ "), cfg), cfg);
  // A null address is not stored as empty: the platform's default is written out in full.
  EXPECT_EQ(save_base_url(QString(), cfg, "qq"), cfg);
  EXPECT_EQ(save_base_url(QString(), cfg, "xiaoyuzhou"), cfg);
  // The replaced key keeps its place and the two new ones follow at the end, in the order of the
  // saves. The layout is fixed as well: two blanks of indent, CRLF line ends and one after the
  // closing brace.
  EXPECT_EQ(bytes(),
            "{\r\n"
            "  \"ui_theme\": \"dark\",\r\n"
            "  \"custom_devices\": [\r\n"
            "    {\r\n"
            "      \"path\": \"/m\"\r\n"
            "    }\r\n"
            "  ],\r\n"
            "  \"netease_api_base_url\": \"http://127.0.0.1:41234\",\r\n"
            "  \"future\": {\r\n"
            "    \"a\": 1\r\n"
            "  },\r\n"
            "  \"qq_api_base_url\": \"http://127.0.0.1:3200\",\r\n"
            "  \"xiaoyuzhou_api_base_url\": \"" +
                DEFAULT_XIAOYUZHOU_BASE_URL.toStdString() +
                "\"\r\n"
                "}\r\n");
  EXPECT_TRUE(
      log.has(INFO, "平台 API 地址已保存: platform=qq base_url=http://127.0.0.1:3200 path=" + fs::from_path(cfg)));
}

TEST_F(PlatformSettings, SavesUseTheSharedFileByDefault) {
  // No path is passed here, so the saves and loads must all settle on the configuration in the
  // temporary data folder.
  save_base_url(QStringLiteral("http://127.0.0.1:40001"));
  save_last_playlist_id(7);
  EXPECT_EQ(load_base_url(), "http://127.0.0.1:40001");
  EXPECT_EQ(load_last_playlist_id(), 7);
  EXPECT_NE(app.read_config().find("\"last_playlist_id\": 7"), std::string::npos);
}

TEST_F(PlatformSettings, LoadQuality) {
  // A platform without a choice of quality gives auto whatever is stored, and null counts as
  // missing. Neither causes a warning.
  write(R"({"download_quality_xiaoyuzhou": "lossless", "download_quality_netease": null})");
  EXPECT_EQ(load_quality("xiaoyuzhou", cfg), "auto");
  EXPECT_EQ(load_quality("netease", cfg), "exhigh");
  EXPECT_EQ(load_quality("qq", cfg), "exhigh");
  EXPECT_TRUE(warnings().isEmpty());

  struct Case {
    const char* platform;
    const char* stored;
    const char* want;
  };
  // The level higher exists for netease but not for qq, names are matched with their case, and a
  // number is no level at all.
  for (const Case& c : {Case{"netease", "\" lossless \"", "lossless"}, Case{"qq", "\"higher\"", "exhigh"},
                        Case{"netease", "\"LOSSLESS\"", "exhigh"}, Case{"qq", "3", "exhigh"}}) {
    // Emptied for each case, so the warning compared below belongs to this load alone.
    log.clear();
    write(std::string("{\"download_quality_") + c.platform + "\": " + c.stored + "}");
    EXPECT_EQ(load_quality(c.platform, cfg), c.want) << c.stored;
    EXPECT_EQ(warnings(), QStringList{QStringLiteral("已保存的下载音质无效，回落平台默认: platform=") + c.platform +
                                      " path=" + fs::from_path(cfg)})
        << c.stored;
  }
}

TEST_F(PlatformSettings, SaveQualityRefusesBeforeTouchingTheFile) {
  const std::string stored = "{\"ui_theme\": \"light\"}";
  write(stored);
  struct Case {
    const char* platform;
    // Held as JSON so that a value of the wrong type, such as the number 320, can be passed too.
    Json value;
    const char* message;
  };
  // Saving does not trim: \" exhigh \" with its blanks is refused. A text appears in quotes in the
  // message and a number without them, and the levels listed are those of the platform concerned.
  const Case cases[] = {
      {"xiaoyuzhou", "auto", "不支持音质选择的平台：'xiaoyuzhou'"},
      {"qq", "higher", "非法下载音质：'higher'（qq 可选：auto/standard/exhigh/lossless）"},
      {"netease", " exhigh ", "非法下载音质：' exhigh '（netease 可选：auto/standard/higher/exhigh/lossless）"},
      {"netease", 320, "非法下载音质：320（netease 可选：auto/standard/higher/exhigh/lossless）"},
  };
  for (const Case& c : cases) {
    try {
      save_quality(c.platform, c.value, cfg);
      ADD_FAILURE() << c.platform;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromUtf8(c.message));
    }
    // Checked after each refusal, so a partial write could not hide behind a later case.
    EXPECT_EQ(bytes(), stored);
  }
  save_quality("netease", QStringLiteral("auto"), cfg);
  save_quality("qq", QStringLiteral("auto"), cfg);
  EXPECT_EQ(load_quality("netease", cfg), "auto");
  EXPECT_EQ(load_quality("qq", cfg), "auto");
  EXPECT_TRUE(log.has(INFO, "下载音质已保存: platform=qq quality=auto path=" + fs::from_path(cfg)));
}

TEST_F(PlatformSettings, SmallerKeys) {
  struct Case {
    const char* stored;
    std::optional<long long> want;
  };
  // A text holding a number is read as that number, blanks aside, and a fraction is cut off: 12.7
  // gives 12. Other text, lists, objects and null give no value.
  for (const Case& c : {Case{"12", 12}, Case{"\" 12 \"", 12}, Case{"-3", -3}, Case{"12.7", 12}, Case{"\"abc\"", {}},
                        Case{"[1]", {}}, Case{"null", {}}, Case{"{}", {}}}) {
    write(std::string("{\"last_playlist_id\": ") + c.stored + "}");
    EXPECT_EQ(load_last_playlist_id(cfg), c.want) << c.stored;
  }
  write(R"({"last_import_dir": "  /music/in  ", "coach_pick_seen": 1})");
  EXPECT_EQ(load_last_import_dir(cfg), "/music/in");
  // The number 1 does not count as true; further down, the text \"true\" does not either.
  EXPECT_FALSE(load_coach_pick_seen(cfg));
  const std::string before = bytes();
  // A blank or absent folder is ignored and does not clear the one already saved, so the file
  // stays the same to the byte.
  save_last_import_dir(QStringLiteral(" \t "), cfg);
  save_last_import_dir(std::nullopt, cfg);
  EXPECT_EQ(bytes(), before);
  // Blanks around the folder are dropped, and its non-ASCII name has to survive the way through
  // the file.
  save_last_import_dir(QStringLiteral("  /home/u/新歌 "), cfg);
  save_coach_pick_seen(cfg);
  EXPECT_EQ(load_last_import_dir(cfg), QStringLiteral("/home/u/新歌"));
  EXPECT_TRUE(load_coach_pick_seen(cfg));
  write(R"({"last_import_dir": 5, "coach_pick_seen": "true"})");
  EXPECT_EQ(load_last_import_dir(cfg), "");
  EXPECT_FALSE(load_coach_pick_seen(cfg));
}

TEST_F(PlatformSettings, DamagedFileReadsAsDefaultsAndIsKeptAsideOnSave) {
  // An opening brace alone is broken JSON.
  write("{");
  EXPECT_EQ(load_base_url(cfg), DEFAULT_BASE_URL);
  EXPECT_EQ(load_quality("netease", cfg), "exhigh");
  // Two loads give two warnings: each reads the file anew and reports the damage itself.
  ASSERT_EQ(warnings().size(), 2);
  EXPECT_TRUE(warnings()[0].startsWith("平台配置读取失败（按默认值处理）: path=" + fs::from_path(cfg) + " reason="));

  // Nothing can be kept from the damaged content, so the new file holds this one key.
  save_coach_pick_seen(cfg);
  EXPECT_EQ(bytes(), "{\r\n  \"coach_pick_seen\": true\r\n}\r\n");
  // The damaged bytes were moved aside, never overwritten.
  const auto files = data_files();
  // Exactly one copy was set aside. Its name goes on after the prefix, so just the start is
  // compared.
  ASSERT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& n) { return n.rfind("config.json.bad-", 0) == 0; }),
            1);

  // A byte-order mark counts as damage; JSON that is not an object reads empty without a word.
  log.clear();
  write("\xEF\xBB\xBF{}");
  EXPECT_FALSE(load_coach_pick_seen(cfg));
  EXPECT_EQ(warnings().size(), 1);
  log.clear();
  // This parses as JSON, so unlike the byte-order mark above it brings the default without a
  // warning.
  write("[1, 2]");
  EXPECT_FALSE(load_coach_pick_seen(cfg));
  EXPECT_TRUE(warnings().isEmpty());
}

TEST_F(PlatformSettings, FailedWriteLeavesTheFileAsItWas) {
  const std::string stored = "{\"ui_theme\": \"dark\"}";
  write(stored);
  // Tied to the configuration's file name and in force until the test ends, so it covers the save
  // below.
  const test::FailingWrite failing(cfg.filename().string());  // the medium refuses the rename
  EXPECT_THROW(save_base_url(QStringLiteral("http://h:1"), cfg), stdfs::filesystem_error);
  EXPECT_EQ(bytes(), stored);
  // The new content goes through a temporary file first, and a failed save has to clear that away
  // too.
  for (const auto& e : stdfs::directory_iterator(cfg.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "a temporary file is left: " << e.path();
}

TEST_F(PlatformSettings, ConcurrentSavesOfDifferentKeysAllSurvive) {
  // Three threads save different keys of one file. A save has to carry the other keys over, so if
  // two saves overlapped between reading and writing, the later one would put back an old value or
  // lose a key.
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) save_last_playlist_id(i, cfg);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) save_base_url(QStringLiteral("http://127.0.0.1:%1").arg(41000 + i), cfg, "qq");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) save_last_import_dir(QStringLiteral("/d%1").arg(i), cfg);
  });
  // All saves must be finished before the loads below, and the threads use cfg by reference.
  for (auto& t : threads) t.join();
  // Each loop ends with i = 19, so the last values are 19, port 41000 + 19 = 41019, and /d19. An
  // older number would mean that another thread's save had undone an update.
  EXPECT_EQ(load_last_playlist_id(cfg), 19);
  EXPECT_EQ(load_base_url(cfg, "qq"), "http://127.0.0.1:41019");
  EXPECT_EQ(load_last_import_dir(cfg), "/d19");
}

}  // namespace
