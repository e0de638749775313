/*
 * Takes each report through redact first, then stores it as the current message, counts it in
 * serial_, appends it to the history, puts it on the line and emits messageChanged. A headline
 * with details goes the same way, except that the line gets only the headline. An event filter on
 * the enclosing window and the bar's own event() drop status tips, and paintEvent leaves out the
 * base's text. FeedbackPage holds no messages of its own: its caller hands it the history and the
 * log lines.
 */
#include "ui/common/message_feedback.h"

#include "providers/platform/redact.h"
#include "ui/common/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

namespace corvalen::ui {

using providers::platform::redact;

MessageFeedback::MessageFeedback(QWidget* parent) : QStatusBar(parent) {
  line_ = new QLineEdit(this);
  line_->setObjectName(QStringLiteral("feedbackLine"));
  line_->setReadOnly(true);
  line_->setMinimumWidth(0);
  // With a zero minimum and an Ignored policy the line's size hint does not count, so the line
  // cannot keep a narrow window from shrinking.
  line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  line_->setAccessibleName(QStringLiteral("任务反馈（左右方向键查看完整消息）"));
  // QStatusBar hides its ordinary widgets while it shows a temporary message; a permanent one
  // stays visible.
  addPermanentWidget(line_, 1);
  // While the base constructor runs, calls to event() do not reach this class, so the first window
  // has to be looked up here.
  watch_window();
}

MessageFeedback::~MessageFeedback() {
  if (watched_window_) watched_window_->removeEventFilter(this);
}

void MessageFeedback::remember(const QString& text) {
  if (text.isEmpty()) return;
  // Only the newest entry is compared: A, A, B, A is kept as A, B, A.
  if (!history_.isEmpty() && history_.constLast() == text) return;
  history_.append(text);
  // Drops from the front, so the oldest go first: at 301 entries one is removed.
  if (history_.size() > HISTORY_LIMIT) history_.remove(0, history_.size() - HISTORY_LIMIT);
}

void MessageFeedback::show_on_line(const QString& text) {
  line_->setText(text);
  // setText leaves the cursor at the end, which would show the tail of a long message.
  line_->setCursorPosition(0);
}

void MessageFeedback::showMessage(const QString& message, int /*timeout*/) {
  const QString text = redact(message);
  message_ = text;
  ++serial_;
  // An empty message clears the line and is still counted and emitted, but leaves no history
  // entry.
  remember(text);
  // The replacement works on a copy: "A\nB" reads "A · B" on the line, while the signal keeps the
  // line break.
  show_on_line(QString(text).replace(QLatin1Char('\n'), QStringLiteral(" · ")));
  Q_EMIT messageChanged(text);
}

void MessageFeedback::set_tone(const QString& tone, const Theme& theme) {
  tone_ = tone;
  apply_theme(theme);
}

void MessageFeedback::apply_theme(const Theme& theme) {
  if (tone_.isEmpty()) return;  // no tone yet: the application sheet colours the line
  line_->setStyleSheet(QStringLiteral("color: ") + tone_fg(theme, tone_, theme.text_muted) + QStringLiteral(";"));
}

void MessageFeedback::show_result(const QString& headline, const QString& details) {
  const QString head = redact(headline);
  const QString more = redact(details);
  const QString full = more.isEmpty() ? head : head + QLatin1Char('\n') + more;
  message_ = full;
  ++serial_;
  remember(full);
  show_on_line(head);
  Q_EMIT messageChanged(full);
}

// Status tips travel up to the main window, which would show them through the base class's
// unredacted message; this bar shows only what passes through showMessage and show_result.
void MessageFeedback::watch_window() {
  QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
  if (window == watched_window_) return;
  if (watched_window_) watched_window_->removeEventFilter(this);
  watched_window_ = window;
  if (watched_window_) watched_window_->installEventFilter(this);
}

bool MessageFeedback::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) watch_window();
  if (event->type() == QEvent::StatusTip) return true;
  return QStatusBar::event(event);
}

bool MessageFeedback::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_window_) {
    if (event->type() == QEvent::StatusTip) return true;
    // The event is not swallowed; the pointer is dropped so that neither the destructor nor
    // watch_window touches a window that is gone.
    if (event->type() == QEvent::Destroy) watched_window_ = nullptr;
  }
  return QStatusBar::eventFilter(watched, event);
}

// The base class paints its own message text over the bar; this bar's message lives in the line,
// so a message that reached the base class by a way around this class is never painted.
void MessageFeedback::paintEvent(QPaintEvent* event) {
  // The qualified call asks for the base's message; this class's currentMessage() would return
  // message_.
  if (QStatusBar::currentMessage().isEmpty()) {
    QStatusBar::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  style()->drawPrimitive(QStyle::PE_PanelStatusBar, &option, &painter, this);
}

FeedbackPage::FeedbackPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("feedbackDetailPage"));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel(QStringLiteral("详细提示与运行日志"), this), 1);
  layout->addLayout(row);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setObjectName(QStringLiteral("feedbackDetailText"));
  layout->addWidget(text_, 1);
}

void FeedbackPage::set_messages(const QStringList& history, const QStringList& logs) {
  QString content = QStringLiteral("详细提示（本次运行）\n\n");
  content += history.join(QStringLiteral("\n\n"));
  content += QStringLiteral("\n\n运行日志（最近 100 条 INFO+）\n\n");
  content += logs.isEmpty() ? QStringLiteral("（无日志）") : logs.join(QLatin1Char('\n'));
  // The log lines did not come through MessageFeedback, so the joined content is redacted as a
  // whole. The number of lines is the caller's choice; nothing is cut here.
  text_->setPlainText(redact(content));
}

}  // namespace corvalen::ui
