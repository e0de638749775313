#pragma once
// Stand-in until the real status mascot lands: keeps the mood the window sets, shows nothing of
// its own. The real module replaces this file; the window then includes it instead.
#include <QLabel>
#include <QString>

namespace corvalen::ui {
namespace standin {

class FlashLabel : public QLabel {
 public:
  explicit FlashLabel(QWidget* parent = nullptr) : QLabel(parent) { setObjectName(QStringLiteral("flashMood")); }
  const QString& mood() const { return mood_; }
  void set_mood(const QString& mood) { mood_ = mood; }
  void stop() { mood_ = QStringLiteral("idle"); }

 private:
  QString mood_ = QStringLiteral("idle");
};

}  // namespace standin
using FlashLabel = standin::FlashLabel;
}  // namespace corvalen::ui
