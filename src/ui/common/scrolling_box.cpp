/*
 * Lays out an optional icon, a wrapped label in a scroll pane and a button row, and measures the
 * pane against the screen each time the box is shown. Buttons are added after construction and
 * before the box is run. A click records either a standard button or the index of an own button,
 * then closes the box; Escape goes through reject(), which picks an answer itself. needed()
 * measures with the same width and height limits, so a caller can ask beforehand whether a text
 * calls for this box.
 */
#include "ui/common/scrolling_box.h"

#include "ui/common/window_fit.h"
#include "ui/common/wrapped_text.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>

namespace corvalen::ui {

namespace {

// The width of the text, as a message box wraps a long text (at most half the screen, 500 px).
int text_width(const QScreen* screen) {
  const int screen_width = screen ? screen->availableGeometry().width() : 1024;
  // A screen 1920 wide gives 500, one 800 wide gives 400; with no screen, 1024 / 2 is cut to 500.
  return std::min(screen_width / 2, 500);
}

const QScreen* screen_for(const QWidget* widget) {
  const QScreen* screen = widget ? widget->screen() : nullptr;
  return screen ? screen : QGuiApplication::primaryScreen();
}

// The room a box leaves its text on the screen: the screen's free height less the title bar, the
// buttons and the margins around them.
int text_room(const QScreen* screen) {
  const int height = screen ? screen->availableGeometry().height() : 600;
  // A free height of 1080 gives 864 - 120 = 744. Below 300 the floor of 120 takes over.
  return std::max(120, height * 4 / 5 - 120);
}

QStyle::StandardPixmap pixmap_of(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Information: return QStyle::SP_MessageBoxInformation;
    case QMessageBox::Warning: return QStyle::SP_MessageBoxWarning;
    case QMessageBox::Critical: return QStyle::SP_MessageBoxCritical;
    case QMessageBox::Question: return QStyle::SP_MessageBoxQuestion;
    case QMessageBox::NoIcon: break;
  }
  // Stands for "no icon": the constructor compares with it and then leaves the icon cell empty.
  return QStyle::SP_CustomBase;
}

}  // namespace

ScrollingBox::ScrollingBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
    : QDialog(parent) {
  setWindowTitle(title);
  setModal(true);
  auto* grid = new QGridLayout(this);
  if (const QStyle::StandardPixmap pixmap = pixmap_of(icon); pixmap != QStyle::SP_CustomBase) {
    auto* icon_label = new QLabel(this);
    const int extent = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon_label->setPixmap(style()->standardIcon(pixmap, nullptr, this).pixmap(extent, extent));
    grid->addWidget(icon_label, 0, 0, Qt::AlignTop);
  }
  // Built without a parent because setWidget below hands the label to the pane, which then owns
  // it.
  label_ = wrapped_label(text, nullptr);
  label_->setObjectName(QStringLiteral("scrollingBoxText"));
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  pane_ = new QScrollArea(this);
  pane_->setFrameShape(QFrame::NoFrame);
  // The label follows the pane's width and so wraps to it, which is why no horizontal scroll bar
  // is needed.
  pane_->setWidgetResizable(true);
  pane_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pane_->setWidget(label_);
  // The text lies on the box itself, as in a message box (the pane would paint its own ground).
  pane_->viewport()->setAutoFillBackground(false);
  // Has to come after setWidget, which switches this property on for the widget it takes.
  label_->setAutoFillBackground(false);
  grid->addWidget(pane_, 0, 1);
  grid->setColumnStretch(1, 1);
  buttons_ = new QDialogButtonBox(this);
  grid->addWidget(buttons_, 1, 0, 1, 2);
  // A window manager's frame is fitted onto the screen once the box is framed.
  fit_frame_once_shown(*this);
  // Each button closes the box with Accepted, even Cancel, so the dialog's return code does not
  // tell the answer; standard_result() and choice_result() do. An own button has no standard
  // value, hence the search in own_ first.
  connect(buttons_, &QDialogButtonBox::clicked, this, [this](QAbstractButton* button) {
    const auto own = std::find(own_.begin(), own_.end(), button);
    if (own != own_.end()) {
      choice_ = static_cast<int>(own - own_.begin());
    } else {
      standard_ = static_cast<QMessageBox::StandardButton>(buttons_->standardButton(button));
    }
    done(QDialog::Accepted);
  });
}

void ScrollingBox::set_standard_buttons(QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
  // The two enumerations share their values.
  buttons_->setStandardButtons(QDialogButtonBox::StandardButtons(int(buttons)));
  // NoButton, or a button that is not in the row, finds nothing here, and the first button of the
  // row becomes the default.
  QPushButton* preferred = buttons_->button(QDialogButtonBox::StandardButton(int(default_button)));
  if (!preferred && !buttons_->buttons().isEmpty()) preferred = qobject_cast<QPushButton*>(buttons_->buttons().first());
  if (preferred) preferred->setDefault(true);
}

int ScrollingBox::add_button(const QString& text, bool is_default) {
  // A button with ActionRole triggers neither accepted nor rejected; only the clicked handler
  // closes the box for it.
  QPushButton* button = buttons_->addButton(text, QDialogButtonBox::ActionRole);
  if (is_default) button->setDefault(true);
  own_.push_back(button);
  return static_cast<int>(own_.size()) - 1;
}

bool ScrollingBox::needed(const QString& text, const QWidget* screen_of) {
  const QScreen* screen = screen_for(screen_of);
  QLabel probe;
  set_wrapped_text(probe, text);
  // A text exactly as tall as the room still fits: with 744 to spare, 745 is the first height that
  // needs scrolling.
  return probe.heightForWidth(text_width(screen)) > text_room(screen);
}

void ScrollingBox::showEvent(QShowEvent* event) {
  // Measured at show time rather than in the constructor, so that the buttons added since then
  // count in the final size.
  fit_to_screen();
  QDialog::showEvent(event);
}

void ScrollingBox::reject() {
  // Escape or the window's close button: a message box's escape answer.
  if (escape_index_ >= 0 && escape_index_ < static_cast<int>(own_.size())) choice_ = escape_index_;
  // Without own buttons the least committing standard button present is the answer: Yes and No
  // give No, a lone Ok gives Ok. A row with none of the three leaves NoButton.
  if (standard_ == QMessageBox::NoButton && own_.empty()) {
    for (const QMessageBox::StandardButton b : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Ok}) {
      if (buttons_->button(QDialogButtonBox::StandardButton(int(b)))) {
        standard_ = b;
        break;
      }
    }
  }
  QDialog::reject();
}

void ScrollingBox::fit_to_screen() {
  const QScreen* screen = screen_for(this);
  const int width = text_width(screen);
  const int scroll_bar = pane_->verticalScrollBar()->sizeHint().width();
  const int text_height = label_->heightForWidth(width);
  // The scroll bar's width is added so that the label keeps the full measured width beside it; a
  // narrower label would wrap into more lines than text_height allows for.
  pane_->setMinimumWidth(width + scroll_bar);
  // A text 90 high gets a pane of 90 and does not scroll; one 2000 high on a screen 1080 high gets
  // 744 and does.
  pane_->setFixedHeight(std::min(text_height, text_room(screen)));
  adjustSize();
}

}  // namespace corvalen::ui
