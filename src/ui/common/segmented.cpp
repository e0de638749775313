/*
 * Builds one checkable button per option and keeps the chosen id in current_. User clicks arrive
 * through on_clicked and program choices through select; both update current_ and report through
 * `changed` only when the id differs.
 */
#include "ui/common/segmented.h"

#include "ui/common/theme.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

namespace corvalen::ui {

SegmentedControl::SegmentedControl(const Options& options, const QString& current, QWidget* parent,
                                   const QString& object_name)
    : QWidget(parent) {
  setObjectName(object_name);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  for (const auto& [id, label] : options) {
    auto* b = new QPushButton(label, this);
    b->setObjectName(QStringLiteral("segmentedTab"));
    b->setCheckable(true);
    b->setCursor(cursor());
    b->setProperty("segmentId", id);
    // Connected to clicked, which setChecked does not emit, so select() can move the check mark
    // without coming back through on_clicked.
    connect(b, &QPushButton::clicked, this, [this, id = id](bool) { on_clicked(id); });
    layout->addWidget(b);
    group_->addButton(b);
    buttons_.emplace_back(id, b);
  }
  layout->addStretch();
  setStyleSheet(segmented_qss(current_theme(this)));
  QString initial = current;
  // Only an empty id falls back to the first option; select ignores an id that has no button.
  if (initial.isEmpty() && !buttons_.empty()) initial = buttons_.front().first;
  select(initial, false);
}

QStringList SegmentedControl::option_ids() const {
  QStringList ids;
  for (const auto& entry : buttons_) ids << entry.first;
  return ids;
}

QPushButton* SegmentedControl::button(const QString& option_id) const {
  for (const auto& [id, b] : buttons_)
    if (id == option_id) return b;
  return nullptr;
}

QString SegmentedControl::label_of(const QString& option_id) const {
  const QPushButton* b = button(option_id);
  return b ? b->text() : QString();
}

// The exclusive group has already moved the check mark when the click arrives.
void SegmentedControl::on_clicked(const QString& option_id) {
  if (option_id == current_) {
    if (QPushButton* b = button(option_id)) b->setChecked(true);
    return;
  }
  current_ = option_id;
  Q_EMIT changed(option_id);
}

void SegmentedControl::select(const QString& option_id, bool emit) {
  // Checked before anything is changed, so an unknown id leaves both current_ and the check mark
  // alone.
  if (!button(option_id)) return;
  // Must be taken before current_ is overwritten, or it would always be false.
  const bool differs = option_id != current_;
  current_ = option_id;
  // An exclusive group refuses to uncheck its checked button; checking the new one clears the old,
  // so the order of the loop does not matter.
  for (const auto& [id, b] : buttons_) b->setChecked(id == option_id);
  if (emit && differs) Q_EMIT changed(option_id);
}

}  // namespace corvalen::ui
