// Version texts, the address rule and the manifest rules, each message whole.
#include "application/updates/manifest.h"

#include <gtest/gtest.h>

namespace corvalen::updates {
namespace {

// Runs both stages, JSON text and then rules, and returns the message or "<accepted>". The default
// platform is the one `with` writes, so a case breaks the platform rule only when it changes that
// member.
QString manifest_error(const std::string& json, const ParseOptions& options = {.platform = QStringLiteral("windows")}) {
  try {
    parse_manifest(parse_manifest_json(json), options);
  } catch (const ManifestError& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("<accepted>");
}

const std::string SHA = std::string(64, 'a');

// A valid manifest with one member replaced (or removed when `value` is empty).
std::string with(const std::string& key, const std::string& value, bool in_artifact = false) {
  // Values are raw JSON text, so strings carry their own quotes: `"1"` is a number and `"\"1\""` a
  // string. The empty artifact value is a placeholder, filled from `art` further down.
  std::vector<std::pair<std::string, std::string>> top = {
      {"schema", "1"},        {"version", "\"1.4.0\""}, {"platform", "\"windows\""},
      {"artifact", ""},       {"rollout", "0.5"},       {"min_version", "\"1.0.0\""},
      {"mandatory", "false"}, {"notes", "\"n\""},       {"notes_url", "\"https://h/n\""}};
  std::vector<std::pair<std::string, std::string>> art = {
      {"url", "\"https://h/p.tar.gz\""}, {"sha256", "\"" + SHA + "\""}, {"size", "100"}};
  // `in_artifact` picks the list to edit. For example, `with("size", "0", true)` changes only the
  // artifact's size and leaves the rest valid.
  auto& list = in_artifact ? art : top;
  bool found = false;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->first == key) {
      found = true;
      if (value.empty())
        list.erase(it);
      else
        it->second = value;
      // Needed after `erase`, which invalidates the iterator; keys are unique, so there is nothing
      // more to find.
      break;
    }
  // An unknown key with a value is appended, while removing a key that is not there changes
  // nothing.
  if (!found && !value.empty()) list.emplace_back(key, value);
  std::string a = "{";
  for (auto& [k, v] : art) a += "\"" + k + "\":" + v + ",";
  // The closing brace overwrites the last comma. This needs at least one member in the list, which
  // holds because a call removes one at most.
  a.back() = '}';
  std::string out = "{";
  // The artifact gets the object built above unless the case gave it a value of its own, such as
  // `[]`.
  for (auto& [k, v] : top) out += "\"" + k + "\":" + (k == "artifact" && v.empty() ? a : v) + ",";
  out.back() = '}';
  return out;
}

// The fourth number of the tuple is 1 for a plain release and 0 for a version with a suffix.
// Missing parts count as 0, so "v1.2" becomes {1, 2, 0, 1}. Outer spaces, a "v" in either case,
// leading zeros and full-width digits are accepted.
TEST(Versions, ParseAndRefuse) {
  const std::pair<QString, VersionTuple> good[] = {
      {QStringLiteral(" V0.9.0-rc1 "), {0, 9, 0, 0}},
      {QStringLiteral("v1.2"), {1, 2, 0, 1}},
      {QStringLiteral("1"), {1, 0, 0, 1}},
      {QStringLiteral("01.002"), {1, 2, 0, 1}},
      {QStringLiteral("１.２.３"), {1, 2, 3, 1}},
      {QStringLiteral("1.0.0+build7"), {1, 0, 0, 0}},
  };
  for (const auto& [text, tuple] : good) EXPECT_EQ(parse_version(text), tuple) << text.toStdString();
  // In turn: four parts, an empty suffix, two suffixes, an empty part, no digits, no text, a
  // suffix after a space, and letters alone.
  for (const char* bad : {"1.2.3.4", "1.2.3-", "1.2.3-rc1+build", "1..2", "v", "", "1.2 beta", "abc"}) {
    try {
      parse_version(QString::fromUtf8(bad));
      // Reached only when the bad text was accepted; without it such a case would pass silently.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("无法解析版本号：'") + QString::fromUtf8(bad) + "'");
    }
  }
  try {
    // A JSON value that is not a string has a message of its own, instead of being turned into
    // text first.
    parse_version(Json(5));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "版本号必须是字符串：5");
  }
}

// The suffix text is not compared: rc1 and rc2 of 1.0.0 both give {1, 0, 0, 0} and are equal. A
// "+build7" suffix also ranks below the plain release, as 0 is less than 1 in the last place.
// Parts compare as numbers, so 1.10 is above 1.9.
TEST(Versions, Order) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"0.9.0", "0.9.0-rc1", 1},
      {"1.0.0-rc1", "1.0.0-rc2", 0},
      {"1.0.0+build7", "1.0.0", -1},
      {"v1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.2", "1.3", -1},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(compare_versions(a, b), want) << a << " " << b;
  EXPECT_THROW(compare_versions("x", "1"), std::invalid_argument);
}

// The flag admits plain http and nothing else: ftp and an address without a scheme stay refused.
// The scheme is judged before user information, so the last case reports http and masks the name
// and password as ***.
TEST(SecureUrl, Rules) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"HTTPS://h/x", false, ""},
      {"http://h/x", false, "只允许 HTTPS 资源：'http://h/x'"},
      {"http://h/x", true, ""},
      {"ftp://h/x", true, "只允许 HTTPS 资源：'ftp://h/x'"},
      {"h/x", true, "只允许 HTTPS 资源：'h/x'"},
      {"https:///x", false, "资源地址没有主机名：'https:///x'"},
      {"https://u@h/x", false, "资源地址不允许携带用户名/密码"},
      {"https://u:p@h/x", false, "资源地址不允许携带用户名/密码"},
      {"   ", false, "资源地址为空"},
      // User information never reaches a message.
      {"http://user:secret@h/x", false, "只允许 HTTPS 资源：'http://***@h/x'"},
  };
  for (const auto& [url, allow, want] : cases) {
    // Stays empty when nothing is thrown, which matches the empty expected text of the accepted
    // cases.
    QString got;
    try {
      require_secure_url(QString::fromUtf8(url), allow);
    } catch (const ManifestError& e) {
      got = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(got, QString::fromUtf8(want)) << url;
  }
  EXPECT_THROW(require_secure_url(Json(nullptr)), ManifestError);
}

// Values in messages are written the Python way: None for a missing member, True for true, single
// quotes around strings. Cases not about order break one rule each, since `with` keeps the other
// members valid.
TEST(ManifestRules, FirstBrokenRuleIsReported) {
  const std::pair<std::string, const char*> cases[] = {
      {"[]", "清单不是 JSON 对象"},
      {with("schema", "1.0"), "<accepted>"},
      {with("schema", "true"), "<accepted>"},
      {with("schema", "\"1\""), "不支持的清单 schema：'1'"},
      {with("schema", ""), "不支持的清单 schema：None"},
      {with("version", "2"), "<accepted>"},
      {with("version", ""), "清单版本号非法：None"},
      {with("version", "true"), "清单版本号非法：True"},
      {with("platform", "\"Windows\""), "平台不匹配：清单 'Windows'，本机 'windows'"},
      {with("platform", ""), "平台不匹配：清单 ''，本机 'windows'"},
      {with("artifact", "[]"), "清单缺少 artifact 对象"},
      {with("url", "", true), "资源地址为空"},
      {with("sha256", "\"0x" + std::string(62, 'a') + "\"", true), "artifact.sha256 必须是 64 位十六进制"},
      {with("sha256", "\"" + std::string(63, 'a') + "\"", true), "artifact.sha256 必须是 64 位十六进制"},
      {with("size", "true", true), "artifact.size 非法：True"},
      {with("size", "1.0", true), "artifact.size 非法：1.0"},
      {with("size", "\"100\"", true), "artifact.size 非法：'100'"},
      {with("size", "0", true), "artifact.size 非法：0"},
      {with("size", "", true), "artifact.size 非法：None"},
      {with("size", "4294967296", true), "<accepted>"},
      {with("size", "4294967297", true), "artifact.size 超出限制"},
      {with("size", "123456789012345678901234567890", true), "artifact.size 超出限制"},
      {with("rollout", "null"), "rollout 非法：None"},
      {with("rollout", "true"), "rollout 非法：True"},
      {with("rollout", "\"0.5\""), "rollout 非法：'0.5'"},
      {with("rollout", "1.5"), "rollout 必须在 0..1：1.5"},
      {with("rollout", "-0.1"), "rollout 必须在 0..1：-0.1"},
      {with("rollout", "2.0"), "rollout 必须在 0..1：2.0"},
      {with("rollout", "2"), "rollout 必须在 0..1：2.0"},
      {with("min_version", "\"latest\""), "min_version 非法：'latest'"},
      {with("notes_url", "\"http://h/n\""), "只允许 HTTPS 资源：'http://h/n'"},
      {with("mandatory", "null"), "mandatory 必须是布尔值"},
      {with("mandatory", "1"), "mandatory 必须是布尔值"},
      // Several broken rules: the earliest step speaks.
      {R"({"schema":2,"version":"x"})", "不支持的清单 schema：2"},
  };
  // The JSON text is printed on failure, as many cases share the same expected message.
  for (const auto& [json, want] : cases) EXPECT_EQ(manifest_error(json), QString::fromUtf8(want)) << json;
}

// Optional members may be missing, empty or of an odd type and still give a usable manifest. The
// address and checksum are trimmed and the checksum is lowercased, while the version keeps its
// spaces, although parsing a version ignores them.
TEST(ManifestRules, DefaultsTolerantTextsAndRoundTrip) {
  const std::string json =
      R"({"schema":1,"version":" 1.4.0 ","platform":"windows","channel":"","min_version":null,"notes":["a",1],)"
      R"("notes_url":"   ","artifact":{"url":" https://h/p.tgz ","sha256":" )" +
      std::string(64, 'A') + R"( ","size":7}})";
  const Manifest m = parse_manifest(parse_manifest_json(json), {.platform = QStringLiteral("windows")});
  EXPECT_EQ(m.version, QStringLiteral(" 1.4.0 "));
  EXPECT_EQ(m.channel, QStringLiteral("stable"));
  EXPECT_EQ(m.min_version, QStringLiteral("0.0.0"));
  // A list in place of text is kept as its Python-style text, not refused.
  EXPECT_EQ(m.notes, QStringLiteral("['a', 1]"));
  // Blank notes_url text means no address. The artifact address has no such leniency: when missing
  // it is an error.
  EXPECT_EQ(m.notes_url, QString());
  EXPECT_EQ(m.artifact_url, QStringLiteral("https://h/p.tgz"));
  EXPECT_EQ(m.sha256, QString(64, QLatin1Char('a')));
  // A missing rollout means everyone, 1.0. An explicit null is refused, as the table above shows.
  EXPECT_EQ(m.rollout, 1.0);
  EXPECT_FALSE(m.mandatory);
  // Parsing the written form must give an equal manifest, so each normalised value, such as the
  // empty notes_url, has to be acceptable as input too.
  EXPECT_EQ(parse_manifest(m.to_dict(), {.platform = m.platform}), m);
  // Fixes the member order, the separators and the defaults: released_at and the other absent
  // members are written out.
  EXPECT_EQ(dump_json(m.to_dict(), {.indent = -1}),
            R"({"schema": 1, "version": " 1.4.0 ", "channel": "stable", "platform": "windows", "released_at": "", )"
            R"("min_version": "0.0.0", "rollout": 1.0, "mandatory": false, "notes": "['a', 1]", "notes_url": "", )"
            R"("artifact": {"url": "https://h/p.tgz", "sha256": ")" +
                std::string(64, 'a') + R"(", "size": 7}})");
  // Without a platform option any platform passes and is kept.
  EXPECT_EQ(parse_manifest(parse_manifest_json(with("platform", "\"macos-arm64\""))).platform,
            QStringLiteral("macos-arm64"));
  // A byte order mark before the JSON is an error of decoding, not of a manifest rule.
  EXPECT_THROW(parse_manifest_json("\xEF\xBB\xBF{}"), DecodeError);
}

}  // namespace
}  // namespace corvalen::updates
