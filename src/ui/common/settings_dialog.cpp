/*
 * Shows one radio button per entry of MODE_CHOICES and restyles the dialog whenever another one is
 * checked. The constructor fixes the token set and the opening mode before build() reads them.
 * From then on theme_ follows the preview, while the chosen mode is not stored: selected_mode()
 * reads it from the radio buttons when asked.
 */
#include "ui/common/settings_dialog.h"

#include "base/logging_setup.h"
#include "ui/common/display_settings.h"
#include "ui/common/theme.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace corvalen::ui {

namespace {

Logger& log() { return get_log("ui"); }

QLabel* label(const QString& text, const char* object_name, QWidget* parent, bool wrap = false) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromUtf8(object_name));
  l->setWordWrap(wrap);
  return l;
}

}  // namespace

const std::vector<ModeChoice>& MODE_CHOICES() {
  // Created on the first call and kept for the whole run, so references to it stay valid.
  static const std::vector<ModeChoice> choices = {
      {THEME_SYSTEM, QStringLiteral("跟随系统"), QStringLiteral("自动识别系统的浅色 / 深色模式（推荐）")},
      {THEME_LIGHT, QStringLiteral("浅色"), QStringLiteral("始终使用浅色界面")},
      {THEME_DARK, QStringLiteral("深色"), QStringLiteral("始终使用深色界面")},
  };
  return choices;
}

SettingsDialog::SettingsDialog(QWidget* parent, const Theme* theme) : QDialog(parent) {
  // Only the address is kept: a token set passed in must live as long as the dialog can still show
  // it.
  theme_ = theme ? theme : &current_theme(this);
  initial_mode_ = theme_mode();
  build();
  log().info("打开设置对话框: 外观模式=%s", initial_mode_);
}

void SettingsDialog::build() {
  setObjectName(QStringLiteral("settingsDialog"));
  setWindowTitle(QStringLiteral("设置"));
  setMinimumWidth(520);
  setStyleSheet(dialog_qss(*theme_));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(theme_->space_lg, theme_->space_lg, theme_->space_lg, theme_->space_lg);
  layout->setSpacing(theme_->space_sm);
  layout->addWidget(label(QStringLiteral("设置"), "dialogTitle", this));
  layout->addWidget(label(QStringLiteral("设置保存在本机，下次启动继续生效。"), "dialogHint", this, true));
  layout->addWidget(label(QStringLiteral("显示"), "settingsSection", this));
  group_ = new QButtonGroup(this);
  for (const ModeChoice& choice : MODE_CHOICES()) {
    auto* radio = new QRadioButton(choice.label, this);
    radio->setToolTip(choice.tooltip);
    // Checked before it is connected: building the dialog runs no preview.
    radio->setChecked(choice.mode == initial_mode_);
    // toggled also fires when code checks a button obtained from radio(), so such a change is
    // previewed like a click. The mode is copied into the handler.
    connect(radio, &QRadioButton::toggled, this,
            [this, mode = choice.mode](bool checked) { on_mode_toggled(mode, checked); });
    group_->addButton(radio);
    radios_.emplace_back(choice.mode, radio);
    layout->addWidget(radio);
  }
  // On Linux the system's choice is the desktop's light or dark appearance, read from the
  // desktop portal.
  layout->addWidget(label(QStringLiteral("「跟随系统」会读取桌面的浅色 / 深色外观设置（系统设置 → 外观）；"
                                         "系统切换浅色 / 深色后，应用会立即跟随。"),
                          "dialogHint", this, true));
  layout->addStretch(1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  // Some Linux styles put stock icons on these buttons; the dialog's buttons are text only.
  for (QAbstractButton* b : buttons->buttons()) b->setIcon(QIcon());
  // Both answers merely close the dialog; the mode in force is untouched, so Cancel has nothing to
  // undo.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void SettingsDialog::on_mode_toggled(const QString& mode, bool checked) {
  if (!checked) return;  // the option that loses its check signals too
  const Theme* preview = &LIGHT;
  // The system is asked only when "follow the system" is picked: on a dark desktop that previews
  // DARK, otherwise LIGHT. A mode that is neither dark nor system previews LIGHT.
  if (mode == THEME_DARK || (mode == THEME_SYSTEM && detect_dark(this))) preview = &DARK;
  theme_ = preview;
  // Only the style sheet is renewed; margins and spacing keep the values build() took from the
  // first token set.
  setStyleSheet(dialog_qss(*theme_));
}

QString SettingsDialog::selected_mode() const {
  for (const auto& [mode, radio] : radios_)
    if (radio->isChecked()) return mode;
  // Reached when the opening mode matches no entry of MODE_CHOICES and nothing has been picked;
  // accepting then hands back the same mode.
  return initial_mode_;
}

QRadioButton* SettingsDialog::radio(const QString& mode) const {
  for (const auto& [m, r] : radios_)
    if (m == mode) return r;
  // Null for a mode that has no option.
  return nullptr;
}

}  // namespace corvalen::ui
