#pragma once
// Playlist covers: the square, round-cornered picture of a playlist, drawn from an image in the
// covers folder, a colour, a palette style chosen by the user, or a palette style derived from
// the name (so the same name always gets the same cover). Colour covers carry the first two
// characters of the name; an automatic cover of a nameless playlist is a plain accent square.
//
// Rendered pixmaps live in a least-recently-used cache keyed by everything that changes the
// picture (kind, value, name, light or dark, device size, folder, the image file's modification
// time, radius), so a changed cover never needs an explicit flush. The cache and the renderers
// belong to the interface thread; the pure helpers (index, initials, style choice, image check)
// run anywhere.
//
// The cover value of an image cover is outside input (platform imports, restored device
// backups): only one plain file name that stays inside the covers folder is ever opened, and
// the picture is decoded only when its file size and declared dimensions are within bounds.
#include "ui/common/theme.h"

#include <QImage>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

namespace corvalen::storage {
struct Playlist;
}

namespace corvalen::ui {

// Measures of a cover and of a playlist list row (logical pixels).
inline constexpr int COVER_SIZE = Theme::Defaults::cover_size;  // 48
inline constexpr double COVER_RADIUS = 3.0;                     // corner radius at COVER_SIZE
inline constexpr int COVER_GAP = Theme::Defaults::cover_gap;    // 12, cover to texts
inline constexpr int ROW_PADDING = 8;
inline constexpr int ROW_HEIGHT = 64;
inline constexpr int CACHE_MAX = 256;  // most pixmaps the cache holds

// Bounds on an image cover before it is decoded.
inline constexpr int64_t COVER_IMAGE_MAX_BYTES = 16 * 1024 * 1024;
inline constexpr int COVER_IMAGE_MAX_EDGE = 8192;

// Every entry of COVER_STYLES under its id.
const std::map<QString, const CoverStyle*>& STYLES_BY_ID();

// The fields of a playlist that a cover and a list row read. A storage::Playlist converts to it;
// other lists (the import dialog's platform playlists) fill one themselves. Empty fields take the
// fallbacks: an automatic cover, a count of 0, the source "local".
struct PlaylistCard {
  QString name;
  int track_count = 0;
  QString source_type;
  QString cover_kind;
  QString cover_value;

  PlaylistCard() = default;
  PlaylistCard(QString name_, int track_count_ = 0, QString source_type_ = {}, QString cover_kind_ = {},
               QString cover_value_ = {});
  PlaylistCard(const storage::Playlist& playlist);  // NOLINT: a Playlist is a card
};

// An image cover read ahead of drawing, on a worker thread, where its folder lies on a device that
// may stop answering: the picture (null when the file was unusable), scaled down to at most
// COVER_READ_EDGE on its shorter side, the folder it was read from and the file's modification
// time. The last two key the cover cache in place of the file.
struct CoverImage {
  QImage image;
  QString folder;
  double mtime = 0.0;
};
inline constexpr int COVER_READ_EDGE = 256;

// Reads the image cover `value` of the folder with the checks and bounds of drawing one. Any thread.
CoverImage read_cover_image(const QString& value, const std::filesystem::path& covers_dir);

// The inputs of cover_pixmap beside the theme.
struct CoverRequest {
  QString kind = QStringLiteral("auto");  // empty counts as "auto"
  QString value{};
  QString name{};
  int size = COVER_SIZE;                              // edge in logical pixels
  double dpr = 1.0;                                   // the target's device pixel ratio
  std::optional<std::filesystem::path> covers_dir{};  // without a folder no image is drawn
  // The image cover read ahead: drawn in place of a file, and no folder is looked at.
  std::optional<CoverImage> image{};
  std::optional<double> radius{};  // none: COVER_RADIUS scaled to the size
  bool use_cache = true;
};

// The sizes a cover is rendered at: the ratio (at least 1), the logical edge (at least 1), the
// edge in device pixels (at least 8, halves to even) and the corner radius in device pixels (at
// least 1; by default COVER_RADIUS scaled to the edge).
struct CoverGeometry {
  double ratio = 1.0;
  int logical_size = COVER_SIZE;
  int render_size = COVER_SIZE;
  double render_radius = COVER_RADIUS;
};
CoverGeometry cover_geometry(int size, double dpr, const std::optional<double>& radius = std::nullopt);
// The pixel size of the initials for a render size: 18 at 48, halves to even, at least 8.
int initials_pixel_size(int render_size);

// A square pixmap of the cover, render_size device pixels wide, carrying its device pixel ratio;
// transparent outside the rounded square. A returned pixmap may be the cached one: never change
// it. Interface thread only.
QPixmap cover_pixmap(const Theme& theme, const CoverRequest& request = {});

// The cover of one playlist; without a folder the "covers" folder of the data folder is used
// (the data folder is created when missing, the covers folder is not).
QPixmap resolve_cover(const PlaylistCard& playlist, const Theme& theme, int size = COVER_SIZE, double dpr = 1.0,
                      const std::optional<std::filesystem::path>& covers_dir = std::nullopt);

// The palette index of a name, 0..11: SHA-1 of the trimmed, lower-cased name.
int auto_index(const QString& name);
const CoverStyle& auto_style(const QString& name);
// The first two characters of the name without its white space; "?" when none remain.
QString cover_initials(const QString& name);
// The style a colour cover is drawn with: the one `value` names when the kind allows it, else
// the name's style.
const CoverStyle& style_for(const QString& kind, const QString& value, const QString& name);
// Whether an image file can be tried: `value` is one safe file name, it stays inside the folder
// (no symlink out) and is a regular file of more than 0 bytes. Whether it decodes is found out
// only when it is loaded.
bool is_image_usable(const QString& value, const std::optional<std::filesystem::path>& covers_dir);
// Decodes an image cover within the bounds above; a null image for anything refused.
QImage load_cover_image(const std::filesystem::path& file);

void clear_cover_cache();
int cover_cache_size();

}  // namespace corvalen::ui
