/*
 * Finds resource files by trying a list of folders in order, and builds icons from what it finds.
 * Every lookup goes through resource_path(), which takes its roots from an installed override or
 * from the running executable. Failures come back as an absent path or an empty icon, so callers
 * have no exception to handle for a missing or broken symbol.
 */
#include "ui/common/icon.h"

#include "ui/common/theme.h"
#include "util/fs.h"
#include "util/seam.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QStringDecoder>
#include <QSvgRenderer>
#include <exception>
#include <system_error>

namespace corvalen::ui {

namespace stdfs = std::filesystem;

namespace {

Seam<std::function<ResourceRoots()>>& roots_seam() {
  static Seam<std::function<ResourceRoots()>> s;
  return s;
}

ResourceRoots real_roots() {
  ResourceRoots roots;
  std::error_code ec;
  // On Linux this link leads to the running executable, whatever the working directory is. If it
  // cannot be resolved, the working directory stands in. The two optional roots stay absent, which
  // leaves two candidate folders.
  const stdfs::path exe = stdfs::canonical("/proc/self/exe", ec);
  roots.executable_dir = ec ? stdfs::current_path(ec) : exe.parent_path();
  return roots;
}

}  // namespace

ResourceRoots resource_roots() {
  if (const auto roots = roots_seam().get()) return roots();
  return real_roots();
}

std::vector<stdfs::path> resource_candidates(const ResourceRoots& roots) {
  std::vector<stdfs::path> out;
  if (roots.package_dir) out.push_back(*roots.package_dir / "resources");
  out.push_back(roots.executable_dir / "resources");
  out.push_back(roots.executable_dir / "corvalen" / "resources");
  if (roots.unpack_dir && !roots.unpack_dir->empty()) {
    out.push_back(*roots.unpack_dir / "resources");
    out.push_back(*roots.unpack_dir / "corvalen" / "resources");
  }
  return out;
}

std::optional<stdfs::path> resource_path(const QStringList& parts) {
  if (parts.isEmpty()) return std::nullopt;
  // One rejected part ends the lookup before any folder is tried.
  for (const QString& part : parts)
    if (!fs::is_safe_relative_name(part)) return std::nullopt;
  const QString relative = parts.join(QLatin1Char('/'));
  for (const stdfs::path& folder : resource_candidates(resource_roots())) {
    const std::optional<stdfs::path> file = fs::safe_join(folder, relative);
    std::error_code ec;
    // With the error code overload, a folder that cannot be examined counts as having no file, and
    // the search moves on.
    if (file && stdfs::is_regular_file(*file, ec)) return file;
  }
  return std::nullopt;
}

std::optional<stdfs::path> icon_path(int size) {
  return resource_path({QStringLiteral("icons"), QStringLiteral("icon-%1.png").arg(size)});
}

void apply_app_icon(QGuiApplication& app) {
  QCoreApplication::setApplicationName(QStringLiteral("corvalen"));
  // No display name: Qt appends one to every window title on X11 (" — Corvalen"), and the window's
  // own title already names the program.
  QGuiApplication::setDesktopFileName(QStringLiteral("corvalen"));
  // Without the file, the window icon stays as it was.
  if (const auto path = icon_path(256)) app.setWindowIcon(QIcon(fs::from_path(*path)));
}

QIcon themed_svg_icon(const QString& name, const QString& color, int size) {
  const std::optional<stdfs::path> path = resource_path({QStringLiteral("icons"), name});
  if (!path) return QIcon();
  try {
    // Called only for its exception: a string that is not a colour ends in the catch below instead
    // of being pasted into the SVG text.
    parse_color(color);
    const std::optional<std::string> bytes = fs::read_file_if_exists(*path, 1 << 20);
    if (!bytes) return QIcon();
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())));
    // The decoder reports malformed bytes only after decoding, so the test has to follow it.
    if (utf8.hasError()) return QIcon();
    text.replace(QStringLiteral("currentColor"), color, Qt::CaseSensitive);
    QSvgRenderer renderer(text.toUtf8());
    // A size of 16 gives a 32 x 32 pixmap, which the ratio of 2 below presents as 16 x 16 logical
    // pixels, sharp on dense screens.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.fill(Qt::transparent);
    {
      // The inner block ends the painter before the pixmap is changed and copied into the icon.
      QPainter painter(&pixmap);
      renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(2.0);
    return QIcon(pixmap);
  } catch (const std::exception&) {
    return QIcon();
  }
}

std::function<ResourceRoots()> set_resource_roots(std::function<ResourceRoots()> roots) {
  return roots_seam().set(std::move(roots));
}

}  // namespace corvalen::ui
