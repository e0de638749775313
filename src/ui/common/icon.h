#pragma once
// The program's resource files (resources/ beside the program) and the icons made from them: the
// application's names and window icon, and monochrome SVG symbols drawn in a theme colour.
// Nothing here logs: a missing file or a failed rendering only leaves an icon out.
#include <QIcon>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QGuiApplication;

namespace corvalen::ui {

// The places that may hold "resources/", in the order they are tried: the package folder (a
// development tree; absent for an installed program), the executable's folder and its "corvalen"
// subfolder, then an unpack folder and its "corvalen" subfolder (absent: this program has no
// single-file form).
struct ResourceRoots {
  std::optional<std::filesystem::path> package_dir;
  std::filesystem::path executable_dir;
  std::optional<std::filesystem::path> unpack_dir;
};

// The roots in use: the test seam's when one is installed, else the real places.
ResourceRoots resource_roots();

// The candidate "resources" folders of a set of roots, in search order.
std::vector<std::filesystem::path> resource_candidates(const ResourceRoots& roots);

// The first existing regular file resources/<parts...> among the candidates. Each part must pass
// the shared name validator and the file must stay inside its resources folder; absent otherwise.
std::optional<std::filesystem::path> resource_path(const QStringList& parts);
// resources/icons/icon-<size>.png.
std::optional<std::filesystem::path> icon_path(int size = 256);

// Names the application ("corvalen", desktop file "corvalen") and sets the window icon from
// icon-256.png when there is one. It sets no display name, so that a window's title is exactly the
// one it sets.
void apply_app_icon(QGuiApplication& app);

// The symbol resources/icons/<name> with every "currentColor" replaced by `color`, rendered at
// twice `size` with device pixel ratio 2. Empty when the symbol is missing or cannot be drawn, or
// when `color` is not a colour parse_color reads.
QIcon themed_svg_icon(const QString& name, const QString& color, int size = 16);

// Test seam: where the roots are; empty restores the real places. Returns the previous one.
std::function<ResourceRoots()> set_resource_roots(std::function<ResourceRoots()> roots);

}  // namespace corvalen::ui
