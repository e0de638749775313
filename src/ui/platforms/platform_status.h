#pragma once
// The strip of platform login icons in the window's top bar: one icon per registered platform,
// in full colour when logged in, greyed when logged out, greyed with an amber dot when the login
// expired, with an accent ring while hovered or focused. A click, Return, Enter or Space on an
// icon asks for that platform's account page. The icons are the platforms' own pictures from
// resources/platform_icons; the grey look is computed from them once per file and cached.
#include "providers/platform/credentials.h"
#include "ui/common/click_target.h"
#include "ui/common/theme.h"

#include <QPixmap>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QPainter;
class QRectF;

namespace corvalen::ui {

// Platform id to icon file name, in registry order.
const std::vector<std::pair<QString, QString>>& PLATFORM_ICON_FILES();

// The platform's icon file among the program's resources, or absent; cached per id for the life
// of the process (a missing file is remembered too).
std::optional<std::filesystem::path> platform_icon_path(const QString& platform_id);
// The file's picture, greyed when `dimmed`; cached per (path, dimmed). A file that does not load
// gives (and caches) the null pixmap.
QPixmap _filtered_platform_pixmap(const QString& path_str, bool dimmed);
// The grey of one colour: luminance taken to the nearest integer (halves to even), times 0.55,
// again to the nearest integer, clamped to 0..255.
int dimmed_grey(int red, int green, int blue);
// Forgets both caches (tests that change the resource roots).
void reset_platform_icon_caches();

class PlatformStatusIcon : public ClickTarget {
  Q_OBJECT

 public:
  static constexpr int ICON_SIZE = 24;
  static constexpr int PADDING = 4;

  PlatformStatusIcon(const QString& platform_id, const Theme& theme, QWidget* parent = nullptr);

  const QString& platform_id() const { return _platform_id; }
  const QString& state() const { return _state; }
  const std::optional<std::filesystem::path>& icon_path() const { return _icon_path; }

  void set_state(const QString& state, const QString& nickname = {}, const QString& user_id = {});
  void apply_theme(const Theme& theme);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void clicked(const QString& platform_id);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void activate() override;

 private:
  QString _platform_label() const;
  void _update_accessible();
  void _update_tooltip();
  QPixmap _icon_pixmap(bool dimmed) const;
  void _draw_expired_dot(QPainter& painter, const QRectF& icon_rect) const;

  QString _platform_id;
  Theme _theme;
  QString _state = QStringLiteral("logged_out");
  QString _nickname;
  QString _user_id;
  std::optional<std::filesystem::path> _icon_path;
};

class PlatformStatusBar : public QWidget {
  Q_OBJECT

 public:
  explicit PlatformStatusBar(const Theme* theme = nullptr, QWidget* parent = nullptr);
  PlatformStatusBar(const Theme& theme, QWidget* parent) : PlatformStatusBar(&theme, parent) {}

  // The bar's own icon; std::out_of_range for an id it does not hold.
  PlatformStatusIcon* icon(const QString& platform_id) const;
  void apply_theme(const Theme& theme);
  // Every icon from the stored credentials: none "logged_out", else "expired" when the id is in
  // `expired`, else "logged_in". Ids the registry does not list are ignored.
  void update_states(const providers::platform::CredentialMap& accounts, const std::set<QString>& expired);
  bool logged_in_any() const;
  void set_enabled(bool enabled);

 Q_SIGNALS:
  void icon_clicked(const QString& platform_id);

 private:
  Theme _theme;
  std::vector<std::pair<QString, PlatformStatusIcon*>> _icons;
};

}  // namespace corvalen::ui
