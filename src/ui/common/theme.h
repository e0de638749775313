#pragma once
// The one source of every colour, size and font weight of the window: two fixed token sets
// (LIGHT and DARK), the cover palettes, the choice of the set in use (the saved appearance mode
// and, for "system", the desktop's light or dark setting), the colour arithmetic for consumers
// that cannot take alpha, and the style sheets built from a token set.
//
// Colour tokens are style-sheet colour texts ("#rrggbb" or "rgba(r, g, b, a)"); sizes are pixels.
// Views read tokens by field name and write no colour of their own. Everything that touches the
// application runs on the interface thread.
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QApplication;
class QColor;
class QWidget;

namespace corvalen::ui {

class SystemAppearance;

struct Theme {
  // The values every token set shares, readable without an instance (Theme::Defaults::cover_size).
  struct Defaults {
    static constexpr int space_xs = 4;
    static constexpr int space_sm = 8;
    static constexpr int space_md = 12;
    static constexpr int space_lg = 16;
    static constexpr int space_xl = 20;
    static constexpr int space_xxl = 24;
    static constexpr int page_margin_h = 20;
    static constexpr int page_margin_v = 12;
    static constexpr int control_height = 36;
    static constexpr int radius = 6;
    static constexpr int badge_radius = 4;
    static constexpr int font_display = 20;
    static constexpr int font_title = 16;
    static constexpr int font_body = 14;
    static constexpr int font_small = 12;
    static constexpr int weight_body = 400;
    static constexpr int weight_medium = 500;
    static constexpr int weight_strong = 600;
    static constexpr int card_height = 164;
    static constexpr int bar_height = 6;
    static constexpr int cover_size = 48;
    static constexpr int cover_gap = 12;
    static constexpr const char* cover_initials_fg = "#ffffff";
    static constexpr int cover_initials_alpha = 232;
    static constexpr const char* cover_dot_ring_fg = "#ffffff";
    static constexpr int cover_dot_ring_alpha = 210;
    static constexpr const char* switch_handle = "#ffffff";
    static constexpr const char* switch_track_off = "#141a22";
    static constexpr const char* switch_label_off = "#e6eef7";
  };

  bool dark = false;
  QString window_bg;
  QString panel_bg;
  QString panel_border;
  QString shadow;
  QString overlay_bg;
  QString overlay_hover_bg;
  QString text;
  QString text_muted;
  QString text_disabled;
  QString accent;
  QString track;
  QString ok_fg;
  QString ok_bg;
  QString warn_fg;
  QString warn_bg;
  QString danger_fg;
  QString danger_bg;
  QString neutral_fg;
  QString neutral_bg;
  QString surface_alt;
  QString hover_bg;
  QString selection_bg;
  QString selection_fg;
  QString header_bg;
  QString control_bg;
  QString control_border;
  QString accent_fg;
  QString accent_button_bg;
  QString accent_soft_bg;
  QString accent_soft_hover_bg;
  QString accent_soft_pressed_bg;
  QString accent_soft_fg;
  QString accent_soft_border;
  QString platform_netease;
  QString platform_qq;
  QString platform_xiaoyuzhou;
  QString platform_other;
  QString match_bg;
  QString mismatch_bg;

  int space_xs = Defaults::space_xs;
  int space_sm = Defaults::space_sm;
  int space_md = Defaults::space_md;
  int space_lg = Defaults::space_lg;
  int space_xl = Defaults::space_xl;
  int space_xxl = Defaults::space_xxl;
  int page_margin_h = Defaults::page_margin_h;
  int page_margin_v = Defaults::page_margin_v;
  int control_height = Defaults::control_height;
  int radius = Defaults::radius;
  int badge_radius = Defaults::badge_radius;
  int font_display = Defaults::font_display;
  int font_title = Defaults::font_title;
  int font_body = Defaults::font_body;
  int font_small = Defaults::font_small;
  int weight_body = Defaults::weight_body;
  int weight_medium = Defaults::weight_medium;
  int weight_strong = Defaults::weight_strong;
  int card_height = Defaults::card_height;
  int bar_height = Defaults::bar_height;
  int cover_size = Defaults::cover_size;
  int cover_gap = Defaults::cover_gap;
  QString cover_initials_fg = QString::fromLatin1(Defaults::cover_initials_fg);
  int cover_initials_alpha = Defaults::cover_initials_alpha;
  QString cover_dot_ring_fg = QString::fromLatin1(Defaults::cover_dot_ring_fg);
  int cover_dot_ring_alpha = Defaults::cover_dot_ring_alpha;
  QString switch_handle = QString::fromLatin1(Defaults::switch_handle);
  QString switch_track_off = QString::fromLatin1(Defaults::switch_track_off);
  QString switch_label_off = QString::fromLatin1(Defaults::switch_label_off);

  bool operator==(const Theme&) const = default;
};

// The two token sets; nothing builds another. Views tell them apart by `dark` or by address.
extern const Theme LIGHT;
extern const Theme DARK;

// A palette window colour whose lightness (0..255) is below this counts as dark.
inline constexpr int DARK_LIGHTNESS_THRESHOLD = 128;
inline constexpr int CHIP_HEIGHT = 32;
inline constexpr int CHIP_RADIUS = CHIP_HEIGHT / 2;
inline constexpr int CHIP_H_PADDING = 24;  // both sides together

// One palette of generated playlist covers. A solid palette paints its start colour.
struct CoverStyle {
  QString id;     // stored as a playlist's cover value: never rename
  QString kind;   // "solid" or "gradient"
  QString label;  // shown to users
  std::pair<QString, QString> light;
  std::pair<QString, QString> dark;

  // The pair for a token set: `dark` when theme.dark, else `light`.
  const std::pair<QString, QString>& colors(const Theme& theme) const { return theme.dark ? dark : light; }
  bool operator==(const CoverStyle&) const = default;
};

// The cover renderer picks automatic palettes by index: the order is fixed.
extern const std::array<CoverStyle, 12> COVER_STYLES;
extern const std::vector<CoverStyle> GRADIENTS;  // the gradient members, in COVER_STYLES order

// ---- Appearance mode and system appearance ----------------------------------------------------

// The mode in use: read from the settings file on first use, then kept.
QString theme_mode();
// Forgets the cached system answer, so that the next current_theme() asks the system again.
void invalidate_system_theme_cache();
// Forgets the cached mode as well (after an outside change of the settings file).
void reset_theme_mode_cache();
// Hands the mode (default: the mode in use) to Qt as the native colour scheme, where the running
// Qt can take one. Never fails.
void apply_native_color_scheme(const std::optional<QString>& mode = std::nullopt);
// Validates (std::invalid_argument "未知的外观模式: '<mode>'"), saves and applies a new mode. A save
// that fails on the file system is logged and the mode still takes effect for this run.
void set_theme_mode(const QString& mode);
// Whether the system appearance is dark now: the desktop's setting (cached 2 s), else Qt's colour
// scheme where Qt has one, else the lightness of the application palette (of `widget` when there
// is no application); false without either.
bool detect_dark(const QWidget* widget = nullptr);
// LIGHT or DARK, the token set to use now.
const Theme& current_theme(const QWidget* widget = nullptr);

// Test seams. The system appearance source: absent means the desktop portal on the session bus
// (created on first use, owned by the application). The caller keeps ownership of what it sets.
// Returns the previous source set this way.
SystemAppearance* set_system_appearance(SystemAppearance* source);
// The source in use (creating the default one when an application exists), or null.
SystemAppearance* system_appearance();
// The monotonic clock in seconds behind the 2-second cache; empty restores the system clock.
std::function<double()> set_monotonic_clock(std::function<double()> clock);
// The installed font families (QFontDatabase::families); empty restores the real lookup.
std::function<QStringList()> set_font_families(std::function<QStringList()> families);
QStringList installed_font_families();

// ---- Colour arithmetic -------------------------------------------------------------------------

struct Rgba {
  double r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Reads "#rgb", "#rrggbb", "#rrggbbaa", "rgb(r, g, b)" or "rgba(r, g, b, a)" (alpha on 0..255),
// blanks around allowed. Throws std::invalid_argument "无法解析颜色: '<value>'", or the number
// reader's own error for a piece that is not a number.
Rgba parse_color(const QString& value);
// `color` with its own alpha over the opaque `base`, as "#rrggbb".
QString flatten(const QString& color, const QString& base);
// `color` over the opaque `base` at opacity `alpha` (clamped to 0..1), as "#rrggbb".
QString tint(const QString& color, const QString& base, double alpha);
// The solid colour a panel shows over the window: panel_bg flattened onto window_bg.
QString panel_solid(const Theme& t);
// A colour text as parse_color reads it, as a QColor with its alpha (painters take functional
// rgba texts only this way).
QColor token_color(const QString& value);

// ---- Style sheets ------------------------------------------------------------------------------

// The interface font family: the first installed of the candidates, "" when none is.
QString ui_font_family();
// The application sheet for a token set.
QString app_qss(const Theme& t);
// Sets the font family and the sheet of the running application (default: current_theme());
// returns the sheet set, "" without an application.
QString apply_app_stylesheet(const Theme* t = nullptr);
// The sheet every dialog sets on itself.
QString dialog_qss(const Theme& t);

// Style fragments a single widget sets on itself.
QString scrim_qss(double alpha);
QString list_qss(const Theme& t);
QString segmented_qss(const Theme& t);
QString section_title_qss(const Theme& t);
QString context_label_qss(const Theme& t);
QString display_title_qss(const Theme& t);
QString hint_qss(const Theme& t);
QString guide_button_qss(const Theme& t);
QString empty_state_primary_qss(const Theme& t);
QString empty_state_ghost_qss(const Theme& t);
QString pick_banner_qss(const Theme& t);
QString device_action_guide_qss(const Theme& t);
QString playlist_source_color(const Theme& t, const std::optional<QString>& source_type);
QString badge_qss(const Theme& t, const QString& tone);
// The text colour of a tone ("ok", "warn", "danger", "neutral"); `otherwise` for any other tone.
const QString& tone_fg(const Theme& t, const QString& tone, const QString& otherwise);

}  // namespace corvalen::ui
