// The download result dialog: rows grouped by what the user can do, the retry that resubmits only
// the retryable ids, and the exported failure list byte for byte.
#include "support/download_fixtures.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/ui/qt_print.h"
#include "support/ui/scripted_dialogs.h"
#include "support/ui/tooltips.h"
#include "ui/platforms/download_result_dialog.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace corvalen::ui {
namespace {

using application::DownloadSummary;
using application::TrackDownload;

// A failed song of the batch, stamped with one time so that the CSV bytes are fixed.
TrackDownload failure(const QString& id, const QString& title, const QString& code, bool retryable,
                      const QString& reason, const QString& detail = {}) {
  return test::failed_download(id, title, code, retryable, reason, detail, QStringLiteral("2026-12-19 12:30:00"));
}

// One success and a failure of every kind, the kinds interleaved in `results`.
DownloadSummary mixed() {
  // The order is 7, 1, 8, 9, 10, with the success at index 1. Later tests rely on it when they
  // edit results[0], [2] and [3] and when they expect the retry ids 7 and 10.
  return test::download_summary(
      QStringLiteral("netease"),
      {failure("7", "过期", "URL_EXPIRED", true, "播放地址已过期", "HTTP 403"), test::done_download("1", "好歌"),
       failure("8", "", "NO_SOURCE", false, "无版权 / 平台已下架"),
       failure("9", "盘满", "DISK_FULL", false, "磁盘空间不足"),
       failure("10", "限流", "RATE_LIMITED", true, "请求太频繁")});
}

// A batch stopped before any song started: the counts speak of three songs, but the single result
// has neither id nor title and stands for the whole batch. It is marked retryable, yet the dialog
// must keep its retry button disabled.
DownloadSummary blocked() {
  DownloadSummary s;
  s.platform = QStringLiteral("netease");
  s.total = 3;
  s.blocked = 3;
  s.not_attempted = 3;
  s.aborted = QStringLiteral("登录已过期，请重新登录");
  TrackDownload r;
  r.reason = s.aborted;
  r.code = QStringLiteral("NOT_LOGGED_IN");
  r.retryable = true;
  r.at = QStringLiteral("2026-12-19 12:00:05");
  s.results = {r};
  return s;
}

// Joins the two columns of the top-level rows with a bar and leaves their children out, so a whole
// grouping can be compared as one list.
QStringList top_rows(const QTreeWidget* tree) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    out << tree->topLevelItem(i)->text(0) + '|' + tree->topLevelItem(i)->text(1);
  return out;
}

// Binary mode keeps the BOM and the CR LF pairs untouched. A file that cannot be opened gives an
// empty string, which then fails the caller's comparison.
std::string read_bytes(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DownloadResultDialog, GroupsFailuresByWhatTheUserCanDo) {
  DownloadResultDialog dialog(mixed(), nullptr, nullptr, [](const QStringList&) {});
  EXPECT_EQ(dialog.objectName(), QStringLiteral("downloadResultDialog"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("下载结果"));
  // 33.3% is one success in three. Leaving out just the song without a source would give one in
  // four, or 25%.
  EXPECT_EQ(dialog.findChild<QLabel*>("dialogHint")->text(),
            QStringLiteral("可获取成功率 33.3%（分母不含无版权/需会员等明确拿不到的曲目）"));
  QTreeWidget* tree = dialog.tree();
  // The groups have a fixed order of their own, not that of the results: the first failure, id 7,
  // sits in the second group. Inside a group the result order holds, so 7 comes before 10.
  EXPECT_EQ(top_rows(tree), (QStringList{QStringLiteral("不可下载（1）|重试也不会成功"),
                                         QStringLiteral("可重试（2）|点下方按钮再试一次"),
                                         QStringLiteral("其他失败（1）|需要先处理环境或用量")}));
  // Headings stay enabled and expanded but cannot be selected, while the songs below them can.
  for (int i = 0; i < 3; ++i) {
    QTreeWidgetItem* group = tree->topLevelItem(i);
    EXPECT_FALSE(group->flags() & Qt::ItemIsSelectable) << i;
    EXPECT_TRUE(group->flags() & Qt::ItemIsEnabled) << i;
    EXPECT_TRUE(group->isExpanded()) << i;
    EXPECT_TRUE(group->child(0)->flags() & Qt::ItemIsSelectable) << i;
  }
  // A leaf without a title shows its id; a code without a label says "失败".
  EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), QStringLiteral("8"));
  EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(1), QStringLiteral("不可下载：无版权 / 平台已下架"));
  QTreeWidgetItem* expired = tree->topLevelItem(1)->child(0);
  EXPECT_EQ(expired->text(1), QStringLiteral("失败：播放地址已过期"));
  EXPECT_EQ(tree->topLevelItem(1)->child(1)->text(0), QStringLiteral("限流"));
  EXPECT_EQ(
      test::tooltip_shown(expired->toolTip(0)),
      QStringLiteral("播放地址已过期\n原始信息：HTTP 403\n代码：URL_EXPIRED\n建议：重试即可（会自动重新取地址）"));
  // Both columns carry the same tooltip, so it does not matter which one the mouse rests on.
  EXPECT_EQ(expired->toolTip(1), expired->toolTip(0));
  EXPECT_TRUE(dialog.retry_button()->isEnabled());
  EXPECT_EQ(dialog.retry_button()->objectName(), QStringLiteral("primaryAction"));
}

TEST(DownloadResultDialog, LeafTooltipDropsEmptyLines) {
  DownloadSummary s;
  // The first failure has no code, reason or detail. Its tooltip keeps an empty first line for the
  // reason, shows "-" for the code and drops the detail line altogether.
  s.results = {failure("1", "a", "", false, ""), failure("2", "b", "CUSTOM", false, "怪")};
  DownloadResultDialog dialog(s);
  // Both failures fall into one group, and groups without members get no row, so that group is at
  // index 0.
  QTreeWidgetItem* others = dialog.tree()->topLevelItem(0);
  ASSERT_EQ(others->childCount(), 2);
  // An empty code is unknown to the labels, so its advice still shows.
  EXPECT_EQ(test::tooltip_shown(others->child(0)->toolTip(0)),
            QStringLiteral("\n代码：-\n建议：重试一次；持续失败请导出清单"));
  EXPECT_EQ(others->child(1)->text(1), QStringLiteral("失败：怪"));
}

// A failure's text comes from outside (a server's message, a page it sent): its tooltip shows it
// as written, markup and all, never as rich text of its own.
TEST(DownloadResultDialog, TooltipsShowOutsideTextsAsWritten) {
  DownloadSummary s;
  s.results = {failure("1", "a", "CUSTOM", false, "<b>版权方</b>拒绝 & <a href=\"x\">下架</a>",
                       "<html><body><h1>403</h1></body></html>")};
  DownloadResultDialog dialog(s);
  QTreeWidgetItem* leaf = dialog.tree()->topLevelItem(0)->child(0);
  EXPECT_EQ(
      test::tooltip_shown(leaf->toolTip(1)),
      QStringLiteral("<b>版权方</b>拒绝 & <a href=\"x\">下架</a>\n原始信息：<html><body><h1>403</h1></body></html>\n"
                     "代码：CUSTOM\n建议：重试一次；持续失败请导出清单"));

  DownloadSummary stopped = blocked();
  // Only the summary's text changes here; the result inside still carries the old reason. The
  // tooltip must therefore come from the summary's aborted field.
  stopped.aborted = QStringLiteral("<i>登录</i>已过期 & 请重新登录");
  DownloadResultDialog whole(stopped);
  EXPECT_EQ(test::tooltip_shown(whole.tree()->topLevelItem(0)->toolTip(1)), stopped.aborted);
}

TEST(DownloadResultDialog, SingleRowsAndRetryAvailability) {
  // The button stays disabled in all four cases, for different reasons: the whole batch was
  // blocked, nothing failed, nothing is retryable, or there is nobody to hand the ids to. The last
  // case has retryable failures and takes its expected rows from a second dialog over the same
  // batch.
  const struct {
    const char* what;
    DownloadSummary summary;
    bool with_callback;
    QStringList rows;
    QString rate;
    bool retry_enabled;
  } cases[] = {
      {"blocked",
       blocked(),
       true,
       {QStringLiteral("未发起（3 首）|登录已过期，请重新登录")},
       QStringLiteral("可获取成功率 n/a（整批未发起：需要先重新登录）"),
       false},
      {"no failure",
       [] {
         DownloadSummary s;
         s.results = {test::done_download("1", "好歌")};
         s.ok = s.total = 1;
         return s;
       }(),
       true,
       {QStringLiteral("没有失败项|")},
       QStringLiteral("可获取成功率 100.0%（分母不含无版权/需会员等明确拿不到的曲目）"),
       false},
      {"only unavailable",
       [] {
         // The one failure is of the kind the hint leaves out of its denominator. The rate then
         // reads 100.0%, not n/a, which is kept for a blocked batch.
         DownloadSummary s;
         s.results = {failure("1", "x", "VIP_REQUIRED", false, "需会员")};
         return s;
       }(),
       true,
       {QStringLiteral("不可下载（1）|重试也不会成功")},
       QStringLiteral("可获取成功率 100.0%（分母不含无版权/需会员等明确拿不到的曲目）"),
       false},
      {"no callback", mixed(), false, top_rows(DownloadResultDialog(mixed()).tree()),
       QStringLiteral("可获取成功率 33.3%（分母不含无版权/需会员等明确拿不到的曲目）"), false},
  };
  for (const auto& c : cases) {
    DownloadResultDialog dialog(c.summary, nullptr, nullptr,
                                c.with_callback ? DownloadResultDialog::RetryFn([](const QStringList&) {}) : nullptr);
    EXPECT_EQ(top_rows(dialog.tree()), c.rows) << c.what;
    EXPECT_EQ(dialog.findChild<QLabel*>("dialogHint")->text(), c.rate) << c.what;
    EXPECT_EQ(dialog.retry_button()->isEnabled(), c.retry_enabled) << c.what;
  }
}

TEST(DownloadResultDialog, RetryAcceptsFirstThenHandsTheIdsInResultOrder) {
  test::LogCapture logs(QStringLiteral("corvalen.ui.download_result_dialog"));
  std::vector<std::pair<QStringList, bool>> calls;
  // The callback has to look at the dialog, but it is built before the dialog exists. The pointer
  // is filled in before the click, the first moment the callback can run.
  DownloadResultDialog* self = nullptr;
  DownloadResultDialog dialog(mixed(), nullptr, nullptr, [&](const QStringList& ids) {
    // Records the dialog's result at the moment of the call, which proves that accepting comes
    // before the ids are handed over.
    calls.push_back({ids, self->result() == QDialog::Accepted});
  });
  self = &dialog;
  dialog.retry_button()->click();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, (QStringList{QStringLiteral("7"), QStringLiteral("10")}));
  EXPECT_TRUE(calls[0].second);
  EXPECT_EQ(logs.messages(INFO), QStringList{QStringLiteral("下载结果: 重试可重试项 2 首")});

  // Retryable failures without ids: the click does nothing.
  DownloadSummary no_ids;
  no_ids.results = {failure("", "x", "TIMEOUT", true, "超时")};
  int called = 0;
  DownloadResultDialog idle(no_ids, nullptr, nullptr, [&](const QStringList&) { ++called; });
  // With -1 in place, an accept or a reject by the handler would show up in the result.
  idle.setResult(-1);
  // Calls the handler directly, so the check does not depend on whether the button is enabled.
  idle._on_retry_clicked();
  EXPECT_EQ(called, 0);
  EXPECT_EQ(idle.result(), -1);
}

// Every record of the mixed batch: BOM, header, result order, quoting, a CR LF inside a field and
// a formula prefix.
TEST(WriteFailureCsv, WritesTheFailedResultsInResultOrder) {
  QTemporaryDir dir;
  DownloadSummary s = mixed();
  // Each edit exercises one rule of the format. A comma or quote puts the field in quotes and
  // doubles the inner ones, so A, "B" becomes "A, ""B""". A line break stays as it is inside
  // quotes. A leading = or - gets an apostrophe in front, which keeps a spreadsheet from reading
  // it as a formula.
  s.results[0].title = QStringLiteral("A, \"B\"");
  s.results[0].detail = QStringLiteral("line1\r\nline2");
  s.results[2].title = QStringLiteral("=HYPERLINK(1)");
  s.results[3].title = QStringLiteral("-1");
  const QString path = dir.filePath(QStringLiteral("out.csv"));
  {
    std::ofstream old(path.toStdString());
    old << "an older and much longer list that the export replaces entirely";
  }
  write_failure_csv(path, s);
  const std::string expected =
      "\xEF\xBB\xBF"
      "标题,平台,曲目ID,分类,代码,原因,原始信息,建议,时间\r\n"
      "\"A, \"\"B\"\"\",netease,7,失败,URL_EXPIRED,播放地址已过期,\"line1\r\nline2\",重试即可（会自动重新取地址）,"
      "2026-12-19 12:30:00\r\n"
      "'=HYPERLINK(1),netease,8,不可下载,NO_SOURCE,无版权 / 平台已下架,,平台下架或没有授权，换一个版本或删除该曲目,"
      "2026-12-19 12:30:00\r\n"
      "'-1,netease,9,磁盘不足,DISK_FULL,磁盘空间不足,,清理磁盘空间后重试,2026-12-19 12:30:00\r\n";
  const std::string actual = read_bytes(path);
  ASSERT_EQ(actual.substr(0, expected.size()), expected);
  // The rate-limited record ends the list.
  EXPECT_EQ(actual.find("\r\n限流,netease,10,"), expected.size() - 2);
}

TEST(WriteFailureCsv, BlockedBatchAndEmptyList) {
  QTemporaryDir dir;
  const QString blocked_path = dir.filePath(QStringLiteral("blocked.csv"));
  // The batch's single record is exported with empty title and id fields, and the columns keep
  // their places.
  write_failure_csv(blocked_path, blocked());
  EXPECT_EQ(
      read_bytes(blocked_path),
      "\xEF\xBB\xBF"
      "标题,平台,曲目ID,分类,代码,原因,原始信息,建议,时间\r\n"
      ",netease,,需登录,NOT_LOGGED_IN,登录已过期，请重新登录,,到「平台账号」重新登录后再试,2026-12-19 12:00:05\r\n");
  const QString empty_path = dir.filePath(QStringLiteral("empty.csv"));
  DownloadSummary none;
  // A batch with nothing but successes still produces a file, holding just the BOM and the header.
  none.results = {test::done_download("1", "好歌")};
  write_failure_csv(empty_path, none);
  EXPECT_EQ(read_bytes(empty_path), "\xEF\xBB\xBF标题,平台,曲目ID,分类,代码,原因,原始信息,建议,时间\r\n");
}

// A failed export leaves no partial list, neither under the chosen name nor as a temporary file,
// and an earlier list under that name stays as it was; the error names the chosen file.
TEST(WriteFailureCsv, AFailedWriteRaisesAndLeavesNoPartialFile) {
  QTemporaryDir dir;
  // The parent directory does not exist. This half needs no special file system, so it runs even
  // where the rest is skipped.
  EXPECT_THROW(write_failure_csv(dir.filePath(QStringLiteral("missing/x.csv")), mixed()),
               std::filesystem::filesystem_error);

  test::SmallTmpfs small(16 * 1024);
  if (!small.active()) GTEST_SKIP() << small.reason();
  DownloadSummary big = mixed();
  big.results[0].detail = QString(300, QLatin1Char('x'));
  // Keeps the first five results and appends 395 copies of the first. With 300 characters of
  // detail in 396 records that is 118800 bytes, far beyond the 16384 the file system offers.
  big.results.resize(400, big.results[0]);
  const auto fresh = small.root() / "full.csv";
  // Caught by hand instead of with EXPECT_THROW, because the error's code and its path matter too:
  // the path must be the chosen file, not a temporary one.
  try {
    write_failure_csv(QString::fromStdString(fresh.string()), big);
    ADD_FAILURE() << "a write beyond the free space succeeded";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
    EXPECT_EQ(e.path1(), fresh);
  }
  EXPECT_TRUE(std::filesystem::is_empty(small.root()));

  const auto earlier = small.root() / "earlier.csv";
  write_failure_csv(QString::fromStdString(earlier.string()), mixed());
  const std::string before = read_bytes(QString::fromStdString(earlier.string()));
  EXPECT_THROW(write_failure_csv(QString::fromStdString(earlier.string()), big), std::filesystem::filesystem_error);
  EXPECT_EQ(read_bytes(QString::fromStdString(earlier.string())), before);
  // Exactly one entry may remain, the earlier list; a second would be a leftover temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small.root()), std::filesystem::directory_iterator()), 1);
}

TEST(DownloadResultDialog, ExportSaysHowItWent) {
  test::DialogsScope boxes;
  test::LogCapture logs(QStringLiteral("corvalen.ui.download_result_dialog"));
  QTemporaryDir dir;
  DownloadResultDialog dialog(mixed());

  // No answer is scripted yet, so the picker counts as cancelled. The click is logged all the
  // same, and no message box follows.
  dialog._export();  // cancelled picker
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].kind, QStringLiteral("save_file"));
  EXPECT_EQ(boxes->shown[0].title, QStringLiteral("导出下载清单"));
  EXPECT_EQ(logs.lines(), QStringList{QStringLiteral("INFO UI 点击: 导出下载清单（失败 4 条）")});

  const QString good = dir.filePath(QStringLiteral("list.csv"));
  // The answers are used in turn: the first export succeeds, the second meets a directory that
  // does not exist.
  boxes->path_answers = {good, dir.filePath(QStringLiteral("nowhere/list.csv"))};
  dialog._export();
  EXPECT_TRUE(QFile::exists(good));
  EXPECT_TRUE(logs.has(INFO, QStringLiteral("下载清单已导出: ") + good));
  dialog._export();
  // Three exports have run, but boxes() lists two entries: the pickers are not among them, and the
  // cancelled export showed no message.
  ASSERT_EQ(boxes->boxes().size(), 2);
  EXPECT_EQ(boxes->boxes()[0], QStringLiteral("导出下载清单|已导出 4 条失败记录：") + good);
  EXPECT_TRUE(boxes->boxes()[1].startsWith(QStringLiteral("导出下载清单|导出失败：")))
      << boxes->boxes()[1].toStdString();
  EXPECT_EQ(logs.messages(WARNING).size(), 1);
  EXPECT_TRUE(logs.messages(WARNING)[0].startsWith(QStringLiteral("导出下载清单失败: ")));
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace corvalen::ui
