#pragma once
// The question after an interrupted scene change on a device: finish the change ("继续") or undo
// it ("回滚到变更前"). One sentence of fact with the progress made, a two-line hint and two
// buttons; the dialog does no device work and has no effect beyond its choice, which is set
// before it closes. Closing it any other way leaves the choice absent. Interface thread only.
#include "ui/common/theme.h"

#include <QDialog>
#include <QString>
#include <QtGlobal>
#include <optional>

class QLabel;
class QPushButton;

namespace corvalen::ui {

inline const QString CHOICE_CONTINUE = QStringLiteral("continue");
inline const QString CHOICE_ROLLBACK = QStringLiteral("rollback");

// "上次场景变更未完成（已完成 {done}/{total}）。", the numbers as plain decimals.
QString recovery_prompt_text(qint64 done, qint64 total);

struct SceneRecoveryOptions {
  qint64 done = 0;
  qint64 total = 0;
  const Theme* theme = nullptr;  // absent: current_theme() asked with the dialog
};

class SceneRecoveryDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SceneRecoveryDialog(QWidget* parent = nullptr, const SceneRecoveryOptions& options = {});

  qint64 done_count() const { return done_; }
  qint64 total_count() const { return total_; }
  const std::optional<QString>& choice() const { return choice_; }
  const Theme& theme() const { return theme_; }

  QLabel* hint() const { return hint_; }
  QPushButton* continue_button() const { return continue_button_; }
  QPushButton* rollback_button() const { return rollback_button_; }

  // The common end of both buttons: log, keep the choice, accept.
  void _finish(const QString& choice);

 private:
  std::optional<QString> choice_;
  qint64 done_;
  qint64 total_;
  Theme theme_;
  QLabel* hint_ = nullptr;
  QPushButton* continue_button_ = nullptr;
  QPushButton* rollback_button_ = nullptr;
};

}  // namespace corvalen::ui
