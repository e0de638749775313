// The verified package download against a loopback stand-in: the size and digest rules, the
// private partial file, cancellation in a stalled read, throttled progress.
#include "application/updates/download.h"
#include "application/updates/manifest.h"
#include "application/updates/signing.h"
#include "application/updates/sources.h"
#include "support/http_stand_in.h"
#include "util/fs.h"
#include "util/hash.h"

#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace corvalen::updates {
namespace {

using test::HttpStandIn;
using test::StandInAnswer;

// Downloads from a local server into a temporary folder and checks both the outcome and what is
// left on disk. Each test sets an answer on the server, takes options whose digest and size fit a
// given body, bends one of them if a refusal is wanted, and calls download_and_verify. The target
// lies in a subfolder that the fixture does not create, so a test can tell whether the downloader
// touched the disk at all. Expected size and digest are set apart from the served body, which lets
// either one disagree with it.
class PackageDownload : public ::testing::Test {
 protected:
  std::filesystem::path dest() const { return fs::to_path(dir_.path()) / "dl" / "corvalen-update.tar.gz"; }
  QString url(const std::string& path) const { return QString::fromStdString(server_.url(path)); }
  DownloadOptions options(const std::string& body, std::uint64_t size) {
    DownloadOptions o;
    o.sha256 = QString::fromStdString(hash::sha256_hex(body));
    o.size = size;
    o.allow_http = true;
    return o;
  }
  // Nothing partial may stay anywhere below the download folder.
  bool leftovers() const {
    // A folder that was never created holds nothing partial, and iterating over a missing path
    // would throw.
    if (!std::filesystem::exists(dest().parent_path())) return false;
    for (auto& e : std::filesystem::recursive_directory_iterator(dest().parent_path()))
      if (e.path().filename().string().ends_with(".part") ||
          e.path().filename().string().find(".dl-") != std::string::npos)
        return true;
    return false;
  }
  // Made afresh for each test and deleted with its contents afterwards, so files from one test
  // never reach the next.
  QTemporaryDir dir_;
  HttpStandIn server_;
};

TEST_F(PackageDownload, VerifiedBodyTakesTheName) {
  const std::string body(700000, 'x');
  // 700000 bytes in pieces of 65536 arrive as ten full pieces and one of 44640, so progress is
  // followed over several reads.
  server_.set("/p", StandInAnswer{.body = body, .chunk_bytes = 65536});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  QString last_detail;
  auto o = options(body, body.size());
  // The expected digest may be padded and in capitals; it has to be normalised before it is
  // compared with the computed one.
  o.sha256 = QStringLiteral("  ") + o.sha256.toUpper() + QStringLiteral(" ");
  o.on_progress = [&](const QString& phase, std::uint64_t done, std::uint64_t total, const QString& detail) {
    EXPECT_EQ(phase, QStringLiteral("正在下载更新"));
    calls.emplace_back(done, total);
    last_detail = detail;
  };
  EXPECT_EQ(download_and_verify(url("/p"), dest(), o), dest());
  EXPECT_EQ(fs::read_file(dest()), body);
  ASSERT_FALSE(calls.empty());
  // However many progress calls are held back in between, the last one must report the full size,
  // or a progress display would stop short of the end.
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t(body.size()), std::uint64_t(body.size())));
  // 700000 / 1024 is 683.59, shown as 683.6 KB. The speed varies from run to run, so just its unit
  // is checked.
  EXPECT_TRUE(last_detail.startsWith(QStringLiteral("683.6 KB/683.6 KB · "))) << last_detail.toStdString();
  EXPECT_TRUE(last_detail.endsWith(QStringLiteral("/s")));
  EXPECT_FALSE(leftovers());
}

TEST_F(PackageDownload, RefusalsLeaveNothingPartial) {
  const std::string body(2000, 'y');
  server_.set("/p", StandInAnswer::text(body));
  server_.set("/short", StandInAnswer{.body = std::string(1000, 'y'), .close_after = 1000});
  server_.set("/404", StandInAnswer::text("gone", 404));
  std::ofstream(fs::to_path(dir_.path()) / "keep") << "";
  struct Case {
    std::string path;
    std::function<void(DownloadOptions&)> change;
    QString message;
  };
  // A body of 2000 bytes breaks a stated size of 1999 as too long and one of 4000 as too short. In
  // the /short case the digest is wrong as well, since it was taken over 2000 bytes, yet the
  // message names the size, so size is judged first. The digest message shows the first 12
  // characters of each side. An exception from the progress callback comes out unchanged.
  const Case cases[] = {
      {"/p", [](DownloadOptions& o) { o.size = 1999; }, "下载内容超过清单标称大小"},
      {"/p", [](DownloadOptions& o) { o.size = 4000; }, "下载大小不符：期望 4000 字节，实际 2000 字节"},
      {"/short", [](DownloadOptions& o) { o.size = 2000; }, "下载大小不符：期望 2000 字节，实际 1000 字节"},
      {"/p", [](DownloadOptions& o) { o.sha256 = QString(64, QLatin1Char('0')); },
       "sha256 校验失败：期望 000000000000…，实际 " +
           QString::fromStdString(hash::sha256_hex(std::string(2000, 'y'))).left(12) + "…"},
      {"/404", [](DownloadOptions&) {}, "HTTP 404"},
      {"/p", [](DownloadOptions& o) { o.on_progress = [](auto&&...) { throw std::runtime_error("boom"); }; }, "boom"},
  };
  std::filesystem::create_directories(dest().parent_path());
  // The earlier file must survive each refusal, so the target may be replaced only after the
  // checks pass. The unnamed stream closes at the end of this statement, which puts the text on
  // disk before the first download.
  std::ofstream(dest()) << "old";
  for (const Case& c : cases) {
    auto o = options(body, body.size());
    c.change(o);
    try {
      download_and_verify(url(c.path), dest(), o);
      ADD_FAILURE() << c.message.toStdString();
    } catch (const std::exception& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), c.message);
    }
    EXPECT_FALSE(leftovers()) << c.message.toStdString();
    EXPECT_EQ(fs::read_file(dest()), "old");
  }
}

TEST_F(PackageDownload, AddressAndDigestAreCheckedBeforeAnything) {
  // An empty expected text marks the address case, where just the start of the message is compared
  // because the rest holds the server's address, which the test does not fix.
  const std::pair<std::function<void(DownloadOptions&, QString&)>, QString> cases[] = {
      {[](DownloadOptions& o, QString&) { o.sha256 = QString(63, QLatin1Char('a')); }, "缺少合法的 sha256，拒绝下载"},
      {[](DownloadOptions& o, QString&) { o.sha256.clear(); }, "缺少合法的 sha256，拒绝下载"},
      {[](DownloadOptions& o, QString&) { o.allow_http = false; }, ""},
  };
  for (const auto& [change, want] : cases) {
    auto o = options("x", 1);
    QString u = url("/p");
    change(o, u);
    try {
      download_and_verify(u, dest(), o);
      ADD_FAILURE();
    } catch (const UpdateError& e) {
      if (!want.isEmpty())
        EXPECT_EQ(QString::fromUtf8(e.what()), want);
      else
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("只允许 HTTPS 资源：'http://")));
    }
  }
  // Refusal has to come before any traffic and before the target folder is made, so both are
  // checked after all three cases.
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dest().parent_path()));
}

TEST_F(PackageDownload, CancelEndsAStalledReadAtOnce) {
  server_.set("/stall", StandInAnswer{.body = std::string(100000, 'z'), .stall_after = 1000});
  // Written by the canceller thread and read by the download through the cancel callback, hence
  // atomic.
  std::atomic<bool> flag{false};
  auto o = options(std::string(100000, 'z'), 100000);
  o.cancel = [&] { return flag.load(); };
  std::thread canceller([&] {
    // Waiting for the request first makes sure the flag is raised during the transfer; the pause
    // then gives the read time to run into the stall after 1000 bytes.
    server_.wait_for_requests("/stall", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(download_and_verify(url("/stall"), dest(), o), UpdateCancelled);
  // The thread must be joined before it is destroyed, or the program terminates. EXPECT_THROW does
  // not leave the test when it fails, so this line is still reached; ASSERT_THROW would return
  // past it.
  canceller.join();
  // The flag goes up after about 300 ms, which leaves roughly one second for the blocked read to
  // notice it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1300));
  EXPECT_FALSE(leftovers());
}

// A server that keeps a trickle of bytes coming, never silent for long but far below the
// client's low-speed floor, is a stalled one: the download ends by its time-out, not after the
// hour the whole call may take. (Cancelled after half a minute, a download without a floor
// fails here rather than holding the test.)
TEST_F(PackageDownload, ATrickleBelowTheFloorEndsByTheTimeOut) {
  const std::string body(100000, 't');
  // 16 bytes every 0.25 s is 64 bytes a second, so the whole body would take about 26 minutes. The
  // gaps are shorter than the one-second time-out, so a limit on silence alone would not end this.
  server_.set("/trickle", StandInAnswer{.body = body, .chunk_bytes = 16, .chunk_delay_s = 0.25});
  auto o = options(body, body.size());
  o.timeout = 1.0;
  const auto started = std::chrono::steady_clock::now();
  o.cancel = [&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(30); };
  try {
    download_and_verify(url("/trickle"), dest(), o);
    ADD_FAILURE() << "a trickle was read to its end";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.type_name(), "TimeoutError");
    // The text tells the low-speed floor apart from other time-outs of the same type.
    EXPECT_NE(std::string(e.what()).find("too slow"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(leftovers());
}

TEST_F(PackageDownload, RedirectToPlainHttpIsRefusedOverHttps) {
  test::TestCertificates certs;
  HttpStandIn secure(certs);
  test::TrustedUpdates trust(certs.ca_file(), QString());
  // The first hop is HTTPS and acceptable; its answer points at the plain HTTP server. The message
  // expected below names that second address, which shows that the redirect target is held to the
  // same rule as the original one.
  secure.set("/p", StandInAnswer::redirect(302, server_.url("/p")));
  auto o = options("x", 1);
  o.allow_http = false;
  try {
    download_and_verify(QString::fromStdString(secure.url("/p")), dest(), o);
    ADD_FAILURE();
  } catch (const ManifestError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("只允许 HTTPS 资源：'") + url("/p") + QStringLiteral("'"));
  }
  EXPECT_FALSE(leftovers());
}

TEST(HumanBytes, Units) {
  // The unit is chosen before rounding, so 1048575, one byte short of a megabyte, reads 1024.0 KB.
  // GB is the largest unit, which is why five terabytes show as 5120.0 GB. Plain bytes carry no
  // decimals, and negative input is shown as zero.
  const std::pair<double, const char*> cases[] = {
      {0, "0 B"},          {512.4, "512 B"},         {1023, "1023 B"},
      {1024, "1.0 KB"},    {1536, "1.5 KB"},         {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {4294967296.0, "4.0 GB"}, {5497558138880.0, "5120.0 GB"},
      {-5, "0 B"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(human_bytes(v), QString::fromUtf8(want)) << v;
}

}  // namespace
}  // namespace corvalen::updates
