#pragma once
// A layout that places its items left to right at their size hints and starts a new line when the
// next item no longer fits; it answers height-for-width, so its widget grows as it narrows. One
// gap serves between the items of a line and between lines; QLayout's own spacing is not used.
#include <QLayout>
#include <QList>

namespace corvalen::ui {

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int spacing = 8);
  ~FlowLayout() override;  // deletes the items it still holds

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;

 private:
  // One pass over the items inside `rect`; moves them unless `test_only`. Returns the height used.
  int do_layout(const QRect& rect, bool test_only) const;

  QList<QLayoutItem*> items_;
  int spacing_;
};

}  // namespace corvalen::ui
