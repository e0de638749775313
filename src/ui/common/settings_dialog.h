#pragma once
// The display settings: the appearance mode as three exclusive options (follow the system, light,
// dark). Picking one previews it on the dialog at once; the dialog saves and applies nothing. The
// caller runs it modally and, after OK, applies selected_mode() with set_theme_mode.
#include <QDialog>
#include <QString>
#include <utility>
#include <vector>

class QButtonGroup;
class QRadioButton;

namespace corvalen::ui {

struct Theme;

struct ModeChoice {
  QString mode;
  QString label;
  QString tooltip;
};
// The options in display order.
const std::vector<ModeChoice>& MODE_CHOICES();

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  // Without a token set the dialog takes current_theme() for itself.
  explicit SettingsDialog(QWidget* parent = nullptr, const Theme* theme = nullptr);

  // The mode of the checked option; the mode the dialog opened with when none is checked.
  QString selected_mode() const;
  // The token set the dialog shows now: the caller's, or that of the last preview.
  const Theme& shown_theme() const { return *theme_; }
  QRadioButton* radio(const QString& mode) const;

 private:
  void build();
  void on_mode_toggled(const QString& mode, bool checked);

  const Theme* theme_;
  QString initial_mode_;
  std::vector<std::pair<QString, QRadioButton*>> radios_;
  QButtonGroup* group_ = nullptr;
};

}  // namespace corvalen::ui
