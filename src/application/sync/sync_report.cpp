#include "application/sync/sync_report.h"

#include "util/fmt.h"
#include "util/text.h"

#include <QRegularExpression>
#include <QStringList>

namespace corvalen::application {

namespace {

constexpr auto REGEX_OPTIONS =
    QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;

// White space as the program counts it everywhere (the expression engine's "\\s" is another set).
QString white() { return QLatin1Char('[') + text::white_ranges() + QLatin1Char(']'); }

// A parenthesised internal fragment, such as "（quality=exhigh, result=403）". "[^\n]" rather than
// "." so that only a line feed stops it, whatever newline convention the engine was built with.
const QRegularExpression& paren_internal() {
  static const QRegularExpression re(
      QStringLiteral("[（(][^（）()]*?(?:quality|result|subcode)") + white() + QStringLiteral("*=[^\\n]*?[）)]"),
      REGEX_OPTIONS);
  return re;
}

// An unparenthesised internal fragment, such as " result=1".
const QRegularExpression& bare_internal() {
  static const QRegularExpression re(white() + QStringLiteral("*(?:quality|result|subcode)") + white() +
                                         QStringLiteral("*=") + white() + QStringLiteral("*[^；;，,）)]+"),
                                     REGEX_OPTIONS);
  return re;
}

const QString FALLBACK_REASON = QStringLiteral("下载失败");
constexpr int ERROR_LINES_SHOWN = 20;

bool is_reason_edge(QChar c) {
  return c == QLatin1Char(' ') || c == QChar(0xFF1B) || c == QLatin1Char(';') || c == QChar(0xFF0C) ||
         c == QLatin1Char(',');
}

// The tracks this sync kept off the device although they are not there: one part per kind.
QStringList not_transferred_parts(const SyncReport& report) {
  QStringList parts;
  if (int n = report.planned_count(QStringLiteral("over_capacity")); n != 0) parts << pyfmt("超容量 %d 首", n);
  if (int n = report.planned_count(QStringLiteral("conflict")); n != 0) parts << pyfmt("冲突 %d 首", n);
  if (int n = report.planned_count(QStringLiteral("unavailable")); n != 0) parts << pyfmt("不可用 %d 首", n);
  return parts;
}

QStringList not_transferred_entries(const SyncReport& report) {
  QStringList entries;
  if (int n = report.planned_count(QStringLiteral("over_capacity")); n != 0)
    entries << pyfmt("有 %d 首超出设备剩余容量，未传输；可调整选曲后重试", n);
  if (int n = report.planned_count(QStringLiteral("conflict")); n != 0)
    entries << pyfmt("有 %d 首与设备上同名但内容不同的文件冲突，未传输；设备上的文件保持不变", n);
  if (int n = report.planned_count(QStringLiteral("unavailable")); n != 0)
    entries << pyfmt("有 %d 首不可用，未传输", n);
  return entries;
}

QString headline_of(const SyncReport& report, const SyncResultOptions& options) {
  const std::optional<DownloadSummary>& download = options.download;
  QStringList parts;
  if (report.transferred != 0) parts << pyfmt("已传输 %d 首", report.transferred);
  // Beside what was copied: what of it (or of the device) is not playable now.
  if (!options.scene_parked.isEmpty()) parts << options.scene_parked;
  int skipped = report.on_device();
  if (skipped == 0 && download) skipped = download->skipped;
  if (skipped != 0) parts << pyfmt("已存在 %d", skipped);
  if (download && download->unavailable != 0) parts << pyfmt("不可下载 %d", download->unavailable);
  if (report.failed != 0) {
    parts << pyfmt("失败 %d 首", report.failed);
  } else if (download && download->failed != 0 && download->failed != download->unavailable) {
    parts << pyfmt("失败 %d 首", download->failed);
  }
  if (report.backup_failed) parts << TEXT_BACKUP_FAILED;
  parts << not_transferred_parts(report);
  // The files the playlist let go that stay, and why: no sync removes them until that changes.
  if (int n = report.let_go_kept(); n != 0)
    parts << pyfmt("%d 个已移出的文件仍在设备上（%s）", n, let_go_reasons(report));
  if (!report.deletions_blocked.isEmpty()) parts << report.deletions_blocked;
  if (report.elapsed_s >= 1.0) parts << pyfmt("用时 %.1f 秒", report.elapsed_s);
  if (parts.isEmpty()) parts << QStringLiteral("没有需要传输的文件");
  return QStringLiteral("同步完成: ") + parts.join(QStringLiteral("，"));
}

QStringList download_entries(const DownloadSummary& d) {
  QStringList entries;
  if (d.downloaded() != 0 || d.skipped != 0 || d.failed != 0 || !d.aborted.isEmpty())
    entries << QStringLiteral("缺歌处理：") + d.summary();
  if (d.failed != 0) {
    QStringList reasons;
    for (const TrackDownload& r : d.results) {
      if (r.ok || r.reason.isEmpty()) continue;
      const QString cleaned = clean_download_reason(r.reason);
      if (!reasons.contains(cleaned)) reasons << cleaned;
    }
    const QString joined = reasons.isEmpty() ? QStringLiteral("未知原因") : reasons.join(QStringLiteral("；"));
    entries << pyfmt("有 %d 首未下载成功（%s）；可再次点「同步当前歌单到设备」重试，已完成的歌曲会自动跳过", d.failed,
                     joined);
  }
  QStringList lines;
  for (const TrackDownload& r : d.results)
    if (!r.ok) lines << r.title + QStringLiteral("：") + clean_download_reason(r.reason);
  if (!lines.isEmpty()) entries << lines.join(QLatin1Char('\n'));
  return entries;
}

}  // namespace

QString clean_download_reason(const std::optional<QString>& reason) {
  if (!reason || reason->isEmpty()) return FALLBACK_REASON;
  QString text = *reason;
  text.remove(paren_internal());
  text.remove(bare_internal());
  qsizetype begin = 0, end = text.size();
  while (begin < end && is_reason_edge(text.at(begin))) ++begin;
  while (end > begin && is_reason_edge(text.at(end - 1))) --end;
  text = text.mid(begin, end - begin);
  return text.isEmpty() ? FALLBACK_REASON : text;
}

std::pair<QString, QString> format_sync_result(const SyncReport& report, const SyncResultOptions& options) {
  const QString headline = headline_of(report, options);

  QStringList entries;
  const bool receipt = !options.scene_receipt.isEmpty();
  if (receipt && options.scene_first_time) entries << options.scene_receipt;
  if (report.layout_migrated) entries << QStringLiteral("已整理设备数据：旧 corvalen 已合并到 .corvalen");
  if (options.download) entries << download_entries(*options.download);
  entries << not_transferred_entries(report);
  if (const QString waits = replace_declined_text(report.replace_declined); !waits.isEmpty()) entries << waits;
  if (const QString kept = let_go_text(report); !kept.isEmpty()) entries << kept;
  if (!report.ok()) {
    entries << pyfmt("失败 %d 项，详情见日志或以下清单：", report.errors.size()) + QLatin1Char('\n') +
                   report.errors.mid(0, ERROR_LINES_SHOWN).join(QLatin1Char('\n'));
  }
  if (receipt && !options.scene_first_time) entries << options.scene_receipt;
  return {headline, entries.join(QLatin1Char('\n'))};
}

QString result_tone(const SyncReport& report, const SyncToneOptions& options) {
  if (!report.ok()) return QStringLiteral("danger");
  if (report.not_transferred() != 0) return QStringLiteral("warn");
  if (options.download && (options.download->failed != 0 || !options.download->aborted.isEmpty()))
    return QStringLiteral("warn");
  if (options.scene_failed || options.scene_hid_synced) return QStringLiteral("warn");
  return QStringLiteral("ok");
}

}  // namespace corvalen::application
