#pragma once
// The sync plan before anything is written: one row per planned action, coloured by its action,
// a summary of bytes and counts above, and for a plan with deletions a confirmation that must be
// ticked before OK can start the sync. The dialog changes nothing and declares no signal: its
// result is the answer (accepted runs this plan with its deletions, anything else runs nothing).
#include "domain/models.h"
#include "ui/common/theme.h"

#include <QDialog>
#include <QString>
#include <map>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace corvalen::ui {

// The solid row colour of every preview action in a token set: the action's tone mixed over the
// solid panel colour (table cells take no alpha).
std::map<domain::PreviewAction, QString> action_colors(const Theme& theme);
// The label of an action in the table and the summary ("新增", "将删除" …).
QString preview_action_label(domain::PreviewAction action);

class PreviewDialog : public QDialog {
  Q_OBJECT

 public:
  // Without a token set the dialog takes current_theme() for itself.
  explicit PreviewDialog(const domain::SyncPlan& plan, QWidget* parent = nullptr, const Theme* theme = nullptr);

  const Theme& theme() const { return theme_; }
  QLabel* summary() const { return summary_; }
  QTableWidget* table() const { return table_; }
  QPushButton* ok_button() const { return ok_; }
  // Absent when the plan holds no deletions.
  QCheckBox* confirm_box() const { return confirm_box_; }
  // Why the plan holds no deletions; absent when nothing was held back.
  QLabel* deletions_blocked() const { return blocked_; }
  // The files the playlist let go that the plan leaves on the device; absent when there are none.
  QLabel* kept_files() const { return kept_; }

  void _on_toggle(int state);

 private:
  Theme theme_;
  QLabel* summary_ = nullptr;
  QLabel* blocked_ = nullptr;
  QLabel* kept_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPushButton* ok_ = nullptr;
  QCheckBox* confirm_box_ = nullptr;
};

}  // namespace corvalen::ui
