#pragma once
// The dialog that names a new computer playlist and gives it a cover, and that changes the
// cover of an existing one. Both modes offer the automatic cover (drawn from the name) and the
// palette styles; a current cover that is neither (an image above all) gets a first cell of its
// own, selected on opening, so that saving without touching the palette never replaces a
// picture by a colour. The dialog changes no data: the caller reads `values` after an accepted
// run. Every cover it shows comes from cover_pixmap. Interface thread only.
#include "ui/common/theme.h"

#include <QDialog>
#include <QString>
#include <QToolButton>
#include <filesystem>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvalen::ui {

inline constexpr int CELL_SIZE = 96;
inline constexpr int SWATCH_SIZE = 88;
inline constexpr int SWATCH_RADIUS = 11;
inline constexpr int COLUMNS = 7;
inline constexpr int PREVIEW_SIZE = 96;
inline constexpr int PREVIEW_RADIUS = 12;
inline const QString MODE_CREATE = QStringLiteral("create");
inline const QString MODE_CHANGE_COVER = QStringLiteral("cover");
inline const QString AUTO_LABEL = QStringLiteral("自动（按名称生成）");

// One palette cell: a checkable, auto-exclusive button showing one cover, with a check badge
// over its top right corner while it is checked.
class CoverCell : public QToolButton {
  Q_OBJECT

 public:
  CoverCell(QString kind, QString value, QString label, const Theme& theme, QString name = {},
            std::optional<std::filesystem::path> covers_dir = std::nullopt, QWidget* parent = nullptr);

  const QString kind;
  const QString value;
  const QString label;

  void set_name(const QString& name);
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Theme theme_;
  QString name_;
  std::optional<std::filesystem::path> covers_dir_;
};

struct NewPlaylistOptions {
  const Theme* theme = nullptr;  // absent: current_theme()
  QString name;                  // shown in change-cover mode only
  QString cover_kind = QStringLiteral("auto");
  QString cover_value;
  QString mode = MODE_CREATE;                       // exactly MODE_CHANGE_COVER selects that mode
  std::optional<std::filesystem::path> covers_dir;  // absent: "covers" in the data folder
};

class NewPlaylistDialog : public QDialog {
  Q_OBJECT

 public:
  explicit NewPlaylistDialog(const NewPlaylistOptions& options = {}, QWidget* parent = nullptr);

  // (trimmed name, cover kind, cover value)
  std::tuple<QString, QString, QString> values() const;
  std::pair<QString, QString> selected_cover() const { return {kind_, value_}; }
  // Checks the first cell with this kind and value; false (and nothing changes) when none has.
  bool select_cover(const QString& kind, const QString& value = {});

  // Closes with Accepted only while the trimmed name is not empty.
  void accept() override;

  const std::vector<CoverCell*>& cells() const { return cells_; }
  QLineEdit* name_edit() const { return name_edit_; }
  QLabel* name_label() const { return name_label_; }
  QLabel* preview() const { return preview_; }
  QPushButton* ok_button() const { return ok_button_; }
  const QString& mode() const { return mode_; }

 private:
  QString current_name() const;
  void on_name_changed();
  void on_cell_toggled(CoverCell* cell, bool checked);
  void guarded_accept();
  void update_ok();
  void render_preview();

  Theme theme_;
  QString mode_;
  QString fixed_name_;
  QString kind_;
  QString value_;
  std::filesystem::path covers_dir_;
  std::vector<CoverCell*> cells_;
  QLineEdit* name_edit_ = nullptr;
  QLabel* name_label_ = nullptr;
  QLabel* preview_ = nullptr;
  QPushButton* ok_button_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace corvalen::ui
