/*
 * Maps each download outcome to its stored name, its user texts and its retry class. The text and
 * class lookups accept a code, a text or nothing and send it through normalize first, so
 * unrecognised input behaves as UNKNOWN throughout. The texts then come from one table row, while
 * the retry class comes from two separate code lists. classify_entitlement and obtainable_rate
 * stand apart from the table and work on plain numbers.
 */
#include "domain/download_result.h"

#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvalen::domain {
namespace {

struct Entry {
  DownloadCode code;
  const char* name;
  const char* message;
  const char* label;  // nullptr: none
  const char* advice;
};

using C = DownloadCode;
// Rows must stand in the order of the enum's members, because entry() uses the numeric value of a
// code as the row index. A member added to the enum needs its row at the same position, or the
// codes after it show their neighbours' texts.
const Entry TABLE[] = {
    {C::OK, "OK", "", nullptr, ""},
    {C::NO_SOURCE, "NO_SOURCE", "无版权 / 平台已下架", "不可下载", "平台下架或没有授权，换一个版本或删除该曲目"},
    {C::VIP_REQUIRED, "VIP_REQUIRED", "需要会员才能下载", "需会员", "在平台开通会员后重新登录，或删除该曲目"},
    {C::PURCHASE_REQUIRED, "PURCHASE_REQUIRED", "付费内容，需购买", "需购买", "在平台购买后重新登录，或删除该曲目"},
    {C::REGION_RESTRICTED, "REGION_RESTRICTED", "受地区限制，当前网络无法播放", "地区限制",
     "当前网络出口受限，换网络或删除该曲目"},
    {C::URL_EMPTY, "URL_EMPTY", "平台未返回播放地址", nullptr, "稍后重试，通常一次就够"},
    {C::URL_EXPIRED, "URL_EXPIRED", "播放地址已过期", nullptr, "重试即可（会自动重新取地址）"},
    {C::HTTP_ERROR, "HTTP_ERROR", "下载服务器返回错误", nullptr, "稍后重试"},
    {C::RATE_LIMITED, "RATE_LIMITED", "请求过于频繁，被平台限流", nullptr, "等几十秒再重试"},
    {C::TIMEOUT, "TIMEOUT", "连接超时", nullptr, "检查网络后重试"},
    {C::NETWORK, "NETWORK", "网络不可用", nullptr, "检查网络后重试"},
    {C::HTML_RESPONSE, "HTML_RESPONSE", "返回的是网页而不是音频", nullptr, "检查内置服务端口是否被占用，然后重试"},
    {C::EMPTY_BODY, "EMPTY_BODY", "下载内容为空", nullptr, "重试一次"},
    {C::TRUNCATED, "TRUNCATED", "文件不完整", nullptr, "重试会续传剩余部分"},
    {C::UNKNOWN, "UNKNOWN", "未知错误", nullptr, "重试一次；持续失败请导出清单"},
    {C::NOT_LOGGED_IN, "NOT_LOGGED_IN", "登录已过期，请重新登录", "需登录", "到「平台账号」重新登录后再试"},
    {C::CONVERT_FAILED, "CONVERT_FAILED", "转码失败", "转码失败", "源文件损坏或转换器缺失"},
    {C::DISK_FULL, "DISK_FULL", "磁盘空间不足", "磁盘不足", "清理磁盘空间后重试"},
    {C::PERMISSION, "PERMISSION", "没有写入权限", "无权限", "检查下载目录权限"},
};

const Entry& entry(DownloadCode code) { return TABLE[static_cast<size_t>(code)]; }

bool in(const std::vector<DownloadCode>& set, DownloadCode code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

}  // namespace

QString to_text(DownloadCode code) { return QString::fromLatin1(entry(code).name); }

const std::vector<DownloadCode>& all_download_codes() {
  // Filled from the table on the first call, so the list follows the table's order without a
  // second copy to maintain.
  static const std::vector<DownloadCode> all = [] {
    std::vector<DownloadCode> v;
    for (const Entry& e : TABLE) v.push_back(e.code);
    return v;
  }();
  return all;
}

// A held code wins over text. The table's names are upper case, so " timeout " becomes "TIMEOUT"
// and matches; an absent value has empty text and ends as UNKNOWN.
DownloadCode normalize(const DownloadCodeValue& value) {
  if (value.code()) return *value.code();
  const QString t = text::upper(text::strip(value.text()));
  if (t.isEmpty()) return C::UNKNOWN;
  for (const Entry& e : TABLE)
    if (t == QLatin1String(e.name)) return e.code;
  return C::UNKNOWN;
}

const std::vector<DownloadCode>& unavailable_codes() {
  static const std::vector<DownloadCode> codes = {C::NO_SOURCE, C::VIP_REQUIRED, C::PURCHASE_REQUIRED,
                                                  C::REGION_RESTRICTED};
  return codes;
}

const std::vector<DownloadCode>& retryable_codes() {
  // OK, CONVERT_FAILED, DISK_FULL and PERMISSION are in neither list, so retryable() and
  // unavailable() are both false for them. UNKNOWN is listed here, which makes any unrecognised
  // text retryable.
  static const std::vector<DownloadCode> codes = {C::NOT_LOGGED_IN, C::URL_EMPTY, C::URL_EXPIRED, C::HTTP_ERROR,
                                                  C::RATE_LIMITED,  C::TIMEOUT,   C::NETWORK,     C::HTML_RESPONSE,
                                                  C::EMPTY_BODY,    C::TRUNCATED, C::UNKNOWN};
  return codes;
}

QString user_message(const DownloadCodeValue& code) { return QString::fromUtf8(entry(normalize(code)).message); }

QString short_label(const DownloadCodeValue& code) {
  const char* label = entry(normalize(code)).label;
  return label ? QString::fromUtf8(label) : QStringLiteral("失败");
}

QString advice(const DownloadCodeValue& code) { return QString::fromUtf8(entry(normalize(code)).advice); }

bool retryable(const DownloadCodeValue& code) { return in(retryable_codes(), normalize(code)); }

bool unavailable(const DownloadCodeValue& code) { return in(unavailable_codes(), normalize(code)); }

DownloadCode classify_entitlement(std::optional<int64_t> st, std::optional<int64_t> fee, bool known) {
  // The order decides: a negative `st` wins over any fee, so st = -1 with fee = 1 gives NO_SOURCE,
  // not VIP_REQUIRED. An absent value skips its test.
  if (st && *st < 0) return C::NO_SOURCE;
  if (fee && *fee == 1) return C::VIP_REQUIRED;
  if (fee && *fee == 4) return C::PURCHASE_REQUIRED;
  // Nothing in the privileges explains the failure: with known privileges the missing address
  // itself is the outcome, without them the cause stays open. Both codes are retryable.
  return known ? C::URL_EMPTY : C::UNKNOWN;
}

double obtainable_rate(int64_t ok, int64_t retryable_failed) {
  // Negative counts are raised to 0 before the sum, so they cannot cancel a positive count or make
  // the denominator negative.
  ok = std::max<int64_t>(ok, 0);
  retryable_failed = std::max<int64_t>(retryable_failed, 0);
  const int64_t denominator = ok + retryable_failed;
  if (denominator == 0) return 100.0;
  // Converting to double before multiplying keeps ok * 100 from overflowing int64_t.
  const double quotient = static_cast<double>(ok) * 100.0 / static_cast<double>(denominator);
  // Fixed notation with one decimal rounds the exact binary value, ties to even; scaling by ten
  // first would round twice.
  char buf[64];
  // With ok = 2 and 1 failure, 66.666... prints as "66.7" and is read back as 66.7. With 1 and 15
  // the quotient is exactly 6.25, a tie, and gives 6.2. The quotient lies between 0 and 100, so
  // the buffer is ample.
  auto printed = std::to_chars(buf, buf + sizeof buf, quotient, std::chars_format::fixed, 1);
  // Starts as the unrounded quotient because from_chars leaves its target unchanged when it cannot
  // parse.
  double rounded = quotient;
  std::from_chars(buf, printed.ptr, rounded);
  return rounded;
}

QString describe(const DownloadCodeValue& code, const QString& detail) {
  const QString message = user_message(code);
  const QString d = text::strip(detail);
  if (d.isEmpty()) return message;
  return message + QStringLiteral("（") + d + QStringLiteral("）");
}

}  // namespace corvalen::domain
