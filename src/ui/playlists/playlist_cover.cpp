/*
 * Draws playlist covers and keeps the finished pixmaps in one least-recently-used cache. A request
 * becomes a geometry and a cache key; on a miss the image is tried first, then the accent square,
 * then a colour or palette style with initials, so a failed image still yields a cover. An image
 * read ahead by read_cover_image replaces the file in both the key and the drawing. The cache has
 * no lock, so cover_pixmap first checks that it runs on the application's thread.
 */
#include "ui/playlists/playlist_cover.h"

#include "application/import/platform_covers.h"

#include "base/paths.h"
#include "storage/playlist_repo.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <list>
#include <sys/stat.h>
#include <tuple>

namespace corvalen::ui {

namespace stdfs = std::filesystem;

PlaylistCard::PlaylistCard(QString name_, int track_count_, QString source_type_, QString cover_kind_,
                           QString cover_value_)
    : name(std::move(name_)),
      track_count(track_count_),
      source_type(std::move(source_type_)),
      cover_kind(std::move(cover_kind_)),
      cover_value(std::move(cover_value_)) {}

PlaylistCard::PlaylistCard(const storage::Playlist& playlist)
    : PlaylistCard(playlist.name, playlist.track_count, playlist.source_type, playlist.cover_kind,
                   playlist.cover_value) {}

// Built once on first use. The map points into COVER_STYLES instead of copying, and emplace would
// keep the first of two entries with the same id.
const std::map<QString, const CoverStyle*>& STYLES_BY_ID() {
  static const std::map<QString, const CoverStyle*> by_id = [] {
    std::map<QString, const CoverStyle*> out;
    for (const CoverStyle& style : COVER_STYLES) out.emplace(style.id, &style);
    return out;
  }();
  return by_id;
}

namespace {

// ---- the cache ----

struct CacheKey {
  QString kind;
  QString value;
  QString name;
  bool dark = false;
  int render_size = 0;
  QString covers_dir;
  double mtime = 0.0;
  double radius = 0.0;

  // A field that tells covers apart has to be in this tuple: left out, it would make two different
  // covers compare equal and hand out the wrong pixmap.
  auto tied() const { return std::tie(kind, value, name, dark, render_size, covers_dir, mtime, radius); }
  bool operator<(const CacheKey& other) const { return tied() < other.tied(); }
};

using CacheList = std::list<std::pair<CacheKey, QPixmap>>;

// Both containers hold the same keys. The index keeps list iterators, which stay valid while other
// entries are added, moved or erased, so a hit can be moved to the back without touching the
// index.
struct CoverCache {
  CacheList entries;  // least recently used first
  std::map<CacheKey, CacheList::iterator> index;
  bool post_routine = false;  // cleared with the application, before QPixmap support goes
};

CoverCache& cache() {
  static CoverCache c;
  return c;
}

void assert_interface_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() != app->thread())
    qFatal("corvalen: a playlist cover was drawn outside the interface thread");
}

// Runs while the application object is being destroyed. Resetting the flag lets store register the
// routine again should the process create another application.
void clear_with_application() {
  clear_cover_cache();
  cache().post_routine = false;
}

void store(const CacheKey& key, const QPixmap& pixmap) {
  CoverCache& c = cache();
  if (!c.post_routine && QCoreApplication::instance()) {
    qAddPostRoutine(clear_with_application);
    c.post_routine = true;
  }
  // An existing entry is removed first, since emplace on the index would keep the old iterator.
  if (const auto it = c.index.find(key); it != c.index.end()) {
    c.entries.erase(it->second);
    c.index.erase(it);
  }
  c.entries.emplace_back(key, pixmap);
  c.index.emplace(key, std::prev(c.entries.end()));
  // The key is read from the front entry, so the index entry goes before pop_front destroys it.
  // Adding a 257th pixmap drops the one unused for longest.
  while (c.entries.size() > static_cast<size_t>(CACHE_MAX)) {
    c.index.erase(c.entries.front().first);
    c.entries.pop_front();
  }
}

std::optional<QPixmap> lookup(const CacheKey& key) {
  CoverCache& c = cache();
  const auto it = c.index.find(key);
  if (it == c.index.end()) return std::nullopt;
  c.entries.splice(c.entries.end(), c.entries, it->second);  // now the most recently used
  return it->second->second;
}

// ---- geometry and drawing ----

QString kind_text(const QString& kind) { return kind.isEmpty() ? QStringLiteral("auto") : kind; }

bool is_auto(const QString& kind) { return kind.isEmpty() || kind == QLatin1String("auto"); }

// The modification time of the image the key names; 0.0 whenever there is none to read. Only a
// plain file name is looked at, so a hostile value never makes the key stat a path outside.
double image_mtime(const QString& kind, const QString& value, const std::optional<stdfs::path>& covers_dir) {
  if (kind != QLatin1String("image") || value.isEmpty() || !covers_dir || !fs::is_safe_component(value)) return 0.0;
  struct stat st {};
  // A failed stat also gives 0.0. The fallback cover of a missing file is thus kept under 0.0, and
  // a file that turns up later brings its own time and a new key.
  if (::stat((*covers_dir / fs::to_path(value)).c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

QPainterPath rounded_path(int render_size, double radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, render_size, render_size), radius, radius, Qt::AbsoluteSize);
  return path;
}

QFont initials_font(int render_size) {
  QFont font;
  font.setPixelSize(initials_pixel_size(render_size));
  font.setWeight(QFont::DemiBold);
  return font;
}

void draw_initials(QPainter& painter, int render_size, const QString& text, const Theme& theme) {
  QColor pen = token_color(theme.cover_initials_fg);
  pen.setAlpha(theme.cover_initials_alpha);
  painter.setFont(initials_font(render_size));
  painter.setPen(pen);
  painter.drawText(QRect(0, 0, render_size, render_size), Qt::AlignCenter, text);
}

// The image cover of the folder, decoded; null when there is none to draw.
QImage read_image(const QString& value, const std::optional<stdfs::path>& covers_dir) {
  if (!covers_dir || !is_image_usable(value, covers_dir)) return {};
  const std::optional<stdfs::path> file = fs::safe_join(*covers_dir, value);
  if (!file) return {};
  return load_cover_image(*file);
}

// Draws the picture into the shape, covering it; false when there is none to draw.
bool draw_image(QPainter& painter, const QPainterPath& shape, int render_size, const QImage& image) {
  if (image.isNull()) return false;
  // The shorter side fills the square and the overhang is centred. A 200 x 100 picture at render
  // size 48 becomes 96 x 48 and is drawn at x = (48 - 96) / 2 = -24, which cuts 24 pixels from
  // each side.
  const QImage scaled =
      image.scaled(render_size, render_size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  painter.save();
  painter.setClipPath(shape);
  // Integer division truncates toward zero: an odd overhang loses its extra pixel on the right
  // or at the bottom.
  painter.drawImage(QPoint((render_size - scaled.width()) / 2, (render_size - scaled.height()) / 2), scaled);
  painter.restore();
  return true;
}

}  // namespace

// ---- pure helpers ----

int auto_index(const QString& name) {
  // Trimming and lower-casing make " Jazz" and "jazz" share a cover. The first 8 hex digits are 32
  // bits, so they fit uint32_t, and the remainder picks the entry. Changing the number or order of
  // COVER_STYLES would therefore change automatic covers.
  const std::string digest = hash::sha1_hex(text::to_utf8(text::lower(text::strip(name))));
  const uint32_t head = static_cast<uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16));
  return static_cast<int>(head % COVER_STYLES.size());
}

const CoverStyle& auto_style(const QString& name) { return COVER_STYLES[static_cast<size_t>(auto_index(name))]; }

QString cover_initials(const QString& name) {
  std::u32string kept;
  // Works on whole code points, so a character outside the basic plane is not cut into half a
  // surrogate pair. "A 1st mix" gives "A1".
  for (char32_t c : text::to_u32(name)) {
    if (text::is_white(c)) continue;
    kept.push_back(c);
    if (kept.size() == 2) break;
  }
  return kept.empty() ? QStringLiteral("?") : text::from_u32(kept);
}

const CoverStyle& style_for(const QString& kind, const QString& value, const QString& name) {
  const auto& by_id = STYLES_BY_ID();
  // A style named by value counts only for an automatic cover or when its own kind equals the
  // requested one. A "solid" request naming a style of another kind falls through to the name's
  // style.
  if (const auto it = by_id.find(value); it != by_id.end() && (is_auto(kind) || it->second->kind == kind))
    return *it->second;
  return auto_style(name);
}

bool is_image_usable(const QString& value, const std::optional<stdfs::path>& covers_dir) {
  if (value.isEmpty() || !covers_dir || !fs::is_safe_component(value)) return false;
  const std::optional<stdfs::path> file = fs::safe_join(*covers_dir, value);
  if (!file) return false;
  std::error_code ec;
  if (!stdfs::is_regular_file(*file, ec) || ec) return false;
  const auto size = stdfs::file_size(*file, ec);
  return !ec && size > 0;
}

QImage load_cover_image(const stdfs::path& file) {
  std::error_code ec;
  const auto bytes = stdfs::file_size(file, ec);
  if (ec || bytes == 0 || bytes > static_cast<uintmax_t>(COVER_IMAGE_MAX_BYTES)) return {};
  QImageReader reader(fs::from_path(file));
  reader.setDecideFormatFromContent(true);
  // The dimensions are asked for before the pixels are decoded, so an oversized picture is refused
  // before its memory is needed. A file that declares no valid size is refused too, as there is
  // nothing to check.
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.width() > COVER_IMAGE_MAX_EDGE || declared.height() > COVER_IMAGE_MAX_EDGE)
    return {};
  return reader.read();
}

CoverImage read_cover_image(const QString& value, const stdfs::path& covers_dir) {
  CoverImage out;
  out.folder = fs::from_path(covers_dir);
  out.mtime = image_mtime(QStringLiteral("image"), value, covers_dir);
  // A 1024 x 512 picture ends up as 512 x 256. A null image has sides of 0, so it skips the
  // scaling and stays null.
  QImage image = read_image(value, covers_dir);
  // Kept beside the records for as long as they are shown: a large picture would hold megabytes
  // for a square of 48 pixels.
  if (std::min(image.width(), image.height()) > COVER_READ_EDGE)
    image = image.scaled(COVER_READ_EDGE, COVER_READ_EDGE, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  out.image = std::move(image);
  return out;
}

// ---- rendering ----

CoverGeometry cover_geometry(int size, double dpr, const std::optional<double>& radius) {
  CoverGeometry g;
  g.ratio = std::max(1.0, dpr > 0 ? dpr : 1.0);
  g.logical_size = std::max(1, size);
  // nearbyint rounds halves to even in the default rounding mode: 26 at ratio 1.25 is 32.5 and
  // gives 32, while 30 is 37.5 and gives 38.
  g.render_size = std::max(8, static_cast<int>(std::nearbyint(g.logical_size * g.ratio)));
  // A given radius is in logical pixels, like the default. Size 96 at ratio 2 gets 3 * 96 / 48 = 6
  // logical and 12 device pixels.
  const double radius_logical = radius ? *radius : COVER_RADIUS * g.logical_size / COVER_SIZE;
  g.render_radius = std::max(1.0, radius_logical * g.ratio);
  return g;
}

int initials_pixel_size(int render_size) {
  return std::max(8, static_cast<int>(std::nearbyint(render_size * 18.0 / COVER_SIZE)));
}

QPixmap cover_pixmap(const Theme& theme, const CoverRequest& request) {
  assert_interface_thread();
  const CoverGeometry geometry = cover_geometry(request.size, request.dpr, request.radius);
  const double ratio = geometry.ratio;
  const int render_size = geometry.render_size;
  const double render_radius = geometry.render_radius;

  // An empty kind becomes "auto" here, so both spellings share one cache entry.
  const QString kind = kind_text(request.kind);
  const bool image_kind = kind == QLatin1String("image");
  const CoverImage* ahead = request.image ? &*request.image : nullptr;
  // With an image read ahead, folder and time come from it and no stat reaches the folder. The
  // radius is rounded to thousandths so that tiny floating-point differences do not make separate
  // entries.
  const CacheKey key{kind,
                     request.value,
                     request.name,
                     theme.dark,
                     render_size,
                     ahead                ? ahead->folder
                     : request.covers_dir ? fs::from_path(*request.covers_dir)
                                          : QString(),
                     ahead ? ahead->mtime : image_mtime(kind, request.value, request.covers_dir),
                     std::round(render_radius * 1000.0) / 1000.0};
  if (request.use_cache)
    if (std::optional<QPixmap> hit = lookup(key)) return *hit;

  QPixmap pixmap(render_size, render_size);
  pixmap.fill(Qt::transparent);
  {
    // The painter has its own block because it must be finished before the pixmap is changed or
    // stored. The ratio is set after painting: until then the painter's units are device pixels,
    // in which render_size and render_radius are measured.
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const QPainterPath shape = rounded_path(render_size, render_radius);
    bool done = image_kind && draw_image(painter, shape, render_size,
                                         ahead ? ahead->image : read_image(request.value, request.covers_dir));
    // Only automatic covers take this branch. An image cover that cannot be drawn for a blank name
    // goes on to a palette style with "?" as its initials.
    if (!done && is_auto(kind) && text::is_blank(request.name)) {
      painter.fillPath(shape, token_color(theme.accent));
      done = true;
    }
    if (!done) {
      // A colour text after "solid" goes to QColor as it is, without validation.
      const bool raw_colour = kind == QLatin1String("solid") && request.value.startsWith(QLatin1Char('#'));
      const std::pair<QString, QString> colors = raw_colour
                                                     ? std::pair{request.value, request.value}
                                                     : style_for(kind, request.value, request.name).colors(theme);
      if (colors.first == colors.second) {
        painter.fillPath(shape, QColor(colors.first));
      } else {
        QLinearGradient gradient(0, 0, render_size, render_size);
        gradient.setColorAt(0.0, QColor(colors.first));
        gradient.setColorAt(1.0, QColor(colors.second));
        painter.fillPath(shape, gradient);
      }
      draw_initials(painter, render_size, cover_initials(request.name), theme);
    }
  }
  pixmap.setDevicePixelRatio(ratio);
  if (request.use_cache) store(key, pixmap);
  return pixmap;
}

QPixmap resolve_cover(const PlaylistCard& playlist, const Theme& theme, int size, double dpr,
                      const std::optional<stdfs::path>& covers_dir) {
  CoverRequest request;
  request.kind = playlist.cover_kind;
  // A stored picture is one of the cover cache's files; any other value draws the name's style.
  request.value = request.kind == QLatin1String("image") && !application::covers::is_cover_name(playlist.cover_value)
                      ? QString()
                      : playlist.cover_value;
  request.name = playlist.name;
  request.size = size;
  request.dpr = dpr;
  request.covers_dir = covers_dir ? *covers_dir : paths::data_dir() / "covers";
  return cover_pixmap(theme, request);
}

// Both containers go together, since the index holds iterators into the list. Pixmaps already
// handed out stay usable, as QPixmap shares its data by reference count.
void clear_cover_cache() {
  CoverCache& c = cache();
  c.index.clear();
  c.entries.clear();
}

int cover_cache_size() { return static_cast<int>(cache().entries.size()); }

}  // namespace corvalen::ui
