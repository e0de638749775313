/*
 * Draws one clickable icon per registered platform and keeps its picture, tooltip and accessible
 * name in step with the login state. The bar turns stored credentials into a state string for each
 * icon; the icon stores it, rewrites its texts and repaints. Painting fetches the full-colour or
 * grey picture through two process-wide caches, one from platform id to file and one from file and
 * look to pixmap. The caches take no lock, so they belong to the GUI thread, as pixmaps do. Clicks
 * travel the other way, from the icon's signal to the bar's.
 */
#include "ui/platforms/platform_status.h"

#include "base/logging_setup.h"
#include "ui/common/icon.h"
#include "providers/platform/registry.h"
#include "ui/common/tooltip_text.h"
#include "util/fs.h"

#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <list>
#include <stdexcept>

namespace corvalen::ui {

namespace {

Logger& log() {
  static Logger& l = get_log("ui.platform_status");
  return l;
}

// A small least-recently-used map; with three platforms in two looks nothing is ever dropped.
template <class Key, class Value>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}
  // A hit moves to the front, so the back is always the entry unused for longest. The pointer
  // stays good until that entry is evicted or the cache is cleared; callers here copy the value at
  // once.
  const Value* find(const Key& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries_.end()) return nullptr;
    // Splicing relinks the node without copying the value.
    entries_.splice(entries_.begin(), entries_, it);
    return &entries_.front().second;
  }
  // Does not look for an existing key: callers put only after find has missed, otherwise the key
  // would be held twice.
  const Value& put(const Key& key, Value value) {
    entries_.emplace_front(key, std::move(value));
    if (entries_.size() > capacity_) entries_.pop_back();
    return entries_.front().second;
  }
  void clear() { entries_.clear(); }

 private:
  std::size_t capacity_;
  std::list<std::pair<Key, Value>> entries_;
};

LruCache<QString, std::optional<std::filesystem::path>>& path_cache() {
  static LruCache<QString, std::optional<std::filesystem::path>> cache(8);
  return cache;
}

// Never destroyed: pixmaps must not outlive the application object at exit.
LruCache<std::pair<QString, bool>, QPixmap>& pixmap_cache() {
  static auto* cache = new LruCache<std::pair<QString, bool>, QPixmap>(8);
  return *cache;
}

}  // namespace

const std::vector<std::pair<QString, QString>>& PLATFORM_ICON_FILES() {
  static const std::vector<std::pair<QString, QString>> files = {
      {QStringLiteral("netease"), QStringLiteral("netease.png")},
      {QStringLiteral("qq"), QStringLiteral("qq.png")},
      {QStringLiteral("xiaoyuzhou"), QStringLiteral("xiaoyuzhou.png")},
  };
  return files;
}

std::optional<std::filesystem::path> platform_icon_path(const QString& platform_id) {
  // The cached value is itself optional: a null pointer means not looked up yet, while a hit
  // holding nothing means the id is known to have no icon.
  if (const auto* hit = path_cache().find(platform_id)) return *hit;
  std::optional<std::filesystem::path> found;
  const auto& files = PLATFORM_ICON_FILES();
  const auto it = std::find_if(files.begin(), files.end(), [&](const auto& e) { return e.first == platform_id; });
  if (it != files.end() && !it->second.isEmpty()) found = resource_path({QStringLiteral("platform_icons"), it->second});
  return path_cache().put(platform_id, found);
}

int dimmed_grey(int red, int green, int blue) {
  // Rounding happens twice, and both steps shape the result. For (200, 100, 50) the sum is 124.2,
  // taken to 124; times 0.55 that is 68.2, so the grey is 68. White gives 255, then 140.25, so
  // 140.
  const double first = std::nearbyint(0.299 * red + 0.587 * green + 0.114 * blue);
  const double second = std::nearbyint(first * 0.55);
  return std::clamp(static_cast<int>(second), 0, 255);
}

QPixmap _filtered_platform_pixmap(const QString& path_str, bool dimmed) {
  const std::pair<QString, bool> key{path_str, dimmed};
  if (const auto* hit = pixmap_cache().find(key)) return *hit;
  QPixmap pixmap(path_str);
  // A picture that failed to load is stored under its key as well, so repaints do not try the file
  // again.
  if (pixmap.isNull() || !dimmed) return pixmap_cache().put(key, pixmap);
  // This format keeps colour unmultiplied by alpha, so the grey can be computed from the channels
  // directly and half-transparent edges come out right. It also makes each pixel one QRgb, which
  // the row cast below relies on.
  QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb px = row[x];
      const int alpha = qAlpha(px);
      // A fully transparent pixel shows no colour, so it is left as it is.
      if (alpha == 0) continue;
      const int grey = dimmed_grey(qRed(px), qGreen(px), qBlue(px));
      row[x] = qRgba(grey, grey, grey, alpha);
    }
  }
  return pixmap_cache().put(key, QPixmap::fromImage(image));
}

// Icons already built keep the path they found in their constructor; after a reset they only load
// the picture anew at the next paint.
void reset_platform_icon_caches() {
  path_cache().clear();
  pixmap_cache().clear();
}

// ---- PlatformStatusIcon ------------------------------------------------------------------------

PlatformStatusIcon::PlatformStatusIcon(const QString& platform_id, const Theme& theme, QWidget* parent)
    : ClickTarget(parent), _platform_id(platform_id), _theme(theme) {
  setObjectName(QStringLiteral("platformStatusIcon_") + platform_id);
  // 24 plus 4 on both sides gives a fixed square of 32; the padding leaves room for the focus
  // ring.
  const int side = ICON_SIZE + PADDING * 2;
  setFixedSize(side, side);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  _icon_path = platform_icon_path(platform_id);
  if (_icon_path)
    log().info("平台状态图标: platform=%s path=%s", platform_id, fs::from_path(*_icon_path));
  else
    log().warning("平台状态图标缺失: platform=%s", platform_id);
  _update_accessible();
}

QString PlatformStatusIcon::_platform_label() const { return providers::platform::platform_label(_platform_id); }

// The fields are set first because both texts are built from them. Leaving out nickname and user
// id clears the old ones, so a logged-out icon keeps no trace of the last account.
void PlatformStatusIcon::set_state(const QString& state, const QString& nickname, const QString& user_id) {
  _state = state;
  _nickname = nickname;
  _user_id = user_id;
  _update_accessible();
  _update_tooltip();
  update();
}

void PlatformStatusIcon::apply_theme(const Theme& theme) {
  _theme = theme;
  _update_tooltip();
  update();
}

namespace {

// Falls back from nickname to user id to a plain "logged in" text, so the name is never blank.
QString who_of(const QString& nickname, const QString& user_id) {
  if (!nickname.isEmpty()) return nickname;
  if (!user_id.isEmpty()) return user_id;
  return QStringLiteral("已登录");
}

}  // namespace

// Any state other than "logged_in" and "expired" reads as logged out, here and in the tooltip.
void PlatformStatusIcon::_update_accessible() {
  const QString label = _platform_label();
  if (_state == QLatin1String("logged_in"))
    setAccessibleName(label + QStringLiteral("：") + who_of(_nickname, _user_id) + QStringLiteral("，点击管理账号"));
  else if (_state == QLatin1String("expired"))
    setAccessibleName(label + QStringLiteral("：登录已过期，点击重新登录"));
  else
    setAccessibleName(label + QStringLiteral("：未登录，点击登录"));
}

void PlatformStatusIcon::_update_tooltip() {
  const QString label = _platform_label();
  QString text;
  if (_state == QLatin1String("logged_in")) {
    QString detail;
    // With both known the detail reads "label · nickname（UID id）"; with the id alone, "label · UID
    // id"; otherwise who_of supplies the nickname or the plain text.
    if (!_nickname.isEmpty() && !_user_id.isEmpty())
      detail = label + QStringLiteral(" · ") + _nickname + QStringLiteral("（UID ") + _user_id + QStringLiteral("）");
    else if (!_user_id.isEmpty())
      detail = label + QStringLiteral(" · UID ") + _user_id;
    else
      detail = label + QStringLiteral(" · ") + who_of(_nickname, _user_id);
    text = detail + QStringLiteral("\n点击打开账号页");
  } else if (_state == QLatin1String("expired")) {
    text = label + QStringLiteral(" · 登录已过期\n点击重新扫码登录");
  } else {
    text = label + QStringLiteral(" · 未登录\n点击扫码登录");
  }
  setToolTip(plain_tooltip(text));
}

QSize PlatformStatusIcon::sizeHint() const { return {ICON_SIZE + PADDING * 2, ICON_SIZE + PADDING * 2}; }
QSize PlatformStatusIcon::minimumSizeHint() const { return sizeHint(); }

QPixmap PlatformStatusIcon::_icon_pixmap(bool dimmed) const {
  // Without an icon file the null pixmap comes back, and paintEvent then shows just the plain
  // rounded plate.
  if (!_icon_path) return {};
  return _filtered_platform_pixmap(fs::from_path(*_icon_path), dimmed);
}

void PlatformStatusIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);  // ends with the scope, also when a step throws
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // For the 32 pixel widget this runs from 0.5 to 31.5, so the centre is (16, 16) and the icon
  // square covers 4 to 28.
  const QRectF rect = QRectF(this->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPointF centre = rect.center();
  const QRectF icon_rect(centre.x() - ICON_SIZE / 2.0, centre.y() - ICON_SIZE / 2.0, ICON_SIZE, ICON_SIZE);
  QPainterPath path;
  path.addRoundedRect(icon_rect, 5.0, 5.0);
  painter.setPen(Qt::NoPen);
  // The plate goes down first, so transparent parts of the picture show the panel colour.
  painter.setBrush(token_color(panel_solid(_theme)));
  painter.drawPath(path);
  const QPixmap pixmap = _icon_pixmap(_state != QLatin1String("logged_in"));
  if (!pixmap.isNull()) {
    // The clip rounds the picture's corners and must be undone before the ring, which lies outside
    // the icon square and would otherwise be cut away.
    painter.save();
    painter.setClipPath(path);
    painter.drawPixmap(icon_rect, pixmap, QRectF(pixmap.rect()));
    painter.restore();
  }
  if (_state == QLatin1String("expired")) _draw_expired_dot(painter, icon_rect);
  if (hovered() || hasFocus()) {
    QPen pen(token_color(_theme.accent));
    pen.setWidthF(1.5);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The ring's line runs 1.5 outside the icon, from 2.5 to 29.5, and its radius grows from 5 to
    // 6.5 to stay parallel to the plate's corners.
    painter.drawRoundedRect(icon_rect.adjusted(-1.5, -1.5, 1.5, 1.5), 6.5, 6.5);
  }
}

void PlatformStatusIcon::_draw_expired_dot(QPainter& painter, const QRectF& icon_rect) const {
  const double side = 7.0;
  // Sits one pixel in from the bottom right corner: with the icon ending at 28, the dot covers 20
  // to 27.
  const QRectF dot(icon_rect.right() - side - 1.0, icon_rect.bottom() - side - 1.0, side, side);
  painter.setPen(Qt::NoPen);
  painter.setBrush(token_color(_theme.warn_fg));
  painter.drawEllipse(dot);
  // A thin outline in the window colour sets the dot off from the picture beneath it.
  QPen ring(token_color(_theme.window_bg));
  ring.setWidthF(1.0);
  painter.setPen(ring);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(dot);
}

void PlatformStatusIcon::activate() { Q_EMIT clicked(_platform_id); }

// ---- PlatformStatusBar -------------------------------------------------------------------------

PlatformStatusBar::PlatformStatusBar(const Theme* theme, QWidget* parent)
    : QWidget(parent), _theme(theme ? *theme : current_theme(this)) {
  setObjectName(QStringLiteral("platformStatusBar"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  for (const QString& id : providers::platform::platform_ids()) {
    auto* icon = new PlatformStatusIcon(id, _theme, this);
    // Signal to signal: the platform id passes through unchanged, so one connection to the bar
    // serves all icons.
    connect(icon, &PlatformStatusIcon::clicked, this, &PlatformStatusBar::icon_clicked);
    // The icons are children of the bar, which deletes them; this list only points at them.
    _icons.emplace_back(id, icon);
    layout->addWidget(icon);
  }
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("音乐平台状态"));
}

PlatformStatusIcon* PlatformStatusBar::icon(const QString& platform_id) const {
  for (const auto& [id, icon] : _icons)
    if (id == platform_id) return icon;
  throw std::out_of_range("no platform status icon: " + platform_id.toStdString());
}

void PlatformStatusBar::apply_theme(const Theme& theme) {
  _theme = theme;
  for (const auto& entry : _icons) entry.second->apply_theme(theme);
}

void PlatformStatusBar::update_states(const providers::platform::CredentialMap& accounts,
                                      const std::set<QString>& expired) {
  // Walks the icons, not the accounts, so a platform whose credential has gone is set back to
  // logged out. An id in `expired` without a stored credential also ends up logged out.
  for (const auto& [id, icon] : _icons) {
    const auto it = std::find_if(accounts.begin(), accounts.end(), [&](const auto& e) { return e.first == id; });
    if (it == accounts.end()) {
      icon->set_state(QStringLiteral("logged_out"));
      continue;
    }
    const auto& credential = it->second;
    icon->set_state(expired.count(id) ? QStringLiteral("expired") : QStringLiteral("logged_in"), credential.nickname,
                    credential.user_id);
  }
}

// An expired login does not count.
bool PlatformStatusBar::logged_in_any() const {
  return std::any_of(_icons.begin(), _icons.end(),
                     [](const auto& e) { return e.second->state() == QLatin1String("logged_in"); });
}

void PlatformStatusBar::set_enabled(bool enabled) {
  for (const auto& entry : _icons) entry.second->setEnabled(enabled);
}

}  // namespace corvalen::ui
