/*
 * Builds download results for failed and finished tracks, and sums a list of them into a batch
 * summary. Fields not set here keep their type's defaults, such as `ok` in a failed result.
 */
#include "support/download_fixtures.h"

namespace corvalen::test {

application::TrackDownload failed_download(const QString& id, const QString& title, const QString& code, bool retryable,
                                           const QString& reason, const QString& detail, const QString& at) {
  application::TrackDownload r;
  r.track_id = id;
  r.title = title;
  r.code = code;
  r.retryable = retryable;
  r.reason = reason;
  r.detail = detail;
  r.at = at;
  return r;
}

application::TrackDownload done_download(const QString& id, const QString& title) {
  application::TrackDownload r;
  r.track_id = id;
  r.title = title;
  r.ok = true;
  r.code = QStringLiteral("OK");
  return r;
}

application::DownloadSummary download_summary(const QString& platform,
                                              const std::vector<application::TrackDownload>& results) {
  application::DownloadSummary s;
  s.platform = platform;
  s.total = static_cast<int>(results.size());
  // Each result goes through the summary's own add(), so the tests don't repeat its counting
  // rules; an empty list leaves total at 0.
  for (const application::TrackDownload& r : results) s.add(r);
  return s;
}

}  // namespace corvalen::test
