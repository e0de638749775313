/*
 * Drives a small state machine whose state is a mood name, used as the key into the frame,
 * interval, duration and accessible-name tables. The constructor picks a font and one of two frame
 * tables, and set_mood() then resets the state and shows the first frame. One timer steps through
 * frames and a second returns short-lived moods to rest. Timers start only when the label is
 * visible, so a mood set while hidden waits for showEvent(), and hiding drops back to idle.
 */
#include "ui/common/flash.h"

#include "ui/common/theme.h"
#include "util/seam.h"

#include <QFont>
#include <QFontMetrics>
#include <QRawFont>
#include <QTimer>
#include <algorithm>

namespace corvalen::ui {

namespace {

const QString IDLE = QStringLiteral("idle");

Seam<std::function<bool(const QString&, char32_t)>>& glyph_seam() {
  static Seam<std::function<bool(const QString&, char32_t)>> s;
  return s;
}

bool family_supports(const QString& family, char32_t ch) {
  // An installed check replaces the font query altogether, so results need not depend on the fonts
  // of the machine.
  if (const auto check = glyph_seam().get()) return check(family, ch);
  QFont font(family);
  font.setPixelSize(12);
  // QRawFont stands for one physical font, so a glyph that Qt would borrow from a fallback font
  // does not count.
  return QRawFont::fromFont(font).supportsCharacter(ch);
}

// An environment switch is on for "yes", "true", "1" or "on", blanks and letter case aside.
bool switch_on(const char* name) {
  const QString v = qEnvironmentVariable(name).trimmed().toLower();
  return v == QLatin1String("yes") || v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("on");
}

bool reduce_motion() { return switch_on("CORVALEN_REDUCE_MOTION"); }
bool use_ascii() { return switch_on("CORVALEN_ASCII_FLASH"); }

}  // namespace

// "idle" must stay first, because frames_of() falls back to the first entry. A mood added here
// also needs an entry in INTERVAL_MS() and ACCESSIBLE(), whose at() throws for a missing key.
const FrameTable& MOOD_FRAMES() {
  static const FrameTable t = {
      {QStringLiteral("idle"), {CAT}},
      {QStringLiteral("run"),
       {CAT + QString::fromUtf8("·"), CAT + QString::fromUtf8("··"), CAT + QString::fromUtf8("···")}},
      {QStringLiteral("sleep"), {CAT + QStringLiteral(" z")}},
      {QStringLiteral("happy"), {QStringLiteral("(^_^)")}},
      {QStringLiteral("error"), {QStringLiteral("(>_<)")}},
  };
  return t;
}

const FrameTable& ASCII_FRAMES() {
  static const FrameTable t = {
      {QStringLiteral("idle"), {QStringLiteral("=^.^=")}},
      {QStringLiteral("run"), {QStringLiteral("=^.^=."), QStringLiteral("=^.^=.."), QStringLiteral("=^.^=...")}},
      {QStringLiteral("sleep"), {QStringLiteral("=^-.-^= z")}},
      {QStringLiteral("happy"), {QStringLiteral("(^_^)")}},
      {QStringLiteral("error"), {QStringLiteral("(>_<)")}},
  };
  return t;
}

// Milliseconds per frame; 0 means that the mood does not animate.
const std::map<QString, int>& INTERVAL_MS() {
  static const std::map<QString, int> m = {{QStringLiteral("idle"), 0},
                                           {QStringLiteral("run"), 450},
                                           {QStringLiteral("sleep"), 0},
                                           {QStringLiteral("happy"), 0},
                                           {QStringLiteral("error"), 0}};
  return m;
}

// Moods that end by themselves. One that is absent here, such as "run" or "sleep", stays until
// another call changes it.
const std::map<QString, int>& TRANSIENT_MS() {
  static const std::map<QString, int> m = {{QStringLiteral("happy"), 1500}, {QStringLiteral("error"), 1500}};
  return m;
}

const std::map<QString, QString>& ACCESSIBLE() {
  static const std::map<QString, QString> m = {{QStringLiteral("idle"), QStringLiteral("任务状态：就绪")},
                                               {QStringLiteral("run"), QStringLiteral("任务状态：正在下载")},
                                               {QStringLiteral("sleep"), QStringLiteral("任务状态：下载已暂停")},
                                               {QStringLiteral("happy"), QStringLiteral("任务状态：操作完成")},
                                               {QStringLiteral("error"), QStringLiteral("任务状态：操作未完成")}};
  return m;
}

const QStringList& CAT_FONT_CANDIDATES() {
  static const QStringList c = {QStringLiteral("Euphemia UCAS"), QStringLiteral("Noto Sans Canadian Aboriginal"),
                                QStringLiteral("Segoe UI Historic"), QStringLiteral("Apple Symbols")};
  return c;
}

std::function<bool(const QString&, char32_t)> set_glyph_support(std::function<bool(const QString&, char32_t)> check) {
  return glyph_seam().set(std::move(check));
}

FlashLabel::FlashLabel(QWidget* parent, const QString& mood) : QLabel(parent) {
  setObjectName(QStringLiteral("flashMood"));
  setAlignment(Qt::AlignCenter);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &FlashLabel::tick);
  settle_timer_ = new QTimer(this);
  settle_timer_->setSingleShot(true);
  // The end of a short mood takes the same path as an explicit stop().
  connect(settle_timer_, &QTimer::timeout, this, &FlashLabel::stop);

  QFont chosen = font();
  chosen.setPixelSize(12);
  bool covered = false;
  const QStringList installed = installed_font_families();
  for (const QString& family : CAT_FONT_CANDIDATES()) {
    // QFont silently substitutes another font for a family that is not installed, so the glyph
    // test would otherwise judge the substitute.
    if (!installed.contains(family, Qt::CaseSensitive)) continue;
    // Walking by QChar is enough because the three characters lie below U+10000, so each is a
    // single UTF-16 unit.
    const bool all = std::all_of(CAT.begin(), CAT.end(), [&](QChar c) { return family_supports(family, c.unicode()); });
    if (all) {
      chosen = QFont(family);
      chosen.setPixelSize(12);
      covered = true;
      break;
    }
  }
  setFont(chosen);
  // frames_ must be set before the next two calls, which both read through it.
  frames_ = covered && !use_ascii() ? &MOOD_FRAMES() : &ASCII_FRAMES();
  fix_width();
  set_mood(mood);
}

bool FlashLabel::has_mood(const QString& mood) const {
  return std::any_of(frames_->begin(), frames_->end(), [&](const auto& e) { return e.first == mood; });
}

const QStringList& FlashLabel::frames_of(const QString& mood) const {
  for (const auto& [name, frames] : *frames_)
    if (name == mood) return frames;
  return frames_->front().second;
}

// An unknown name is replaced first, then reduced motion overrides whatever is left. The variable
// is read again on each call.
void FlashLabel::set_mood(const QString& requested) {
  QString mood = has_mood(requested) ? requested : IDLE;
  if (reduce_motion()) mood = IDLE;
  // Repeating the current mood does not restart its timers: a second "happy" after 1000 ms still
  // ends 1500 ms after the first. The text test lets the constructor through, since mood_ already
  // equals "idle" while the label is still blank.
  if (mood == mood_ && !text().isEmpty()) return;
  mood_ = mood;
  index_ = 0;
  // Both timers stop before the new mood starts. Otherwise "error" followed by "run" within 1500
  // ms would be sent back to idle by the old settle timer.
  timer_->stop();
  settle_timer_->stop();
  setText(frames_of(mood).front());
  const QString accessible = ACCESSIBLE().at(mood);
  setAccessibleName(accessible);
  setToolTip(FLASH_INTRO + QLatin1Char('\n') + accessible);
  if (isVisible()) start_timers();
}

void FlashLabel::start_timers() {
  const bool still = reduce_motion();
  const int interval = INTERVAL_MS().at(mood_);
  // "run" has three frames at 450 ms, so one round takes 1350 ms.
  if (interval != 0 && frames_of(mood_).size() > 1 && !still) timer_->start(interval);
  if (const auto it = TRANSIENT_MS().find(mood_); it != TRANSIENT_MS().end() && !still)
    settle_timer_->start(it->second);
}

void FlashLabel::tick() {
  const QStringList& frames = frames_of(mood_);
  // With three frames the index goes 0, 1, 2 and back to 0.
  index_ = (index_ + 1) % static_cast<int>(frames.size());
  setText(frames.at(index_));
}

void FlashLabel::stop() {
  // The timers are stopped here as well, because set_mood() returns early when the label is
  // already idle.
  timer_->stop();
  settle_timer_->stop();
  set_mood(IDLE);
}

// Measures the frames of every mood, not just the current one, so that neither a mood change nor
// an animation step shifts the neighbouring widgets. The 8 pixels are slack around the widest
// frame.
int FlashLabel::max_width() const {
  const QFontMetrics fm(font());
  int widest = 0;
  for (const auto& entry : *frames_)
    for (const QString& frame : entry.second) widest = std::max(widest, fm.horizontalAdvance(frame));
  return widest + 8;
}

void FlashLabel::fix_width() { setFixedWidth(max_width()); }

void FlashLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  fix_width();
  // Starts the timers of a mood that was set while hidden; the 1500 ms of "happy" then count from
  // the moment it is shown.
  start_timers();
}

void FlashLabel::hideEvent(QHideEvent* event) {
  // Showing the label again therefore starts from idle, unless a mood is set in between.
  stop();
  QLabel::hideEvent(event);
}

void FlashLabel::apply_theme(const Theme& theme) {
  // The family chosen for its glyphs is written into the sheet, so that a font rule inherited from
  // elsewhere does not replace it.
  const QString family = font().family();
  setStyleSheet(QStringLiteral("QLabel#flashMood { color: %1; font-size: %2px; font-weight: %3; font-family: \"%4\"; "
                               "background: transparent; }")
                    .arg(theme.text_muted)
                    .arg(theme.font_small)
                    .arg(theme.weight_body)
                    .arg(family));
  // Applies the sheet's font now. The measurement that follows would otherwise use the old size
  // and weight.
  ensurePolished();
  fix_width();
}

}  // namespace corvalen::ui
