/*
 * Asks whether to continue or roll back an interrupted scene change and keeps the answer for the
 * caller. The constructor settles the theme, then builds the texts and buttons; both buttons end
 * in _finish with their own constant.
 */
#include "ui/scenes/scene_recovery_dialog.h"

#include "base/logging_setup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvalen::ui {

namespace {
Logger& log() {
  static Logger& l = get_log("ui.scene_recovery_dialog");
  return l;
}
}  // namespace

QString recovery_prompt_text(qint64 done, qint64 total) {
  return QStringLiteral("上次场景变更未完成（已完成 %1/%2）。").arg(done).arg(total);
}

SceneRecoveryDialog::SceneRecoveryDialog(QWidget* parent, const SceneRecoveryOptions& options)
    : QDialog(parent), done_(options.done), total_(options.total) {
  // The theme is copied, so the pointer in the options need only be valid during construction. It
  // is settled before the style sheet below is built from it.
  theme_ = options.theme ? *options.theme : current_theme(this);
  setObjectName(QStringLiteral("sceneRecoveryDialog"));
  setWindowTitle(QStringLiteral("上次场景变更未完成"));
  setStyleSheet(dialog_qss(theme_));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(16);

  auto* title = new QLabel(recovery_prompt_text(done_, total_), this);
  title->setObjectName(QStringLiteral("dialogTitle"));
  title->setWordWrap(true);
  layout->addWidget(title);

  hint_ = new QLabel(QStringLiteral("继续：接着上次的目标完成，已经改过的文件不会重复处理。\n"
                                    "回滚：把设备恢复到这次变更之前的样子。"),
                     this);
  hint_->setObjectName(QStringLiteral("dialogHint"));
  hint_->setWordWrap(true);
  layout->addWidget(hint_);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  continue_button_ = new QPushButton(QStringLiteral("继续"), this);
  continue_button_->setObjectName(QStringLiteral("primaryAction"));
  // As the default button, this one also answers the Enter key.
  continue_button_->setDefault(true);
  connect(continue_button_, &QPushButton::clicked, this, [this] { _finish(CHOICE_CONTINUE); });
  rollback_button_ = new QPushButton(QStringLiteral("回滚到变更前"), this);
  connect(rollback_button_, &QPushButton::clicked, this, [this] { _finish(CHOICE_ROLLBACK); });
  row->addWidget(continue_button_);
  row->addWidget(rollback_button_);
  row->addStretch(1);
  layout->addLayout(row);
}

void SceneRecoveryDialog::_finish(const QString& choice) {
  log().info("UI 点击: 恢复对话框 %s（已完成 %d/%d）", choice, done_, total_);
  // Stored before accept(), which closes the dialog and notifies listeners that may read the
  // choice. Both answers end as accepted, so the dialog's result code cannot tell them apart;
  // callers must read choice().
  choice_ = choice;
  accept();
}

}  // namespace corvalen::ui
