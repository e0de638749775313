// The NetEase provider against the shipped api-enhanced server, offline: in this suite's own
// network namespace (see tests/CMakeLists.txt) loopback is the only interface, so the server
// answers what it can without the platform and HTTP 502 where it needs it.
#include "providers/platform/local_service.h"
#include "providers/platform/netease.h"

#include "support/log_capture.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <QImage>
#include <fstream>

using namespace corvalen;
using namespace corvalen::providers::platform;

namespace {

// One server process serves the whole suite, while each test gets its own provider, so request
// counts and login state start afresh.
class NeteaseProviderOnRealServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new test::TempAppData();
    for (const char* sub : {"home", "tmp"}) std::filesystem::create_directories(app_->root() / sub);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("HOME", (app_->root() / "home").c_str(), 1);
    ::setenv("TMPDIR", (app_->root() / "tmp").c_str(), 1);
    service_ = new LocalApiService();
    // A failed start only leaves base_ null here; SetUp then fails each test with the hint to run
    // the set-up script.
    const auto [ok, url] = service_->ensure_running(QString(), START_TIMEOUT_S);
    if (ok) base_ = new QString(url);
  }
  static void TearDownTestSuite() {
    // The service goes before app_, whose root holds the folders that HOME and TMPDIR point to.
    delete service_;
    delete base_;
    delete app_;
    service_ = nullptr;
    base_ = nullptr;
    app_ = nullptr;
  }
  void SetUp() override {
    std::ifstream dev("/proc/net/dev");
    std::string line;
    // Only interface lines of this table contain a colon; its heading lines have none and are
    // skipped.
    int interfaces = 0;
    while (std::getline(dev, line))
      if (line.find(':') != std::string::npos) {
        ++interfaces;
        ASSERT_NE(line.find("lo:"), std::string::npos) << "run this suite only through ctest (its own namespace)";
      }
    // Also catches an unreadable or empty table, for which the loop above would have checked
    // nothing.
    ASSERT_EQ(interfaces, 1);
    ASSERT_TRUE(base_) << "the NetEase API server did not start: run scripts/setup";
    // Built for the default address, then re-targeted as the window does once the service is up.
    provider_ = std::make_unique<NeteaseProvider>(QString(), CredentialStore(app_->data_dir() / "credentials.json"));
    provider_->set_base_url(*base_);
  }

  static inline test::TempAppData* app_ = nullptr;
  static inline LocalApiService* service_ = nullptr;
  static inline QString* base_ = nullptr;
  std::unique_ptr<NeteaseProvider> provider_;
  // As a member it is constructed before SetUp runs, so it already captures when set_base_url logs
  // the change of address.
  test::LogCapture log{QStringLiteral("corvalen.providers.platform.netease")};
};

TEST_F(NeteaseProviderOnRealServer, AnswersItsVersion) {
  EXPECT_EQ(provider_->base_url(), *base_);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("平台地址切换: http://127.0.0.1:39100 -> ") + *base_));
  const Json version = provider_->_get_json("/inner/version");
  EXPECT_EQ(version["data"]["version"], "4.40.0");
  // Changing the address adds nothing to the count; the one request is the version query.
  EXPECT_EQ(provider_->request_count(), 1);
}

TEST_F(NeteaseProviderOnRealServer, WithoutThePlatformItAnswers502) {
  const auto [ok, text] = provider_->check_connection();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(text.startsWith("api-enhanced 服务端错误（HTTP 502）")) << text.toStdString();

  try {
    // Must throw: a normal return reaches ADD_FAILURE, and the handler then checks that the
    // exception carries the server's HTTP status.
    provider_->login_start(true);
    ADD_FAILURE() << "a QR key without the platform";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.status_code(), 502) << e.describe().toStdString();
  }
  // Nothing of the login changed: no key pending, no state moved.
  EXPECT_EQ(provider_->login_poll(), LoginState::LOGGED_OUT);
  // Neither the failed connection check nor the failed key request adds to the count.
  EXPECT_EQ(provider_->request_count(), 0);
}

TEST_F(NeteaseProviderOnRealServer, MakesItsQrImageLocally) {
  // The key is made up by the test; the server just encodes it into the login address and the
  // image, which needs no answer from the platform.
  const Json created = provider_->_get_json("/login/qr/create", {{"key", "0c1f7e2a-offline-test"}, {"qrimg", "true"}});
  const std::string qrimg = created["data"]["qrimg"].get<std::string>();
  ASSERT_TRUE(QString::fromStdString(qrimg).startsWith("data:image/png;base64,"));
  // Takes the whole data URL, prefix included, and returns the bytes of the PNG.
  const QByteArray png = decode_qr_image(QString::fromStdString(qrimg));
  QImage image;
  ASSERT_TRUE(image.loadFromData(png, "PNG"));
  // The smallest QR symbol has 21 modules a side, so even at one pixel per module the width
  // exceeds 20.
  EXPECT_GT(image.width(), 20);
  EXPECT_EQ(image.width(), image.height());
  EXPECT_TRUE(created["data"]["qrurl"].get<std::string>().find("0c1f7e2a-offline-test") != std::string::npos);
}

}  // namespace
