#pragma once
// What a download batch reports: the outcome of each track and the batch's summary, which counts,
// classifies and words them.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace corvalen::application {

// The outcome of one track. Never changed after it is made.
struct TrackDownload {
  QString track_id{};
  QString title{};
  bool ok = false;
  std::optional<QString> path{};
  QString reason{};
  bool skipped = false;
  QString code{};  // stored text of a download code; "OK" for successes and skips
  bool retryable = false;
  QString detail{};  // the platform's raw diagnostic, at most 300 characters
  int http_status = 0;
  QString level{};
  bool fallback = false;
  QString quality_requested{};
  QString at{};
  bool operator==(const TrackDownload&) const = default;
};

// One download batch, filled by the thread that runs it and read afterwards.
struct DownloadSummary {
  int total = 0;
  int ok = 0;       // newly downloaded plus already present
  int skipped = 0;  // the part of `ok` that was already present
  int failed = 0;
  double elapsed_s = 0.0;
  std::vector<TrackDownload> results{};
  QString aborted{};  // why the batch was not run; empty otherwise
  int not_attempted = 0;
  int unavailable = 0;
  int retryable = 0;
  int blocked = 0;
  int fallbacks = 0;
  QString quality_requested{};
  QString platform{};

  // Appends one track's outcome and counts it (ok and skipped, or failed and its kind); the
  // total stays as it is.
  void add(const TrackDownload& result);

  int downloaded() const { return ok - skipped; }
  // The obtainable success rate over (ok, retryable); absent for a blocked batch.
  std::optional<double> rate() const;

  QString headline() const;
  QString summary() const;
  // The reasons of the first `limit` failed results that have one, joined by "；".
  QString failure_reasons(int limit = 3) const;
  QString failure_details() const;
  std::vector<TrackDownload> retryable_results() const;
  std::vector<TrackDownload> unavailable_results() const;
  std::vector<TrackDownload> others_results() const;
  QStringList retryable_ids() const;
  QString metrics_line() const;
  QString quality_line() const;
};

}  // namespace corvalen::application
