/*
 * Keeps a download batch's counters in step with its result list and turns both into user texts
 * and log lines. add is the only writer here; the other methods read, so their order does not
 * matter once the batch is filled. The headline and the metrics line rely on the counters, while
 * the filters, the reasons and the quality line walk the results, so a result pushed without add
 * shows only in the second group. A nonzero blocked count switches the headline and the rate to
 * the form for a batch that was not run.
 */
#include "application/downloads/download_summary.h"

#include "domain/download_result.h"
#include "util/fmt.h"

namespace corvalen::application {

namespace {

const QString PART_SEP = QStringLiteral(" · ");

}  // namespace

void DownloadSummary::add(const TrackDownload& result) {
  results.push_back(result);
  if (result.ok) {
    ++ok;
    if (result.skipped) ++skipped;
    return;
  }
  ++failed;
  // The kind is derived from the stored code, not from the result's retryable flag. A code that is
  // neither unavailable nor retryable raises failed alone.
  const domain::DownloadCode code = domain::normalize(result.code);
  if (domain::unavailable(code))
    ++unavailable;
  else if (domain::retryable(code))
    ++retryable;
}

QString DownloadSummary::headline() const {
  if (blocked != 0) {
    const QString why = aborted.isEmpty() ? QStringLiteral("需要先重新登录") : aborted;
    return pyfmt("未发起 %d 首（%s）", blocked, why);
  }
  QStringList parts{pyfmt("成功 %d 首", downloaded())};
  if (skipped != 0) parts << pyfmt("已存在 %d", skipped);
  if (unavailable != 0) parts << pyfmt("不可下载 %d", unavailable);
  if (retryable != 0) parts << pyfmt("可重试 %d", retryable);
  // What remains is the failures of neither kind: with failed 5, unavailable 2 and retryable 1
  // this part says 2.
  if (int other = failed - unavailable - retryable; other > 0) parts << pyfmt("其他失败 %d", other);
  return parts.join(PART_SEP);
}

QString DownloadSummary::summary() const {
  if (blocked != 0) return headline();
  // Splitting at the separator that headline joins with gives its parts back, so they can be
  // joined anew with the interruption reason at the end.
  QStringList parts = headline().split(PART_SEP);
  if (!aborted.isEmpty()) parts << QStringLiteral("中断：") + aborted;
  return parts.join(QStringLiteral("，"));
}

QString DownloadSummary::failure_reasons(int limit) const {
  QStringList reasons;
  for (const TrackDownload& r : results) {
    if (static_cast<int>(reasons.size()) >= limit) break;
    if (!r.ok && !r.reason.isEmpty()) reasons << r.reason;
  }
  return reasons.join(QStringLiteral("；"));
}

std::vector<TrackDownload> DownloadSummary::retryable_results() const {
  std::vector<TrackDownload> out;
  for (const TrackDownload& r : results)
    if (!r.ok && r.retryable) out.push_back(r);
  return out;
}

QStringList DownloadSummary::retryable_ids() const {
  QStringList ids;
  for (const TrackDownload& r : retryable_results())
    if (!r.track_id.isEmpty()) ids << r.track_id;
  return ids;
}

std::optional<double> DownloadSummary::rate() const {
  if (blocked != 0) return std::nullopt;
  return domain::obtainable_rate(ok, retryable);
}

QString DownloadSummary::failure_details() const {
  // A blocked batch holds a placeholder that was pushed without add, so failed is 0 and it gives
  // no details.
  if (failed == 0) return {};
  QStringList lines;
  if (QString reasons = failure_reasons(); !reasons.isEmpty()) lines << QStringLiteral("失败原因：") + reasons;
  for (const TrackDownload& r : results) {
    if (r.ok) continue;
    QStringList parts{r.title + QStringLiteral("：") + r.reason};
    if (!r.detail.isEmpty()) parts << QStringLiteral("原始信息：") + r.detail;
    parts << QStringLiteral("代码：") + r.code;
    if (QString tip = domain::advice(r.code); !tip.isEmpty()) parts << QStringLiteral("建议：") + tip;
    lines << parts.join(QStringLiteral(" | "));
  }
  return lines.join(QLatin1Char('\n'));
}

std::vector<TrackDownload> DownloadSummary::unavailable_results() const {
  std::vector<TrackDownload> out;
  for (const TrackDownload& r : results)
    if (!r.ok && domain::unavailable(r.code)) out.push_back(r);
  return out;
}

// The failures that neither of the other two lists takes: the retryable flag is unset and the code
// is not an unavailable one.
std::vector<TrackDownload> DownloadSummary::others_results() const {
  std::vector<TrackDownload> out;
  for (const TrackDownload& r : results)
    if (!r.ok && !r.retryable && !domain::unavailable(r.code)) out.push_back(r);
  return out;
}

QString DownloadSummary::metrics_line() const {
  const std::optional<double> r = rate();
  const QString rate_text = r ? pyfmt("%.1f%%", *r) : QStringLiteral("n/a");
  return pyfmt(
      "下载统计: platform=%s total=%d ok=%d skipped=%d unavailable=%d retryable=%d blocked=%d fallbacks=%d "
      "obtainable_rate=%s elapsed=%.1fs",
      platform.isEmpty() ? QStringLiteral("-") : platform, total, ok, skipped, unavailable, retryable, blocked,
      fallbacks, rate_text, elapsed_s);
}

QString DownloadSummary::quality_line() const {
  QStringList levels;
  for (const TrackDownload& r : results)
    if (!r.level.isEmpty() && !levels.contains(r.level)) levels << r.level;
  const auto or_dash = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
  return pyfmt("下载音质: platform=%s requested=%s actual=%s fallbacks=%d", or_dash(platform),
               or_dash(quality_requested), or_dash(levels.join(QLatin1Char('/'))), fallbacks);
}

}  // namespace corvalen::application
