/*
 * Checks the download codes, from stored text through user texts to the rules built on them.
 * normalize reads a code from loose text, and the functions that take text are expected to treat
 * an unrecognised one as UNKNOWN. The loops over all_download_codes make a newly added code face
 * the same checks as the old ones. The last tests cover the success rate and the sentence made
 * from a code and a detail.
 */
#include "domain/download_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace corvalen::domain;
using C = DownloadCode;

namespace {
QString u(const char* s) { return QString::fromUtf8(s); }
}  // namespace

TEST(DownloadCodes, StoredTextIsTheNameAndNormalizeReadsItBack) {
  for (C c : all_download_codes()) {
    EXPECT_EQ(normalize(to_text(c)), c);
    EXPECT_EQ(normalize(c), c);
  }
  EXPECT_EQ(all_download_codes().size(), 19u);
  EXPECT_EQ(to_text(C::NOT_LOGGED_IN), "NOT_LOGGED_IN");

  struct Case {
    DownloadCodeValue in;
    C out;
  };
  // Surrounding white space and letter case are forgiven, inner differences are not: "URL EXPIRED"
  // with a blank is no code. Absent, empty and blank text all read as UNKNOWN.
  const std::vector<Case> cases = {
      {u(" url_expired "), C::URL_EXPIRED},
      {"ok", C::OK},
      {"\tTimeout\t", C::TIMEOUT},
      {u("\u3000disk_full\u001c"), C::DISK_FULL},
      {"", C::UNKNOWN},
      {"   ", C::UNKNOWN},
      {std::nullopt, C::UNKNOWN},
      {std::optional<QString>(), C::UNKNOWN},
      {"URL EXPIRED", C::UNKNOWN},
      {"404", C::UNKNOWN},
      {"timeouts", C::UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in.text().toStdString();
}

TEST(DownloadCodes, TextsForUsers) {
  EXPECT_EQ(short_label(C::URL_EXPIRED), u("失败"));
  EXPECT_EQ(short_label(C::UNKNOWN), u("失败"));
  EXPECT_EQ(short_label(C::OK), u("失败"));
  EXPECT_EQ(short_label("no such code"), u("失败"));
  EXPECT_EQ(short_label(C::CONVERT_FAILED), u("转码失败"));
  EXPECT_EQ(short_label("not_logged_in"), u("需登录"));
  EXPECT_EQ(short_label(C::REGION_RESTRICTED), u("地区限制"));
  EXPECT_EQ(user_message(C::OK), "");
  EXPECT_EQ(advice(C::OK), "");
  EXPECT_EQ(advice(C::TIMEOUT), advice(C::NETWORK));
  EXPECT_EQ(user_message(C::NO_SOURCE), u("无版权 / 平台已下架"));
  EXPECT_EQ(advice(C::NOT_LOGGED_IN), u("到「平台账号」重新登录后再试"));
  EXPECT_EQ(user_message("bogus"), u("未知错误"));
  for (C c : all_download_codes()) {
    // OK has no message and no advice, as checked above, so the non-empty rule holds for the other
    // codes only.
    if (c == C::OK) continue;
    EXPECT_FALSE(user_message(c).isEmpty()) << to_text(c).toStdString();
    EXPECT_FALSE(advice(c).isEmpty()) << to_text(c).toStdString();
  }
}

TEST(DownloadCodes, RetryableAndUnavailableAreDisjoint) {
  const std::vector<C> unavailable_set = {C::NO_SOURCE, C::VIP_REQUIRED, C::PURCHASE_REQUIRED, C::REGION_RESTRICTED};
  // These are neither worth a retry nor unavailable. A code in neither of the two lists is
  // expected to be retryable, so a new code that behaves otherwise has to be entered in one of
  // them.
  const std::vector<C> neither = {C::OK, C::CONVERT_FAILED, C::DISK_FULL, C::PERMISSION};
  int retry = 0;
  for (C c : all_download_codes()) {
    const bool u_ = std::find(unavailable_set.begin(), unavailable_set.end(), c) != unavailable_set.end();
    const bool n_ = std::find(neither.begin(), neither.end(), c) != neither.end();
    EXPECT_EQ(unavailable(c), u_) << to_text(c).toStdString();
    EXPECT_EQ(retryable(c), !u_ && !n_) << to_text(c).toStdString();
    retry += retryable(c);
  }
  // 19 codes less 4 unavailable and 4 in neither group leave 11.
  EXPECT_EQ(retry, 11);
  EXPECT_TRUE(retryable("garbage"));  // unrecognised texts read as UNKNOWN
}

TEST(DownloadCodes, ClassifyEntitlement) {
  struct Case {
    std::optional<int64_t> st, fee;
    bool known;
    C out;
  };
  // The order of the rules shows in the rows: a negative st gives NO_SOURCE whatever fee says,
  // then fee 1 or 4 decides. Only when neither speaks does known choose between URL_EMPTY and
  // UNKNOWN.
  const std::vector<Case> cases = {
      {-200, 1, true, C::NO_SOURCE},
      {-200, std::nullopt, false, C::NO_SOURCE},
      {-1, 1, true, C::NO_SOURCE},
      {0, 1, true, C::VIP_REQUIRED},
      {std::nullopt, 4, true, C::PURCHASE_REQUIRED},
      {0, 8, true, C::URL_EMPTY},
      {std::nullopt, std::nullopt, false, C::UNKNOWN},
      {0, 0, false, C::UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_entitlement(c.st, c.fee, c.known), c.out);
  // Without the third argument the call behaves as if known were true; the same two absent values
  // with false give UNKNOWN above.
  EXPECT_EQ(classify_entitlement(std::nullopt, std::nullopt), C::URL_EMPTY);
}

TEST(DownloadCodes, ObtainableRate) {
  struct Case {
    int64_t ok, failed;
    double rate;
  };
  // Ties go to the even digit: 1 of 16 is 6.25 and gives 6.2, 3 of 16 is 18.75 and gives 18.8.
  // Negative counts act as zero, so {5, -3} is 5 of 5. No downloads at all count as 100.
  const std::vector<Case> cases = {{0, 0, 100.0}, {3, 1, 75.0}, {1, 2, 33.3}, {2, 1, 66.7},   {1, 15, 6.2},
                                   {3, 13, 18.8}, {0, 4, 0.0},  {-5, 2, 0.0}, {5, -3, 100.0}, {1, 7, 12.5}};
  for (const Case& c : cases) EXPECT_EQ(obtainable_rate(c.ok, c.failed), c.rate) << c.ok << "/" << c.failed;
}

TEST(DownloadCodes, ObtainableRateRoundsTheExactQuotient) {
  // Reference: the correctly rounded decimal of the exact binary quotient.
  for (int64_t ok = 0; ok <= 300; ++ok) {
    for (int64_t failed = 0; failed <= 300; ++failed) {
      if (ok + failed == 0) continue;
      // Multiplying first keeps the numerator an exact whole number, so the division is the only
      // step that can round.
      const double q = static_cast<double>(ok) * 100.0 / static_cast<double>(ok + failed);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f", q);
      // ASSERT ends the test at the first wrong pair instead of reporting up to 90,600 of them.
      ASSERT_EQ(obtainable_rate(ok, failed), std::strtod(buf, nullptr)) << ok << "/" << failed;
    }
  }
}

TEST(DownloadCodes, Describe) {
  EXPECT_EQ(describe(C::TIMEOUT, u("  code=-462\u3000")), u("连接超时（code=-462）"));
  EXPECT_EQ(describe(C::TIMEOUT, u(" \t")), u("连接超时"));
  EXPECT_EQ(describe("timeout"), u("连接超时"));
  // OK has an empty message, so only the bracketed detail is left.
  EXPECT_EQ(describe(C::OK, "x"), u("（x）"));
}
