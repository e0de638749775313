#pragma once
// A short row of mutually exclusive options (id and label) in the look of the window's page tabs:
// exclusive, checkable push buttons that report the chosen id through `changed`. The look is the
// token set current when the control was built.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <utility>
#include <vector>

class QButtonGroup;
class QPushButton;

namespace corvalen::ui {

class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  using Options = std::vector<std::pair<QString, QString>>;  // (id, label), in display order

  // Chooses `current`, else the first option; never emits.
  explicit SegmentedControl(const Options& options, const QString& current = QString(), QWidget* parent = nullptr,
                            const QString& object_name = QStringLiteral("segmentedBar"));

  QStringList option_ids() const;
  // The chosen id; empty while no option is chosen.
  QString current_id() const { return current_; }
  // The label of an option; empty for an id that is not one.
  QString label_of(const QString& option_id) const;
  // Chooses an option; emits `changed` when `emit` and the id was not the chosen one. An id that
  // is not an option is ignored.
  void select(const QString& option_id, bool emit = true);

 Q_SIGNALS:
  void changed(const QString& option_id);

 private:
  void on_clicked(const QString& option_id);
  QPushButton* button(const QString& option_id) const;

  std::vector<std::pair<QString, QPushButton*>> buttons_;
  QString current_;
  QButtonGroup* group_ = nullptr;
};

}  // namespace corvalen::ui
