#pragma once
// Window tests answer boxes, pickers and prompts through this stand-in for the Dialogs in use:
// every request is recorded (kind, icon, title, text) and answered from a queue of scripted
// answers, else by a harmless default (the default button, a cancelled picker). Installed for the
// life of the object. For window test programs only (needs Qt Widgets).
#include "ui/common/dialogs.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvalen::test {

struct ShownDialog {
  QString kind;  // "message", "choice", "directory", "open_file", "open_files", "save_file", "text", "exec"
  ui::BoxIcon icon = ui::BoxIcon::NoIcon;
  QString title;
  QString text;
  QStringList buttons;  // the texts of a choice
};

class ScriptedDialogs : public ui::Dialogs {
 public:
  // What a scripted exec does with the dialog (set its state, say) before it returns a code.
  using ExecAnswer = std::function<int(QDialog&)>;

  std::vector<ShownDialog> shown;
  std::deque<QMessageBox::StandardButton> message_answers;
  std::deque<int> choice_answers;
  std::deque<QString> path_answers;       // directory, open_file and save_file
  std::deque<QStringList> paths_answers;  // open_files
  std::deque<std::optional<QString>> text_answers;
  std::deque<ExecAnswer> exec_answers;
  // Runs when a box is shown, before it is answered (for example to check the window's state).
  std::function<void(const ShownDialog&)> on_shown;

  QMessageBox::StandardButton message(QWidget*, ui::BoxIcon icon, const QString& title, const QString& text,
                                      QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton default_button) override {
    record({QStringLiteral("message"), icon, title, text, {}});
    if (!message_answers.empty()) return pop(message_answers);
    if (default_button != QMessageBox::NoButton) return default_button;
    return buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::NoButton;
  }
  int choice(QWidget*, ui::BoxIcon icon, const QString& title, const QString& text, const QStringList& buttons, int,
             int escape_index) override {
    record({QStringLiteral("choice"), icon, title, text, buttons});
    return choice_answers.empty() ? escape_index : pop(choice_answers);
  }
  QString existing_directory(QWidget*, const QString& caption, const QString&) override {
    return path(QStringLiteral("directory"), caption);
  }
  QString open_file_name(QWidget*, const QString& caption, const QString&, const QString&) override {
    return path(QStringLiteral("open_file"), caption);
  }
  QStringList open_file_names(QWidget*, const QString& caption, const QString&, const QString&) override {
    record({QStringLiteral("open_files"), ui::BoxIcon::NoIcon, caption, {}, {}});
    return paths_answers.empty() ? QStringList{} : pop(paths_answers);
  }
  QString save_file_name(QWidget*, const QString& caption, const QString&, const QString&) override {
    return path(QStringLiteral("save_file"), caption);
  }
  std::optional<QString> text_input(QWidget*, const QString& title, const QString& label, const QString&) override {
    record({QStringLiteral("text"), ui::BoxIcon::NoIcon, title, label, {}});
    return text_answers.empty() ? std::nullopt : pop(text_answers);
  }
  int exec(QDialog& dialog) override {
    record({QStringLiteral("exec"), ui::BoxIcon::NoIcon, dialog.windowTitle(), {}, {}});
    if (exec_answers.empty()) return QDialog::Rejected;
    const int code = pop(exec_answers)(dialog);
    dialog.setResult(code);
    return code;
  }

  // The boxes shown so far as "title|text" (message and choice only).
  QStringList boxes() const {
    QStringList out;
    for (const auto& s : shown)
      if (s.kind == QLatin1String("message") || s.kind == QLatin1String("choice")) out << s.title + '|' + s.text;
    return out;
  }

 private:
  template <class T>
  static T pop(std::deque<T>& q) {
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }
  void record(ShownDialog d) {
    shown.push_back(d);
    if (on_shown) on_shown(shown.back());
  }
  QString path(const QString& kind, const QString& caption) {
    record({kind, ui::BoxIcon::NoIcon, caption, {}, {}});
    return path_answers.empty() ? QString() : pop(path_answers);
  }
};

// Installs a ScriptedDialogs for its lifetime and restores the previous Dialogs afterwards.
class DialogsScope {
 public:
  DialogsScope() : dialogs_(std::make_shared<ScriptedDialogs>()), previous_(ui::set_dialogs(dialogs_)) {}
  ~DialogsScope() { ui::set_dialogs(previous_); }
  DialogsScope(const DialogsScope&) = delete;
  DialogsScope& operator=(const DialogsScope&) = delete;
  ScriptedDialogs& operator*() const { return *dialogs_; }
  ScriptedDialogs* operator->() const { return dialogs_.get(); }

 private:
  std::shared_ptr<ScriptedDialogs> dialogs_;
  std::shared_ptr<ui::Dialogs> previous_;
};

}  // namespace corvalen::test
