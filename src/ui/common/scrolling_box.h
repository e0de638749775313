#pragma once
// A modal box for a text taller than the screen leaves room for (a list of many failures): the
// icon, title and buttons of a message box, the text wrapped as every box of ours wraps it, in a
// pane that scrolls, so that the whole box and its buttons stay on the screen.
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <vector>

class QAbstractButton;
class QDialogButtonBox;
class QLabel;
class QScrollArea;

namespace corvalen::ui {

class ScrollingBox : public QDialog {
  Q_OBJECT
 public:
  ScrollingBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

  // Buttons, in the order given; the first default one takes Enter.
  void set_standard_buttons(QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button);
  // A button of our own text; returns its index among those added so.
  int add_button(const QString& text, bool is_default = false);
  // What closed the box: a standard button (NoButton when none), and the index of a button of our
  // own (-1 when none, or `escape_index` for Escape when it was set).
  QMessageBox::StandardButton standard_result() const { return standard_; }
  int choice_result() const { return choice_; }
  void set_escape_index(int index) { escape_index_ = index; }

  QLabel* text_label() const { return label_; }
  QScrollArea* text_pane() const { return pane_; }

  // Whether `text`, wrapped as a box wraps it, is taller than a box on `screen_of`'s screen (the
  // primary screen for none) leaves room for.
  static bool needed(const QString& text, const QWidget* screen_of);

 protected:
  void showEvent(QShowEvent* event) override;
  void reject() override;

 private:
  void fit_to_screen();

  QLabel* label_ = nullptr;
  QScrollArea* pane_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  std::vector<QAbstractButton*> own_;
  QMessageBox::StandardButton standard_ = QMessageBox::NoButton;
  int choice_ = -1;
  int escape_index_ = -1;
};

}  // namespace corvalen::ui
