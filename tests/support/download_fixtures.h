#pragma once
// Download outcomes for the tests of what shows them: a failed track as the downloader records
// it, and a batch summary counted the way the downloader counts its results.
#include "application/downloads/downloader.h"

#include <QString>
#include <vector>

namespace corvalen::test {

// A failed track download: `code` is the stored download code, `reason` the user text.
application::TrackDownload failed_download(const QString& id, const QString& title, const QString& code, bool retryable,
                                           const QString& reason, const QString& detail = {}, const QString& at = {});

// A successful track download ("OK").
application::TrackDownload done_download(const QString& id, const QString& title);

// A batch of `platform` that ran every one of `results`, counted as the downloader counts them.
application::DownloadSummary download_summary(const QString& platform,
                                              const std::vector<application::TrackDownload>& results);

}  // namespace corvalen::test
