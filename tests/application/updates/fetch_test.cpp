// The signed manifest fetch against an HTTPS stand-in with a throw-away CA: signatures decide
// which source counts, and every transport failure gets its line.
#include "application/updates/check.h"
#include "application/updates/signing.h"
#include "support/http_stand_in.h"

#include <gtest/gtest.h>

namespace corvalen::updates {
namespace {

using test::HttpStandIn;
using test::StandInAnswer;
using test::TestCertificates;

// The version goes in unescaped, so it must hold no quotes. The text has to end in `10}}`, because
// the signature test changes the third byte from the end.
std::string manifest(const std::string& version) {
  return R"({"schema":1,"version":")" + version +
         R"(","platform":"linux-x86_64","artifact":{"url":"https://h/p.tgz",)"
         R"("sha256":")" +
         std::string(64, 'c') + R"(","size":10}})";
}

// Each test gets its own CA, HTTPS server and signing key. `trust_` points the update code at that
// CA and key, so a source on `server_` counts only when `publish` signed it with `key_`.
class SignedFetch : public ::testing::Test {
 protected:
  SignedFetch() : server_(certs_), trust_(certs_.ca_file(), key_.public_base64()) {}

  // Publishes a manifest and, unless told otherwise, its signature by `signer`.
  void publish(const std::string& path, const std::string& body, const test::SigningKey* signer) {
    // The signature is served beside the manifest at the same path plus ".sig". With a null signer
    // nothing is set there, which is how a test gets an unsigned source.
    server_.set(path, StandInAnswer::json(body));
    if (signer) server_.set(path + ".sig", StandInAnswer::text(signer->sign(body)));
  }
  // Returns the message of a ManifestError, or "<fetched>" when nothing was thrown. Any exception
  // not derived from ManifestError escapes and fails the test.
  QString fetch_error(const QString& url, double timeout = 8.0) {
    try {
      fetch_text(url, timeout);
    } catch (const ManifestError& e) {
      return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<fetched>");
  }
  UpdateCheck check(std::vector<Source> sources) {
    CheckOptions o;
    o.sources = std::move(sources);
    // An empty environment is passed, so variables of the machine running the tests are not handed
    // over.
    o.env = QProcessEnvironment();
    // The running version is 1.0.0, below each manifest version used here, so a source that counts
    // is an available update.
    return check_for_update(QStringLiteral("1.0.0"), o);
  }
  Source source(const char* label, const std::string& path) {
    return {QString::fromLatin1(label), QString::fromStdString(server_.url(path))};
  }

  // The order of these members matters: the server needs the certificates, and `trust_` needs the
  // CA file and the public key. Destruction runs backwards, so the seams are restored before the
  // key and server go.
  TestCertificates certs_;
  HttpStandIn server_;
  test::SigningKey key_;
  test::TrustedUpdates trust_;
};

// The acceptable source has the lowest version, 1.1.0, and comes last. Picking the highest version
// before checking signatures, or stopping at the first bad source, would fail here.
TEST_F(SignedFetch, OnlyASignatureOfOurKeyMakesASourceCount) {
  test::SigningKey other;
  const std::string good = manifest("1.1.0");
  std::string changed = manifest("1.3.0");
  publish("/good.json", good, &key_);
  publish("/other.json", manifest("1.4.0"), &other);
  publish("/unsigned.json", manifest("1.5.0"), nullptr);
  server_.set("/changed.json", StandInAnswer::json(changed));
  // Turns the size from 10 into 19. The text keeps its length and stays valid JSON, so only the
  // signature can tell the two apart.
  changed[changed.size() - 3] = '9';  // the signature covers other bytes than those served
  server_.set("/changed.json.sig", StandInAnswer::text(key_.sign(changed)));

  const auto r = check({source("a", "/changed.json"), source("b", "/other.json"), source("c", "/unsigned.json"),
                        source("d", "/good.json")});
  ASSERT_TRUE(r.available());
  EXPECT_EQ(*r.source, QStringLiteral("d"));
  EXPECT_EQ(r.manifest->version, QStringLiteral("1.1.0"));
  // A missing signature file gives the same message as a wrong one, and the errors keep the order
  // of the sources.
  EXPECT_EQ(r.errors, (QStringList{"a: 清单签名无效", "b: 清单签名无效", "c: 清单签名无效"}));
  const auto seen = server_.requests("/good.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.get("User-Agent"), std::string("corvalen-updater"));
  EXPECT_EQ(seen[0].headers.get("Accept"), std::string("application/json"));
}

TEST_F(SignedFetch, TransportFailures) {
  test::RefusedPort refused;
  // Only the prefix is compared; the detail after it is left open.
  EXPECT_TRUE(fetch_error(QString::fromStdString("https://127.0.0.1:" + std::to_string(refused.port()) + "/m.json"))
                  .startsWith(QStringLiteral("网络错误：")));

  server_.set("/silent.json", StandInAnswer{.silent = true});
  // Half a second replaces the default of 8, since this case has to wait the timeout out.
  EXPECT_EQ(fetch_error(QString::fromStdString(server_.url("/silent.json")), 0.5), QStringLiteral("连接超时"));

  server_.set("/404.json", StandInAnswer::text("no", 404));
  EXPECT_EQ(fetch_error(QString::fromStdString(server_.url("/404.json"))), QStringLiteral("HTTP 404"));

  // The limit is inclusive: MANIFEST_LIMIT bytes pass and one more fails. A body of nothing but
  // spaces is fetched, so JSON is not judged at this step.
  const std::string exact = std::string(MANIFEST_LIMIT, ' ');
  publish("/exact.json", exact, &key_);
  EXPECT_EQ(fetch_error(QString::fromStdString(server_.url("/exact.json"))), QStringLiteral("<fetched>"));
  publish("/big.json", std::string(MANIFEST_LIMIT + 1, ' '), &key_);
  EXPECT_EQ(fetch_error(QString::fromStdString(server_.url("/big.json"))), QStringLiteral("清单超过大小限制"));

  // Byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text cannot be
  // decoded.
  publish("/latin1.json", "{\"notes\":\"\xE9\"}", &key_);
  EXPECT_EQ(fetch_error(QString::fromStdString(server_.url("/latin1.json"))), QStringLiteral("清单不是 UTF-8 文本"));

  // The HTTPS rule also holds for the target of a redirect, and the message names that target, not
  // the address first asked for.
  server_.set("/moved.json", StandInAnswer::redirect(302, "http://127.0.0.1:1/plain.json"));
  EXPECT_EQ(fetch_error(QString::fromStdString(server_.url("/moved.json"))),
            QStringLiteral("只允许 HTTPS 资源：'http://127.0.0.1:1/plain.json'"));

  EXPECT_EQ(fetch_error(QStringLiteral("http://127.0.0.1:1/m.json")),
            QStringLiteral("只允许 HTTPS 资源：'http://127.0.0.1:1/m.json'"));
}

// `trust_` knows only the CA in `certs_`, so a server with a certificate from another CA fails in
// the TLS handshake, before the manifest counts.
TEST_F(SignedFetch, ForeignCertificateIsANetworkError) {
  TestCertificates foreign;
  HttpStandIn stranger(foreign);
  stranger.set("/m.json", StandInAnswer::json(manifest("2.0.0")));
  EXPECT_TRUE(fetch_error(QString::fromStdString(stranger.url("/m.json"))).startsWith(QStringLiteral("网络错误：")));
}

TEST_F(SignedFetch, NoKeyNoRequest) {
  publish("/good.json", manifest("1.1.0"), &key_);
  // `set` returns the function it replaces. It is put back below, so that `trust_` later restores
  // the seam from the state it left.
  const auto old = UpdateSeams::public_key().set([] { return QString(); });
  const auto r = check({source("a", "/good.json")});
  UpdateSeams::public_key().set(old);
  EXPECT_EQ(r.summary(), UPDATES_NOT_CONFIGURED);
  // Without a path, `requests` covers the whole server, so a fetch of the ".sig" file would be
  // noticed too.
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace corvalen::updates
