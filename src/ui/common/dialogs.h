#pragma once
// Every modal box, file or folder picker, text prompt and modal run of a dialog of our own goes
// through one replaceable Dialogs object, so that tests answer them (and record icon, title and
// text) instead of blocking in a nested event loop. The Qt implementation is the default; boxes
// always show their text as plain text, wrapped inside the screen, and a text too tall for the
// screen scrolls inside its box. Interface thread only.
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QDialog;
class QWidget;

namespace corvalen::ui {

enum class BoxIcon { NoIcon, Information, Warning, Critical, Question };

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // A modal message box with standard buttons; returns the button pressed (the escape button, or
  // NoButton, when the box was closed otherwise).
  virtual QMessageBox::StandardButton message(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                              QMessageBox::StandardButton default_button = QMessageBox::NoButton) = 0;
  // A modal box whose buttons carry texts of our own; returns the index of the button pressed, or
  // -1 when the box was closed without a choice (Escape picks `escape_index` when it is set).
  virtual int choice(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                     const QStringList& buttons, int default_index = 0, int escape_index = -1) = 0;
  // Pickers: the empty text (or list) when the user cancelled.
  virtual QString existing_directory(QWidget* parent, const QString& caption, const QString& dir = {}) = 0;
  virtual QString open_file_name(QWidget* parent, const QString& caption, const QString& dir = {},
                                 const QString& filter = {}) = 0;
  virtual QStringList open_file_names(QWidget* parent, const QString& caption, const QString& dir = {},
                                      const QString& filter = {}) = 0;
  virtual QString save_file_name(QWidget* parent, const QString& caption, const QString& dir = {},
                                 const QString& filter = {}) = 0;
  // A one-line text prompt; absent when cancelled.
  virtual std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                            const QString& text = {}) = 0;
  // Runs a dialog of our own modally (exec) and returns its result code.
  virtual int exec(QDialog& dialog) = 0;
};

// The Qt implementation: real modal boxes and native pickers.
class QtDialogs : public Dialogs {
 public:
  QMessageBox::StandardButton message(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                                      QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton default_button) override;
  int choice(QWidget* parent, BoxIcon icon, const QString& title, const QString& text, const QStringList& buttons,
             int default_index, int escape_index) override;
  QString existing_directory(QWidget* parent, const QString& caption, const QString& dir) override;
  QString open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) override;
  QStringList open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                              const QString& filter) override;
  QString save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) override;
  std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                    const QString& text) override;
  int exec(QDialog& dialog) override;
};

// The box QtDialogs::message opens, not yet shown: a message box, or, for a text taller than the
// screen leaves room for, a ScrollingBox with the same buttons.
std::unique_ptr<QDialog> message_box(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                     QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// The Dialogs in use (the Qt one unless replaced).
Dialogs& dialogs();
// Replaces the Dialogs in use and returns the previous replacement (null: the Qt one); null
// restores the Qt one.
std::shared_ptr<Dialogs> set_dialogs(std::shared_ptr<Dialogs> replacement);

// Shorthands for the common boxes (single OK button).
void information(QWidget* parent, const QString& title, const QString& text);
void warning(QWidget* parent, const QString& title, const QString& text);
void critical(QWidget* parent, const QString& title, const QString& text);
// A question with Yes and No; true for Yes. `default_yes` picks the default button.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes = false);

}  // namespace corvalen::ui
