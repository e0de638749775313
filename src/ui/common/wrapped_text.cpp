#include "ui/common/wrapped_text.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::ui {

namespace {

// The longest stretch, in characters, that a line keeps without a place to wrap: narrower than
// the narrowest dialog and tooltip, however wide its letters.
constexpr int MAX_UNBROKEN = 40;
constexpr char16_t ZERO_WIDTH_SPACE = 0x200B;

// The positions in `text` before which a place to wrap goes: after every MAX_UNBROKEN characters
// (a pair of surrogates counts as one and is never split) between two places where the text may
// wrap already.
std::vector<qsizetype> break_positions(const QString& text) {
  std::vector<qsizetype> out;
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
  qsizetype start = 0;
  for (qsizetype end = breaks.toNextBoundary(); end != -1; end = breaks.toNextBoundary()) {
    int run = 0;
    for (qsizetype i = start; i < end; ++i) {
      const QChar c = text.at(i);
      if (run == MAX_UNBROKEN && !c.isLowSurrogate()) {
        out.push_back(i);
        run = 0;
      }
      if (!c.isHighSurrogate()) ++run;
    }
    start = end;
  }
  return out;
}

QString with_breaks_at(const QString& text, const std::vector<qsizetype>& positions) {
  QString out;
  out.reserve(text.size() + qsizetype(positions.size()));
  qsizetype from = 0;
  for (const qsizetype at : positions) {
    out += QStringView(text).mid(from, at - from);
    out += QChar(ZERO_WIDTH_SPACE);
    from = at;
  }
  out += QStringView(text).mid(from);
  return out;
}

// Whether `copied` is what a copy makes of `shown`: the copy of a label's selection is its plain
// text, with line and paragraph separators as line breaks and non-breaking spaces as blanks.
bool copied_as(QChar copied, QChar shown) {
  if (copied == shown) return true;
  if (copied == QLatin1Char('\n')) return shown == QChar::LineSeparator || shown == QChar::ParagraphSeparator;
  return copied == QLatin1Char(' ') && shown == QChar::Nbsp;
}

// What set_wrapped_text put on a label, kept beside it (a child of the label). A copy of the
// label's selection goes to the clipboard with the places to wrap in it; this puts the selected
// text as written there instead, whether the copy came from the keyboard, the context menu or a
// mouse selection (the X11 selection).
class WrittenText : public QObject {
 public:
  explicit WrittenText(QLabel& label) : QObject(&label), label_(label) {
    if (qGuiApp)
      connect(QGuiApplication::clipboard(), &QClipboard::changed, this,
              [this](QClipboard::Mode mode) { restore(mode); });
  }

  void set(QString written, QString shown, std::vector<qsizetype> positions) {
    written_ = std::move(written);
    shown_ = std::move(shown);
    // Where the places to wrap stand in the shown text.
    for (size_t k = 0; k < positions.size(); ++k) positions[k] += qsizetype(k);
    inserted_ = std::move(positions);
  }

  // The text as written while the label still shows what was set through here.
  std::optional<QString> written() const {
    if (label_.text() != shown_) return std::nullopt;
    return written_;
  }

 private:
  void restore(QClipboard::Mode mode) {
    if (inserted_.empty() || label_.text() != shown_ || !label_.hasSelectedText()) return;
    const qsizetype start = label_.selectionStart();
    const qsizetype length = label_.selectedText().size();
    QClipboard* board = QGuiApplication::clipboard();
    const QString copied = board->text(mode);
    if (start < 0 || start + length > shown_.size() || copied.size() != length) return;
    QString restored;
    restored.reserve(length);
    auto next = std::lower_bound(inserted_.begin(), inserted_.end(), start);
    for (qsizetype i = 0; i < length; ++i) {
      const qsizetype at = start + i;
      if (next != inserted_.end() && *next == at) {
        if (copied.at(i) != QChar(ZERO_WIDTH_SPACE)) return;  // not this label's copy
        ++next;
        continue;
      }
      if (!copied_as(copied.at(i), shown_.at(at))) return;
      restored += copied.at(i);
    }
    if (restored.size() != copied.size()) board->setText(restored, mode);
  }

  QLabel& label_;
  QString written_;
  QString shown_;
  std::vector<qsizetype> inserted_;
};

WrittenText* written_of(const QLabel& label) {
  for (QObject* child : label.children())
    if (auto* written = dynamic_cast<WrittenText*>(child)) return written;
  return nullptr;
}

}  // namespace

QString with_break_points(const QString& text) { return with_breaks_at(text, break_positions(text)); }

void set_wrapped_text(QLabel& label, const QString& text) {
  label.setTextFormat(Qt::PlainText);
  label.setWordWrap(true);
  std::vector<qsizetype> positions = break_positions(text);
  const QString shown = with_breaks_at(text, positions);
  WrittenText* written = written_of(label);
  // A text that needs no place to wrap needs no one to keep it, unless an earlier one did.
  if (!written && !positions.empty()) written = new WrittenText(label);
  if (written) written->set(text, shown, std::move(positions));
  label.setText(shown);
}

QLabel* wrapped_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  set_wrapped_text(*label, text);
  return label;
}

QString written_text(const QLabel& label) {
  if (const WrittenText* written = written_of(label))
    if (std::optional<QString> text = written->written()) return *text;
  return label.text();
}

}  // namespace corvalen::ui
