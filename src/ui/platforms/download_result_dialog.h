#pragma once
// The outcome of one batch of platform song downloads: a headline, the obtainable success rate
// and every failed song sorted by what the user can do about it (nothing, retry, fix the
// environment). Only the retryable failures are resubmitted; the whole failure list can be
// exported as a CSV file that spreadsheet programs open directly.
#include "application/downloads/downloader.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvalen::ui {

struct Theme;

// Writes the failed results of `summary` to `path`: UTF-8 with a byte-order mark, a fixed header,
// one record per failed result in the order of `results`, CR LF after every record. A field that
// a spreadsheet would take for a formula gets a leading single quote. The list is written whole
// to a temporary sibling and renamed over `path`, so a failed or interrupted export leaves no
// partial list and keeps a file that was there before. Throws std::filesystem::filesystem_error
// ("write", naming `path`) when it cannot be written.
void write_failure_csv(const QString& path, const application::DownloadSummary& summary);

// The proposed export name: "<home>/corvalen-下载失败-<yyyyMMdd-HHmm local>.csv".
QString default_failure_csv_path();

class DownloadResultDialog : public QDialog {
  Q_OBJECT

 public:
  using RetryFn = std::function<void(const QStringList& track_ids)>;

  explicit DownloadResultDialog(application::DownloadSummary summary, QWidget* parent = nullptr,
                                const Theme* theme = nullptr, RetryFn on_retry = {});

  QTreeWidget* tree() const { return _tree; }
  QPushButton* retry_button() const { return _retry_button; }

  void _fill_tree();
  QTreeWidgetItem* _leaf(const application::TrackDownload& result) const;
  void _on_retry_clicked();
  void _export();

 private:
  application::DownloadSummary _summary;
  RetryFn _on_retry;
  const Theme* _theme = nullptr;
  QTreeWidget* _tree = nullptr;
  QPushButton* _retry_button = nullptr;
};

}  // namespace corvalen::ui
