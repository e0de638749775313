/*
 * Draws playlist covers and keeps the finished pixmaps for reuse. A request is first turned into
 * real-pixel measures and a cache key; on a miss the picture is tried first, then the plain accent
 * square, then a palette or solid colour with initials, so an unreadable picture still ends in a
 * drawn cover. A stored playlist takes the same path after its fields are copied into a request.
 * The cache is one static object without a lock, shared by drawing, clearing and counting.
 */
#include "ui/playlist_cover.h"

#include "base/paths.h"
#include "storage/playlist_repo.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/text.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <system_error>
#include <tuple>

namespace corvalen::ui {

namespace stdfs = std::filesystem;

namespace {

const QString AUTO = QStringLiteral("auto");

// kind, value, name, dark, render size, covers folder, file time, radius in thousandths.
using Key = std::tuple<QString, QString, QString, bool, int, QString, double, long long>;

// The index holds one iterator for each list entry, so both must change together. List iterators
// survive moves and the removal of other entries, which lets the index stay untouched on a hit.
// The key is also stored in the list, so that eviction can find its index entry.
struct Cache {
  std::list<std::pair<Key, QPixmap>> entries;  // least recently used first
  std::map<Key, std::list<std::pair<Key, QPixmap>>::iterator> index;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::optional<stdfs::path> image_file(const QString& value, const std::optional<stdfs::path>& covers_dir) {
  if (value.isEmpty() || !covers_dir) return std::nullopt;
  // A cover name comes from a stored record: it may not lead out of the covers folder.
  return fs::safe_join(*covers_dir, value);
}

// Part of the cache key: a picture rewritten under the same name gets a new time and is drawn
// again. A file that is missing or cannot be read counts as 0.0.
double file_time(const QString& value, const std::optional<stdfs::path>& covers_dir) {
  const std::optional<stdfs::path> file = image_file(value, covers_dir);
  if (!file) return 0.0;
  std::error_code ec;
  const auto t = stdfs::last_write_time(*file, ec);
  if (ec) return 0.0;
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void draw_initials(QPainter& painter, int render_size, const QString& text, const Theme& theme) {
  QColor pen(theme.cover_initials_fg);
  pen.setAlpha(theme.cover_initials_alpha);
  painter.setPen(pen);
  painter.setFont(detail::_initials_font(render_size));
  painter.drawText(QRect(0, 0, render_size, render_size), Qt::AlignCenter, text);
}

}  // namespace

// If two styles shared an id, emplace would keep the first.
const std::map<QString, CoverStyle>& styles_by_id() {
  static const std::map<QString, CoverStyle> by_id = [] {
    std::map<QString, CoverStyle> out;
    for (const CoverStyle& s : COVER_STYLES) out.emplace(s.id, s);
    return out;
  }();
  return by_id;
}

// Takes the first eight hex digits as an unsigned number, so the remainder is never negative. With
// twelve styles a digest starting 0000001d gives 29 % 12 = 5. Trimming and lower-casing come
// first, so " Swim" and "swim" share a style.
int auto_index(const QString& name) {
  const std::string digest = hash::sha1_hex(text::to_utf8(text::lower(text::strip(name))));
  const uint32_t head = static_cast<uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16));
  return static_cast<int>(head % COVER_STYLES.size());
}

const CoverStyle& auto_style(const QString& name) { return COVER_STYLES[size_t(auto_index(name))]; }

// Works on code points, so a character outside the 16-bit range is not split in half. " A b c"
// gives "Ab".
QString cover_initials(const QString& name) {
  std::u32string kept;
  for (char32_t c : text::to_u32(name)) {
    if (text::is_white(c)) continue;
    kept.push_back(c);
    if (kept.size() == 2) break;
  }
  return kept.empty() ? QStringLiteral("?") : text::from_u32(kept);
}

// A known style id counts only if its kind agrees with the one asked for; an empty or "auto" kind
// accepts any id. Everything else falls back to the style of the name.
const CoverStyle& style_for(const QString& kind, const QString& value, const QString& name) {
  const auto found = styles_by_id().find(value);
  if (found != styles_by_id().end() && (kind.isEmpty() || kind == AUTO || found->second.kind == kind))
    return found->second;
  return auto_style(name);
}

// The error-code overloads keep a vanished file from throwing. Whether the content decodes is not
// tested here; cover_pixmap finds that out when it loads the picture.
bool is_image_usable(const QString& value, const std::optional<stdfs::path>& covers_dir) {
  const std::optional<stdfs::path> file = image_file(value, covers_dir);
  if (!file) return false;
  std::error_code ec;
  if (!stdfs::is_regular_file(*file, ec) || ec) return false;
  const auto size = stdfs::file_size(*file, ec);
  return !ec && size > 0;
}

QPixmap cover_pixmap(const CoverRequest& r, const Theme& theme) {
  const QString kind = r.kind.isEmpty() ? AUTO : r.kind;
  const double ratio = std::max(1.0, r.dpr);
  const int logical = std::max(1, r.size);
  // Size 96 at ratio 1.5 renders 144 real pixels; the default radius is 3 * 96 / 48 = 6 logical,
  // so 9 real pixels.
  const int render = std::max(8, static_cast<int>(std::nearbyint(logical * ratio)));
  const double radius_logical = r.radius ? *r.radius : double(COVER_RADIUS) * logical / COVER_SIZE;
  const double render_radius = std::max(1.0, radius_logical * ratio);

  const bool image_kind = kind == QLatin1String("image");
  // The kind is already normalised, so "" and "auto" share an entry. The radius goes in as a whole
  // number (3.75 becomes 3750) to keep comparisons exact.
  const Key key{kind,
                r.value,
                r.name,
                theme.dark,
                render,
                r.covers_dir ? fs::from_path(*r.covers_dir) : QString(),
                image_kind ? file_time(r.value, r.covers_dir) : 0.0,
                std::llround(render_radius * 1000)};
  Cache& c = cache();
  if (r.use_cache) {
    if (const auto hit = c.index.find(key); hit != c.index.end()) {
      // Moves the entry to the most recently used end without copying it; the iterator in the
      // index stays valid.
      c.entries.splice(c.entries.end(), c.entries, hit->second);
      return hit->second->second;
    }
  }

  QPixmap pixmap(render, render);
  // A new pixmap has undefined content; this also leaves the corners outside the shape clear.
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const QPainterPath shape = detail::_rounded_path(render, render_radius);
    bool drawn = false;
    if (image_kind && is_image_usable(r.value, r.covers_dir)) {
      const QPixmap image(fs::from_path(*image_file(r.value, r.covers_dir)));
      if (!image.isNull()) {
        // Scales until the shorter side fills the square, then centres it: 300 x 200 at 60 pixels
        // becomes 90 x 60, drawn at x = -15, and the clip cuts 15 pixels off each side.
        const QPixmap scaled = image.scaled(render, render, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        painter.save();
        painter.setClipPath(shape);
        painter.drawPixmap((render - scaled.width()) / 2, (render - scaled.height()) / 2, scaled);
        painter.restore();
        drawn = true;
      }
    }
    if (!drawn && kind == AUTO && text::is_blank(r.name)) {
      painter.fillPath(shape, QColor(theme.accent));
      drawn = true;
    }
    // Also reached by an image that was unusable or did not decode, which then normally gets the
    // style of its name.
    if (!drawn) {
      std::pair<QString, QString> colours;
      if (kind == QLatin1String("solid") && r.value.startsWith(QLatin1Char('#')))
        colours = {r.value, r.value};
      else
        colours = style_for(kind, r.value, r.name).colors(theme);
      if (colours.first == colours.second) {
        painter.fillPath(shape, QColor(colours.first));
      } else {
        QLinearGradient gradient(0, 0, render, render);
        gradient.setColorAt(0.0, QColor(colours.first));
        gradient.setColorAt(1.0, QColor(colours.second));
        painter.fillPath(shape, gradient);
      }
      draw_initials(painter, render, cover_initials(r.name), theme);
    }
  }
  // Set only after painting: with the ratio already in place the painter would scale its
  // coordinates, while all measures above are real pixels.
  pixmap.setDevicePixelRatio(ratio);
  if (r.use_cache) {
    c.entries.emplace_back(key, pixmap);
    c.index[key] = std::prev(c.entries.end());
    while (c.entries.size() > size_t(COVER_CACHE_MAX)) {
      // The index entry goes first, because its key is read from the list entry that is removed
      // next.
      c.index.erase(c.entries.front().first);
      c.entries.pop_front();
    }
  }
  return pixmap;
}

// Radius and cache use keep their defaults, so these covers have the proportional corner and are
// cached.
QPixmap resolve_cover(const storage::Playlist& playlist, const Theme& theme, int size, double dpr,
                      const std::optional<stdfs::path>& covers_dir) {
  const stdfs::path folder = covers_dir ? *covers_dir : paths::data_dir() / "covers";
  return cover_pixmap({.kind = playlist.cover_kind.isEmpty() ? AUTO : playlist.cover_kind,
                       .value = playlist.cover_value,
                       .name = playlist.name,
                       .size = size,
                       .dpr = dpr,
                       .covers_dir = folder},
                      theme);
}

void clear_cover_cache() {
  cache().entries.clear();
  cache().index.clear();
}

namespace detail {

int cover_cache_size() { return static_cast<int>(cache().entries.size()); }

QPainterPath _rounded_path(int render_size, double radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, render_size, render_size), radius, radius, Qt::AbsoluteSize);
  return path;
}

QFont _initials_font(int render_size) {
  QFont font;
  // 18 pixels at the standard cover size, in proportion elsewhere: 144 rendered pixels give 54.
  // Very small covers stay at 8.
  font.setPixelSize(std::max(8, static_cast<int>(std::nearbyint(render_size * 18.0 / COVER_SIZE))));
  font.setWeight(QFont::DemiBold);
  return font;
}

}  // namespace detail

}  // namespace corvalen::ui
