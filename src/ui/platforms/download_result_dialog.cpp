/*
 * Turns the summary of a finished download batch into a results window and, on request, into a CSV
 * list of its failures. The constructor takes the summary over, builds the widgets and has
 * _fill_tree sort the failures into groups, with a _leaf for each song. The summary does not
 * change after that, so the tree, the retry button and the export agree with each other. Retrying
 * closes the window and hands the track ids to the caller's callback; exporting asks for a path
 * and calls write_failure_csv, whose file errors _export shows.
 */
#include "ui/platforms/download_result_dialog.h"

#include "base/logging_setup.h"
#include "domain/download_result.h"
#include "providers/platform/redact.h"
#include "ui/common/dialogs.h"
#include "ui/common/slot_guard.h"
#include "ui/common/theme.h"
#include "ui/common/tooltip_text.h"
#include "ui/common/wrapped_text.h"
#include "util/errors.h"
#include "util/fs.h"

#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>
#include <string>

namespace corvalen::ui {

namespace domain = corvalen::domain;
using application::DownloadSummary;
using application::TrackDownload;

namespace {

Logger& log() {
  static Logger& l = get_log("ui.download_result_dialog");
  return l;
}

// The nine titles stand in the same order as the nine fields failure_csv_bytes writes per failure,
// so a column is added or moved in both places together.
const QStringList CSV_HEADER = {QStringLiteral("标题"),     QStringLiteral("平台"), QStringLiteral("曲目ID"),
                                QStringLiteral("分类"),     QStringLiteral("代码"), QStringLiteral("原因"),
                                QStringLiteral("原始信息"), QStringLiteral("建议"), QStringLiteral("时间")};

// A spreadsheet runs a cell that starts like a formula; the quote makes it text.
QString defuse(const QString& field) {
  // front() needs a non-empty string. Only the first character is looked at: a title "=1+1"
  // becomes "'=1+1", and a plain "-Intro" gets the quote as well.
  if (field.isEmpty()) return field;
  static const QString starters = QStringLiteral("=+-@\t\r");
  return starters.contains(field.front()) ? QStringLiteral("'") + field : field;
}

// The formula quote goes on before the CSV quoting, so that it ends up inside the quoted cell as
// its first character. The field =a,"b" first becomes '=a,"b" and then "'=a,""b""". A field
// without a comma, quote or line break is written bare.
QString csv_field(const QString& raw) {
  const QString field = defuse(raw);
  if (!field.contains(QLatin1Char(',')) && !field.contains(QLatin1Char('"')) && !field.contains(QLatin1Char('\r')) &&
      !field.contains(QLatin1Char('\n')))
    return field;
  QString quoted = field;
  quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
  return QStringLiteral("\"") + quoted + QStringLiteral("\"");
}

void append_record(std::string& out, const QStringList& fields) {
  QStringList cells;
  cells.reserve(fields.size());
  for (const QString& f : fields) cells << csv_field(f);
  out += cells.join(QLatin1Char(',')).toStdString();
  out += "\r\n";
}

// A batch without failures still gives a readable list: the byte-order mark and the header record
// alone.
std::string failure_csv_bytes(const DownloadSummary& summary) {
  std::string out = "\xEF\xBB\xBF";
  append_record(out, CSV_HEADER);
  for (const TrackDownload& r : summary.results) {
    if (r.ok) continue;
    append_record(out, {r.title, summary.platform, r.track_id, domain::short_label(r.code), r.code,
                        domain::user_message(r.code), r.detail, domain::advice(r.code), r.at});
  }
  return out;
}

// The name "可重试" with 3 results gives "可重试（3）".
QString group_title(const char* name, std::size_t count) {
  return QString::fromUtf8(name) + QStringLiteral("（") + QString::number(count) + QStringLiteral("）");
}

}  // namespace

void write_failure_csv(const QString& path, const DownloadSummary& summary) {
  const std::filesystem::path target = fs::to_path(path);
  try {
    fs::write_file_atomic(target, failure_csv_bytes(summary));
  } catch (const std::filesystem::filesystem_error& e) {
    // The message names the file the user chose, not the temporary sibling it was written to.
    throw_fs_error("write", target.string(), e.code().value());
  }
}

QString default_failure_csv_path() {
  // The time goes down to the minute, so two exports within the same minute are offered the same
  // name.
  return QDir(QDir::homePath())
      .filePath(QStringLiteral("corvalen-下载失败-") +
                QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm")) + QStringLiteral(".csv"));
}

DownloadResultDialog::DownloadResultDialog(DownloadSummary summary, QWidget* parent, const Theme* theme,
                                           RetryFn on_retry)
    : QDialog(parent), _summary(std::move(summary)), _on_retry(std::move(on_retry)) {
  _theme = theme ? theme : &current_theme(this);
  setObjectName(QStringLiteral("downloadResultDialog"));
  setWindowTitle(QStringLiteral("下载结果"));
  resize(720, 460);
  setStyleSheet(dialog_qss(*_theme));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(16);

  QLabel* headline = wrapped_label(_summary.headline(), this);  // it can quote the platform's reason
  layout->addWidget(headline);

  // The rate is already a percentage and is not scaled here: 87.5 is shown as "87.5%". It has no
  // value when there is nothing to compute it from, and the label then says so instead of showing
  // 0.
  const std::optional<double> rate = _summary.rate();
  auto* rate_label = new QLabel(rate ? QStringLiteral("可获取成功率 ") + QString::number(*rate, 'f', 1) +
                                           QStringLiteral("%（分母不含无版权/需会员等明确拿不到的曲目）")
                                     : QStringLiteral("可获取成功率 n/a（整批未发起：需要先重新登录）"),
                                this);
  rate_label->setObjectName(QStringLiteral("dialogHint"));
  rate_label->setTextFormat(Qt::PlainText);
  rate_label->setWordWrap(true);
  layout->addWidget(rate_label);

  _tree = new QTreeWidget(this);
  _tree->setColumnCount(2);
  _tree->setHeaderLabels({QStringLiteral("曲目"), QStringLiteral("原因")});
  _tree->setRootIsDecorated(true);
  _tree->setSelectionMode(QAbstractItemView::SingleSelection);
  _tree->setUniformRowHeights(true);
  _tree->header()->setStretchLastSection(true);
  _tree->setColumnWidth(0, 320);
  layout->addWidget(_tree, 1);

  _fill_tree();

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  _retry_button = new QPushButton(QStringLiteral("重试可重试项"), this);
  _retry_button->setObjectName(QStringLiteral("primaryAction"));
  connect(_retry_button, &QPushButton::clicked, this,
          [this] { guarded("重试可重试项", [this] { _on_retry_clicked(); }); });
  auto* export_button = new QPushButton(QStringLiteral("导出清单"), this);
  connect(export_button, &QPushButton::clicked, this, [this] { guarded("导出清单", [this] { _export(); }); });
  auto* close_button = new QPushButton(QStringLiteral("关闭"), this);
  connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(_retry_button);
  buttons->addWidget(export_button);
  buttons->addStretch(1);
  buttons->addWidget(close_button);
  layout->addLayout(buttons);

  // Retrying takes three things: a retryable failure, a batch that was not blocked, and a
  // callback. A dialog opened without on_retry still shows the button, but disabled.
  _retry_button->setEnabled(!_summary.retryable_results().empty() && _summary.blocked == 0 &&
                            static_cast<bool>(_on_retry));
}

void DownloadResultDialog::_fill_tree() {
  _tree->clear();
  // A blocked batch gets a single row with the number of songs not started and the reason for the
  // stop; the groups below are not built at all.
  if (_summary.blocked != 0) {
    auto* row = new QTreeWidgetItem(
        {QStringLiteral("未发起（") + QString::number(_summary.blocked) + QStringLiteral(" 首）"), _summary.aborted});
    row->setToolTip(1, plain_tooltip(_summary.aborted));
    _tree->addTopLevelItem(row);
    return;
  }
  const struct {
    const char* title;
    const char* hint;
    std::vector<TrackDownload> results;
  } groups[] = {
      {"不可下载", "重试也不会成功", _summary.unavailable_results()},
      {"可重试", "点下方按钮再试一次", _summary.retryable_results()},
      {"其他失败", "需要先处理环境或用量", _summary.others_results()},
  };
  bool any = false;
  for (const auto& g : groups) {
    if (g.results.empty()) continue;
    any = true;
    auto* group = new QTreeWidgetItem({group_title(g.title, g.results.size()), QString::fromUtf8(g.hint)});
    // A group row is only a heading, so it cannot be selected; its songs can.
    group->setFlags(group->flags() & ~Qt::ItemIsSelectable);
    _tree->addTopLevelItem(group);
    // _leaf returns an item without a parent, and addChild makes the group its owner.
    for (const TrackDownload& r : g.results) group->addChild(_leaf(r));
    group->setExpanded(true);
  }
  if (!any) _tree->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("没有失败项"), QString()}));
}

QTreeWidgetItem* DownloadResultDialog::_leaf(const TrackDownload& result) const {
  QString label = domain::short_label(result.code);
  if (label.isEmpty()) label = QStringLiteral("失败");
  auto* leaf = new QTreeWidgetItem(
      {result.title.isEmpty() ? result.track_id : result.title, label + QStringLiteral("：") + result.reason});
  QStringList lines{result.reason};
  if (!result.detail.isEmpty()) lines << QStringLiteral("原始信息：") + result.detail;
  lines << QStringLiteral("代码：") + (result.code.isEmpty() ? QStringLiteral("-") : result.code);
  const QString advice = domain::advice(result.code);
  if (!advice.isEmpty()) lines << QStringLiteral("建议：") + advice;
  const QString tip = plain_tooltip(lines.join(QLatin1Char('\n')));
  leaf->setToolTip(0, tip);
  leaf->setToolTip(1, tip);
  return leaf;
}

void DownloadResultDialog::_on_retry_clicked() {
  // The ids are copied out first, then accept() hides the window, so the callback runs with this
  // dialog already closed.
  const QStringList ids = _summary.retryable_ids();
  if (ids.isEmpty() || !_on_retry) return;
  log().info("下载结果: 重试可重试项 %d 首", static_cast<int>(ids.size()));
  accept();
  _on_retry(ids);
}

void DownloadResultDialog::_export() {
  // Uses the same test as failure_csv_bytes, so the number reported at the end equals the records
  // written.
  int failed = 0;
  for (const TrackDownload& r : _summary.results)
    if (!r.ok) ++failed;
  log().info("UI 点击: 导出下载清单（失败 %d 条）", failed);
  const QString path = dialogs().save_file_name(this, QStringLiteral("导出下载清单"), default_failure_csv_path(),
                                                QStringLiteral("CSV (*.csv)"));
  // An empty path means the file dialog was cancelled, which is no error.
  if (path.isEmpty()) return;
  try {
    write_failure_csv(path, _summary);
  } catch (const std::filesystem::filesystem_error& e) {
    // The text is redacted once, and both the log and the message box use that version.
    const QString text = providers::platform::redact(error_message(e));
    log().warning("导出下载清单失败: %s", text);
    warning(this, QStringLiteral("导出下载清单"), QStringLiteral("导出失败：") + text);
    return;
  }
  log().info("下载清单已导出: %s", path);
  information(this, QStringLiteral("导出下载清单"),
              QStringLiteral("已导出 ") + QString::number(failed) + QStringLiteral(" 条失败记录：") + path);
}

}  // namespace corvalen::ui
