// The update check over injected fetchers: choice of the manifest, error lines, the switch, the
// rollout and prompt rules, the summary; the source list and the one-line failure text.
#include "application/updates/check.h"

#include <gtest/gtest.h>
#include <map>

namespace corvalen::updates {
namespace {

// Builds the manifest JSON that every scenario here is fed, then checks what the update check and
// its rules make of it. One group of tests sends manifests through an injected fetcher into
// check_for_update and reads back the chosen manifest, the error lines and the summary. Another
// builds the result object directly, so rollout, skip and mandatory rules are judged without any
// fetch. The rest covers source lists, switches and error texts. The extra text is spliced in
// before the artifact field, so a caller must end it with a comma, as in "rollout":0.5, or the
// JSON breaks.
std::string manifest(const std::string& version, const std::string& extra = "") {
  return R"({"schema":1,"version":")" + version + R"(","platform":"linux-x86_64",)" + extra +
         R"("artifact":{"url":"https://h/p.tar.gz","sha256":")" + std::string(64, 'b') + R"(","size":10}})";
}

// A default QProcessEnvironment is empty and does not inherit the process's variables, so a test
// sees just the names it passes in, whatever the host has set.
QProcessEnvironment env_of(std::map<QString, QString> vars) {
  QProcessEnvironment env;
  for (auto& [k, v] : vars) env.insert(k, v);
  return env;
}

// Each address answers from the table; an address missing from it fails like a 404.
UpdateCheck run(const QString& current, const std::map<QString, std::string>& bodies, std::vector<Source> sources,
                int* calls = nullptr) {
  CheckOptions o;
  // Setting the list, even to an empty one, keeps the check from falling back to the built-in
  // sources: the case with no sources below expects zero attempts.
  o.sources = std::move(sources);
  o.env = QProcessEnvironment();
  o.fetcher = [&](const QString& url) {
    if (calls) ++*calls;
    auto it = bodies.find(url);
    // A throw here becomes one "label: text" line in the result's errors, and the check goes on to
    // the next source.
    if (it == bodies.end()) throw ManifestError(QStringLiteral("HTTP 404"));
    return it->second;
  };
  return check_for_update(current, o);
}

const Source A{QStringLiteral("primary"), QStringLiteral("https://a/{platform}.json")};
const Source B{QStringLiteral("gitee"), QStringLiteral("https://b/{platform}.json")};
const Source C{QStringLiteral("github"), QStringLiteral("https://c/manifest-{platform}.json")};
const QString AU = QStringLiteral("https://a/linux-x86_64.json");
const QString BU = QStringLiteral("https://b/linux-x86_64.json");

// "v1.3" and "1.3.0" compare as equal, since the prefix and the missing last part do not count.
// The tie therefore goes to the source listed first. With 1.4.0 at the second source, version
// outranks list order.
TEST(UpdateCheckRun, HighestNewerVersionWinsFirstSourceOnTies) {
  auto r = run(QStringLiteral("1.2.0"), {{AU, manifest("1.3.0")}, {BU, manifest("v1.3")}}, {A, B});
  ASSERT_TRUE(r.manifest);
  EXPECT_EQ(*r.source, QStringLiteral("primary"));
  EXPECT_TRUE(r.errors.isEmpty());
  EXPECT_EQ(r.summary(), QStringLiteral("发现新版本 1.3.0（来源 primary）"));

  r = run(QStringLiteral("1.2.0"), {{AU, manifest("1.3.0")}, {BU, manifest("1.4.0")}}, {A, B});
  EXPECT_EQ(*r.source, QStringLiteral("gitee"));
  EXPECT_EQ(r.manifest->version, QStringLiteral("1.4.0"));
}

TEST(UpdateCheckRun, OutcomesAndSummaries) {
  struct Case {
    QString current;
    std::map<QString, std::string> bodies;
    std::vector<Source> sources;
    bool available;
    QStringList errors;
    QString summary;
  };
  // A release candidate sorts below its release, so 1.0.0-rc1 is offered 1.0.0 but not the other
  // way round. One failed source out of two gives the "partly unavailable" text, while failure of
  // every source gives "check failed". An unreadable current version counts as a source's error
  // too, because it surfaces when that source's manifest is compared.
  const Case cases[] = {
      {"1.2.0", {{AU, manifest("1.2.0")}}, {A}, false, {}, "已是最新版本"},
      {"1.0.0-rc1", {{AU, manifest("1.0.0")}}, {A}, true, {}, "发现新版本 1.0.0（来源 primary）"},
      {"1.0.0", {{AU, manifest("1.0.0-rc1")}}, {A}, false, {}, "已是最新版本"},
      {"1.2.0", {{BU, manifest("1.0.0")}}, {A, B}, false, {"primary: HTTP 404"}, "已是最新版本（部分信源不可用）"},
      {"1.2.0", {}, {A, B, C}, false, {"primary: HTTP 404", "gitee: HTTP 404", "github: HTTP 404"}, "检查更新失败"},
      {"1.2.0", {}, {}, false, {}, "已是最新版本"},
      {"1.2.0",
       {{AU, R"({"schema":1,"version":"9.0","platform":"windows","artifact":{}})"}},
       {A},
       false,
       {"primary: 平台不匹配：清单 'windows'，本机 'linux-x86_64'"},
       "检查更新失败"},
      {"1.2.0", {{AU, "<html>"}}, {A}, false, {"primary: JSONDecodeError: "}, "检查更新失败"},
      {"bad", {{AU, manifest("1.3.0")}}, {A}, false, {"primary: ValueError: 无法解析版本号：'bad'"}, "检查更新失败"},
  };
  for (const Case& c : cases) {
    const auto r = run(c.current, c.bodies, c.sources);
    EXPECT_EQ(r.available(), c.available) << c.summary.toStdString();
    // What follows the JSONDecodeError prefix is left open, so the wording of the JSON parser's
    // message can change without breaking this case. Other error lines must match in full.
    if (c.errors.size() == 1 && c.errors[0].endsWith(QStringLiteral("JSONDecodeError: "))) {
      ASSERT_EQ(r.errors.size(), 1);
      EXPECT_TRUE(r.errors[0].startsWith(QStringLiteral("primary: JSONDecodeError: "))) << r.errors[0].toStdString();
    } else {
      EXPECT_EQ(r.errors, c.errors);
    }
    // Failed sources count as attempted, so three 404s still give 3.
    EXPECT_EQ(r.attempted, static_cast<int>(c.sources.size()));
    EXPECT_EQ(r.summary(), c.summary);
  }
}

TEST(UpdateCheckRun, SwitchedOffOrUnsignedBuildSendsNothing) {
  int calls = 0;
  CheckOptions o;
  o.sources = std::vector<Source>{A};
  // Padding and capitals in the value check that the switch is trimmed and compared without regard
  // to case.
  o.env = env_of({{QStringLiteral("CORVALEN_UPDATE_DISABLE"), QStringLiteral(" Yes ")}});
  o.fetcher = [&](const QString&) -> std::string {
    ++calls;
    return {};
  };
  auto r = check_for_update(QStringLiteral("1.0.0"), o);
  EXPECT_EQ(r.errors, QStringList{UPDATES_DISABLED});
  EXPECT_EQ(r.attempted, 0);
  // Being switched off leaves one error against zero attempts, which gives the "partly
  // unavailable" text and not the "check failed" one.
  EXPECT_EQ(r.summary(), QStringLiteral("已是最新版本（部分信源不可用）"));

  // The built-in fetch without a signing key asks nobody.
  const auto old = UpdateSeams::public_key().set([] { return QString(); });
  r = check_for_update(QStringLiteral("1.0.0"), {.sources = std::vector<Source>{A}, .env = QProcessEnvironment()});
  // The seam outlives this test, so the earlier key getter goes back at once; otherwise later
  // tests in the same process would run with an empty key.
  UpdateSeams::public_key().set(old);
  EXPECT_EQ(r.errors, QStringList{UPDATES_NOT_CONFIGURED});
  EXPECT_EQ(r.attempted, 0);
  EXPECT_EQ(r.summary(), UPDATES_NOT_CONFIGURED);
  EXPECT_EQ(calls, 0);
}

// A malformed template leaves the check as an exception, unlike a fetch or parse failure, which is
// collected in errors. Doubled braces stand for literal ones, so {{x}} becomes {x}, while an
// unknown name, an unclosed brace or a lone closing brace throws.
TEST(UpdateCheckRun, UnexpandableTemplateEscapes) {
  EXPECT_THROW(run(QStringLiteral("1.0"), {}, {{QStringLiteral("x"), QStringLiteral("https://a/{arch}.json")}}),
               std::invalid_argument);
  EXPECT_EQ(expand_template(QStringLiteral("https://a/{{x}}/{platform}"), QStringLiteral("p")),
            QStringLiteral("https://a/{x}/p"));
  EXPECT_THROW(expand_template(QStringLiteral("https://a/{platform"), QStringLiteral("p")), std::invalid_argument);
  EXPECT_THROW(expand_template(QStringLiteral("https://a/}"), QStringLiteral("p")), std::invalid_argument);
}

UpdateCheck with_manifest(const std::string& extra, const QString& current = QStringLiteral("1.0.0"),
                          const QString& source = QStringLiteral("primary")) {
  UpdateCheck c;
  c.current = current;
  // The text goes through the real parser, so the extra fields must be valid manifest content. The
  // offered version is fixed at 1.4.0, which the skip cases rely on.
  c.manifest = parse_manifest(parse_manifest_json(manifest("1.4.0", extra)));
  c.source = source;
  return c;
}

TEST(UpdateRules, RolloutPromptAndMandatory) {
  // The exact value is pinned because a client's bucket must stay the same between runs and
  // builds. With "abc" at about 0.645, a rollout of 0.5 leaves it out and 0.7 lets it in. An empty
  // id passes a partial rollout but not one of 0.0.
  EXPECT_DOUBLE_EQ(rollout_bucket(QStringLiteral("abc")), 0.6452542687654093);
  EXPECT_TRUE(with_manifest(R"("rollout":0.5,)").in_rollout(QString()));
  EXPECT_FALSE(with_manifest(R"("rollout":0.5,)").in_rollout(QStringLiteral("abc")));
  EXPECT_TRUE(with_manifest(R"("rollout":0.7,)").in_rollout(QStringLiteral("abc")));
  EXPECT_FALSE(with_manifest(R"("rollout":0.0,)").in_rollout(QString()));
  EXPECT_FALSE(UpdateCheck{}.in_rollout(QString()));

  struct Case {
    const char* extra;
    const char* skipped;
    bool manual;
    bool prompt;
  };
  // The client id is "abc" throughout. A manual check overrides both a closed rollout and a
  // skipped version, and so does a mandatory manifest. With neither, a rollout of 0.0 or a skip of
  // exactly "1.4.0" silences the prompt.
  const Case cases[] = {
      {R"("rollout":0.0,)", "", false, false},
      {R"("rollout":0.0,)", "", true, true},
      {R"("rollout":0.0,"mandatory":true,)", "", false, true},
      {"", "1.4.0", false, false},
      {"", "1.4.0", true, true},
      {R"("mandatory":true,)", "1.4.0", false, true},
      {"", "1.4", false, true},  // plain text equality, not version equality
  };
  for (const Case& c : cases)
    EXPECT_EQ(with_manifest(c.extra).should_prompt(QString::fromUtf8(c.skipped), QStringLiteral("abc"), c.manual),
              c.prompt)
        << c.extra << " " << c.skipped;

  // An update is also mandatory when the current version is below min_version: 1.0.0 is below
  // 1.1.0, but equality is not enough. A current version that cannot be parsed gives false instead
  // of throwing.
  EXPECT_TRUE(with_manifest(R"("min_version":"1.1.0",)").mandatory());
  EXPECT_FALSE(with_manifest(R"("min_version":"1.0.0",)").mandatory());
  EXPECT_FALSE(with_manifest(R"("min_version":"1.1.0",)", QStringLiteral("odd")).mandatory());
  EXPECT_EQ(with_manifest("", QStringLiteral("1.0.0"), QString()).summary(),
            QStringLiteral("发现新版本 1.4.0（来源 未知）"));
}

TEST(UpdateSources, ResolvedFromTheEnvironment) {
  const auto labels = [](const std::vector<Source>& s) {
    QStringList out;
    for (auto& [l, a] : s) out << l + "=" + a;
    return out;
  };
  // The built-in list is read once and reused as the expected value wherever the variable yields
  // no usable entry.
  const QStringList builtin = labels(default_sources());
  ASSERT_EQ(builtin.size(), 3);
  EXPECT_TRUE(builtin[0].startsWith(QStringLiteral("primary=https://")));
  EXPECT_TRUE(builtin[1].startsWith(QStringLiteral("gitee=https://gitee.com/")));
  EXPECT_TRUE(builtin[2].endsWith(QStringLiteral("/releases/latest/download/manifest-{platform}.json")));
  const std::pair<const char*, QStringList> cases[] = {
      {"", builtin},
      {"   ", builtin},
      {"mirror=https://a/x, https://b/y", {"mirror=https://a/x", "src2=https://b/y"}},
      {"=https://a", {"src1=https://a"}},
      {",,https://a", {"src3=https://a"}},
      {"mirror=", builtin},
      {"a=b=c", {"a=b=c"}},
  };
  for (const auto& [raw, want] : cases)
    EXPECT_EQ(labels(resolve_sources(env_of({{QStringLiteral("CORVALEN_UPDATE_MANIFESTS"), QString::fromUtf8(raw)}}))),
              want)
        << raw;
  for (const char* on : {" ON ", "Yes", "1", "true"}) EXPECT_TRUE(truthy(QString::fromUtf8(on))) << on;
  for (const char* off : {"2", "no", "off", ""}) EXPECT_FALSE(truthy(QString::fromUtf8(off))) << off;
}

TEST(UpdateSources, ShortError) {
  EXPECT_EQ(short_error(UpdateError(QStringLiteral("a  b\nc"))), QStringLiteral("a b c"));
  // Foreign exceptions get a type prefix, which UpdateError does not. With an empty message the
  // space after the colon is trimmed away.
  EXPECT_EQ(short_error(std::runtime_error("")), QStringLiteral("RuntimeError:"));
  const QString cut = short_error(std::runtime_error(std::string(300, 'x')));
  // The limit of 200 characters includes the prefix: "RuntimeError: " takes 14, leaving 186 of the
  // 300.
  EXPECT_EQ(cut, QStringLiteral("RuntimeError: ") + QString(186, QLatin1Char('x')));
  // This holds just on a 64-bit x86 Linux host, and the manifests and addresses above hard-code
  // the same platform name.
  EXPECT_EQ(current_platform(), QStringLiteral("linux-x86_64"));
}

}  // namespace
}  // namespace corvalen::updates
