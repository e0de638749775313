/*
 * Exercises the consent texts, the JSON-backed ConsentStore and the gate that decides whether
 * playlists may be read. The text tests pin the template, its canonical JSON form and the hash
 * that later appears as evidence in stored records. The store tests share a fixture that points a
 * store at a path whose folder does not exist yet, then compare return values, raw file bytes and
 * captured log lines. The gate tests go from a credential to an account reference, from a stored
 * record to an effective state, and from both to a yes or no. Log wording, key order and hashes
 * are compared literally, so changing one in the implementation means changing it here too.
 */
#include "providers/platform/consent.h"

#include "support/immutable_file.h"
#include "support/log_capture.h"
#include "support/qt_print.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <sys/stat.h>

using namespace corvalen;
using namespace corvalen::providers::platform;
using contracts::ConsentState;
namespace stdfs = std::filesystem;

namespace {

// ---- texts ----

TEST(ConsentTexts, TemplateAndScopeText) {
  EXPECT_EQ(text::code_points(CONSENT_BODY_TEMPLATE), 228);
  EXPECT_EQ(CONSENT_BODY_TEMPLATE.count('\n'), 10);
  const QString label = QStringLiteral("网易云音乐");
  const QString body = consent_scope_text(label);
  EXPECT_TRUE(body.startsWith(QStringLiteral("为了把「网易云音乐」账号里的歌单")));
  // The placeholder {platform_label} is 16 code points and the label is 5, so the filled text has
  // 228 - 16 + 5 = 217.
  EXPECT_EQ(text::code_points(body), 228 - 16 + 5);
  // From the first line break on, body and template must be identical, so the label may only
  // affect the first line.
  EXPECT_EQ(body.mid(body.indexOf('\n')), CONSENT_BODY_TEMPLATE.mid(CONSENT_BODY_TEMPLATE.indexOf('\n')));
  // A label is put in once, literally.
  EXPECT_TRUE(consent_scope_text("{platform_label}").startsWith(QStringLiteral("为了把「{platform_label}」账号")));
  // Braces inside a label are plain text; a formatter that expanded them again would alter what
  // the user is shown.
  EXPECT_TRUE(consent_scope_text("{x}{0}").startsWith(QStringLiteral("为了把「{x}{0}」账号")));
}

TEST(ConsentTexts, PayloadAndPinnedHash) {
  const Json payload = consent_text_payload();
  EXPECT_EQ(payload["version"], "v3");
  EXPECT_EQ(to_qstring(payload["body"]), CONSENT_BODY_TEMPLATE);
  EXPECT_EQ(payload.size(), 8u);
  EXPECT_EQ(TERMS_URL, "https://corvalen.example/terms.html");
  EXPECT_EQ(PRIVACY_URL, "https://corvalen.example/privacy.html");
  // json.dumps(payload, sort_keys=True, separators=(',', ':'), ensure_ascii=False) of the same payload.
  EXPECT_EQ(consent_text_hash(), "acba32cbfd993a8f8a1faf7c72dbb16cdff0125b478e5a696717b3a1fa5f755f");
  // The version is part of the hashed payload, so asking for another version gives another hash.
  EXPECT_EQ(consent_text_hash("v2"), "1b98ff7bccf995f0f4c78026d4d7de630bd3036233f7d4f24c9acb10d27201bc");

  const QString canonical = QString::fromStdString(consent_canonical_text());
  EXPECT_TRUE(canonical.startsWith(QStringLiteral("{\"body\":\"为了把「{platform_label}」")));
  EXPECT_TRUE(
      canonical.endsWith(QStringLiteral("\"terms_url\":\"https://corvalen.example/terms.html\",\"version\":\"v3\"}")));
  // Line breaks appear as the two characters \n, while Chinese text stays unescaped. Both affect
  // the hashed bytes, so a serializer with other escaping rules would break the pinned hash.
  EXPECT_TRUE(canonical.contains(QStringLiteral("本地音乐库，本应用需要读取：\\n· 歌单列表")));
  EXPECT_FALSE(canonical.contains("\\u"));
  QString outside;  // the text outside string values
  bool in_string = false;
  for (qsizetype i = 0; i < canonical.size(); ++i) {
    // A backslash and the character after it are skipped together, so an escaped quote inside a
    // value does not flip in_string.
    if (canonical[i] == '\\') {
      ++i;
      continue;
    }
    if (canonical[i] == '"')
      in_string = !in_string;
    else if (!in_string)
      outside += canonical[i];
  }
  // Eight members leave eight colons and seven commas between the braces. Any space or line break
  // between tokens would show up here and would also change the hash.
  EXPECT_EQ(outside, "{:,:,:,:,:,:,:,:}");
}

// ---- store ----

int mode_of(const stdfs::path& p) {
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky. A failed stat gives -1, which no real mode can equal.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Member order matters: path is built from app.root() and store from path, so app has to be
// declared before path and path before store.
class Consents : public ::testing::Test {
 protected:
  test::TempAppData app;
  test::LogCapture log{QStringLiteral("corvalen.providers.platform.consent")};
  stdfs::path path = app.root() / "new" / "platform_consent.json";
  ConsentStore store{path};

  // Plants file content behind the store's back, creating the parent folder first because the
  // fixture leaves it absent.
  void write(const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, bytes);
  }
  std::string bytes() const { return fs::read_file_if_exists(path).value_or("<missing>"); }
  // Returns the keys in document order, which the tests compare as well. The file must exist and
  // hold an object with a "consents" member; the "<missing>" fallback of bytes() is not JSON.
  QStringList keys() const {
    const Json doc = parse_json(bytes());
    QStringList out;
    for (auto it = doc["consents"].begin(); it != doc["consents"].end(); ++it) out << QString::fromStdString(it.key());
    return out;
  }
};

TEST_F(Consents, MissingFolderReadsEmptyAndTheFirstRecordCreatesIt) {
  EXPECT_FALSE(store.consent_for("netease", "a"));
  EXPECT_FALSE(store.has_any("netease"));
  EXPECT_FALSE(store.allows_read("netease", "a"));
  EXPECT_FALSE(store.clear());
  // Lookups and a clear that finds nothing must leave the disk untouched; creating the folder is
  // left to the first record.
  EXPECT_FALSE(stdfs::exists(path.parent_path()));

  const ConsentRecord r = store.record("netease", "a97f84f03f611278", ConsentState::GRANTED);
  EXPECT_EQ(r.text_version, "v3");
  EXPECT_EQ(r.text_hash, consent_text_hash());
  EXPECT_EQ(r.ui_version, "2");
  // The time is written to whole seconds with an explicit +00:00 offset, not a Z suffix.
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00$").match(*r.changed_at).hasMatch())
      << r.changed_at->toStdString();
  // Compared byte for byte: two-space indent, fixed member order and no line break after the last
  // brace.
  EXPECT_EQ(bytes(),
            "{\n"
            "  \"version\": 2,\n"
            "  \"consents\": {\n"
            "    \"netease:a97f84f03f611278\": {\n"
            "      \"platform\": \"netease\",\n"
            "      \"account_ref\": \"a97f84f03f611278\",\n"
            "      \"text_version\": \"v3\",\n"
            "      \"state\": \"granted\",\n"
            "      \"changed_at\": \"" +
                r.changed_at->toStdString() +
                "\",\n"
                "      \"text_hash\": \"acba32cbfd993a8f8a1faf7c72dbb16cdff0125b478e5a696717b3a1fa5f755f\",\n"
                "      \"ui_version\": \"2\"\n"
                "    }\n"
                "  }\n"
                "}");
  // File and new folder are accessible to the owner alone. The single directory entry checked next
  // shows that no temporary file stays behind after the write.
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(path.parent_path()), 0700);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
  EXPECT_EQ(store.consent_for("netease", "a97f84f03f611278"), r);
  EXPECT_TRUE(store.allows_read("netease", "a97f84f03f611278"));
  // The stored grant is for v3, so a caller that requires v4 is refused although the account
  // matches.
  EXPECT_FALSE(store.allows_read("netease", "a97f84f03f611278", "v4"));
  EXPECT_EQ(log.messages(INFO),
            QStringList{"平台同意记录已更新: platform=netease account_ref=a97f84f03f611278 version=v3 state=granted"});
}

TEST_F(Consents, EmptyPlatformIsAnsweredWithoutReading) {
  stdfs::create_directories(path);  // reading it would fail
  EXPECT_FALSE(store.consent_for("", "a"));
  EXPECT_FALSE(store.has_any(""));
  // Shows that the directory standing in for the file really makes a read throw, so the two calls
  // above can't have touched it.
  EXPECT_THROW(store.consent_for("netease", "a"), stdfs::filesystem_error);
}

TEST_F(Consents, KeysPerAccountAndClearPerPlatform) {
  store.record("qq", "one", ConsentState::GRANTED);
  store.record("qq", "two", ConsentState::DENIED);
  store.record("netease", "three", ConsentState::GRANTED);
  store.record("qq", "one", ConsentState::REVOKED);  // replaces in place
  // The second record for qq:one changes its state but keeps its first position, and order follows
  // insertion, not the alphabet.
  EXPECT_EQ(keys(), (QStringList{"qq:one", "qq:two", "netease:three"}));
  EXPECT_EQ(store.consent_for("qq", "one")->state, ConsentState::REVOKED);
  EXPECT_FALSE(store.consent_for("qq", "four"));
  EXPECT_TRUE(store.has_any("qq"));
  // The platform has to match as a whole; "q" must not match keys that start with "qq:".
  EXPECT_FALSE(store.has_any("q"));

  EXPECT_TRUE(store.clear("qq"));
  EXPECT_EQ(keys(), QStringList{"netease:three"});
  // The result tells whether something was removed, so repeating the same clear gives false.
  EXPECT_FALSE(store.clear("qq"));
  EXPECT_TRUE(store.clear("netease"));  // the last records take the file with them
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(log.has(INFO, "平台同意记录已清除: platform=qq path=" + fs::from_path(path)));
}

TEST_F(Consents, KeyShapes) {
  write(R"({"consents": {
    "qq:": {"state": "granted", "platform": "qq", "text_version": "v3"},
    "netease": {"state": "denied"},
    "netease:a:b": {"state": "consent_pending"}}})");
  EXPECT_TRUE(store.consent_for("qq", ""));  // only the key of the platform and the colon alone
  EXPECT_FALSE(store.consent_for("qq", "x"));
  // The bare key "netease" is in the file, but the lookup asks for "netease:" and does not fall
  // back to it.
  EXPECT_FALSE(store.consent_for("netease", ""));
  // The reference may itself contain a colon: platform "netease" and reference "a:b" lead to the
  // key "netease:a:b".
  EXPECT_EQ(store.consent_for("netease", "a:b")->state, ConsentState::PENDING);
  EXPECT_TRUE(store.clear("netease"));  // "netease" and "netease:a:b" alike
  EXPECT_EQ(keys(), QStringList{"qq:"});
}

TEST_F(Consents, EvidenceFields) {
  const ConsentRecord old = store.record("qq", "r", QStringLiteral("granted"), {.text_version = "v2"});
  // Recording under v2, which is not the current version, leaves the hash null even though
  // consent_text_hash("v2") would return one.
  EXPECT_FALSE(old.text_hash);
  EXPECT_NE(bytes().find("\"text_hash\": null"), std::string::npos);
  const ConsentRecord given = store.record("qq", "r", ConsentState::PENDING,
                                           {.text_hash = QStringLiteral("h"), .ui_version = QStringLiteral("9")});
  // Evidence passed in by the caller is stored as given and takes the place of the computed
  // default.
  EXPECT_EQ(given.text_hash, "h");
  EXPECT_EQ(store.consent_for("qq", "r")->ui_version, "9");
}

TEST_F(Consents, RefusedRecordsTouchNothing) {
  store.record("qq", "r", ConsentState::GRANTED);
  const std::string before = bytes();
  log.clear();
  struct Case {
    const char* platform;
    const char* ref;
    const char* state;
  };
  // Covers an empty platform, an empty reference, both together with an unknown state, and a state
  // in the wrong case: stored state names are lower case and matched exactly.
  for (const Case& c :
       {Case{"", "r", "granted"}, Case{"qq", "", "granted"}, Case{"", "", "nonsense"}, Case{"qq", "r", "GRANTED"}}) {
    EXPECT_THROW(store.record(c.platform, c.ref, QString::fromUtf8(c.state)), std::invalid_argument) << c.state;
  }
  try {
    store.record("", "r", ConsentState::GRANTED);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "同意记录必须带平台与账号不可逆标识");
  }
  // Arguments are checked before anything is written or logged, so the earlier grant survives a
  // refused record.
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(Consents, OlderDocumentsAndDamagedEntries) {
  // Entry a has a numeric time and an unknown member, and n a numeric platform; both still load.
  // Entries b to e have a wrong-case state, an unknown state, no state, and a string instead of an
  // object, which makes four skipped entries.
  write(R"({"version": 1, "consents": {
    "qq:a": {"platform": "qq", "account_ref": "a", "text_version": "v3", "state": "granted", "changed_at": 5, "extra": 1},
    "qq:b": {"state": "GRANTED"}, "qq:c": {"state": "maybe"}, "qq:d": {}, "qq:e": "granted",
    "netease:n": {"platform": 7, "state": "denied"}}})");
  EXPECT_TRUE(store.allows_read("qq", "a"));
  // Taken before the lookups below, since a further read of the same file could add its warnings
  // again and upset the count of four.
  const QStringList w = log.messages(WARNING);  // one read
  EXPECT_FALSE(store.consent_for("qq", "a")->changed_at);
  EXPECT_EQ(store.consent_for("netease", "n")->platform, "7");
  ASSERT_EQ(w.size(), 4);
  EXPECT_TRUE(w[0].startsWith("平台同意记录条目损坏，已跳过: key=qq:b reason="));
  EXPECT_EQ(w[3], "平台同意记录条目损坏，已跳过: key=qq:e reason=同意条目必须是 JSON 对象");
  store.record("qq", "f", ConsentState::GRANTED);
  // A record rewrites the whole document from the entries that loaded, so the four damaged ones
  // disappear, unknown members are dropped and the version goes from 1 to 2.
  EXPECT_EQ(keys(), (QStringList{"qq:a", "netease:n", "qq:f"}));
  EXPECT_EQ(bytes().rfind("{\n  \"version\": 2,", 0), 0u);
  EXPECT_EQ(bytes().find("extra"), std::string::npos);
}

TEST_F(Consents, DamagedDocuments) {
  // A byte order mark before valid JSON and an empty file both count as damaged, just like plain
  // garbage.
  for (const char* damaged : {"\xEF\xBB\xBF{}", "not json", ""}) {
    log.clear();
    write(damaged);
    EXPECT_FALSE(store.has_any("qq")) << damaged;
    ASSERT_EQ(log.messages(WARNING).size(), 1);
    EXPECT_TRUE(log.messages(WARNING)[0].startsWith("平台同意记录文件损坏，按无同意处理: path=" + fs::from_path(path)));
    // Clearing one platform finds no readable records, so it reports false and keeps the damaged
    // bytes. Clearing without a platform, after the loop, removes the file whatever it contains.
    EXPECT_FALSE(store.clear("qq"));
    EXPECT_EQ(bytes(), damaged);
  }
  EXPECT_TRUE(store.clear());
  EXPECT_FALSE(stdfs::exists(path));

  write("{");
  // A damaged file does not block a new record; the document starts afresh with this one entry.
  store.record("qq", "r", ConsentState::DENIED);
  EXPECT_EQ(keys(), QStringList{"qq:r"});

  log.clear();
  write("[]");
  EXPECT_FALSE(store.consent_for("qq", "r"));
  EXPECT_EQ(log.messages(WARNING),
            QStringList{"平台同意记录文件顶层不是对象，按无同意处理: path=" + fs::from_path(path)});
  log.clear();
  // An object whose "consents" is not an object reads as having no records, this time without a
  // warning, unlike the top-level array above.
  write(R"({"consents": []})");
  EXPECT_FALSE(store.consent_for("qq", "r"));
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(Consents, NonAsciiKeptAndFailedRenameLeavesTheFile) {
  store.record("qq", "账号", ConsentState::GRANTED, {.ui_version = QStringLiteral("第二版")});
  EXPECT_NE(bytes().find("\"qq:账号\""), std::string::npos);
  EXPECT_NE(bytes().find("第二版"), std::string::npos);
  const std::string before = bytes();
  // The immutable flag makes replacing the existing file fail while its folder stays writable, so
  // the failure comes after the new content was prepared.
  test::ImmutableFile lock(path);
  if (!lock.active()) GTEST_SKIP() << "the file system refuses the immutable flag";
  log.clear();
  EXPECT_THROW(store.record("qq", "other", ConsentState::GRANTED), stdfs::filesystem_error);
  EXPECT_EQ(bytes(), before);
  // The failed write must remove its temporary file, and the update message may only be logged
  // once the replacement succeeded.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
  EXPECT_TRUE(log.lines().isEmpty());
}

// ---- gate ----

TEST(ConsentGate, AccountReference) {
  PlatformCredential n{.platform = "netease", .cookie = "c1", .user_id = "12345"};
  // With a user id the reference depends on platform and id alone, so the new cookie and token
  // below leave it unchanged. It is the first 16 hex digits of the SHA-256 of the joined text.
  EXPECT_EQ(account_ref_from_credential(n), "a97f84f03f611278");  // netease|uid|12345
  n.cookie = "c2";
  n.token = "t";
  EXPECT_EQ(account_ref_from_credential(n), "a97f84f03f611278");

  PlatformCredential x{.platform = "xiaoyuzhou", .token = "tok"};
  // Without a user id a secret identifies the account. The refresh token is preferred over the
  // token, and an empty refresh token counts as absent, so the token "tok" is used further down.
  x.set_extra("refresh_token", "rt-1");
  EXPECT_EQ(account_ref_from_credential(x), "9aa8e2aced0bc3b1");  // xiaoyuzhou|secret|rt-1
  x.set_extra("refresh_token", "rt-2");
  EXPECT_EQ(account_ref_from_credential(x), "a317b1a8a8743877");
  x.set_extra("refresh_token", "");
  EXPECT_EQ(account_ref_from_credential(x), hash::sha256_hex(QStringLiteral("xiaoyuzhou|secret|tok")).left(16));

  // With neither id nor secret there is nothing to derive from, and the empty result makes the
  // gate refuse.
  EXPECT_EQ(account_ref_from_credential(PlatformCredential{.platform = "qq"}), "");
  EXPECT_EQ(account_ref_from_credential(std::nullopt), "");
}

TEST(ConsentGate, EffectiveState) {
  auto rec = [](ConsentState s, const char* version) {
    return ConsentRecord{.platform = "qq", .account_ref = "r", .text_version = version, .state = s};
  };
  EXPECT_EQ(effective_state(std::nullopt, "v3"), ConsentState::NOT_CONSENTED);
  EXPECT_EQ(effective_state(rec(ConsentState::GRANTED, "v2"), "v3"), ConsentState::SUPERSEDED);
  EXPECT_EQ(effective_state(rec(ConsentState::GRANTED, "v3"), "v3"), ConsentState::GRANTED);
  // A version mismatch only downgrades a grant. A denial recorded under v2 is still a denial under
  // v3, so it is not turned into SUPERSEDED.
  for (ConsentState s : {ConsentState::DENIED, ConsentState::REVOKED, ConsentState::PENDING, ConsentState::SUPERSEDED})
    EXPECT_EQ(effective_state(rec(s, "v2"), "v3"), s);
}

TEST(ConsentGate, ReadsOnlyWithAGrantOfThisAccountUnderThisVersion) {
  test::TempAppData app;
  // Uses the default path, as the gate does when no store is passed, so grants recorded here are
  // visible to it. The temporary app data must be set up first.
  ConsentStore store;
  const PlatformCredential alice{.platform = "netease", .user_id = "12345"};
  const PlatformCredential bob{.platform = "netease", .user_id = "67890"};
  const QString alice_ref = account_ref_from_credential(alice);
  EXPECT_NE(alice_ref, account_ref_from_credential(bob));

  EXPECT_FALSE(can_read_playlists(alice, "netease"));
  // A grant for the right account under an older text version is not enough; the next record
  // replaces it with one for the current version.
  store.record("netease", alice_ref, ConsentState::GRANTED, {.text_version = "v2"});
  EXPECT_FALSE(can_read_playlists(alice, "netease"));
  store.record("netease", alice_ref, ConsentState::GRANTED);
  EXPECT_TRUE(can_read_playlists(alice, "netease"));
  EXPECT_TRUE(can_read_playlists(alice, "netease", &store));
  EXPECT_FALSE(can_read_playlists(alice, "netease", &store, "v4"));
  EXPECT_FALSE(can_read_playlists(bob, "netease"));
  EXPECT_FALSE(can_read_playlists(alice, ""));
  EXPECT_FALSE(can_read_playlists(std::nullopt, "netease"));
  // This credential yields an empty reference, so it is refused even though the platform matches.
  EXPECT_FALSE(can_read_playlists(PlatformCredential{.platform = "netease"}, "netease"));
  for (ConsentState s : {ConsentState::DENIED, ConsentState::REVOKED, ConsentState::PENDING}) {
    // Each record replaces the previous state of the same account, so the grant that worked above
    // stops counting at once.
    store.record("netease", alice_ref, s);
    EXPECT_FALSE(can_read_playlists(alice, "netease")) << contracts::to_text(s).toStdString();
  }
  // A rotated refresh token makes a new account that must consent again.
  PlatformCredential x{.platform = "xiaoyuzhou"};
  x.set_extra("refresh_token", "rt-1");
  store.record("xiaoyuzhou", account_ref_from_credential(x), ConsentState::GRANTED);
  EXPECT_TRUE(can_read_playlists(x, "xiaoyuzhou"));
  x.set_extra("refresh_token", "rt-2");
  EXPECT_EQ(effective_state(store.consent_for("xiaoyuzhou", account_ref_from_credential(x)), CONSENT_TEXT_VERSION),
            ConsentState::NOT_CONSENTED);
  EXPECT_FALSE(can_read_playlists(x, "xiaoyuzhou"));
}

}  // namespace
