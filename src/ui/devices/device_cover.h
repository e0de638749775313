#pragma once
// Device cover pictures: a device playlist without a cover of its own shows a picture of the
// device's kind, chosen by keywords in the device's label or alias (swimming headphones,
// bone-conduction headphones, a music player, or generic headphones). The pictures are the
// project's own drawings in resources/device_covers, rendered as rounded squares of list-cover size
// in their own colours, and cached. Also the credits of those pictures. Interface thread only.
// Logs through "corvalen.ui.device_cover".
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::ui {

inline const QString COVER_SWIM = QStringLiteral("swim");
inline const QString COVER_BONE = QStringLiteral("bone");
inline const QString COVER_MP3 = QStringLiteral("mp3");
inline const QString COVER_GENERIC = QStringLiteral("generic");

// (category, lower-case keywords), tried in this order; the first pair with a word inside the
// label wins.
extern const std::vector<std::pair<QString, QStringList>> KEYWORDS;
// Category → picture file in the cover folder.
extern const std::vector<std::pair<QString, QString>> COVERS;
// The built-in short credits (plain text, for the help menu).
extern const QString CREDITS_FALLBACK;

// The first existing folder resources/device_covers among the program's places; absent when none.
std::optional<std::filesystem::path> cover_dir();
// "swim", "bone", "mp3" or "generic".
QString category_for(const std::optional<QString>& label);
// The picture of the label's category when it is an existing regular file.
std::optional<std::filesystem::path> cover_path(const QString& label);
// CREDITS.md of the cover folder, else the built-in text.
QString credits_markdown();
// Always the built-in text; reads no file.
QString credits_summary();

// The label's picture as a rounded square of `size` logical pixels at device pixel ratio `dpr`,
// the centre square of the picture. Absent when the picture is missing or cannot be decoded; the
// caller then draws its own fallback. Results are cached per category, size, ratio and radius;
// failures are not.
std::optional<QPixmap> device_cover_pixmap(const QString& label, int size = 48,
                                           std::optional<double> radius = std::nullopt,
                                           std::optional<double> dpr = 1.0);

namespace detail {
// The square that is shown of a picture of this size.
QRect centre_square(const QSize& picture);
// Entries in the pixmap cache; and emptying it (tests and benchmarks only).
int device_cover_cache_size();
void clear_device_cover_cache();
}  // namespace detail

}  // namespace corvalen::ui
