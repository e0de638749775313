#include "providers/platform/redact.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <chrono>
#include <random>
#include <stdexcept>

using namespace corvalen::providers::platform;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

struct Case {
  const char* input;
  const char* expected;
};

}  // namespace

TEST(Redact, FreeTextTable) {
  const Case cases[] = {
      // Cookie header lines: the value goes up to the line feed; the word keeps its case.
      {"Cookie: MUSIC_U=abc123; __csrf=def456", "Cookie: ***"},
      {"set-cookie : sid=abc; Path=/", "set-cookie: ***"},
      {"X-Cookie: v=1", "X-Cookie: ***"},
      {"Cookie: a=1\nnext line", "Cookie: ***\nnext line"},
      {"Cookie:\nthe next line", "Cookie: ***"},
      {"xcookie: plain", "xcookie: plain"},
      // Bearer and Basic credentials, in headers and in prose.
      {"Authorization: Bearer eyJhbGciOi.J9abc-_+/=", "Authorization: *** ***"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: *** ***"},
      {"basic settings here", "basic *** here"},
      {"Bearer abc", "Bearer abc"},
      {"Bearer abc~def~ghi rest", "Bearer *** rest"},
      // Key and value pairs.
      {"code: 404", "code: ***"},
      {R"({"code": 301, "message": "需要登录"})", R"({"code": ***, "message": "需要登录"})"},
      {"author=Jay", "author=Jay"},
      {"Token = abc", "Token = ***"},
      {"session_id=1;sessionid=2,csrf=3}", "session_id=***;sessionid=***,csrf=***}"},
      {"token=abc\u3000rest", "token=***\u3000rest"},
      {"token=ab\u001Fcd", "token=***\u001Fcd"},
      {"token=ab\u180Ecd next", "token=*** next"},
      {"{'token': 'abc'}", "{'token': '***'}"},
      {R"({"access_token":"abc","x":1})", R"({"access_token":"***","x":1})"},
      {"password=\"\" and more", "password=\"\" and more"},
      {"to\u212Aen=abc", "to\u212Aen=***"},
      // A key that ends in a sensitive name after "-" or "_".
      {"x-access-token=abc", "x-access-token=***"},
      {"__csrf=abc", "__csrf=***"},
      {"X_Auth: abc", "X_Auth: ***"},
      {"oauth=abc", "oauth=abc"},
      // Names without one of the usual key words are sensitive too, and a pair that is not
      // sensitive does not hide one in its value.
      {"api_key=abc&apikey=def sess=ghi", "api_key=***&apikey=*** sess=***"},
      {"author=token=abc", "author=token=***"},
      {"see https://h/p?token=abc&offset=1", "see https://h/p?token=***&offset=1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const QString once = redact(u(c.input));
    EXPECT_EQ(once, u(c.expected)) << c.input;
    EXPECT_EQ(redact(once), once) << "second pass changed " << c.input;
  }
}

TEST(Redact, AnyValue) {
  EXPECT_EQ(redact(std::nullopt), "");
  EXPECT_EQ(redact(std::optional<QString>()), "");
  EXPECT_EQ(redact(123), "123");
  EXPECT_EQ(redact(std::runtime_error("token=abc")), "token=***");
  EXPECT_EQ(mask_secret(QStringLiteral("s3cr3t-of-any-length")), "***");
  EXPECT_EQ(mask_secret(QString()), "");
  EXPECT_EQ(mask_secret(std::nullopt), "");
}

TEST(Redact, LongKeyRunsStayLinearAndMasked) {
  // A backtracking pattern takes quadratic time or more on these; a scanner takes a moment.
  const QString run = QString("a-").repeated(200000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(redact(run + "token=s3cr3t"), run + "token=***");
  EXPECT_EQ(redact(run + " token=s3cr3t"), run + " token=***");
  const QString keywords = QString("token").repeated(100000);
  EXPECT_EQ(redact(keywords + " x"), keywords + " x");
  EXPECT_EQ(redact(QString("Cookie").repeated(50000) + ": v"), QString("Cookie").repeated(50000) + ": v")
      << "a word boundary is needed before every header word but the first";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RedactUrl, Table) {
  const Case cases[] = {
      {"https://user:pw@example.com:8443/api/v1/list?access_token=abc&offset=10&limit=50",
       "https://user:***@example.com:8443/api/v1/list?access_token=***&offset=10&limit=50"},
      {"https://alice@host/x", "https://***@host/x"},
      {"https://:pw@host/x", "https://:***@host/x"},
      {"http://h/p?Access_Token=abc", "http://h/p?Access_Token=***"},
      {"http://h/p?token", "http://h/p?token=***"},
      {"http://h/p?token=", "http://h/p?token=***"},
      {"http://h/p?x-access-token=abc&id=7", "http://h/p?x-access-token=***&id=7"},
      {"http://h/p?b=2&a=1&b=3&token=x&b=4", "http://h/p?b=2&a=1&b=3&token=***&b=4"},
      {"http://h/p?a", "http://h/p?a="},
      {"http://h/p?a=b c", "http://h/p?a=b+c"},
      {"http://h/p?a=/x/y", "http://h/p?a=%2Fx%2Fy"},
      {"http://h/p?a=1;b=2", "http://h/p?a=1%3Bb%3D2"},
      {"http://h/p?a=%ff&b=%fe&c=%2B&d=%zz", "http://h/p?a=%EF%BF%BD&b=%EF%BF%BD&c=%2B&d=%25zz"},
      {"http://h/p?q=%E6%AD%8C", "http://h/p?q=%E6%AD%8C"},
      {"http://h/p?&&", "http://h/p?&&"},
      {"http://h/p?", "http://h/p"},
      {"http://h/p#", "http://h/p"},
      {"HTTPS://Host/x", "https://Host/x"},
      {"https://h/cb#access_token=abc&state=1", "https://h/cb#access_token=***&state=1"},
      {" \thttp://h/a\tb\r\n", "http://h/ab"},
      {"file:///tmp/a b", "file:///tmp/a b"},
      {"http://[::1]:8080/x?token=t", "http://[::1]:8080/x?token=***"},
      {"http://[v1.x]/x", "http://[v1.x]/x"},
      // Addresses that cannot be split are redacted as free text, and are not re-encoded.
      {"http://[::1/x?a=b c&token=abc", "http://[::1/x?a=b c&token=***"},
      {"http://[1.2.3.4]/x?a=b c&token=t", "http://[1.2.3.4]/x?a=b c&token=***"},
      {"http://ex\uFF03ample.com/?token=a", "http://ex\uFF03ample.com/?token=***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(u(c.input)), u(c.expected)) << c.input;
  EXPECT_EQ(redact_url(std::optional<QString>()), "");
}

TEST(RedactUrl, SplitRefusesBrokenAuthorities) {
  EXPECT_THROW(split_url("http://[::1/x"), std::invalid_argument);
  EXPECT_THROW(split_url("http://h]/x"), std::invalid_argument);
  EXPECT_THROW(split_url("http://[zz]/x"), std::invalid_argument);
  const UrlParts p = split_url("HTTP://u@h:1/a;p?q=1#f");
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.authority, "u@h:1");
  EXPECT_EQ(p.path, "/a;p");
  EXPECT_EQ(p.query, "q=1");
  EXPECT_EQ(p.fragment, "f");
}

// Random secrets written in every form a secret takes in our texts never survive redaction,
// not even as a piece of six characters.
TEST(Redact, RandomSecretsNeverSurvive) {
  std::mt19937 rng(20240611);
  auto pick = [&](const QStringList& l) { return l[std::uniform_int_distribution<int>(0, l.size() - 1)(rng)]; };
  auto random_text = [&](const QString& alphabet, int min_len, int max_len) {
    QString s;
    const int n = std::uniform_int_distribution<int>(min_len, max_len)(rng);
    for (int i = 0; i < n; ++i) s += alphabet[std::uniform_int_distribution<int>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  auto random_case = [&](QString s) {
    for (auto& c : s)
      if (rng() % 2) c = c.toUpper();
    return s;
  };
  const QString alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const QString value_chars = alnum + "-._~+/=:%!*@#$^()[]{<>?|";
  const QString credential_chars = alnum + "._-+/=~";
  QStringList keys(SENSITIVE_KEYS.begin(), SENSITIVE_KEYS.end());
  keys.sort();  // set order varies between runs; the sequence of cases must not
  const QStringList prefixes = {"", "", "x-", "__", "my_"};
  const QStringList before = {"", "请求失败 ", "log: ", "{", "(", "&", ", ", "\n", "\u3000"};
  const QStringList after = {"", " 其他", ",x", ";", "&offset=1", "}", "\n下一行", "\u3000尾"};

  for (int round = 0; round < 3000; ++round) {
    const QString secret = random_text(value_chars, 16, 40);
    const QString plain = random_text(alnum, 16, 40);
    const QString credential = random_text(credential_chars, 16, 40);
    const QString key = random_case(pick(prefixes) + pick(keys));
    const QStringList forms = {
        key + "=" + secret,
        key + ": " + secret,
        key + " = " + secret,
        "\"" + key + "\": \"" + secret + "\"",
        "'" + key + "': '" + secret + "'",
        "\"" + key + "\":" + secret,
        "Cookie: " + key + "=" + secret + "; other=" + plain,
        "set-cookie:" + secret + "; Path=/",
        "Authorization: Bearer " + credential,
        "Authorization: Basic " + credential,
        "bearer\t" + credential,
        "https://h/p?" + key + "=" + secret,
    };
    const QString form = pick(forms);
    const QString text = pick(before) + form + pick(after);
    const QString out = redact(text);
    const QString hidden = form.contains(credential) ? credential : secret;
    for (int i = 0; i + 6 <= hidden.size(); ++i)
      ASSERT_FALSE(out.contains(hidden.mid(i, 6))) << text.toStdString() << " -> " << out.toStdString();
    ASSERT_EQ(redact(out), out) << text.toStdString();

    const QString url_secret = random_text(alnum + "-._~", 16, 40);
    const QString address = "https://u:" + plain + "@h:8080/api?" + key + "=" + url_secret + "&offset=3#" +
                            random_case(pick({"access_token", "id_token", "code"})) + "=" + credential;
    const QString redacted = redact_url(address);
    for (const QString& hide : {plain, url_secret, credential})
      for (int i = 0; i + 6 <= hide.size(); ++i)
        ASSERT_FALSE(redacted.contains(hide.mid(i, 6))) << address.toStdString() << " -> " << redacted.toStdString();
    ASSERT_TRUE(redacted.startsWith("https://u:***@h:8080/api?")) << redacted.toStdString();
    ASSERT_TRUE(redacted.contains("&offset=3#")) << redacted.toStdString();
  }
}
