/*
 * Shows message boxes, choices, pickers and prompts through Qt, and keeps the slot where another
 * Dialogs object can take over. The shorthands at the end go through dialogs(), which looks at
 * that slot on each call. Both box methods first ask ScrollingBox::needed about the text, then
 * build either a ScrollingBox or a QMessageBox, and the two kinds report their result in different
 * ways.
 */
#include "ui/common/dialogs.h"

#include "ui/common/scrolling_box.h"
#include "ui/common/wrapped_text.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <vector>

namespace corvalen::ui {
namespace {

QMessageBox::Icon qt_icon(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Information: return QMessageBox::Information;
    case BoxIcon::Warning: return QMessageBox::Warning;
    case BoxIcon::Critical: return QMessageBox::Critical;
    case BoxIcon::Question: return QMessageBox::Question;
    case BoxIcon::NoIcon: break;
  }
  return QMessageBox::NoIcon;
}

// A box's text is outside text as often as not (names, paths, failure texts): shown as written and
// wrapped inside the screen, like every label of ours that shows such text.
void set_box_text(QMessageBox& box, const QString& text) {
  box.setTextFormat(Qt::PlainText);
  box.setText(with_break_points(text));
  // The label is found by the object name Qt gives it inside QMessageBox; if there is none, the
  // text set above, with its break points, stays.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) set_wrapped_text(*label, text);
}

// A function-local static is created on first use, so the slot works whatever order other statics
// start in. An empty pointer means the Qt object is in use.
std::shared_ptr<Dialogs>& replacement_slot() {
  static std::shared_ptr<Dialogs> slot;
  return slot;
}

}  // namespace

std::unique_ptr<QDialog> message_box(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
  if (ScrollingBox::needed(text, parent)) {
    auto box = std::make_unique<ScrollingBox>(parent, qt_icon(icon), title, text);
    box->set_standard_buttons(buttons, default_button);
    return box;
  }
  // The box starts without text, and set_box_text fills it after choosing the plain format, so Qt
  // does not guess rich text from a name that contains tags.
  auto box = std::make_unique<QMessageBox>(qt_icon(icon), title, QString(), buttons, parent);
  set_box_text(*box, text);
  if (default_button != QMessageBox::NoButton) box->setDefaultButton(default_button);
  return box;
}

QMessageBox::StandardButton QtDialogs::message(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton default_button) {
  const std::unique_ptr<QDialog> box = message_box(parent, icon, title, text, buttons, default_button);
  const int result = box->exec();
  // The cast tells which box was built. A ScrollingBox is asked for its standard_result and the
  // code from exec is dropped; QMessageBox::exec returns the standard button's own value, which
  // casts straight back.
  if (const auto* scrolling = qobject_cast<const ScrollingBox*>(box.get())) return scrolling->standard_result();
  return static_cast<QMessageBox::StandardButton>(result);
}

int QtDialogs::choice(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                      const QStringList& buttons, int default_index, int escape_index) {
  if (ScrollingBox::needed(text, parent)) {
    ScrollingBox box(parent, qt_icon(icon), title, text);
    for (int i = 0; i < buttons.size(); ++i) box.add_button(buttons.at(i), i == default_index);
    box.set_escape_index(escape_index);
    box.exec();
    return box.choice_result();
  }
  QMessageBox box(qt_icon(icon), title, QString(), QMessageBox::NoButton, parent);
  set_box_text(box, text);
  std::vector<QPushButton*> made;
  for (const QString& label : buttons) made.push_back(box.addButton(label, QMessageBox::ActionRole));
  // An index outside the list sets nothing: with three buttons, 0 to 2 pick one, while -1 or 3
  // leaves the choice to Qt.
  if (default_index >= 0 && default_index < int(made.size())) box.setDefaultButton(made[size_t(default_index)]);
  if (escape_index >= 0 && escape_index < int(made.size())) box.setEscapeButton(made[size_t(escape_index)]);
  box.exec();
  // With custom buttons the value from exec is no index, so the clicked pointer is looked up in
  // `made`, which keeps the order of the labels: the second of three gives 1.
  for (size_t i = 0; i < made.size(); ++i)
    if (box.clickedButton() == made[i]) return int(i);
  return -1;
}

QString QtDialogs::existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
  return QFileDialog::getExistingDirectory(parent, caption, dir);
}

QString QtDialogs::open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QStringList QtDialogs::open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter) {
  return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString QtDialogs::save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

std::optional<QString> QtDialogs::text_input(QWidget* parent, const QString& title, const QString& label,
                                             const QString& text) {
  bool ok = false;
  const QString value = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
  // The flag, not the text, marks a cancel: an accepted empty field returns an empty string.
  if (!ok) return std::nullopt;
  return value;
}

int QtDialogs::exec(QDialog& dialog) { return dialog.exec(); }

Dialogs& dialogs() {
  static QtDialogs qt;
  Dialogs* replacement = replacement_slot().get();
  return replacement ? *replacement : qt;
}

// The caller receives ownership of the previous replacement and can pass it back later to restore
// it. dialogs() hands out a plain reference that does not keep a replacement alive, so fetch it
// anew after a swap.
std::shared_ptr<Dialogs> set_dialogs(std::shared_ptr<Dialogs> replacement) {
  std::shared_ptr<Dialogs> previous = std::move(replacement_slot());
  replacement_slot() = std::move(replacement);
  return previous;
}

void information(QWidget* parent, const QString& title, const QString& text) {
  dialogs().message(parent, BoxIcon::Information, title, text);
}

void warning(QWidget* parent, const QString& title, const QString& text) {
  dialogs().message(parent, BoxIcon::Warning, title, text);
}

void critical(QWidget* parent, const QString& title, const QString& text) {
  dialogs().message(parent, BoxIcon::Critical, title, text);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes) {
  const auto answer = dialogs().message(parent, BoxIcon::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                                        default_yes ? QMessageBox::Yes : QMessageBox::No);
  // Any result other than Yes counts as a no.
  return answer == QMessageBox::Yes;
}

}  // namespace corvalen::ui
