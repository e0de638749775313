/*
 * Exercises CredentialStore against real files in a temporary data folder: the exact bytes a save
 * writes, the forms a load tolerates, and what happens on damage, file system errors and parallel
 * writers. A test either saves through the store or plants raw bytes with the fixture's write(),
 * then looks at the result through the store, the file or the folder listing. Log messages are
 * checked as closely as the data, since they must name the file and the reason without showing a
 * secret. gtest builds a new fixture object for each test, so no test depends on what another one
 * saved.
 */
#include "providers/platform/credentials.h"

#include "support/immutable_file.h"
#include "support/log_capture.h"
#include "support/qt_print.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

using namespace corvalen;
using namespace corvalen::providers::platform;
namespace stdfs = std::filesystem;

namespace {

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. A
// failed stat gives -1, which no expected mode can equal.
int mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sorted because directory_iterator gives no fixed order. A temporary left behind by a save would
// show up as an extra name.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Credentials : public ::testing::Test {
 protected:
  // The declaration order matters: path is built from app.root() and store from path, and members
  // are initialized from top to bottom.
  test::TempAppData app;
  test::LogCapture log{QStringLiteral("corvalen.providers.platform.credentials")};
  stdfs::path path = app.root() / "acct" / "platform_credentials.json";
  CredentialStore store{path};

  // Goes around the store, so that a test can plant content that save() would not produce. The
  // folder is made here because no save may have run yet.
  void write(const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, bytes);
  }
  // The placeholder keeps an absent file apart from an empty one.
  std::string bytes() const { return fs::read_file_if_exists(path).value_or("<missing>"); }
  // Gives the keys in the order load_all() yields them, so comparisons with it also check the
  // order of the accounts.
  QStringList platforms() const {
    QStringList out;
    for (const auto& [k, v] : store.load_all()) out << k;
    return out;
  }
};

TEST_F(Credentials, GoldenFilePrivateAndWithoutTemporaries) {
  // The cookie carries the marker SECRET, which the last check of this test looks for in the whole
  // log. The fraction .5 is exact in binary, so the time comes back equal.
  PlatformCredential qq{.platform = "qq",
                        .cookie = "uin=1; qm_keyst=SECRET",
                        .user_id = "12345",
                        .nickname = "小明",
                        .obtained_at = 1700000000.5};
  PlatformCredential xyz{.platform = "xiaoyuzhou", .token = "tok", .obtained_at = 0.0};
  // Set in an order that is not alphabetical. The expected text has refresh_token before
  // device_id, so storage that sorts its keys would fail here.
  xyz.set_extra("refresh_token", "rt");
  xyz.set_extra("device_id", "d-1");
  EXPECT_EQ(store.save(qq), path);
  store.save(xyz);
  // Compared byte for byte: two-space indent, no newline at the end, the Chinese nickname
  // unescaped, unset fields written as empty texts, an empty extra as {} and a zero time as 0.0
  // rather than 0.
  EXPECT_EQ(bytes(),
            "{\n"
            "  \"version\": 2,\n"
            "  \"accounts\": {\n"
            "    \"qq\": {\n"
            "      \"platform\": \"qq\",\n"
            "      \"token\": \"\",\n"
            "      \"cookie\": \"uin=1; qm_keyst=SECRET\",\n"
            "      \"user_id\": \"12345\",\n"
            "      \"nickname\": \"小明\",\n"
            "      \"obtained_at\": 1700000000.5,\n"
            "      \"extra\": {}\n"
            "    },\n"
            "    \"xiaoyuzhou\": {\n"
            "      \"platform\": \"xiaoyuzhou\",\n"
            "      \"token\": \"tok\",\n"
            "      \"cookie\": \"\",\n"
            "      \"user_id\": \"\",\n"
            "      \"nickname\": \"\",\n"
            "      \"obtained_at\": 0.0,\n"
            "      \"extra\": {\n"
            "        \"refresh_token\": \"rt\",\n"
            "        \"device_id\": \"d-1\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(path.parent_path()), 0700);
  // One name in the folder means the save left no temporary file beside the target.
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"platform_credentials.json"});
  EXPECT_EQ(store.load("qq"), qq);
  EXPECT_EQ(store.load("xiaoyuzhou")->extra_value("refresh_token"), "rt");
  // The log shows the token masked and never the cookie.
  EXPECT_EQ(log.messages(INFO),
            (QStringList{"平台凭据已保存: platform=qq user_id=12345 token= path=" + fs::from_path(path),
                         "平台凭据已保存: platform=xiaoyuzhou user_id=- token=*** path=" + fs::from_path(path)}));
  EXPECT_FALSE(log.lines().join('\n').contains("SECRET"));
}

TEST_F(Credentials, TextFormMasksTheSecrets) {
  PlatformCredential c{.platform = "qq", .cookie = "SECRET", .user_id = "12345"};
  // An unset token prints as nothing after the equals sign and a set one as ***, so the text tells
  // whether a secret exists without showing it.
  EXPECT_EQ(c.repr(), "PlatformCredential(platform='qq', user_id='12345', nickname='', token=, cookie=***)");
  c.token = "TOKEN";
  c.nickname = "it's";
  // A value holding a single quote is put in double quotes, as Python's repr does.
  EXPECT_EQ(c.repr(), "PlatformCredential(platform='qq', user_id='12345', nickname=\"it's\", token=***, cookie=***)");
}

TEST_F(Credentials, TolerantReading) {
  struct Case {
    const char* file;
    QStringList platforms;
  };
  // Without an "accounts" object the whole file is read as a single entry, with netease as the
  // default platform; a list under "accounts" does not count, so the third row yields qq. An empty
  // "accounts" object is valid and yields nobody. The key wins over the entry's own platform (qq,
  // not netease), except when the key is empty: then the inner xiaoyuzhou is used. An unknown
  // version number is no obstacle.
  const Case cases[] = {
      {"{}", {"netease"}},
      {R"({"version": 2})", {"netease"}},
      {R"({"accounts": [1], "platform": "qq"})", {"qq"}},
      {R"({"version": 2, "accounts": {}})", {}},
      {R"({"version": 9, "accounts": {"qq": {"platform": "netease"}}})", {"qq"}},
      {R"({"accounts": {"": {"platform": "xiaoyuzhou"}, "qq": {}}})", {"xiaoyuzhou", "qq"}},
  };
  for (const Case& c : cases) {
    write(c.file);
    EXPECT_EQ(platforms(), c.platforms) << c.file;
  }
  write("{}");
  const auto only = store.load();
  ASSERT_TRUE(only);
  // An entry without token or cookie still counts for has_credentials(): presence decides, not the
  // secret.
  EXPECT_FALSE(only->has_secret());
  EXPECT_TRUE(store.has_credentials());
  // None of the tolerated forms above may log a line.
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(Credentials, FieldsReadAsTexts) {
  // Scalars of the wrong type are converted instead of rejected: the number 12345 becomes a text,
  // a padded numeric text becomes a time, and true becomes 1.0. In the named text fields null, 0
  // and false all end up empty.
  write(R"({"accounts": {
    "netease": {"user_id": 12345, "nickname": null, "obtained_at": " 1700000000.25 ",
                "extra": {"a": "x", "b": 3, "c": null, "d": [1], "e": true, "f": ""}},
    "qq": {"user_id": 0, "token": false, "obtained_at": true}}})");
  const auto n = store.load();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->platform, "netease");
  EXPECT_EQ(n->user_id, "12345");
  EXPECT_EQ(n->nickname, "");
  EXPECT_DOUBLE_EQ(n->obtained_at, 1700000000.25);
  // In extra the null and the list are dropped, while 3 becomes "3", true becomes "True" and the
  // empty text stays.
  EXPECT_EQ(n->extra, (TextMap{{"a", "x"}, {"b", "3"}, {"e", "True"}, {"f", ""}}));
  const auto q = store.load("qq");
  EXPECT_EQ(q->user_id, "");
  EXPECT_EQ(q->token, "");
  EXPECT_DOUBLE_EQ(q->obtained_at, 1.0);
  // Platform names are matched with their case, and an unknown one gives an empty result rather
  // than an error.
  EXPECT_FALSE(store.load("QQ"));
}

TEST_F(Credentials, DamagedEntryIsSkippedTheOthersSurvive) {
  // Three kinds of damage surround one good entry: a time that is no number, an entry that is no
  // object, and a list as the time. Each costs its own entry and one warning.
  write(R"({"accounts": {"netease": {"obtained_at": "soon"}, "qq": {"user_id": "1"}, "xiaoyuzhou": [1],
                          "x": {"obtained_at": [1]}}})");
  EXPECT_EQ(platforms(), QStringList{"qq"});
  const QStringList w = log.messages(WARNING);
  // Must stop the test on a mismatch, because the lines below index the list.
  ASSERT_EQ(w.size(), 3);
  EXPECT_TRUE(w[0].startsWith("平台凭据条目损坏，已跳过: platform=netease reason="));
  EXPECT_EQ(w[1], "平台凭据条目损坏，已跳过: platform=xiaoyuzhou reason=凭据文件顶层必须是 JSON 对象");
  EXPECT_TRUE(w[2].startsWith("平台凭据条目损坏，已跳过: platform=x reason="));
}

TEST_F(Credentials, DamagedFileCountsAsLoggedOut) {
  // A damaged file is logged by its place and the reason, never by what it holds (the cookie).
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // In turn: an empty file, a cut-off object, a byte order mark, invalid UTF-8, a time that is no
  // number, an unquoted value, and the deep nesting. The two MUSIC_U rows would expose the cookie
  // if the reason quoted the offending text.
  for (const std::string& damaged :
       {std::string(""), std::string("{"), std::string("\xEF\xBB\xBF{}"), std::string("{\"nickname\": \"\xFF\"}"),
        std::string(R"({"obtained_at": "MUSIC_U=secret"})"), std::string(R"({"user_id": 1, "cookie": MUSIC_U=secret})"),
        deep}) {
    // Emptied on every round, so that the count below covers this one read: exactly one warning
    // per load.
    log.clear();
    write(damaged);
    EXPECT_TRUE(store.load_all().empty()) << damaged.substr(0, 40);
    ASSERT_EQ(log.messages(WARNING).size(), 1) << damaged.substr(0, 40);
    const QString warning = log.messages(WARNING)[0];
    EXPECT_TRUE(warning.startsWith("平台凭据文件损坏，按未登录处理: path=" + fs::from_path(path) + " reason="));
    EXPECT_FALSE(warning.contains(QStringLiteral("MUSIC_U"))) << warning.toStdString();
  }
  log.clear();
  write("[1]");
  // Valid JSON whose top level is a list takes a separate message, without a reason, but has the
  // same outcome.
  EXPECT_FALSE(store.has_credentials());
  EXPECT_EQ(log.messages(WARNING), QStringList{"平台凭据文件顶层不是对象，按未登录处理: path=" + fs::from_path(path)});
  // A clear of one platform leaves a damaged file alone; a save replaces it.
  write("{");
  EXPECT_FALSE(store.clear("qq"));
  EXPECT_EQ(bytes(), "{");
  store.save({.platform = "qq", .cookie = "c"});
  EXPECT_EQ(platforms(), QStringList{"qq"});
}

TEST_F(Credentials, VersionOneFileBecomesVersionTwoAtTheNextSave) {
  // The old form holds one account directly at the top level. Saving another platform must carry
  // it over, not drop it.
  write(R"({"platform": "qq", "cookie": "c", "user_id": "9", "obtained_at": 5})");
  EXPECT_EQ(platforms(), QStringList{"qq"});
  store.save({.platform = "netease", .cookie = "n"});
  EXPECT_EQ(platforms(), (QStringList{"qq", "netease"}));
  // rfind with position 0 can match only at the start, so this is a prefix test. The older qq
  // account keeps the first place, ahead of the newly saved netease.
  EXPECT_EQ(bytes().rfind("{\n  \"version\": 2,\n  \"accounts\": {\n    \"qq\": {", 0), 0u);
  EXPECT_EQ(store.load("qq")->user_id, "9");

  write(R"({"cookie": "n"})");
  EXPECT_EQ(platforms(), QStringList{"netease"});
  // The old form without a platform belongs to netease, so clearing netease empties the store and
  // removes the file.
  EXPECT_TRUE(store.clear("netease"));
  EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(Credentials, SaveKeepsPlacesAndClearRemoves) {
  store.save({.platform = "netease", .cookie = "1"});
  store.save({.platform = "qq", .cookie = "2"});
  // Replaces the first entry where it stands. Removing and appending it would give qq, netease.
  store.save({.platform = "netease", .cookie = "3"});
  EXPECT_EQ(platforms(), (QStringList{"netease", "qq"}));
  EXPECT_EQ(store.load()->cookie, "3");

  EXPECT_FALSE(store.clear("xiaoyuzhou"));
  EXPECT_TRUE(store.clear("netease"));
  EXPECT_EQ(platforms(), QStringList{"qq"});
  EXPECT_TRUE(store.has_credentials("qq"));
  EXPECT_FALSE(store.has_credentials("netease"));
  EXPECT_TRUE(store.clear("qq"));  // the last one takes the file with it
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_FALSE(store.clear("qq"));

  store.save({.platform = "qq"});
  EXPECT_TRUE(store.clear());
  // false reports that there was nothing left to clear.
  EXPECT_FALSE(store.clear());
  EXPECT_TRUE(log.has(INFO, "平台凭据已清除（全部）: path=" + fs::from_path(path)));
  EXPECT_TRUE(log.has(INFO, "平台凭据已清除: platform=netease path=" + fs::from_path(path)));
}

TEST_F(Credentials, FileSystemFailuresReachTheCallerAndWriteNothing) {
  // An unreadable path must not be mistaken for "logged out": load, save and clear all throw,
  // unlike with a damaged file.
  stdfs::create_directories(path);  // a folder where the file belongs
  EXPECT_THROW(store.load(), stdfs::filesystem_error);
  EXPECT_THROW(store.save({.platform = "qq"}), stdfs::filesystem_error);
  EXPECT_THROW(store.clear("qq"), stdfs::filesystem_error);
  EXPECT_TRUE(stdfs::is_empty(path));
}

TEST_F(Credentials, FailedRenameKeepsTheOldBytesAndNoTemporary) {
  store.save({.platform = "qq", .cookie = "old"});
  const std::string before = bytes();
  // The flag sits on the target alone, so the new content can still be written beside it and the
  // failure comes when it should replace the old file. The save then has to remove its temporary.
  test::ImmutableFile lock(path);
  // Setting the flag needs privileges and a file system that supports it, so the test skips itself
  // where either is lacking.
  if (!lock.active()) GTEST_SKIP() << "the file system refuses the immutable flag";
  EXPECT_THROW(store.save({.platform = "qq", .cookie = "new"}), stdfs::filesystem_error);
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"platform_credentials.json"});
}

TEST_F(Credentials, ConcurrentSavesOfDifferentPlatformsAllSurvive) {
  std::vector<std::thread> threads;
  // Each save rewrites the whole file with all accounts. Without a lock held from reading to
  // writing, and shared between store objects, one thread would write back a list that lacks
  // another's fresh entry.
  for (const char* platform : {"netease", "qq", "xiaoyuzhou", "a", "b", "c"}) {
    threads.emplace_back([this, platform] {
      CredentialStore own(path);  // several store objects on one file
      for (int i = 0; i < 15; ++i) own.save({.platform = platform, .cookie = QString::number(i)});
    });
  }
  for (auto& t : threads) t.join();
  const CredentialMap all = store.load_all();
  ASSERT_EQ(all.size(), 6u);
  // The loop counts from 0 to 14, so "14" is each thread's last save; a smaller number would mean
  // a stale copy overwrote it.
  for (const auto& [platform, c] : all) EXPECT_EQ(c.cookie, "14") << platform.toStdString();
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"platform_credentials.json"});
}

TEST_F(Credentials, DefaultPathLiesInThePrivateDataFolder) {
  CredentialStore def;
  EXPECT_EQ(def.path(), app.root() / "corvalen" / "platform_credentials.json");
  // A store that has not saved yet has its private folder but no file.
  EXPECT_FALSE(stdfs::exists(def.path()));
  EXPECT_EQ(mode_of(def.path().parent_path()), 0700);
}

}  // namespace
