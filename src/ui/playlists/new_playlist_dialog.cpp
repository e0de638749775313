/*
 * Builds the dialog that names a playlist and picks its cover. The checked cell drives everything:
 * its toggled signal stores kind and value in the dialog and redraws the preview, whether the
 * check came from a click, from select_cover or from the opening selection. Typing a name redraws
 * the cells and the preview and decides whether the OK button is enabled. The constructor's order
 * matters, since its signal handlers use widgets made further down.
 */
#include "ui/playlists/new_playlist_dialog.h"

#include "base/paths.h"
#include "ui/common/wrapped_text.h"
#include "ui/playlists/playlist_cover.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace corvalen::ui {

namespace {

struct PaletteEntry {
  QString kind;
  QString value;
  QString label;
};

// The automatic entry is always present, so the list is never empty. A current cover found neither
// there nor among the styles goes in front: kind "image" with value "a.png" becomes cell 0 and the
// automatic cover cell 1. "auto" with a stray value gets no cell of its own.
std::vector<PaletteEntry> palette_entries(const QString& kind, const QString& value) {
  std::vector<PaletteEntry> entries;
  entries.push_back({QStringLiteral("auto"), QString(), AUTO_LABEL});
  for (const CoverStyle& style : COVER_STYLES) entries.push_back({style.kind, style.id, style.label});
  const bool listed = std::any_of(entries.begin(), entries.end(),
                                  [&](const PaletteEntry& e) { return e.kind == kind && e.value == value; });
  if (kind != QLatin1String("auto") && !listed)
    entries.insert(entries.begin(), PaletteEntry{kind, value, QStringLiteral("当前封面")});
  return entries;
}

QLabel* caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("playlistFieldCaption"));
  return label;
}

}  // namespace

// ---- CoverCell ----

CoverCell::CoverCell(QString kind_, QString value_, QString label_, const Theme& theme, QString name,
                     std::optional<std::filesystem::path> covers_dir, QWidget* parent)
    : QToolButton(parent),
      kind(std::move(kind_)),
      value(std::move(value_)),
      label(std::move(label_)),
      theme_(theme),
      name_(std::move(name)),
      covers_dir_(std::move(covers_dir)) {
  setObjectName(QStringLiteral("coverSwatch"));
  setCheckable(true);
  // Exclusive among buttons with the same parent, so all cells of a palette must share one host
  // widget.
  setAutoExclusive(true);
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  setFixedSize(CELL_SIZE, CELL_SIZE);
  setIconSize(QSize(SWATCH_SIZE, SWATCH_SIZE));
  setToolTip(label);  // palette labels are the program's own texts
  setAccessibleName(QStringLiteral("封面：") + label);
  // Needs kind, value, name and theme, which the initialisers have set by now.
  refresh();
}

void CoverCell::set_name(const QString& name) {
  name_ = name;
  refresh();
}

// Asks for the cover at the widget's present pixel ratio, so the icon is drawn for the screen's
// real pixels.
void CoverCell::refresh() {
  CoverRequest request;
  request.kind = kind;
  request.value = value;
  request.name = name_;
  request.size = SWATCH_SIZE;
  request.dpr = devicePixelRatioF();
  request.covers_dir = covers_dir_;
  request.radius = SWATCH_RADIUS;
  setIcon(QIcon(cover_pixmap(theme_, request)));
}

void CoverCell::paintEvent(QPaintEvent* event) {
  // The button paints first; a badge drawn before it would be covered by the icon.
  QToolButton::paintEvent(event);
  if (!isChecked()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // In a 96-pixel cell the badge centre is (81, 15); with radius 9 it ends 6 pixels from the top
  // and right edges. The tick runs (77, 15), (80, 18), (85, 12).
  const int cx = width() - 15;
  const int cy = 15;
  painter.setPen(Qt::NoPen);
  painter.setBrush(token_color(theme_.accent));
  painter.drawEllipse(QPoint(cx, cy), 9, 9);
  QPen pen(token_color(theme_.accent_fg), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawLine(QPoint(cx - 4, cy), QPoint(cx - 1, cy + 3));
  painter.drawLine(QPoint(cx - 1, cy + 3), QPoint(cx + 4, cy - 3));
}

// ---- NewPlaylistDialog ----

NewPlaylistDialog::NewPlaylistDialog(const NewPlaylistOptions& options, QWidget* parent)
    : QDialog(parent),
      theme_(options.theme ? *options.theme : current_theme()),
      mode_(options.mode == MODE_CHANGE_COVER ? MODE_CHANGE_COVER : MODE_CREATE),
      fixed_name_(options.name),
      kind_(options.cover_kind.isEmpty() ? QStringLiteral("auto") : options.cover_kind),
      value_(options.cover_value),
      covers_dir_(options.covers_dir ? *options.covers_dir : paths::data_dir() / "covers") {
  // The initialisers have already reduced the mode to one of the two known values and copied the
  // theme, so the pointer in the options need not outlive this call.
  const bool create = mode_ == MODE_CREATE;
  const QString title = create ? QStringLiteral("新建歌单") : QStringLiteral("更换封面");
  setObjectName(QStringLiteral("newPlaylistDialog"));
  setWindowTitle(title);
  setMinimumWidth(780);
  setStyleSheet(dialog_qss(theme_));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(theme_.space_lg, theme_.space_md, theme_.space_lg, theme_.space_md);
  root->setSpacing(theme_.space_md);

  auto* title_label = new QLabel(title, this);
  title_label->setObjectName(QStringLiteral("dialogTitle"));
  root->addWidget(title_label);

  auto* name_row = new QHBoxLayout();
  name_row->setSpacing(theme_.space_sm);
  QLabel* name_caption = caption(QStringLiteral("歌单名称"), this);
  name_caption->setFixedWidth(64);
  name_row->addWidget(name_caption);
  // Exactly one of the two name widgets is made; the other pointer stays null, and current_name
  // goes by that.
  if (create) {
    name_edit_ = new QLineEdit(this);
    name_edit_->setObjectName(QStringLiteral("playlistNameEdit"));
    name_edit_->setPlaceholderText(QStringLiteral("例如：泳池训练 1000m"));
    // Lifts QLineEdit's default limit of 32767 characters, beyond which text would be cut.
    name_edit_->setMaxLength(std::numeric_limits<int>::max());
    // The handler uses the OK button, which is made further down: do not set text on this field
    // before then.
    connect(name_edit_, &QLineEdit::textChanged, this, [this] { on_name_changed(); });
    connect(name_edit_, &QLineEdit::returnPressed, this, [this] { guarded_accept(); });
    name_row->addWidget(name_edit_, 1);
  } else {
    // The name is outside text (imported playlists): shown as written, never as markup.
    name_label_ = wrapped_label(fixed_name_, this);
    name_label_->setObjectName(QStringLiteral("playlistNameValue"));
    name_row->addWidget(name_label_, 1);
  }
  root->addLayout(name_row);

  auto* cover_section = new QVBoxLayout();
  cover_section->setSpacing(theme_.space_sm);
  auto* palette_box = new QVBoxLayout();
  palette_box->setSpacing(theme_.space_xs);
  palette_box->addWidget(caption(QStringLiteral("封面"), this));
  auto* host = new QWidget(this);
  host->setObjectName(QStringLiteral("coverPalette"));
  auto* grid = new QGridLayout(host);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(theme_.space_sm);
  grid->setVerticalSpacing(theme_.space_sm);
  // Read after the name row exists, since it takes the text from the edit field in create mode.
  const QString name_now = current_name();
  int i = 0;
  for (const PaletteEntry& entry : palette_entries(kind_, value_)) {
    auto* cell = new CoverCell(entry.kind, entry.value, entry.label, theme_, name_now, covers_dir_, host);
    // Connected before any cell is checked, so that the opening selection below also passes
    // through the handler.
    connect(cell, &QToolButton::toggled, this, [this, cell](bool checked) { on_cell_toggled(cell, checked); });
    cells_.push_back(cell);
    // Fills rows of seven: the ninth entry (i = 8) lands in row 1, column 1.
    grid->addWidget(cell, i / COLUMNS, i % COLUMNS);
    ++i;
  }
  palette_box->addWidget(host);
  cover_section->addLayout(palette_box);

  auto* preview_row = new QHBoxLayout();
  preview_row->addStretch(1);
  auto* preview_box = new QVBoxLayout();
  preview_box->setSpacing(theme_.space_xs);
  preview_box->addWidget(caption(QStringLiteral("预览"), this), 0, Qt::AlignHCenter);
  preview_ = new QLabel(this);
  preview_->setObjectName(QStringLiteral("coverPreview"));
  preview_->setFixedSize(PREVIEW_SIZE, PREVIEW_SIZE);
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setStyleSheet(QStringLiteral("background: transparent; border: 1px solid ") + theme_.panel_border +
                          QStringLiteral("; border-radius: 4px;"));
  preview_box->addWidget(preview_);
  preview_row->addLayout(preview_box);
  preview_row->addStretch(1);
  cover_section->addLayout(preview_row);
  root->addLayout(cover_section);

  auto* hint = new QLabel(create ? QStringLiteral("封面按名称自动生成；也可以选一个颜色作为标记。")
                                 : QStringLiteral("选一个颜色标记，或保留当前封面。"),
                          this);
  hint->setObjectName(QStringLiteral("dialogHint"));
  hint->setWordWrap(true);
  root->addWidget(hint);

  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_button_ = buttons_->button(QDialogButtonBox::Ok);
  ok_button_->setText(create ? QStringLiteral("创建") : QStringLiteral("保存"));
  ok_button_->setObjectName(QStringLiteral("primaryAction"));
  ok_button_->setDefault(true);
  buttons_->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  for (QAbstractButton* b : buttons_->buttons()) b->setIcon(QIcon());  // texts only, as in every dialog
  connect(buttons_, &QDialogButtonBox::accepted, this, [this] { guarded_accept(); });
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  root->addWidget(buttons_);

  if (name_edit_) name_edit_->setFocus();
  // Disables OK at once in create mode, where the name starts empty and no text change has been
  // signalled yet.
  update_ok();

  // The initial selection: the cell of the cover given, else the first (the automatic cover for
  // "auto" with a stray value).
  CoverCell* initial = cells_.front();
  // Looks for an exact match of kind and value. A current cover outside the palette is found as
  // well, because palette_entries gave it a cell.
  for (CoverCell* cell : cells_) {
    if (cell->kind == kind_ && cell->value == value_) {
      initial = cell;
      break;
    }
  }
  initial->setChecked(true);
  // Takes over the cell's own values, so "auto" with a stray value ends as "auto" with an empty
  // one.
  kind_ = initial->kind;
  value_ = initial->value;
  render_preview();
}

// The name as typed or given, untrimmed; callers that test or return it trim it themselves.
QString NewPlaylistDialog::current_name() const { return name_edit_ ? name_edit_->text() : fixed_name_; }

std::tuple<QString, QString, QString> NewPlaylistDialog::values() const {
  return {current_name().trimmed(), kind_, value_};
}

// Sets no field itself: checking the cell triggers on_cell_toggled, which stores the cover and
// redraws the preview. A cell that is already checked sends no signal, but the result is still
// true.
bool NewPlaylistDialog::select_cover(const QString& kind, const QString& value) {
  for (CoverCell* cell : cells_) {
    if (cell->kind == kind && cell->value == value) {
      cell->setChecked(true);
      return true;
    }
  }
  return false;
}

// The test sits in the override so that a direct call to accept() obeys it too, not just the
// button and the Return key.
void NewPlaylistDialog::accept() {
  if (current_name().trimmed().isEmpty()) return;
  QDialog::accept();
}

void NewPlaylistDialog::on_name_changed() {
  const QString name = current_name();
  // Each cell passes the name on in its cover request, so all of them are refreshed, not only the
  // automatic one.
  for (CoverCell* cell : cells_) cell->set_name(name);
  render_preview();
  update_ok();
}

void NewPlaylistDialog::on_cell_toggled(CoverCell* cell, bool checked) {
  // Changing the selection toggles two cells, the one left and the one chosen. Only the chosen one
  // may store its cover.
  if (!checked) return;
  kind_ = cell->kind;
  value_ = cell->value;
  render_preview();
}

void NewPlaylistDialog::guarded_accept() {
  if (current_name().trimmed().isEmpty()) return;
  accept();
}

// Applies in change-cover mode as well: a blank fixed name keeps OK disabled.
void NewPlaylistDialog::update_ok() { ok_button_->setEnabled(!current_name().trimmed().isEmpty()); }

void NewPlaylistDialog::render_preview() {
  // The cells are connected before the preview label is made; a toggle in between would end here.
  if (!preview_) return;
  CoverRequest request;
  request.kind = kind_;
  request.value = value_;
  request.name = current_name();
  request.size = PREVIEW_SIZE;
  request.dpr = devicePixelRatioF();
  request.covers_dir = covers_dir_;
  request.radius = PREVIEW_RADIUS;
  preview_->setPixmap(cover_pixmap(theme_, request));
}

}  // namespace corvalen::ui
