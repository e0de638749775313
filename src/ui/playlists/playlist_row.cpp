/*
 * Paints a playlist row by hand and blanks the list item behind it. The setters store a value and
 * request a repaint; paintEvent then obtains the cover, moves a left edge past the optional check
 * circle and passes positions to the drawing helpers. The delegate covers the layer below, letting
 * the style draw the item without content that would show through the row.
 */
#include "ui/playlists/playlist_row.h"

#include "ui/playlists/playlist_panel.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <algorithm>
#include <cmath>

namespace corvalen::ui {

// The playlist argument is moved into playlist_ first, so count_ and source_ must read the member,
// not the emptied argument. Members initialise in declaration order, so playlist_ has to stay
// declared ahead of both.
PlaylistRow::PlaylistRow(PlaylistCard playlist, const Theme& theme, const PlaylistRowOptions& options, QWidget* parent)
    : QWidget(parent),
      playlist_(std::move(playlist)),
      theme_(theme),
      covers_dir_(options.covers_dir),
      count_(options.count ? *options.count : playlist_.track_count),
      source_(playlist_.source_type.isEmpty() ? QStringLiteral("local") : playlist_.source_type),
      meta_override_(options.meta_override),
      checkable_(options.checkable),
      checked_(options.checked) {
  setObjectName(QStringLiteral("computerPlaylistRow"));
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  // The texts are painted, with no child labels to expose them, so this name is what a screen
  // reader gets.
  setAccessibleName(playlist_.name + QLatin1Char(' ') + QString::number(count_) + QStringLiteral(" 首 · ") +
                    playlist_badge(source_));
}

void PlaylistRow::set_cover(const QString& kind, const QString& value) {
  playlist_.cover_kind = kind;
  playlist_.cover_value = value;
  update();
}

void PlaylistRow::set_meta_text(const QString& text) {
  meta_override_ = text;
  update();
}

void PlaylistRow::set_checked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  update();
}

void PlaylistRow::apply_theme(const Theme& theme) {
  theme_ = theme;
  update();
}

QString PlaylistRow::meta_text() const {
  if (meta_override_ && !meta_override_->isEmpty()) return *meta_override_;
  return QString::number(count_) + QStringLiteral(" 首 · ") + playlist_badge(source_);
}

void PlaylistRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QPixmap cover = resolve_cover(playlist_, theme_, COVER, devicePixelRatioF(), covers_dir_);
  const int top = (height() - COVER) / 2;
  int left = ROW_PADDING;
  if (checkable_) {
    _draw_check(painter, theme_, left, top);
    left += CHECK_SIZE + CHECK_GAP;
  }
  // Drawing into a fixed rectangle scales the pixmap to COVER logical pixels whatever its own
  // resolution. The dot follows because it must lie on top of the cover.
  painter.drawPixmap(QRect(left, top, COVER, COVER), cover);
  _draw_source_dot(painter, left, top);
  const int text_left = left + COVER + COVER_GAP;
  // The floor of 10 keeps the width positive when the row is narrower than its cover and paddings.
  const int text_width = std::max(10, width() - text_left - ROW_PADDING);
  _draw_texts(painter, theme_, text_left, text_width);
  painter.end();
}

void PlaylistRow::_draw_check(QPainter& painter, const Theme& theme, int left, int top) const {
  const QRectF box(left, top + (COVER - CHECK_SIZE) / 2, CHECK_SIZE, CHECK_SIZE);
  if (checked_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(token_color(theme.accent));
    painter.drawEllipse(box);
    painter.setPen(QPen(token_color(theme.accent_fg), 2.0, Qt::SolidLine, Qt::RoundCap));
    const QPointF corner = box.topLeft();
    // The two strokes meet at (8, 13) and form the tick. The points are fixed for a CHECK_SIZE of
    // 18 and do not scale with it.
    painter.drawLine(corner + QPointF(4, 9), corner + QPointF(8, 13));
    painter.drawLine(corner + QPointF(8, 13), corner + QPointF(15, 5));
  } else {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(token_color(theme.control_border), 1.5));
    painter.drawEllipse(box);
  }
  painter.setPen(Qt::NoPen);
}

void PlaylistRow::_draw_source_dot(QPainter& painter, int left, int top) const {
  // With a dot of 8 the box starts 7 pixels inside the cover's right and lower edges and so
  // overhangs each by 1.
  const QRectF box(left + COVER - SOURCE_DOT + 1, top + COVER - SOURCE_DOT + 1, SOURCE_DOT, SOURCE_DOT);
  QColor ring = token_color(theme_.cover_dot_ring_fg);
  ring.setAlpha(theme_.cover_dot_ring_alpha);
  painter.setPen(QPen(ring, 1.5));
  painter.setBrush(token_color(playlist_source_color(theme_, source_)));
  painter.drawEllipse(box);
  painter.setPen(Qt::NoPen);
}

void PlaylistRow::_draw_texts(QPainter& painter, const Theme& theme, int left, int width) const {
  QFont name_font = font();
  name_font.setPixelSize(theme.font_body);
  name_font.setWeight(QFont::Medium);
  QFont meta_font = font();
  meta_font.setPixelSize(theme.font_small);
  const QFontMetrics name_metrics(name_font);
  const QFontMetrics meta_metrics(meta_font);
  // The metrics must come from the font that draws the name, or the ellipsis would be placed for
  // the wrong width.
  const QString name = name_metrics.elidedText(playlist_.name, Qt::ElideRight, width);
  const int name_h = name_metrics.height();
  const int meta_h = meta_metrics.height();
  // The 2 is the gap between the lines. A remainder of 21 gives 10.5, floored to 10; a block
  // taller than the row gives a negative value, raised to 0 so the name starts at the top edge.
  const int block_top = std::max(0, static_cast<int>(std::floor((ROW_HEIGHT - (name_h + meta_h + 2)) / 2.0)));

  painter.setFont(name_font);
  painter.setPen(token_color(theme.text));
  painter.drawText(QRect(left, block_top, width, name_h), Qt::AlignLeft | Qt::AlignVCenter, name);
  painter.setFont(meta_font);
  painter.setPen(token_color(theme.text_muted));
  painter.drawText(QRect(left, block_top + name_h + 2, width, meta_h), Qt::AlignLeft | Qt::AlignVCenter, meta_text());
}

void PlaylistItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QStyleOptionViewItem copy(option);
  initStyleOption(&copy, index);
  // Clearing has to follow initStyleOption, which fills text and icon from the model. The copy is
  // needed because the option passed in is const.
  copy.text = QString();
  copy.icon = QIcon();
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &copy, painter, option.widget);
}

}  // namespace corvalen::ui
