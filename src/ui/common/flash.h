#pragma once
// The status bar's small text-art cat: still while nothing runs, animated while a task runs, a
// short pleased or unhappy face when a task ends, then back to rest. Its timers run only while it
// is shown; with reduced motion it always shows the still cat. Without a font that has the cat's
// glyphs (or with CORVALEN_ASCII_FLASH on) it uses ASCII frames.
#include <QLabel>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <utility>
#include <vector>

class QTimer;

namespace corvalen::ui {

struct Theme;

// U+14DA U+160F U+15E2.
inline const QString CAT = QString::fromUtf8("ᓚᘏᗢ");
inline const QString FLASH_INTRO =
    QString::fromUtf8("小猫Flash 是帮你叼歌的小伙伴。它只在任务进行和完成时短暂回应，不打断操作。");

using FrameTable = std::vector<std::pair<QString, QStringList>>;  // mood -> frames, in table order
const FrameTable& MOOD_FRAMES();
const FrameTable& ASCII_FRAMES();
const std::map<QString, int>& INTERVAL_MS();
const std::map<QString, int>& TRANSIENT_MS();
const std::map<QString, QString>& ACCESSIBLE();

// The families tried for the cat's glyphs, in order.
const QStringList& CAT_FONT_CANDIDATES();

// Test seam: whether a font family has a glyph for a character (QRawFont::supportsCharacter);
// empty restores the real check. Returns the previous one.
std::function<bool(const QString& family, char32_t ch)> set_glyph_support(
    std::function<bool(const QString& family, char32_t ch)> check);

class FlashLabel : public QLabel {
  Q_OBJECT
 public:
  explicit FlashLabel(QWidget* parent = nullptr, const QString& mood = QStringLiteral("idle"));

  // Restyles from a token set and fixes the width again.
  void apply_theme(const Theme& theme);
  QString mood() const { return mood_; }
  // Shows a mood; one that is not in the table shows "idle", as does every mood under reduced motion.
  void set_mood(const QString& mood);
  // Stops both timers and returns to "idle".
  void stop();
  // Whether the label uses the ASCII frames (decided once, at construction).
  bool ascii() const { return frames_ == &ASCII_FRAMES(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  const QStringList& frames_of(const QString& mood) const;
  bool has_mood(const QString& mood) const;
  int max_width() const;
  void fix_width();
  void start_timers();
  void tick();

  QString mood_ = QStringLiteral("idle");
  int index_ = 0;
  QTimer* timer_ = nullptr;
  QTimer* settle_timer_ = nullptr;
  const FrameTable* frames_ = nullptr;
};

}  // namespace corvalen::ui
