#pragma once
// A music folder as a checkable, pill-shaped chip that shows the folder's name elided to its width
// and the full path in its tooltip; and the group that wraps chips with a flow layout and caps
// each chip at a share of its own width. The look comes from the application sheet's
// "QPushButton#folderChip" rules.
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace corvalen::ui {

class FlowLayout;

inline constexpr double CHIP_MAX_WIDTH_RATIO = 0.32;
inline constexpr int CHIP_MIN_WIDTH = 96;
inline constexpr int CHIP_GAP = 8;

class FolderChip : public QPushButton {
  Q_OBJECT
 public:
  FolderChip(const QString& label, const QString& path, const QString& kind, bool checked = true,
             QWidget* parent = nullptr);

  const QString& full_label() const { return full_label_; }
  const QString& path() const { return path_; }
  // The caller's tag, kept unchanged and never read by the chip.
  const QString& kind() const { return kind_; }

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString full_label_;
  QString path_;
  QString kind_;
};

class FolderChipGroup : public QWidget {
  Q_OBJECT
 public:
  explicit FolderChipGroup(QWidget* parent = nullptr);

  void add_chip(FolderChip* chip);
  // A new list of the chips in the order they were added.
  QList<FolderChip*> chips() const { return chips_; }
  FlowLayout* flow() const { return flow_; }

  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  FlowLayout* flow_ = nullptr;
  QList<FolderChip*> chips_;
};

}  // namespace corvalen::ui
