/*
 * A chip keeps its full label and derives the visible text from its width on each resize. The
 * group turns its own width into a maximum for every chip, and its flow layout then wraps them by
 * the size hints that result. A change to the hint therefore affects both the eliding and the
 * wrapping.
 */
#include "ui/common/folder_chip.h"

#include "ui/common/flow_layout.h"
#include "ui/common/theme.h"
#include "ui/common/tooltip_text.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QResizeEvent>
#include <algorithm>

namespace corvalen::ui {

namespace {
// QWidget's default maximum width is far above this; a smaller one was set by the group.
constexpr int CAP_SET_BELOW = 10000;
}  // namespace

FolderChip::FolderChip(const QString& label, const QString& path, const QString& kind, bool checked, QWidget* parent)
    : QPushButton(parent), full_label_(label), path_(path), kind_(kind) {
  setObjectName(QStringLiteral("folderChip"));
  setCheckable(true);
  setChecked(checked);
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(CHIP_HEIGHT);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // A folder path is outside text: shown as written, and wrapped however long it is.
  setToolTip(plain_tooltip(path_));
  setText(plain_action_text(label));
  // Assistive tools get the whole label, however short the visible text is cut.
  setAccessibleName(label);
  setAccessibleDescription(QStringLiteral("目录：") + path_);
}

QSize FolderChip::sizeHint() const {
  // Measured from the full label, not the visible text; a chip that was once elided could
  // otherwise never grow back.
  const int natural = fontMetrics().horizontalAdvance(full_label_) + CHIP_H_PADDING + 2;
  const int cap = maximumWidth();
  // The cap beats the minimum: a label needing 300 under a cap of 256 gives 256, one needing 50
  // gives 96, but under a cap of 64 both give 64.
  const int width =
      cap < CAP_SET_BELOW ? std::min(std::max(CHIP_MIN_WIDTH, natural), cap) : std::max(CHIP_MIN_WIDTH, natural);
  return QSize(width, CHIP_HEIGHT);
}

void FolderChip::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  const int available = std::max(24, width() - CHIP_H_PADDING);
  const QString shown = plain_action_text(fontMetrics().elidedText(full_label_, Qt::ElideRight, available));
  if (shown != text()) setText(shown);
}

void FolderChip::keyPressEvent(QKeyEvent* event) {
  // Auto-repeat is left out, so holding the key down does not flip the chip back and forth.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
    toggle();
    event->accept();
    return;
  }
  QPushButton::keyPressEvent(event);
}

FolderChipGroup::FolderChipGroup(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  flow_ = new FlowLayout(this, 0, CHIP_GAP);
  flow_->setContentsMargins(2, 4, 2, 4);
}

// addWidget() makes the group the chip's parent. chips_ holds plain pointers that resizeEvent()
// walks, so a chip must stay alive as long as the group uses it.
void FolderChipGroup::add_chip(FolderChip* chip) {
  chips_.append(chip);
  flow_->addWidget(chip);
}

bool FolderChipGroup::hasHeightForWidth() const { return true; }

int FolderChipGroup::heightForWidth(int width) const { return flow_->heightForWidth(width); }

void FolderChipGroup::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A group 800 wide caps its chips at 256. The floor of 1 keeps the cap positive at width 0.
  const int cap = std::max(1, static_cast<int>(width() * CHIP_MAX_WIDTH_RATIO));
  for (FolderChip* chip : chips_) chip->setMaximumWidth(cap);
  // The new caps change the size hints, so the line breaks have to be worked out again.
  flow_->invalidate();
}

}  // namespace corvalen::ui
