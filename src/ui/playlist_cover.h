#pragma once
// The square, round-cornered cover of a playlist as a pixmap: an image from the covers folder, a
// solid colour, one of the twelve palette styles, or the style a name hashes to, with the name's
// first two characters as initials (a playlist without a name under an automatic cover is a plain
// accent square). Rendered covers go into a least-recently-used cache of 256. Interface thread
// only. Also the measures of a playlist list row.
#include "ui/theme.h"

#include <QFont>
#include <QPainterPath>
#include <QPixmap>
#include <QString>
#include <filesystem>
#include <map>
#include <optional>

class QPainter;

namespace corvalen::storage {
struct Playlist;
}

namespace corvalen::ui {

inline constexpr int COVER_SIZE = Theme::Defaults::cover_size;
inline constexpr int COVER_RADIUS = 3;
inline constexpr int COVER_GAP = Theme::Defaults::cover_gap;
inline constexpr int ROW_PADDING = 8;
inline constexpr int ROW_HEIGHT = 64;
inline constexpr int COVER_CACHE_MAX = 256;

// Every palette style under its id (built on first use, after the styles themselves).
const std::map<QString, CoverStyle>& styles_by_id();

// What cover_pixmap draws and how: the kind ("auto", "solid", "gradient", "image"; empty counts
// as "auto"), its value, the playlist's name, and the target's size, pixel ratio, covers folder,
// corner radius (absent: in proportion to 3 at 48 px) and whether the cache is used.
struct CoverRequest {
  QString kind = QStringLiteral("auto");
  QString value{};
  QString name{};
  int size = COVER_SIZE;
  double dpr = 1.0;
  std::optional<std::filesystem::path> covers_dir{};
  std::optional<double> radius{};
  bool use_cache = true;
};

// A square of `size` logical pixels at ratio max(1, dpr); never null, never fails for bad input.
// A returned pixmap may be the cached one: callers do not change it.
QPixmap cover_pixmap(const CoverRequest& request, const Theme& theme);
// The cover of a stored playlist; without a folder, the covers folder of the data folder.
QPixmap resolve_cover(const storage::Playlist& playlist, const Theme& theme, int size = COVER_SIZE, double dpr = 1.0,
                      const std::optional<std::filesystem::path>& covers_dir = std::nullopt);

// 0 … 11: SHA-1 of the trimmed, lower-cased name, first 32 bits, modulo the number of styles.
int auto_index(const QString& name);
const CoverStyle& auto_style(const QString& name);
// The first two characters of the name without white space; "?" when none remain.
QString cover_initials(const QString& name);
const CoverStyle& style_for(const QString& kind, const QString& value, const QString& name);
// A non-empty regular file `value` inside `covers_dir` (the name may not leave the folder).
bool is_image_usable(const QString& value, const std::optional<std::filesystem::path>& covers_dir);
void clear_cover_cache();

namespace detail {
int cover_cache_size();
QPainterPath _rounded_path(int render_size, double radius);
QFont _initials_font(int render_size);
}  // namespace detail

}  // namespace corvalen::ui
