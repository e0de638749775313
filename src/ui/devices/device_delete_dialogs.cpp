/*
 * Asks the user before a device playlist record or its songs are deleted, and turns the answer
 * into a bool or a choice text. The yes/no questions gather their sentences in a string list, join
 * them with newlines and go through _ask, which preselects No. The question about parked songs has
 * a window of its own: its radio buttons switch the delete button on, accepting stores the choice,
 * and ask_parked_choice reads it after the dialog has closed.
 */
#include "ui/devices/device_delete_dialogs.h"

#include "ui/common/dialogs.h"
#include "ui/common/theme.h"
#include "ui/common/wrapped_text.h"
#include "util/text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

namespace corvalen::ui {

namespace {

QString n(int64_t value) { return QString::number(value); }

}  // namespace

QString format_size(int64_t num_bytes) {
  // The cast to double is exact up to 2^53 bytes, so ordinary file sizes lose nothing before the
  // text is rounded.
  return text::size_text(static_cast<double>(num_bytes), {"B", "KB", "MB", "GB"});
}

ParkedChoiceDialog::ParkedChoiceDialog(const QString& name, int64_t restorable, int64_t shared, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("删除设备歌单记录"));
  setObjectName(QStringLiteral("parkedChoiceDialog"));
  setModal(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);

  QLabel* heading = wrapped_label(QStringLiteral("删除设备歌单记录「%1」？").arg(name), this);
  heading->setStyleSheet(QStringLiteral("font-weight: 600;"));
  layout->addWidget(heading);
  layout->addWidget(wrapped_label(QStringLiteral("设备上的歌曲文件不会删除；电脑歌单和电脑源文件不受影响。\n"
                                                 "这首歌单有 %1 首停放的歌曲（当前不可见）。删除记录后怎么处理？")
                                      .arg(n(restorable)),
                                  this));

  // Both radio buttons have the dialog as parent, so Qt treats them as one exclusive group:
  // checking one unchecks the other. Neither is checked at the start, so the delete button has to
  // begin disabled.
  keep_radio =
      new QRadioButton(QStringLiteral("保持停放（推荐；不写设备文件，之后可在「清理停放文件」统一处理）"), this);
  keep_radio->setObjectName(QStringLiteral("parkedChoiceKeep"));
  restore_radio = new QRadioButton(QStringLiteral("恢复显示（只恢复没有被其它歌单引用的停放文件）"), this);
  restore_radio->setObjectName(QStringLiteral("parkedChoiceRestore"));
  layout->addWidget(keep_radio);
  layout->addWidget(restore_radio);

  if (shared > 0) {
    QLabel* note = wrapped_label(QStringLiteral("其中 %1 首共享的停放歌曲会保持不动。").arg(n(shared)), this);
    note->setObjectName(QStringLiteral("parkedChoiceNote"));
    note->setStyleSheet(QStringLiteral("color: %1;").arg(current_theme(this).text_muted));
    layout->addWidget(note);
  }

  auto* row = new QHBoxLayout();
  row->addStretch(1);
  cancel_button = new QPushButton(QStringLiteral("取消"), this);
  cancel_button->setObjectName(QStringLiteral("parkedChoiceCancel"));
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  delete_button = new QPushButton(QStringLiteral("删除记录"), this);
  delete_button->setObjectName(QStringLiteral("parkedChoiceDelete"));
  // As the default button it answers Enter, but QDialog clicks a default button only while it is
  // enabled: Enter on a radio button does nothing until a choice is made.
  delete_button->setDefault(true);
  delete_button->setEnabled(false);
  connect(delete_button, &QPushButton::clicked, this, [this] { _accept_choice(); });
  row->addWidget(cancel_button);
  row->addWidget(delete_button);
  layout->addLayout(row);

  // Moving from one choice to the other fires toggled on both buttons. The slot ignores the
  // signal's argument and looks at both states, so the order of the two signals does not affect
  // the result.
  connect(keep_radio, &QRadioButton::toggled, this, [this] { _sync_delete_enabled(); });
  connect(restore_radio, &QRadioButton::toggled, this, [this] { _sync_delete_enabled(); });
}

void ParkedChoiceDialog::_sync_delete_enabled() {
  delete_button->setEnabled(keep_radio->isChecked() || restore_radio->isChecked());
}

void ParkedChoiceDialog::_accept_choice() {
  // Reached through the delete button, which is enabled only with one of the two checked, so keep
  // unchecked means restore is checked. The choice is stored before accept() ends the modal run.
  choice = keep_radio->isChecked() ? KEEP : RESTORE;
  accept();
}

std::optional<QString> ask_parked_choice(QWidget* parent, const QString& name, int64_t restorable, int64_t shared) {
  ParkedChoiceDialog dialog(name, restorable, shared, parent);
  // Cancel, Escape and the window's close button all end in a rejected dialog and come out as
  // absent, which callers must keep apart from either choice.
  if (dialogs().exec(dialog) != QDialog::Accepted) return std::nullopt;
  return dialog.choice;
}

bool _ask(QWidget* parent, const QString& title, const QString& text) {
  return dialogs().message(parent, BoxIcon::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::No) == QMessageBox::Yes;
}

bool confirm_delete_record(QWidget* parent, const QString& name, int64_t shared_parked) {
  QStringList lines{QStringLiteral("删除设备歌单「%1」？").arg(name),
                    QStringLiteral("将从设备删除这份歌单的记录（1 个 JSON 文件）。"),
                    QStringLiteral("设备上的歌曲文件不会删除；电脑歌单和电脑源文件不受影响。"),
                    QStringLiteral("下次同步该歌单时，记录可能重新写入设备。")};
  // A count of 0 leaves the sentence out; a count of 3 adds it as a fifth line.
  if (shared_parked != 0) lines << QStringLiteral("其中 %1 首共享的停放歌曲会保持不动。").arg(n(shared_parked));
  return _ask(parent, QStringLiteral("删除设备歌单"), lines.join(QLatin1Char('\n')));
}

bool confirm_delete_files(QWidget* parent, const QString& name, int64_t count, const QString& size_text, int64_t shared,
                          int64_t unmanaged) {
  // The two-argument arg fills both markers in one pass, so text put in for one marker is not
  // searched for the other. With count 12 and size_text "48.0 MB" the second line speaks of 12
  // songs (48.0 MB).
  const QStringList lines{
      QStringLiteral("删除设备歌单「%1」及歌曲文件？").arg(name),
      QStringLiteral("将从设备永久删除 %1 首歌曲（%2）和这份歌单记录。").arg(n(count), size_text),
      QStringLiteral("%1 首被其它设备歌单引用、%2 首不在本应用管理清单中的文件将保留。").arg(n(shared), n(unmanaged)),
      QStringLiteral("不会删除电脑歌单和电脑源文件；删除后无法撤销。")};
  return _ask(parent, QStringLiteral("删除设备歌单及歌曲文件"), lines.join(QLatin1Char('\n')));
}

bool confirm_delete_no_files(QWidget* parent, const QString&, int64_t shared, int64_t unmanaged) {
  const QStringList lines{
      QStringLiteral("没有可删除的歌曲文件：%1 首被其它歌单引用，%2 首不在管理清单。").arg(n(shared), n(unmanaged)),
      QStringLiteral("只会删除歌单记录，是否继续？")};
  return _ask(parent, QStringLiteral("删除设备歌单"), lines.join(QLatin1Char('\n')));
}

// The reason goes into the sentence as given. Yes here means deleting the record alone, as it does
// in confirm_delete_no_files; neither box shows the playlist's name.
bool confirm_blocked_record(QWidget* parent, const QString&, const QString& reason) {
  const QStringList lines{QStringLiteral("无法确认设备文件归属（%1），为安全起见不能删除歌曲文件。").arg(reason),
                          QStringLiteral("可以只删除歌单记录；是否继续？")};
  return _ask(parent, QStringLiteral("无法删除歌曲文件"), lines.join(QLatin1Char('\n')));
}

}  // namespace corvalen::ui
