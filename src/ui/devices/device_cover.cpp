/*
 * Turns a device label into a rounded picture of its kind. The label is matched against KEYWORDS
 * to get a category, COVERS names that category's file, and cover_dir finds the folder that holds
 * it. device_cover_pixmap runs this path only when its cache has no entry, then crops, scales and
 * clips the picture and stores the result. The credits functions use the same folder or the
 * built-in text.
 */
#include "ui/devices/device_cover.h"

#include "base/logging_setup.h"
#include "ui/common/icon.h"
#include "util/fs.h"
#include "util/text.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>
#include <tuple>

namespace corvalen::ui {

namespace stdfs = std::filesystem;

// Order decides between overlapping labels: "Shokz OpenSwim" contains both "swim" and "shokz" and
// becomes a swim cover because that row comes first. Words must be lower case, since category_for
// lowers the label before it compares.
const std::vector<std::pair<QString, QStringList>> KEYWORDS = {
    {COVER_SWIM,
     {QStringLiteral("swim"), QStringLiteral("swimming"), QStringLiteral("open swim"), QStringLiteral("openswim"),
      QStringLiteral("游泳"), QStringLiteral("泳"), QStringLiteral("防水")}},
    {COVER_BONE,
     {QStringLiteral("shokz"), QStringLiteral("韶音"), QStringLiteral("aftershokz"), QStringLiteral("after shokz"),
      QStringLiteral("bone"), QStringLiteral("骨传导"), QStringLiteral("conduction"), QStringLiteral("xiaomi"),
      QStringLiteral("小米")}},
    {COVER_MP3,
     {QStringLiteral("mp3"), QStringLiteral("mp-3"), QStringLiteral("player"), QStringLiteral("播放器"),
      QStringLiteral("ipod"), QStringLiteral("walkman"), QStringLiteral("随身听")}},
};

// Each category that category_for can return needs a row here; without one, cover_file gives an
// empty name.
const std::vector<std::pair<QString, QString>> COVERS = {
    {COVER_BONE, QStringLiteral("bone-conduction.jpg")},
    {COVER_SWIM, QStringLiteral("swim-headphones.jpg")},
    {COVER_MP3, QStringLiteral("mp3-player.jpg")},
    {COVER_GENERIC, QStringLiteral("headphones-generic.jpg")},
};

const QString CREDITS_FALLBACK = QStringLiteral(
    "设备歌单封面素材：\n"
    "· 骨传导耳机（示意图）— Corvalen 项目绘制，与程序相同的许可，程序自带\n"
    "· 游泳耳机（示意图）— Corvalen 项目绘制，与程序相同的许可，程序自带\n"
    "· MP3 播放器（示意图）— Corvalen 项目绘制，与程序相同的许可，程序自带\n"
    "· 通用头戴耳机（示意图）— Corvalen 项目绘制，与程序相同的许可，程序自带\n"
    "\n"
    "图片为本项目自绘的示意图，仅用于区分设备类别。");

namespace {

Logger& log() { return get_log("ui.device_cover"); }

// (category, logical size, ratio in hundredths, radius).
using Key = std::tuple<QString, int, long long, double>;

// Entries stay until clear_device_cover_cache, so the map grows with each new combination of
// category, size, ratio and radius.
std::map<Key, QPixmap>& cache() {
  static std::map<Key, QPixmap> c;
  return c;
}

// The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
// place is simply passed over.
bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

QString cover_file(const QString& category) {
  for (const auto& [c, file] : COVERS)
    if (c == category) return file;
  return {};
}

}  // namespace

std::optional<stdfs::path> cover_dir() {
  const ResourceRoots roots = resource_roots();
  std::vector<stdfs::path> candidates;
  if (roots.package_dir) candidates.push_back(*roots.package_dir / "resources" / "device_covers");
  candidates.push_back(roots.executable_dir / "corvalen" / "resources" / "device_covers");
  candidates.push_back(roots.executable_dir / "resources" / "device_covers");
  // An empty path would turn the candidate into a relative one, looked up from the working
  // directory.
  if (roots.unpack_dir && !roots.unpack_dir->empty())
    candidates.push_back(*roots.unpack_dir / "corvalen" / "resources" / "device_covers");
  for (const stdfs::path& c : candidates)
    if (is_dir(c)) return c;
  return std::nullopt;
}

// A missing or blank label contains no keyword and falls through to the generic category. Words
// match anywhere in the text, not only as whole words.
QString category_for(const std::optional<QString>& label) {
  const QString text = label ? text::lower(text::strip(*label)) : QString();
  for (const auto& [category, words] : KEYWORDS)
    for (const QString& word : words)
      if (text.contains(word)) return category;
  return COVER_GENERIC;
}

std::optional<stdfs::path> cover_path(const QString& label) {
  const std::optional<stdfs::path> dir = cover_dir();
  if (!dir) return std::nullopt;
  const stdfs::path file = *dir / fs::to_path(cover_file(category_for(label)));
  if (!is_file(file)) return std::nullopt;
  return file;
}

QString credits_markdown() {
  if (const std::optional<stdfs::path> dir = cover_dir()) {
    try {
      // The try also covers the decoding, so a failure in either step leads to the built-in text.
      if (const std::optional<std::string> bytes = fs::read_file_if_exists(*dir / "CREDITS.md", 1 << 20))
        return text::from_utf8(*bytes);
    } catch (const std::exception&) {
      // An unreadable file counts as no file.
    }
  }
  return CREDITS_FALLBACK;
}

QString credits_summary() { return CREDITS_FALLBACK; }

std::optional<QPixmap> device_cover_pixmap(const QString& label, int size, std::optional<double> radius,
                                           std::optional<double> dpr) {
  // A missing, zero or smaller ratio becomes 1.0, so a picture is never rendered below its logical
  // size.
  const double ratio = std::max(1.0, dpr && *dpr != 0 ? *dpr : 1.0);
  const int logical = std::max(1, size);
  // The default radius grows with the size, 3 at 48 pixels: a size of 32 gives 2.
  const double radius_logical = radius ? *radius : 3.0 * logical / 48.0;
  const QString category = category_for(label);
  // Built from the category, not the label, so devices of one kind share an entry. The ratio is
  // stored as a whole number, 1.25 as 125, which avoids comparing nearly equal doubles. A hit
  // returns before any file is touched.
  const Key key{category, logical, std::llround(ratio * 100), radius_logical};
  if (const auto hit = cache().find(key); hit != cache().end()) return hit->second;

  const std::optional<stdfs::path> path = cover_path(label);
  // Both failure returns come before the cache is filled, so the next call looks for the file
  // again and logs again.
  if (!path) {
    log().info("设备封面素材缺失: category=%s", category);
    return std::nullopt;
  }
  const QImage picture(fs::from_path(*path));
  if (picture.isNull()) {
    log().warning("设备封面解码失败: %s", *path);
    return std::nullopt;
  }
  // Size in real pixels: 48 at ratio 1.25 gives 60.
  const int render = std::max(8, static_cast<int>(std::nearbyint(logical * ratio)));
  // Cropping to a square first is what lets IgnoreAspectRatio scale without distortion.
  const QImage square = picture.copy(detail::centre_square(picture.size()))
                            .scaled(render, render, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // Needs an alpha channel, because the corners outside the clip stay transparent.
  QImage out(render, render, QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  {
    // The block ends the painter before `out` is converted. `out` still has a pixel ratio of 1
    // here, so the radius is scaled by hand: 3 at ratio 1.25 becomes 3.75.
    QPainter painter(&out);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const double r = std::max(1.0, radius_logical * ratio);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, render, render), r, r);
    painter.setClipPath(clip);
    painter.drawImage(0, 0, square);
  }
  QPixmap pixmap = QPixmap::fromImage(out);
  // Makes the 60 real pixels of the example take up 48 logical ones when drawn.
  pixmap.setDevicePixelRatio(ratio);
  cache().emplace(key, pixmap);
  return pixmap;
}

namespace detail {

// A 300 by 200 picture gives side 200 at x 50, y 0. With an odd surplus the division rounds down,
// so the extra column or row is cut from the right or bottom.
QRect centre_square(const QSize& picture) {
  const int side = std::min(picture.width(), picture.height());
  return {(picture.width() - side) / 2, (picture.height() - side) / 2, side, side};
}

int device_cover_cache_size() { return static_cast<int>(cache().size()); }
void clear_device_cover_cache() { cache().clear(); }

}  // namespace detail

}  // namespace corvalen::ui
