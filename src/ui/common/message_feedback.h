#pragma once
// How the window tells the user what happened: MessageFeedback, the status bar, whose message
// area is a read-only one-line text field that keeps the whole message (scroll it with the arrow
// keys) and a bounded history of the run; and FeedbackPage, the in-window page that shows that
// history with recent log lines. Every text is redacted before it reaches the screen, the
// history or a signal.
//
// QStatusBar's showMessage, currentMessage and clearMessage are not virtual: callers hold a
// MessageFeedback*, never a QStatusBar*. The base class's own message is never shown: status
// tips sent to the window are dropped, and the bar does not paint the base's message.
#include <QStatusBar>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLineEdit;
class QPlainTextEdit;

namespace corvalen::ui {

struct Theme;

inline constexpr int HISTORY_LIMIT = 300;

class MessageFeedback : public QStatusBar {
  Q_OBJECT
 public:
  explicit MessageFeedback(QWidget* parent = nullptr);
  ~MessageFeedback() override;

  // The timeout is accepted and has no effect: a message stays until the next one.
  void showMessage(const QString& message, int timeout = 0);
  // The line shows the headline; history, currentMessage and the signal carry headline and details.
  void show_result(const QString& headline, const QString& details = QString());
  QString currentMessage() const { return message_; }
  void clearMessage() { showMessage(QString()); }
  // Counts the messages shown: a late result can tell whether the line has spoken since it began.
  int64_t serial() const { return serial_; }

  // The run's messages, redacted, oldest first, without immediate repeats, at most HISTORY_LIMIT.
  const QStringList& history() const { return history_; }
  // The visible message area (object name "feedbackLine").
  QLineEdit* line() const { return line_; }
  // The line's text colour by tone ("ok", "warn", "danger", "neutral"; any other is the muted
  // text), taken from the theme's tokens now and again by apply_theme after a theme switch.
  void set_tone(const QString& tone, const Theme& theme);
  void apply_theme(const Theme& theme);
  const QString& tone() const { return tone_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void remember(const QString& text);
  void show_on_line(const QString& text);
  void watch_window();

  QStringList history_;
  QString message_;
  QString tone_;
  int64_t serial_ = 0;
  QLineEdit* line_ = nullptr;
  QWidget* watched_window_ = nullptr;
};

class FeedbackPage : public QWidget {
  Q_OBJECT
 public:
  explicit FeedbackPage(QWidget* parent = nullptr);
  // Replaces the page's content with the history and the log lines (passed through redact).
  void set_messages(const QStringList& history, const QStringList& logs);
  // The read-only text field (object name "feedbackDetailText").
  QPlainTextEdit* text() const { return text_; }

 private:
  QPlainTextEdit* text_ = nullptr;
};

}  // namespace corvalen::ui
