/*
 * Turns a sync plan into a read-only table and a yes or no answer. The constructor does nearly all
 * the work: it reads the plan once, fills the labels and the table, and decides whether OK starts
 * enabled. One tone table feeds both the row colours and the labels, so the summary and the rows
 * name an action alike. The plan itself is not kept, so a later change to it does not show. After
 * construction the confirmation tick is what moves the state, and _on_toggle hands it on to the OK
 * button.
 */
#include "ui/devices/preview_dialog.h"

#include "application/sync/sync_plan.h"

#include "util/text.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>
#include <array>

namespace corvalen::ui {

using domain::PreviewAction;

namespace {

// token points to a member of Theme, so a row names a colour slot and not a colour. The slot is
// read when a theme is at hand, which lets one constant table serve every theme.
struct ActionTone {
  PreviewAction action;
  const char* label;
  QString Theme::*token;
  double alpha;
};

// Conflict and over capacity share the warning colour (over capacity mixed stronger), skip and
// unavailable the muted text, delete and failed the danger colour.
const std::array<ActionTone, 8> ACTION_TONES = {{
    {PreviewAction::ADD, "新增", &Theme::ok_fg, 0.16},
    {PreviewAction::UPDATE, "更新", &Theme::accent, 0.14},
    {PreviewAction::SKIP, "跳过", &Theme::text_muted, 0.10},
    {PreviewAction::CONFLICT, "冲突", &Theme::warn_fg, 0.22},
    {PreviewAction::OVER_CAPACITY, "超容量", &Theme::warn_fg, 0.32},
    {PreviewAction::DELETE, "将删除", &Theme::danger_fg, 0.18},
    {PreviewAction::UNAVAILABLE, "不可用", &Theme::text_muted, 0.10},
    {PreviewAction::FAILED, "失败重试", &Theme::danger_fg, 0.18},
}};

// A new PreviewAction needs its own row in ACTION_TONES, and the array size raised with it;
// without one it would show as 新增 in that tone.
const ActionTone& tone_of(PreviewAction action) {
  for (const ActionTone& t : ACTION_TONES)
    if (t.action == action) return t;
  return ACTION_TONES[0];  // unreachable: the table covers every action
}

// counts() gives each action as stored text with its number, so the text goes back through the
// enum to reach its label. An entry for ADD with 3 and one for DELETE with 1 end the summary with
// "新增 3  将删除 1", in the order counts() yields them.
QString summary_text(const domain::SyncPlan& plan) {
  QStringList counts;
  for (const auto& [stored, n] : plan.counts())
    counts << preview_action_label(domain::preview_action_from_text(stored)) + QLatin1Char(' ') + QString::number(n);
  return QStringLiteral("待传输 ") + text::group_thousands(plan.pending_bytes()) +
         QStringLiteral(" 字节 ｜ 设备可用 ") + text::group_thousands(plan.device_free) + QStringLiteral(" 字节\n") +
         counts.join(QStringLiteral("  "));
}

// The name on the device comes first, then the file name of the track's path; an item with neither
// gets an empty cell.
QString device_name_of(const domain::PreviewItem& item) {
  if (!item.device_name.isEmpty()) return item.device_name;
  if (item.track) return QFileInfo(item.track->path).fileName();
  return {};
}

}  // namespace

// Holds one entry for each row of ACTION_TONES. The dialog builds its brushes from this map, so an
// action missing here has no look for its table rows.
std::map<PreviewAction, QString> action_colors(const Theme& theme) {
  const QString panel = panel_solid(theme);
  std::map<PreviewAction, QString> colors;
  for (const ActionTone& t : ACTION_TONES) colors[t.action] = tint(theme.*(t.token), panel, t.alpha);
  return colors;
}

QString preview_action_label(PreviewAction action) { return QString::fromUtf8(tone_of(action).label); }

PreviewDialog::PreviewDialog(const domain::SyncPlan& plan, QWidget* parent, const Theme* theme) : QDialog(parent) {
  // A copy, so the dialog does not need the caller's theme to outlive the constructor.
  theme_ = theme ? *theme : current_theme(this);
  setObjectName(QStringLiteral("previewDialog"));
  setWindowTitle(QStringLiteral("同步预览"));
  resize(760, 480);
  setStyleSheet(dialog_qss(theme_));

  auto* layout = new QVBoxLayout(this);
  summary_ = new QLabel(summary_text(plan), this);
  layout->addWidget(summary_);
  // A plan that holds its deletions back says why, so that a user who expected files to go from
  // the device is not left to find the reason in the log.
  if (!plan.deletions_blocked.isEmpty()) {
    blocked_ = new QLabel(plan.deletions_blocked, this);
    blocked_->setObjectName(QStringLiteral("previewDeletionsBlocked"));
    blocked_->setWordWrap(true);
    // Without this QLabel guesses the format, and a reason containing markup characters could be
    // rendered as rich text.
    blocked_->setTextFormat(Qt::PlainText);
    blocked_->setStyleSheet(QStringLiteral("color: %1;").arg(theme_.danger_fg));
    layout->addWidget(blocked_);
  }
  // Files the playlist let go that stay on the device are counted, with why, so that a device
  // that keeps filling up is explained.
  if (const QString kept = application::let_go_text(plan); !kept.isEmpty()) {
    kept_ = new QLabel(kept, this);
    kept_->setObjectName(QStringLiteral("previewKeptFiles"));
    kept_->setWordWrap(true);
    kept_->setTextFormat(Qt::PlainText);
    kept_->setStyleSheet(QStringLiteral("color: %1;").arg(theme_.text_muted));
    layout->addWidget(kept_);
  }

  // One brush and one label per action, not per row: a plan can hold tens of thousands of items.
  std::map<PreviewAction, std::pair<QBrush, QString>> looks;
  for (const auto& [action, color] : action_colors(theme_))
    looks[action] = {QBrush(token_color(color)), preview_action_label(action)};
  const QBrush text_brush(token_color(theme_.text));

  table_ = new QTableWidget(0, 4, this);
  table_->setObjectName(QStringLiteral("previewTable"));
  table_->setHorizontalHeaderLabels(
      {QStringLiteral("动作"), QStringLiteral("设备文件名"), QStringLiteral("大小"), QStringLiteral("说明")});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setAlternatingRowColors(false);
  table_->verticalHeader()->setVisible(false);
  // With sorting on, setItem could move a row while it is being filled, and its remaining cells
  // would land in another one.
  table_->setSortingEnabled(false);
  // The table starts with 0 rows, and setItem needs its row to exist already.
  table_->setRowCount(static_cast<int>(plan.items.size()));
  int row = 0;
  for (const domain::PreviewItem& item : plan.items) {
    // at() throws for an action without a look, where operator[] would quietly insert an empty
    // brush and label.
    const auto& [background, label] = looks.at(item.action);
    const QString cells[4] = {label, device_name_of(item),
                              item.bytes ? text::group_thousands(item.bytes) : QStringLiteral("-"), item.reason};
    for (int column = 0; column < 4; ++column) {
      auto* cell = new QTableWidgetItem(cells[column]);
      cell->setBackground(background);
      cell->setForeground(text_brush);
      // The table takes ownership of the cell.
      table_->setItem(row, column, cell);
    }
    ++row;
  }
  // Widths are measured from the cells, so this has to follow the loop.
  table_->resizeColumnsToContents();
  layout->addWidget(table_);

  // This count decides whether the confirmation box exists, how OK is worded and whether it starts
  // enabled. With 0, confirm_box_ stays null and OK works at once; with 5, the box and the button
  // both name 5 files and OK waits for the tick.
  const qsizetype deletions = plan.deletions().size();
  if (deletions > 0) {
    confirm_box_ =
        new QCheckBox(QStringLiteral("我确认删除设备上 %1 个文件（仅限本应用管理的文件）").arg(deletions), this);
    confirm_box_->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(theme_.danger_fg));
    // ok_ is still null here and _on_toggle uses it without a test, so nothing may tick the box
    // before the buttons below are made.
    connect(confirm_box_, &QCheckBox::stateChanged, this, [this](int state) { _on_toggle(state); });
    layout->addWidget(confirm_box_);
  }

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  ok_->setText(QStringLiteral("开始同步"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  ok_->setEnabled(deletions == 0);
  if (deletions == 0) {
    ok_->setToolTip(QStringLiteral("开始同步（不删除设备上已有文件）"));
  } else {
    ok_->setToolTip(QStringLiteral("有删除操作：先勾选「确认删除」后才能开始同步"));
    ok_->setText(QStringLiteral("开始同步（含删除 %1）").arg(deletions));
  }
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Works both ways: clearing the tick disables OK again. The button's text with the number of
// deletions stays as the constructor set it, only the tooltip changes.
void PreviewDialog::_on_toggle(int state) {
  const bool ticked = state == Qt::Checked;
  ok_->setEnabled(ticked);
  ok_->setToolTip(ticked ? QStringLiteral("开始同步（含删除已勾选的设备文件）")
                         : QStringLiteral("先勾选「确认删除」后才能开始同步"));
}

}  // namespace corvalen::ui
