/*
 * Chooses between a light and a dark set of colour tokens and turns the chosen set into Qt style
 * sheets. current_theme() starts from the stored mode; where that mode leaves the choice to the
 * system, detect_dark() asks the desktop source, then Qt, then the palette, and keeps a system
 * answer for a short time. The sheet builders take a Theme and return text, with parse_color() and
 * mix() supplying opaque colours where a translucent token will not do. apply_app_stylesheet()
 * puts font, link colours and sheet on the application. The caches and the replaceable source are
 * plain globals without locks, so this code belongs on the interface thread, and set_theme_mode()
 * must be followed by a restyle before widgets show the new colours.
 */
#include "ui/common/theme.h"

#include "base/logging_setup.h"
#include "ui/common/display_settings.h"
#include "ui/common/system_appearance.h"
#include "util/errors.h"
#include "util/repr.h"
#include "util/seam.h"

#include <QApplication>
#include <QColor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>
#include <QStyleHints>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace corvalen::ui {

// ---- Tokens ------------------------------------------------------------------------------------

const Theme LIGHT{
    .dark = false,
    .window_bg = QStringLiteral("#eef4fb"),
    .panel_bg = QStringLiteral("rgba(255, 255, 255, 205)"),
    .panel_border = QStringLiteral("rgba(120, 160, 210, 110)"),
    .shadow = QStringLiteral("rgba(0, 0, 0, 70)"),
    .overlay_bg = QStringLiteral("rgba(0, 0, 0, 0.45)"),
    .overlay_hover_bg = QStringLiteral("rgba(0, 0, 0, 0.65)"),
    .text = QStringLiteral("#16273a"),
    .text_muted = QStringLiteral("#4a6279"),
    .text_disabled = QStringLiteral("#9aa0a6"),
    .accent = QStringLiteral("#2f7fd1"),
    .track = QStringLiteral("rgba(120, 160, 210, 70)"),
    .ok_fg = QStringLiteral("#14663c"),
    .ok_bg = QStringLiteral("rgba(31, 138, 82, 46)"),
    .warn_fg = QStringLiteral("#7a5200"),
    .warn_bg = QStringLiteral("rgba(214, 158, 46, 60)"),
    .danger_fg = QStringLiteral("#8f2b21"),
    .danger_bg = QStringLiteral("rgba(176, 58, 46, 52)"),
    .neutral_fg = QStringLiteral("#4a5d70"),
    .neutral_bg = QStringLiteral("rgba(90, 113, 137, 45)"),
    .surface_alt = QStringLiteral("rgba(47, 127, 209, 18)"),
    .hover_bg = QStringLiteral("rgba(47, 127, 209, 32)"),
    .selection_bg = QStringLiteral("#cfe4fb"),
    .selection_fg = QStringLiteral("#16273a"),
    .header_bg = QStringLiteral("#f4f8fd"),
    .control_bg = QStringLiteral("rgba(255, 255, 255, 235)"),
    .control_border = QStringLiteral("rgba(120, 160, 210, 150)"),
    .accent_fg = QStringLiteral("#ffffff"),
    .accent_button_bg = QStringLiteral("#2568ab"),
    .accent_soft_bg = QStringLiteral("#d7e6f6"),
    .accent_soft_hover_bg = QStringLiteral("#ccdff3"),
    .accent_soft_pressed_bg = QStringLiteral("#c4daf2"),
    .accent_soft_fg = QStringLiteral("#1f5f9e"),
    .accent_soft_border = QStringLiteral("#1f5f9e"),
    .platform_netease = QStringLiteral("#c20c0c"),
    .platform_qq = QStringLiteral("#31c27c"),
    .platform_xiaoyuzhou = QStringLiteral("#f7a300"),
    .platform_other = QStringLiteral("#4a6279"),
    .match_bg = QStringLiteral("#e6f4ea"),
    .mismatch_bg = QStringLiteral("#fce8e6"),
};

// Fields are named in the order the struct declares them, which C++ demands of designated
// initialisers. Sizes, radii and font weights are not named in either theme, so both take the same
// defaults from the struct, and switching themes changes colours but no layout. The accent has to
// stay in "#rrggbb" form, because apply_app_stylesheet() hands it straight to QColor.
const Theme DARK{
    .dark = true,
    .window_bg = QStringLiteral("#141a22"),
    .panel_bg = QStringLiteral("rgba(38, 48, 62, 225)"),
    .panel_border = QStringLiteral("rgba(120, 160, 210, 85)"),
    .shadow = QStringLiteral("rgba(0, 0, 0, 120)"),
    .overlay_bg = QStringLiteral("rgba(0, 0, 0, 0.45)"),
    .overlay_hover_bg = QStringLiteral("rgba(0, 0, 0, 0.65)"),
    .text = QStringLiteral("#e6eef8"),
    .text_muted = QStringLiteral("#c2d3e4"),
    .text_disabled = QStringLiteral("#7a7f85"),
    .accent = QStringLiteral("#5aa9f0"),
    .track = QStringLiteral("rgba(150, 180, 215, 60)"),
    .ok_fg = QStringLiteral("#9af0c2"),
    .ok_bg = QStringLiteral("rgba(76, 195, 138, 60)"),
    .warn_fg = QStringLiteral("#f7dda6"),
    .warn_bg = QStringLiteral("rgba(226, 180, 90, 62)"),
    .danger_fg = QStringLiteral("#ffc2ba"),
    .danger_bg = QStringLiteral("rgba(239, 128, 116, 72)"),
    .neutral_fg = QStringLiteral("#cfdcea"),
    .neutral_bg = QStringLiteral("rgba(157, 176, 198, 55)"),
    .surface_alt = QStringLiteral("rgba(120, 160, 210, 20)"),
    .hover_bg = QStringLiteral("rgba(120, 160, 210, 34)"),
    .selection_bg = QStringLiteral("#2f4f73"),
    .selection_fg = QStringLiteral("#f2f7ff"),
    .header_bg = QStringLiteral("#1b2430"),
    .control_bg = QStringLiteral("rgba(30, 40, 52, 240)"),
    .control_border = QStringLiteral("rgba(140, 175, 210, 120)"),
    .accent_fg = QStringLiteral("#0d1622"),
    .accent_button_bg = QStringLiteral("#5aa9f0"),
    .accent_soft_bg = QStringLiteral("#213447"),
    .accent_soft_hover_bg = QStringLiteral("#263f58"),
    .accent_soft_pressed_bg = QStringLiteral("#2a4864"),
    .accent_soft_fg = QStringLiteral("#9ccbf7"),
    .accent_soft_border = QStringLiteral("#9ccbf7"),
    .platform_netease = QStringLiteral("#ff6b6b"),
    .platform_qq = QStringLiteral("#4fd79a"),
    .platform_xiaoyuzhou = QStringLiteral("#ffbf47"),
    .platform_other = QStringLiteral("#c2d3e4"),
    .match_bg = QStringLiteral("#1d3a2c"),
    .mismatch_bg = QStringLiteral("#3d2020"),
};

namespace {

// Both colour pairs run start, then end. A solid style passes the same colour twice, so code that
// paints a cover can treat both kinds as a gradient.
CoverStyle cover(const char* id, const char* kind, const char* label, const char* light_start, const char* light_end,
                 const char* dark_start, const char* dark_end) {
  // The braces fill the fields by position, and nearly all of them are strings, so a swapped pair
  // would still compile and only show up as wrong colours or labels.
  return CoverStyle{QString::fromUtf8(id),
                    QString::fromUtf8(kind),
                    QString::fromUtf8(label),
                    {QString::fromUtf8(light_start), QString::fromUtf8(light_end)},
                    {QString::fromUtf8(dark_start), QString::fromUtf8(dark_end)}};
}

// Keeps the table's order. The size 12 is part of the parameter type, so adding a style means
// changing it here as well as at the table.
std::vector<CoverStyle> gradients_of(const std::array<CoverStyle, 12>& styles) {
  std::vector<CoverStyle> out;
  // Selection goes by the kind field and not by the "grad-" prefix of the id, so a new gradient
  // needs the exact kind "gradient" to be found.
  for (const CoverStyle& s : styles)
    if (s.kind == QLatin1String("gradient")) out.push_back(s);
  return out;
}

}  // namespace

// Each gradient starts in the colour of its solid namesake: grad-teal runs from #1F8A82 to #7BD3A8
// in light and from #2AA79C to #8FE3BC in dark, and solid-teal is #1F8A82 and #2AA79C. More rows
// than 12 do not compile; fewer would leave blank styles at the end.
const std::array<CoverStyle, 12> COVER_STYLES = {
    cover("solid-blue", "solid", "蓝色", "#2F7FD1", "#2F7FD1", "#3E8FE0", "#3E8FE0"),
    cover("solid-teal", "solid", "青色", "#1F8A82", "#1F8A82", "#2AA79C", "#2AA79C"),
    cover("solid-amber", "solid", "琥珀", "#C77B1E", "#C77B1E", "#E0A040", "#E0A040"),
    cover("solid-rose", "solid", "玫红", "#B4466B", "#B4466B", "#D9708F", "#D9708F"),
    cover("solid-violet", "solid", "紫色", "#6B5BD2", "#6B5BD2", "#8C7BEA", "#8C7BEA"),
    cover("solid-slate", "solid", "石板", "#4A5D70", "#4A5D70", "#6E8194", "#6E8194"),
    cover("grad-blue", "gradient", "渐变·蓝", "#2F7FD1", "#6BC6F0", "#3E8FE0", "#7FD2FF"),
    cover("grad-teal", "gradient", "渐变·青", "#1F8A82", "#7BD3A8", "#2AA79C", "#8FE3BC"),
    cover("grad-amber", "gradient", "渐变·琥珀", "#C77B1E", "#F0C05A", "#E0A040", "#FFD27A"),
    cover("grad-rose", "gradient", "渐变·玫", "#B4466B", "#E88FA8", "#D9708F", "#FFB0C4"),
    cover("grad-violet", "gradient", "渐变·紫", "#6B5BD2", "#A79BF0", "#8C7BEA", "#BFB4FF"),
    cover("grad-slate", "gradient", "渐变·石板", "#4A5D70", "#7E93A8", "#6E8194", "#A3B6C9"),
};

// Has to stay below COVER_STYLES: globals of one source file are initialised in the order they are
// defined, and above the table this would read strings that do not exist yet. With the present
// table it holds six styles.
const std::vector<CoverStyle> GRADIENTS = gradients_of(COVER_STYLES);

// ---- Appearance mode and system appearance ----------------------------------------------------

namespace {

Logger& log() { return get_log("ui.theme"); }

// The age must be strictly less than this, in seconds: an answer 1.9 s old is used again, one
// exactly 2.0 s old is asked for anew.
constexpr double SYSTEM_DARK_TTL_S = 2.0;

// Both caches belong to the interface thread (see assert_interface_thread).
std::optional<QString> g_theme_mode_cache;
// The time of the answer in monotonic_seconds(), then whether it was dark. Only answers from
// system_dark() are stored here, never the guess from the palette.
std::optional<std::pair<double, bool>> g_system_dark_cache;

// The application owns this source as its QObject parent. The QPointer turns null when the
// application deletes it, so a later application in the same process gets a new source instead of
// a dangling pointer.
QPointer<SystemAppearance> g_default_source;
// Not owned. If its owner deletes the object, the pointer turns null by itself.
QPointer<SystemAppearance> g_injected_source;
// Kept apart from the pointer, because a null pointer alone could mean "none was set" or "the one
// set has been deleted". With the flag still on, a deleted source gives no answer and the portal
// is not brought in behind the caller's back.
bool g_source_injected = false;

// A static inside a function is built on first use, so the seam can be set or read even while
// other globals are still being initialised.
Seam<std::function<double()>>& clock_seam() {
  static Seam<std::function<double()>> s;
  return s;
}

// Built on first use, like the clock seam. It lets installed_font_families() answer without the
// font database.
Seam<std::function<QStringList()>>& families_seam() {
  static Seam<std::function<QStringList()>> s;
  return s;
}

// Seconds from an arbitrary start, good only for differences. The steady clock does not go back
// when the wall clock is set, so the age of a cached answer cannot turn negative or jump.
double monotonic_seconds() {
  // The function is copied out and tested before the call, because calling an empty std::function
  // would throw.
  if (const auto clock = clock_seam().get()) return clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The caches have no lock, so reading them from a worker thread would be a data race. qFatal ends
// the program in release builds too, unlike an assertion. Only current_theme() makes this check;
// callers that go directly to detect_dark() or theme_mode() have to keep to the thread themselves.
void assert_interface_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  // Without an application there is no interface thread to compare with, so the check passes.
  if (app && QThread::currentThread() != app->thread()) {
    qFatal("corvalen: the theme was asked for outside the interface thread");
  }
}

// Null when there is no application and also when it is a QCoreApplication or QGuiApplication
// without widgets, so one test covers all the cases in which fonts, palettes and style sheets of
// widgets are out of reach.
QApplication* widget_app() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

// The desktop's answer, then Qt's colour scheme where Qt has one; absent when neither knows.
std::optional<bool> system_dark() {
  // The first read of the portal may wait for its time-out; see PortalAppearance. The source can
  // be null, before the application exists for example, and then Qt is asked directly.
  if (SystemAppearance* source = system_appearance()) {
    switch (source->read()) {
      case Appearance::dark: return true;
      case Appearance::light: return false;
      // Leaves only the switch, so a desktop without a preference goes on to Qt's own answer
      // below.
      case Appearance::none: break;
    }
  }
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  // The style hints belong to the GUI application, so a program without one skips this step. An
  // unknown scheme falls through as well.
  if (qGuiApp) {
    switch (QGuiApplication::styleHints()->colorScheme()) {
      case Qt::ColorScheme::Dark: return true;
      case Qt::ColorScheme::Light: return false;
      default: break;
    }
  }
#endif
  // Absent is not the same as light: it tells detect_dark() to judge by the palette and to store
  // nothing.
  return std::nullopt;
}

}  // namespace

// Loads the stored mode once and keeps it. A change made to the stored settings by other means is
// seen only after reset_theme_mode_cache(). If loading throws, the cache stays empty and the next
// call tries again.
QString theme_mode() {
  if (!g_theme_mode_cache) g_theme_mode_cache = load_theme_mode();
  return *g_theme_mode_cache;
}

// Makes the next detect_dark() ask the source again at once instead of waiting for the two seconds
// to pass. The chosen mode is untouched.
void invalidate_system_theme_cache() { g_system_dark_cache.reset(); }

// Drops both caches, so the next current_theme() loads the stored mode and, if needed, asks the
// system afresh. A mode that set_theme_mode() could not save is lost here, since the stored one is
// loaded again.
void reset_theme_mode_cache() {
  g_theme_mode_cache.reset();
  invalidate_system_theme_cache();
}

// Tells Qt which scheme to use for what the style sheets do not draw, such as window frames. An
// absent or empty mode means the current one.
void apply_native_color_scheme(const std::optional<QString>& mode) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  // Any exception ends at the catch below, including one from loading the mode: a native scheme
  // that cannot be set leaves the old one in place and does not stop the caller from changing the
  // theme.
  try {
    if (!qGuiApp) return;
    const QString m = mode && !mode->isEmpty() ? *mode : theme_mode();
    // Every mode other than dark and light keeps Unknown, which takes back an earlier override.
    // Were the override left in place, Qt would go on reporting the forced scheme, and
    // system_dark() could read it back as the system's answer.
    Qt::ColorScheme scheme = Qt::ColorScheme::Unknown;
    if (m == THEME_DARK) scheme = Qt::ColorScheme::Dark;
    if (m == THEME_LIGHT) scheme = Qt::ColorScheme::Light;
    QGuiApplication::styleHints()->setColorScheme(scheme);
  } catch (...) {
  }
#else
  // This Qt cannot hand a colour scheme to the window system; the style sheets cover the window.
  (void)mode;
#endif
}

// Checks, saves, caches, then informs Qt, in that order. It sets no style sheet; that is left to
// apply_app_stylesheet().
void set_theme_mode(const QString& mode) {
  // Thrown before anything is saved or cached, so a bad mode leaves the current one in force.
  if (!THEME_MODES.contains(mode)) {
    throw std::invalid_argument((QStringLiteral("未知的外观模式: ") + repr(mode)).toStdString());
  }
  // A failed write is only logged, and the mode then holds for this run. Other kinds of exception
  // pass through to the caller, and the cache still holds the old mode.
  try {
    save_theme_mode(mode);
  } catch (const std::system_error& e) {
    log().warning("显示设置保存失败（本次仍生效）: %s", error_message(e));
  }
  // Set before the native call below: Qt may send theme and palette events as a result of that
  // call, and a handler asking current_theme() has to find the new mode.
  g_theme_mode_cache = mode;
  invalidate_system_theme_cache();
  apply_native_color_scheme(mode);
}

// Answers for the system only and ignores the chosen mode; current_theme() combines the two. It
// tries the cached answer, then system_dark(), then the brightness of a palette, and says light
// when there is nothing to go by.
bool detect_dark(const QWidget* widget) {
  // Taken once, before the source is asked, and stored with the answer, so time spent waiting for
  // the desktop counts towards the answer's age.
  const double now = monotonic_seconds();
  if (g_system_dark_cache && now - g_system_dark_cache->first < SYSTEM_DARK_TTL_S) return g_system_dark_cache->second;
  if (const std::optional<bool> answer = system_dark()) {
    g_system_dark_cache = std::make_pair(now, *answer);
    return *answer;
  }
  // This guess is worked out anew at each call and not cached, so a palette change counts at once
  // and a system answer that arrives later is not held back.
  QPalette palette;
  // The application's palette goes first; the widget's own counts only where there is no
  // QApplication.
  if (widget_app()) {
    palette = QApplication::palette();
  } else if (widget) {
    palette = widget->palette();
  } else {
    return false;
  }
  // The window background decides, by its HSL lightness from 0 to 255. A lightness equal to the
  // threshold counts as light.
  return palette.color(QPalette::Window).lightness() < DARK_LIGHTNESS_THRESHOLD;
}

// The reference points at one of the two global themes, so it stays valid, but one that is kept
// does not follow a later change of mode. Callers should ask again at each restyle.
const Theme& current_theme(const QWidget* widget) {
  assert_interface_thread();
  const QString mode = theme_mode();
  if (mode == THEME_DARK) return DARK;
  if (mode == THEME_LIGHT) return LIGHT;
  // Reached by every mode that is neither dark nor light, including an unfamiliar value from the
  // stored settings.
  return detect_dark(widget) ? DARK : LIGHT;
}

// Replaces the portal as the source; null brings the portal back. It returns the source set
// before, or null if there was none, so passing that result back restores the former state.
// Ownership stays with the caller. An answer already cached stays in use until it ages out or
// invalidate_system_theme_cache() is called.
SystemAppearance* set_system_appearance(SystemAppearance* source) {
  SystemAppearance* previous = g_source_injected ? g_injected_source.data() : nullptr;
  g_injected_source = source;
  g_source_injected = source != nullptr;
  return previous;
}

// Creates the portal source on first need. May return null, so callers have to test the result.
SystemAppearance* system_appearance() {
  // Returns even when the pointer is null, so an injected source that has been deleted does not
  // lead to the portal.
  if (g_source_injected) return g_injected_source.data();
  if (!g_default_source) {
    QCoreApplication* app = QCoreApplication::instance();
    // Nothing is remembered here, so a call made before the application exists does not spoil
    // later ones.
    if (!app) return nullptr;
    // The application as parent deletes the source at shutdown.
    g_default_source = new PortalAppearance(std::nullopt, PortalAppearance::DEFAULT_TIMEOUT_MS, app);
  }
  return g_default_source.data();
}

// An answer cached under the former clock keeps that clock's time, and the two need not share a
// start. Call invalidate_system_theme_cache() along with this, or the age of that answer means
// nothing.
std::function<double()> set_monotonic_clock(std::function<double()> clock) {
  return clock_seam().set(std::move(clock));
}

std::function<QStringList()> set_font_families(std::function<QStringList()> families) {
  return families_seam().set(std::move(families));
}

// Qt's font database needs a GUI application, so without a replacement list this must not run
// before there is one. ui_font_family() checks for that first.
QStringList installed_font_families() {
  if (const auto families = families_seam().get()) return families();
  return QFontDatabase::families();
}

// ---- Colour arithmetic -------------------------------------------------------------------------

namespace {

// The anchored pattern has to cover the whole text, so "rgba(1, 2, 3) x" does not match. It
// accepts rgb and rgba in lower case only and captures what stands between the brackets; the
// numbers are checked later. The static saves building the expression for every colour.
const QRegularExpression& rgba_re() {
  static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(R"(rgba?\(([^)]*)\))")));
  return re;
}

// Quotes the value as it was passed in, before trimming. It does not return, so the checks in
// parse_color() can go on without an else.
[[noreturn]] void bad_color(const QString& value) {
  throw std::invalid_argument((QStringLiteral("无法解析颜色: ") + repr(value)).toStdString());
}

// Takes decimals with a point, whatever the user's locale. An empty piece fails, so "rgba(1,,3)"
// throws instead of reading the gap as zero.
double read_float(const QString& piece) {
  bool ok = false;
  const double v = piece.toDouble(&ok);
  if (!ok) throw std::invalid_argument(("could not convert string to float: " + repr(piece)).toStdString());
  return v;
}

// Two hexadecimal digits give 0 to 255, so "ff" is 255. It returns a double because the colour
// channels are doubles, which keeps the arithmetic in mix() free of early rounding.
double read_hex_pair(const QString& pair) {
  bool ok = false;
  const int v = pair.toInt(&ok, 16);
  if (!ok) throw std::invalid_argument(("invalid literal for int() with base 16: " + repr(pair)).toStdString());
  return v;
}

QString mix(const QString& fg, const QString& base, double alpha) {
  const Rgba f = parse_color(fg);
  const Rgba b = parse_color(base);
  // A strength beyond 0 to 1 would push channels past both colours, so 1.5 counts as 1.
  const double k = std::clamp(alpha, 0.0, 1.0);
  // Halves go to the even neighbour (127.5 gives 128, 0.5 gives 0): the default rounding mode.
  auto channel = [k](double fc, double bc) {
    const double v = std::nearbyint(k * fc + (1.0 - k) * bc);
    // parse_color() does not limit its numbers, so "rgba(300, 0, 0)" can arrive here. Without the
    // clamp 300 would print as three digits and spoil the string.
    return static_cast<int>(std::clamp(v, 0.0, 255.0));
  };
  // Two places filled with zeros: a channel of 5 has to become "05", or the result would be a
  // digit short and parse_color() would refuse it.
  return QStringLiteral("#%1%2%3")
      .arg(channel(f.r, b.r), 2, 16, QLatin1Char('0'))
      .arg(channel(f.g, b.g), 2, 16, QLatin1Char('0'))
      .arg(channel(f.b, b.b), 2, 16, QLatin1Char('0'));
}

}  // namespace

// Reads "rgb(...)", "rgba(...)", "#rgb", "#rrggbb" and "#rrggbbaa", with blanks around them
// allowed, and throws std::invalid_argument for the rest, colour names such as "transparent"
// included. Values inside the brackets are returned as written, without a range check; a missing
// alpha is 255.
Rgba parse_color(const QString& value) {
  const QString text = value.trimmed();
  if (const QRegularExpressionMatch m = rgba_re().match(text); m.hasMatch()) {
    QStringList pieces = m.captured(1).split(QLatin1Char(','));
    // The number of pieces decides, not the spelling: "rgba(1, 2, 3)" is opaque and "rgb(1, 2, 3,
    // 4)" has an alpha of 4.
    if (pieces.size() != 3 && pieces.size() != 4) bad_color(value);
    for (QString& p : pieces) p = p.trimmed();
    return Rgba{read_float(pieces[0]), read_float(pieces[1]), read_float(pieces[2]),
                pieces.size() == 4 ? read_float(pieces[3]) : 255.0};
  }
  if (!text.startsWith(QLatin1Char('#'))) bad_color(value);
  QString digits = text.mid(1);
  // Short form: each digit is doubled, so "#1af" becomes "11aaff" and takes the same way as six
  // digits.
  if (digits.size() == 3) {
    QString doubled;
    for (QChar c : digits) doubled += QString(2, c);
    digits = doubled;
  }
  if (digits.size() == 6) digits += QStringLiteral("ff");
  // Alpha comes last here: "#11223380" is red 17, green 34, blue 51, alpha 128. QColor reads eight
  // digits with alpha first, so such a string must go through token_color() and not straight into
  // a QColor.
  if (digits.size() != 8) bad_color(value);
  return Rgba{read_hex_pair(digits.mid(0, 2)), read_hex_pair(digits.mid(2, 2)), read_hex_pair(digits.mid(4, 2)),
              read_hex_pair(digits.mid(6, 2))};
}

// Gives the opaque colour that a translucent one shows on the given base. The alpha is taken on
// the scale 0 to 255; the base is treated as opaque.
QString flatten(const QString& color, const QString& base) { return mix(color, base, parse_color(color).a / 255.0); }

// The strength comes from the argument alone; an alpha in the colour itself has no effect, unlike
// in flatten().
QString tint(const QString& color, const QString& base, double alpha) { return mix(color, base, alpha); }

// The light theme's panel, white at 205 of 255 over #eef4fb, comes out as "#fcfdfe": red is 205 +
// 50/255 x 238 = 251.7, so 252.
QString panel_solid(const Theme& t) { return flatten(t.panel_bg, t.window_bg); }

// QColor cannot read the "rgba(...)" text the tokens use, so code that paints with a token needs
// this step. Channels are rounded and clamped first, as a number beyond 255 would make the QColor
// invalid.
QColor token_color(const QString& value) {
  const Rgba c = parse_color(value);
  auto channel = [](double v) { return static_cast<int>(std::clamp(std::nearbyint(v), 0.0, 255.0)); };
  return QColor(channel(c.r), channel(c.g), channel(c.b), channel(c.a));
}

// ---- Style sheets ------------------------------------------------------------------------------

namespace {

// The name is only pointed to and not copied, so it has to be a string literal or something else
// that outlives the list.
struct Decl {
  const char* name;
  QString value;
};
using Decls = std::vector<Decl>;

QString px(int v) { return QString::number(v) + QStringLiteral("px"); }
// For font weights, which take a bare number; "600px" would not be a weight.
QString num(int v) { return QString::number(v); }
// Keeps a family name with blanks together. Nothing is escaped, so the text must not contain a
// double quote itself.
QString quoted(const QString& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }
// solid_border(1, "#2f7fd1") gives "1px solid #2f7fd1". A state rule that only sets border-color
// depends on a border like this in its base rule.
QString solid_border(int width, const QString& color) { return px(width) + QStringLiteral(" solid ") + color; }

// Declarations as the bare properties of a widget's own sheet: "name: value; name: value;".
QString properties(const Decls& decls) {
  // Without a selector Qt applies the declarations to the widget that holds the sheet and to its
  // children, so such a fragment suits a leaf widget such as a label.
  QStringList parts;
  for (const Decl& d : decls) parts << QString::fromUtf8(d.name) + QStringLiteral(": ") + d.value + QLatin1Char(';');
  return parts.join(QLatin1Char(' '));
}

// Collects rules in the order of the calls, and that order matters: among rules of equal
// specificity the later one wins, as in CSS. An object name outweighs states and types, and a
// state outweighs a type. Moving a rule can therefore change the look without any error.
class Sheet {
 public:
  // Returns the sheet itself, so calls can be chained. Selector and values go in unchecked; Qt
  // parses them only when the sheet is set.
  Sheet& rule(const char* selector, const Decls& decls) {
    text_ += QString::fromUtf8(selector) + QStringLiteral(" {\n");
    for (const Decl& d : decls)
      text_ +=
          QStringLiteral("  ") + QString::fromUtf8(d.name) + QStringLiteral(": ") + d.value + QStringLiteral(";\n");
    text_ += QStringLiteral("}\n");
    return *this;
  }
  // A copy, so the text outlives the temporary Sheet() that the fragment functions below build it
  // in.
  QString text() const { return text_; }

 private:
  QString text_;
};

// Rule bodies the application and the dialog sheets share.
Decls input_decls(const Theme& t) {
  return {{"background", t.control_bg},       {"color", t.text},       {"border", solid_border(1, t.control_border)},
          {"border-radius", "4px"},           {"padding", "6px 10px"}, {"selection-background-color", t.selection_bg},
          {"selection-color", t.selection_fg}};
}
// Leaves the selection colours out; app_qss() appends them and dialog_qss() does not.
Decls text_edit_decls(const Theme& t) {
  return {{"background", t.control_bg},
          {"color", t.text},
          {"border", solid_border(1, t.control_border)},
          {"border-radius", "4px"},
          {"padding", "8px 10px"}};
}
Decls button_decls(const Theme& t) {
  return {{"background", t.control_bg}, {"color", t.text},       {"border", solid_border(1, t.control_border)},
          {"border-radius", "4px"},     {"padding", "7px 16px"}, {"font-weight", num(t.weight_medium)}};
}
// No padding or radius here: they come from button_decls(), whose rule matches the same button,
// and Qt merges the rules property by property.
Decls accent_button_decls(const Theme& t) {
  return {{"background", t.accent_button_bg},
          {"color", t.accent_fg},
          {"border", solid_border(1, t.accent_button_bg)},
          {"font-weight", num(t.weight_strong)}};
}
Decls check_box_decls(const Theme& t) {
  return {{"color", t.text}, {"font-size", px(t.font_body)}, {"spacing", "8px"}, {"padding", "2px 0px"}};
}
// The caller passes the background, and it has to be opaque, as from panel_solid(), because
// translucent panel colours do not work for item views.
Decls item_view_decls(const Theme& t, const QString& surface) {
  return {{"background", surface}, {"alternate-background-color", t.surface_alt}, {"color", t.text},
          {"border", "none"},      {"border-radius", px(t.badge_radius)},         {"gridline-color", "transparent"}};
}
Decls selected_decls(const Theme& t) { return {{"background", t.selection_bg}, {"color", t.selection_fg}}; }
Decls header_section_decls(const Theme& t) {
  return {{"background", t.header_bg}, {"color", t.text},
          {"border", "none"},          {"border-bottom", solid_border(1, t.panel_border)},
          {"padding", "8px 10px"},     {"font-weight", num(t.weight_medium)}};
}
Decls progress_decls(const Theme& t) {
  return {{"background", t.track},         {"border", "none"},      {"border-radius", "2px"}, {"color", t.text},
          {"font-size", px(t.font_small)}, {"text-align", "center"}};
}
Decls progress_chunk_decls(const Theme& t) { return {{"background", t.accent}, {"border-radius", "2px"}}; }
// Recolours the border without touching its width, so a button does not change size under the
// mouse.
Decls hover_decls(const Theme& t) { return {{"background", t.hover_bg}, {"border-color", t.accent}}; }

// Joins two lists and keeps their order. If both set the same property, the one from b comes later
// and wins. Taking a by value leaves the caller's list unchanged.
Decls operator+(Decls a, const Decls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In order of preference; the first installed one is used.
const QStringList& ui_font_candidates() {
  static const QStringList c = {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
                                QStringLiteral("Segoe UI")};
  return c;
}

}  // namespace

// Without a QApplication the installed fonts cannot be listed, so the first choice is returned
// unchecked. An empty result means that none of them is installed, and each caller handles it in
// its own way: app_qss() names a generic family, apply_app_stylesheet() leaves the application
// font alone.
QString ui_font_family() {
  if (!widget_app()) return ui_font_candidates().constFirst();
  const QStringList installed = installed_font_families();
  for (const QString& family : ui_font_candidates())
    if (installed.contains(family, Qt::CaseSensitive)) return family;
  return QString();
}

// Builds the whole application sheet as text and sets nothing. Selectors with # match a widget's
// objectName, so renaming an object elsewhere silently drops its style. Within a widget type the
// base rule comes first and its states follow, since equal specificity lets the later rule win.
QString app_qss(const Theme& t) {
  const QString surface = panel_solid(t);
  QString family = ui_font_family();
  if (family.isEmpty()) family = QStringLiteral("Sans Serif");
  const QString none = QStringLiteral("none");
  const QString transparent = QStringLiteral("transparent");
  Sheet s;

  // Base panels and tool tips.
  s.rule("QMainWindow, QDialog", {{"background", t.window_bg}, {"color", t.text}});
  // An object name outranks a plain type, so the general QWidget rules do not undo this one.
  s.rule("QWidget#playlistPane", {{"background", t.panel_bg}, {"border", none}, {"border-radius", px(t.radius)}});
  // Matches every widget and so sets the base font and text colour. It stands early so that later
  // type rules, such as the one for QLabel, can override it at equal specificity.
  s.rule("QWidget", {{"color", t.text}, {"font-size", px(t.font_body)}, {"font-family", quoted(family)}});
  s.rule("QToolTip", {{"background", t.header_bg},
                      {"color", t.text},
                      {"border", solid_border(1, t.panel_border)},
                      {"padding", "6px 10px"},
                      {"border-radius", "3px"}});

  // Tool bar.
  s.rule("QToolBar", {{"background", t.panel_bg},
                      {"border", none},
                      {"border-bottom", solid_border(1, t.panel_border)},
                      {"spacing", px(t.space_xs)},
                      {"padding", px(t.space_xs) + QLatin1Char(' ') + px(t.space_sm)}});
  s.rule("QToolBar::separator", {{"background", t.panel_border},
                                 {"width", "1px"},
                                 {"margin", px(t.space_xs) + QLatin1Char(' ') + px(t.space_xs)}});
  // The transparent border holds the room that the hover colour fills, so the button does not grow
  // by a pixel on each side under the mouse.
  s.rule("QToolButton", {{"color", t.text},
                         {"background", transparent},
                         {"border", "1px solid transparent"},
                         {"border-radius", "4px"},
                         {"padding", "6px 12px"}});
  s.rule("QToolButton:hover", {{"background", t.hover_bg}, {"border-color", t.panel_border}});
  // Stands after the hover rule, so a checked or pressed button keeps the selection look while the
  // mouse is over it.
  s.rule("QToolButton:pressed, QToolButton:checked",
         {{"background", t.selection_bg}, {"color", t.selection_fg}, {"border-color", t.accent}});

  // Status bar and the feedback line.
  s.rule("QStatusBar",
         {{"background", t.panel_bg}, {"color", t.text_muted}, {"border", none}, {"padding", "4px 12px"}});
  // The object name outranks the general QLineEdit rules further down, the focus one included, so
  // this field looks like plain text and gets no frame when it is clicked.
  s.rule("QLineEdit#feedbackLine", {{"background", transparent},
                                    {"border", none},
                                    {"padding", "0px"},
                                    {"color", t.text_muted},
                                    {"font-size", px(t.font_small)}});
  // Two types outrank one, so status labels stay small and muted although the plain QLabel rule
  // comes later.
  s.rule("QStatusBar QLabel", {{"color", t.text_muted}, {"font-size", px(t.font_small)}});

  // Top bar and section titles of the main window.
  s.rule("QWidget#contextBar", {{"background", t.panel_bg}, {"border", none}, {"border-radius", px(t.radius)}});
  s.rule("QLabel#contextFieldLabel", {{"color", t.text},
                                      {"font-size", px(t.font_body)},
                                      {"font-weight", num(t.weight_medium)},
                                      {"background", transparent}});
  s.rule("QLabel#sectionTitle", {{"color", t.text},
                                 {"font-size", px(t.font_title)},
                                 {"font-weight", num(t.weight_strong)},
                                 {"background", transparent}});
  s.rule("QFrame#contextSeparator", {{"background", t.panel_border}, {"border", none}});
  // The object names also outrank QPushButton:hover and QPushButton:pressed, so the fill stays the
  // same under the mouse.
  s.rule("QWidget#contextBar QPushButton#primaryAction", {{"background", t.accent_button_bg},
                                                          {"color", t.accent_fg},
                                                          {"border", solid_border(1, t.accent_button_bg)},
                                                          {"border-radius", "3px"},
                                                          {"padding", "5px 14px"},
                                                          {"font-weight", num(t.weight_strong)}});
  // Needs the same long selector: the general QPushButton:disabled rule is weaker than the rule
  // above and could not grey this button out.
  s.rule("QWidget#contextBar QPushButton#primaryAction:disabled",
         {{"background", t.control_bg}, {"color", t.text_disabled}, {"border", solid_border(1, t.control_border)}});

  // Text.
  s.rule("QLabel", {{"background", transparent}, {"color", t.text}, {"font-size", px(t.font_body)}});
  s.rule("QLabel:disabled", {{"color", t.text_disabled}});

  // Buttons.
  s.rule("QPushButton", button_decls(t));
  s.rule("QPushButton:hover", hover_decls(t));
  s.rule("QPushButton:pressed", {{"background", t.selection_bg}, {"color", t.selection_fg}});
  s.rule("QPushButton:disabled", {{"color", t.text_disabled}, {"border-color", t.track}});
  s.rule("QPushButton:default", accent_button_decls(t));
  // Two states outrank one, so this wins over both the plain hover rule and the default rule.
  s.rule("QPushButton:default:hover", {{"background", t.accent}, {"border-color", t.accent}});

  // Check boxes.
  s.rule("QCheckBox", check_box_decls(t));
  s.rule("QCheckBox:disabled", {{"color", t.text_disabled}});

  // Input fields.
  s.rule("QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox", input_decls(t));
  s.rule("QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled",
         {{"color", t.text_disabled}});
  // The same 1px as the unfocused border, so focus changes the colour and the text does not move.
  s.rule("QLineEdit:focus, QComboBox:focus, QSpinBox:focus", {{"border", solid_border(1, t.accent)}});
  s.rule("QComboBox::drop-down", {{"border", none}, {"width", "18px"}});
  s.rule("QTextEdit, QPlainTextEdit", text_edit_decls(t) + Decls{{"selection-background-color", t.selection_bg},
                                                                 {"selection-color", t.selection_fg}});

  // Lists, trees and tables: item backgrounds take no alpha, so the solid surface.
  s.rule("QListWidget, QTreeWidget, QTableWidget, QListView, QTreeView, QTableView",
         item_view_decls(t, surface) + Decls{{"outline", none},
                                             {"selection-background-color", t.selection_bg},
                                             {"selection-color", t.selection_fg}});
  s.rule("QListWidget::item, QTreeWidget::item", {{"padding", "8px 10px"}, {"border-radius", "3px"}});
  // The object name overrides the padding of the general item rule above, which would otherwise
  // shrink the space for what the rows show.
  s.rule("QListWidget#computerPlaylistList::item", {{"padding", "0px"}, {"margin", "0px"}, {"border-radius", "6px"}});
  s.rule("QListWidget::item:hover, QTreeWidget::item:hover", {{"background", t.hover_bg}});
  // After the hover rule, so a selected row keeps its selection colour under the mouse.
  s.rule("QListWidget::item:selected, QTreeWidget::item:selected", selected_decls(t));
  // Qt lays out an item's padding only when the item's rule also draws (a border or a background),
  // and a border or background here would hide the rows' own colours. The selected rule draws, so it
  // takes no padding: otherwise a selected row's text moves sideways.
  s.rule("QTableWidget::item", {{"padding", "6px 8px"}});
  s.rule("QTableWidget::item:selected", selected_decls(t) + Decls{{"padding", "0px"}});
  s.rule("QHeaderView", {{"background", t.header_bg}, {"border", none}});
  s.rule("QHeaderView::section", header_section_decls(t));
  s.rule("QTableCornerButton::section", {{"background", t.header_bg}, {"border", none}});

  // Scroll bars.
  s.rule("QScrollBar:vertical", {{"background", transparent}, {"width", "10px"}, {"margin", "2px"}});
  s.rule("QScrollBar:horizontal", {{"background", transparent}, {"height", "10px"}, {"margin", "2px"}});
  // The minimum length keeps the handle large enough to grab in a very long list, where its share
  // of the bar would shrink to a few pixels.
  s.rule("QScrollBar::handle:vertical", {{"background", t.track}, {"border-radius", "2px"}, {"min-height", "24px"}});
  s.rule("QScrollBar::handle:horizontal", {{"background", t.track}, {"border-radius", "2px"}, {"min-width", "24px"}});
  s.rule("QScrollBar::handle:hover", {{"background", t.accent}});
  // Zero sizes take away the arrow buttons at the ends of the bar.
  s.rule("QScrollBar::add-line, QScrollBar::sub-line",
         {{"width", "0px"}, {"height", "0px"}, {"border", none}, {"background", transparent}});
  s.rule("QScrollBar::add-page, QScrollBar::sub-page", {{"background", transparent}});

  // Progress bars.
  s.rule("QProgressBar", progress_decls(t));
  s.rule("QProgressBar::chunk", progress_chunk_decls(t));

  // Tabs: a transparent pane, so that dark tab content does not turn to a light base colour.
  s.rule("QTabWidget::pane", {{"background", transparent}, {"border", none}, {"top", "-1px"}});
  s.rule("QTabWidget::tab-bar", {{"left", "8px"}});
  s.rule("QTabBar::tab", {{"background", transparent},
                          {"color", t.text_muted},
                          {"border", none},
                          {"border-bottom", "2px solid transparent"},
                          {"padding", "8px 18px"},
                          {"margin-right", "4px"},
                          {"font-weight", num(t.weight_medium)}});
  s.rule("QTabBar::tab:hover", {{"color", t.text}});
  s.rule("QTabBar::tab:selected", {{"color", t.text},
                                   {"background", t.hover_bg},
                                   {"border-top-left-radius", "6px"},
                                   {"border-top-right-radius", "6px"},
                                   {"border-bottom", solid_border(3, t.accent)},
                                   {"font-weight", num(t.weight_medium)}});

  // Playlist detail panel.
  s.rule("QLabel#playlistDetailTitle",
         {{"font-size", px(t.font_display)}, {"font-weight", num(t.weight_strong)}, {"background", transparent}});
  s.rule("QLineEdit#playlistSongSearch", {{"min-height", "20px"}, {"padding", "7px 12px"}});
  s.rule("QLabel#playlistDetailSummary",
         {{"color", t.text_muted}, {"font-size", px(t.font_small)}, {"background", transparent}});
  s.rule("QLabel#playlistEmptyTitle", {{"color", t.text},
                                       {"font-size", px(t.font_title)},
                                       {"font-weight", num(t.weight_strong)},
                                       {"background", transparent}});
  s.rule("QLabel#playlistEmptyHint",
         {{"color", t.text_muted}, {"font-size", px(t.font_small)}, {"background", transparent}});

  // Device playlists section.
  s.rule("QLabel#deviceSyncedTitle", {{"color", t.text},
                                      {"font-size", px(t.font_title)},
                                      {"font-weight", num(t.weight_strong)},
                                      {"background", transparent}});
  s.rule("QLabel#deviceSyncedCount",
         {{"color", t.text_muted}, {"font-size", px(t.font_small)}, {"background", transparent}});
  s.rule("QLabel#deviceSyncedEmpty",
         {{"color", t.text_muted}, {"font-size", px(t.font_small)}, {"background", transparent}});
  // Buttons made to look like links. The object names outrank the general button rules, so no fill
  // or frame appears in the hover state either.
  s.rule("QPushButton#deviceViewAll, QPushButton#deviceSyncedAction", {{"background", transparent},
                                                                       {"border", none},
                                                                       {"color", t.accent_soft_fg},
                                                                       {"font-size", px(t.font_small)},
                                                                       {"padding", "0px"},
                                                                       {"text-align", "left"}});
  s.rule("QPushButton#deviceViewAll:hover, QPushButton#deviceSyncedAction:hover", {{"color", t.accent}});
  s.rule("QListWidget#deviceSyncedPlaylists", {{"background", transparent}, {"border", none}, {"outline", none}});
  s.rule("QListWidget#deviceSyncedPlaylists::item",
         {{"background", transparent}, {"border", none}, {"margin", "0px"}, {"padding", "0px"}});
  s.rule("QListWidget#deviceSyncedPlaylists::item:hover",
         {{"background", t.hover_bg}, {"border-radius", px(t.badge_radius)}});
  s.rule("QListWidget#deviceSyncedPlaylists::item:selected",
         {{"background", t.selection_bg}, {"color", t.selection_fg}});

  // Music-folder filter and folder chips.
  s.rule("QLabel#libraryFilterTitle, QLabel#libraryFilterEmptyHint, QLabel#libraryRowLimit",
         {{"color", t.text_muted}, {"font-size", px(t.font_small)}, {"background", transparent}});
  // CHIP_H_PADDING covers both sides together, so each side gets half. The division is between
  // integers: an odd value would lose one pixel in all.
  s.rule("QPushButton#folderChip", {{"background", t.surface_alt},
                                    {"color", t.text},
                                    {"border", solid_border(1, t.panel_border)},
                                    {"border-radius", px(CHIP_RADIUS)},
                                    {"padding", QStringLiteral("0px ") + px(CHIP_H_PADDING / 2)},
                                    {"font-size", px(t.font_small)},
                                    {"text-align", "center"}});
  s.rule("QPushButton#folderChip:hover", {{"background", t.hover_bg}, {"border-color", t.accent}, {"color", t.text}});
  // After the hover rule of equal specificity, so a checked chip keeps its own fill; the rule
  // below, with two states, then gives it a hover colour of its own.
  s.rule("QPushButton#folderChip:checked",
         {{"background", t.accent_soft_bg}, {"border", solid_border(1, t.accent)}, {"color", t.accent_soft_fg}});
  s.rule("QPushButton#folderChip:checked:hover", {{"background", t.accent_soft_hover_bg}});
  // Last among the single states, so the focus ring replaces the border of a checked or hovered
  // chip and keyboard users can see where they are.
  s.rule("QPushButton#folderChip:focus", {{"border", solid_border(2, t.accent_soft_fg)}});
  s.rule("QWidget#libraryFolderContent", {{"background", transparent}});

  // Splitters.
  s.rule("QSplitter::handle", {{"background", transparent}});
  s.rule("QSplitter::handle:horizontal", {{"width", "10px"}});
  s.rule("QSplitter::handle:vertical", {{"height", "10px"}});
  s.rule("QSplitter::handle:hover", {{"background", t.accent}});

  // Menus and message boxes.
  s.rule("QMenuBar", {{"background", surface}, {"color", t.text}, {"border", none}});
  s.rule("QMenuBar::item", {{"background", transparent}, {"padding", "6px 12px"}, {"color", t.text}});
  s.rule("QMenuBar::item:selected",
         {{"background", t.accent_button_bg}, {"color", t.accent_fg}, {"border-radius", "2px"}});
  s.rule("QMenuBar::item:disabled", {{"color", t.text_disabled}});
  s.rule("QMenu", {{"background", t.panel_bg},
                   {"color", t.text},
                   {"border", solid_border(1, t.panel_border)},
                   {"padding", px(t.space_xs)}});
  s.rule("QMenu::item", {{"padding", "7px 18px"}, {"border-radius", "3px"}});
  s.rule("QMenu::item:disabled", {{"color", t.text_disabled}});
  s.rule("QMenu::item:selected", {{"background", t.selection_bg}, {"color", t.selection_fg}});
  s.rule("QMessageBox", {{"background", t.window_bg}});
  s.rule("QMessageBox QLabel", {{"color", t.text}, {"font-size", px(t.font_body)}});
  return s.text();
}

// Sets font, link colours and sheet on the application and returns the sheet, or an empty string
// when there is no QApplication. A null theme means current_theme(), which ends the program
// outside the interface thread. Call it again after each change of mode or system appearance.
QString apply_app_stylesheet(const Theme* t) {
  QApplication* app = widget_app();
  if (!app) return QString();
  const QString family = ui_font_family();
  if (!family.isEmpty()) {
    QFont font = QApplication::font();
    // Setting a font sends change events to the widgets, so it is skipped when the family is
    // already right. Size and weight of the present font are kept.
    if (font.family() != family) {
      font.setFamily(family);
      QApplication::setFont(font);
    }
  }
  const Theme& theme = t ? *t : current_theme();
  // Rich-text links take their colour from the palette, which no style sheet reaches: without
  // this they stay the platform's dark blue, unreadable on the dark theme.
  QPalette palette = QApplication::palette();
  // QColor reads "#rrggbb" but not "rgba(...)", so the accent token must stay in the first form.
  const QColor link(theme.accent);
  // Compared first because a new palette sends palette change events, which AppearanceWatcher
  // listens to; a repeated call with the same theme sends none from here.
  if (palette.color(QPalette::Link) != link || palette.color(QPalette::LinkVisited) != link) {
    palette.setColor(QPalette::Link, link);
    palette.setColor(QPalette::LinkVisited, link);
    QApplication::setPalette(palette);
  }
  const QString sheet = app_qss(theme);
  app->setStyleSheet(sheet);
  return sheet;
}

// Most rules repeat the application's with "QDialog" in front. The extra type raises their
// specificity, so they win over the general rules for widgets inside a dialog. Rules shared
// through the helper functions change in both sheets at once.
QString dialog_qss(const Theme& t) {
  const QString surface = panel_solid(t);
  const QString none = QStringLiteral("none");
  const QString transparent = QStringLiteral("transparent");
  Sheet s;

  // Dialog, labels and titles.
  s.rule("QDialog", {{"background", t.window_bg}, {"color", t.text}});
  s.rule("QDialog#customDeviceDialog", {{"background", t.window_bg}});
  s.rule("QDialog QLabel", {{"color", t.text}, {"font-size", px(t.font_body)}, {"background", transparent}});
  s.rule("QLabel#dialogTitle",
         {{"color", t.text}, {"font-size", px(t.font_title)}, {"font-weight", num(t.weight_strong)}});
  // The indicator is the check box of a list item; at zero size it takes no room.
  s.rule("QListWidget#importPlaylistList::indicator", {{"width", "0px"}, {"height", "0px"}});
  s.rule("QListWidget#importPlaylistList::item", {{"padding", "0px"}, {"border", none}});
  s.rule("QLabel#dialogHint, QLabel#platformAccountHint, QLabel#platformQualityHint, QLabel#importPlaylistHint",
         {{"color", t.text_muted}, {"font-size", px(t.font_small)}});
  s.rule("QLabel#platformAccountStatus",
         {{"color", t.text}, {"font-size", px(t.font_title)}, {"font-weight", num(t.weight_strong)}});
  s.rule("QLabel#platformQrStatus", {{"color", t.text_muted}, {"font-size", px(t.font_small)}});
  s.rule("QLabel#probePreview", {{"color", t.text}, {"font-size", px(t.font_body)}});
  s.rule("QLabel#playlistFieldCaption",
         {{"color", t.text_muted}, {"font-size", px(t.font_small)}, {"font-weight", num(t.weight_medium)}});
  s.rule("QLabel#playlistNameValue",
         {{"color", t.text}, {"font-size", px(t.font_body)}, {"font-weight", num(t.weight_medium)}});

  // Cover swatches, status texts and the QR code frame.
  s.rule("QDialog QToolButton#coverSwatch", {{"background", transparent},
                                             {"border", "2px solid transparent"},
                                             {"border-radius", "12px"},
                                             {"padding", "2px"}});
  s.rule("QDialog QToolButton#coverSwatch:hover", {{"border-color", t.panel_border}});
  s.rule("QDialog QToolButton#coverSwatch:checked", {{"border-color", t.accent}, {"background", t.hover_bg}});
  s.rule("QLabel#probeStatus", {{"color", t.text_muted}, {"font-size", px(t.font_small)}});
  // Matches the dynamic property "tone" of the label. Qt does not look at the selector again when
  // the property changes, so the label has to be polished anew after setting it. A tone without a
  // rule keeps the muted colour above.
  s.rule("QLabel#probeStatus[tone=\"ok\"]", {{"color", t.ok_fg}});
  s.rule("QLabel#probeStatus[tone=\"danger\"]", {{"color", t.danger_fg}, {"font-weight", "600"}});
  s.rule("QLabel#platformQrCode", {{"border", QStringLiteral("1px dashed ") + t.control_border},
                                   {"border-radius", px(t.badge_radius)},
                                   {"color", t.text_muted},
                                   {"background", t.control_bg}});

  // Input fields.
  s.rule("QDialog QLineEdit, QDialog QComboBox, QDialog QSpinBox", input_decls(t));
  s.rule("QDialog QLineEdit:focus, QDialog QComboBox:focus", {{"border", solid_border(1, t.accent)}});
  s.rule("QDialog QTextEdit, QDialog QPlainTextEdit", text_edit_decls(t));

  // Buttons: the default button, and the one primary action that keeps its fill wherever the
  // keyboard focus (and with it the default button) goes.
  s.rule("QDialog QPushButton", button_decls(t));
  s.rule("QDialog QPushButton:hover", hover_decls(t));
  s.rule("QDialog QPushButton:disabled", {{"color", t.text_disabled}, {"border-color", t.track}});
  s.rule("QDialog QPushButton:default", accent_button_decls(t));
  // A locked default button (a sync waiting for its deletion confirmation, a restore running)
  // must not keep the accent look of a button that works.
  s.rule("QDialog QPushButton:default:disabled",
         {{"background", t.track}, {"color", t.text_disabled}, {"border-color", t.control_border}});
  // The object name outranks the states of plain dialog buttons, so this button needs hover and
  // disabled rules of its own, which follow.
  s.rule("QDialog QPushButton#primaryAction", accent_button_decls(t));
  s.rule("QDialog QPushButton#primaryAction:hover", {{"background", t.accent}, {"border-color", t.accent}});
  // After the hover rule, so a disabled button stays grey even with the mouse over it.
  s.rule("QDialog QPushButton#primaryAction:disabled",
         {{"background", t.track}, {"color", t.text_disabled}, {"border-color", t.control_border}});
  s.rule("QDialogButtonBox QPushButton", {{"min-width", "96px"}});

  // Check boxes, radio buttons and section labels.
  s.rule("QDialog QCheckBox", check_box_decls(t));
  s.rule("QDialog QRadioButton",
         {{"color", t.text}, {"font-size", px(t.font_body)}, {"spacing", "8px"}, {"padding", "4px 0px"}});
  // A radius of half the 16px size turns the square indicator into a circle.
  s.rule("QDialog QRadioButton::indicator", {{"width", "16px"},
                                             {"height", "16px"},
                                             {"border-radius", "8px"},
                                             {"border", solid_border(1, t.control_border)},
                                             {"background", t.control_bg}});
  s.rule("QDialog QRadioButton::indicator:hover", {{"border-color", t.accent}});
  s.rule("QDialog QRadioButton::indicator:checked", {{"background", t.accent}, {"border-color", t.accent}});
  s.rule("QDialog QLabel#settingsSection", {{"color", t.text},
                                            {"font-size", px(t.font_body)},
                                            {"font-weight", num(t.weight_medium)},
                                            {"padding-top", "6px"}});

  // Tables, lists, trees, headers and progress bars.
  s.rule("QDialog QTableWidget, QDialog QListWidget, QDialog QTreeWidget",
         item_view_decls(t, surface) +
             Decls{{"selection-background-color", t.selection_bg}, {"selection-color", t.selection_fg}});
  s.rule("QDialog QTableWidget::item", {{"padding", "6px 8px"}});
  // Zero padding for the same reason as in app_qss(): a selected row's text must not move
  // sideways.
  s.rule("QDialog QTableWidget::item:selected", selected_decls(t) + Decls{{"padding", "0px"}});
  s.rule("QDialog QHeaderView::section", header_section_decls(t));
  s.rule("QDialog QListWidget::item", {{"padding", "8px 10px"}, {"border-radius", "3px"}});
  s.rule("QDialog QListWidget::item:selected", selected_decls(t));
  s.rule("QDialog QProgressBar", progress_decls(t));
  s.rule("QDialog QProgressBar::chunk", progress_chunk_decls(t));
  return s.text();
}

// ---- Style fragments ---------------------------------------------------------------------------

QString scrim_qss(double alpha) {
  // The alpha is cut, not rounded, and written as an integer: 127.9 gives "rgba(0, 0, 0, 127)". It
  // is not clamped, so the caller keeps it within 0 to 255.
  return properties(
      {{"background", QStringLiteral("rgba(0, 0, 0, %1)").arg(static_cast<long long>(std::trunc(alpha)))}});
}

// The theme is not used: everything is transparent, the selected item too, so the rows have to
// show their own selection.
QString list_qss(const Theme&) {
  return Sheet()
      .rule("QListWidget#deviceList", {{"background", "transparent"}, {"border", "none"}, {"outline", "none"}})
      .rule("QListWidget#deviceList::item",
            {{"background", "transparent"}, {"border", "none"}, {"margin", "0px"}, {"padding", "0px"}})
      .rule("QListWidget#deviceList::item:selected", {{"background", "transparent"}})
      .text();
}

QString segmented_qss(const Theme& t) {
  // The resting tab has a transparent 3px bottom edge, as wide as the accent line of the checked
  // one, so checking a tab does not move its text.
  return Sheet()
      .rule("QPushButton#segmentedTab", {{"background", "transparent"},
                                         {"color", t.text_muted},
                                         {"border", "none"},
                                         {"border-bottom", "3px solid transparent"},
                                         {"border-top-left-radius", "6px"},
                                         {"border-top-right-radius", "6px"},
                                         {"padding", "6px 16px"},
                                         {"min-height", "20px"}})
      .rule("QPushButton#segmentedTab:hover", {{"color", t.text}, {"background", t.hover_bg}})
      .rule("QPushButton#segmentedTab:checked", {{"color", t.text},
                                                 {"background", t.hover_bg},
                                                 {"border-bottom", solid_border(3, t.accent)},
                                                 {"font-weight", num(t.weight_medium)}})
      .text();
}

QString section_title_qss(const Theme& t) {
  // Bare declarations without a selector, meant for the label's own sheet; the same holds for the
  // next three functions.
  return properties({{"color", t.text}, {"font-size", px(t.font_title)}, {"font-weight", num(t.weight_strong)}});
}

QString context_label_qss(const Theme& t) {
  return properties({{"color", t.text}, {"font-size", px(t.font_body)}, {"font-weight", num(t.weight_medium)}});
}

QString display_title_qss(const Theme& t) {
  return properties({{"color", t.text}, {"font-size", px(t.font_display)}, {"font-weight", num(t.weight_strong)}});
}

QString hint_qss(const Theme& t) { return properties({{"color", t.text_muted}, {"font-size", px(t.font_small)}}); }

QString guide_button_qss(const Theme& t) {
  // Focus comes after hover and pressed, so its 2px ring stays visible in both; disabled comes
  // last and only recolours the border.
  return Sheet()
      .rule("QPushButton#importPlaylistPrimary", {{"background", t.accent_soft_bg},
                                                  {"color", t.accent_soft_fg},
                                                  {"border", solid_border(1, t.accent_soft_border)},
                                                  {"border-radius", "4px"},
                                                  {"padding", "0px 16px"},
                                                  {"min-height", "38px"},
                                                  {"max-height", "40px"},
                                                  {"font-size", px(t.font_body)},
                                                  {"font-weight", num(t.weight_medium)},
                                                  {"text-align", "left"}})
      .rule("QPushButton#importPlaylistPrimary:hover",
            {{"background", t.accent_soft_hover_bg}, {"border-color", t.accent}})
      .rule("QPushButton#importPlaylistPrimary:pressed", {{"background", t.accent_soft_pressed_bg}})
      .rule("QPushButton#importPlaylistPrimary:focus", {{"border", solid_border(2, t.accent_soft_fg)}})
      .rule("QPushButton#importPlaylistPrimary:disabled",
            {{"background", t.track}, {"color", t.text_disabled}, {"border-color", t.control_border}})
      .text();
}

QString empty_state_primary_qss(const Theme& t) {
  // The selector is a bare QPushButton, so set this on the button itself: on a parent it would
  // restyle all buttons inside. Equal minimum and maximum heights fix the content at 36px,
  // whatever the font needs.
  return Sheet()
      .rule("QPushButton", {{"background", t.accent_button_bg},
                            {"color", t.accent_fg},
                            {"border", "none"},
                            {"border-radius", "8px"},
                            {"padding", "0px 16px"},
                            {"min-height", "36px"},
                            {"max-height", "36px"},
                            {"min-width", "148px"},
                            {"font-size", px(t.font_body)},
                            {"font-weight", num(t.weight_medium)}})
      .rule("QPushButton:hover", {{"background", t.accent}})
      .rule("QPushButton:pressed", {{"background", t.accent_soft_fg}})
      .rule("QPushButton:disabled", {{"background", t.track}, {"color", t.text_disabled}})
      .text();
}

QString empty_state_ghost_qss(const Theme& t) {
  // Also for the button's own sheet. Pressed follows hover, since a pressed button is normally
  // hovered too and the later fill has to win.
  return Sheet()
      .rule("QPushButton", {{"background", "transparent"},
                            {"color", t.text},
                            {"border", solid_border(1, t.control_border)},
                            {"border-radius", "8px"},
                            {"padding", "0px 16px"},
                            {"min-height", "36px"},
                            {"max-height", "36px"},
                            {"min-width", "132px"},
                            {"font-size", px(t.font_body)},
                            {"font-weight", num(t.weight_medium)}})
      .rule("QPushButton:hover", {{"background", t.hover_bg}, {"border-color", t.accent}})
      .rule("QPushButton:pressed", {{"background", t.selection_bg}})
      .rule("QPushButton:disabled", {{"color", t.text_disabled}, {"border-color", t.control_border}})
      .text();
}

QString pick_banner_qss(const Theme& t) {
  // The rules go by object name, so one sheet on the banner frame reaches its text, icon and
  // button and leaves other widgets inside alone.
  return Sheet()
      .rule("QFrame#pickBanner", {{"background", t.accent_soft_bg},
                                  {"border", solid_border(1, t.accent_soft_border)},
                                  {"border-radius", "8px"}})
      .rule("QLabel#pickBannerText", {{"color", t.accent_soft_fg},
                                      {"font-size", px(t.font_body)},
                                      {"font-weight", num(t.weight_medium)},
                                      {"background", "transparent"}})
      .rule("QLabel#pickBannerIcon", {{"color", t.accent_soft_fg},
                                      {"font-size", px(t.font_body)},
                                      {"font-weight", num(t.weight_medium)},
                                      {"background", "transparent"}})
      .rule("QPushButton#pickBannerDone", {{"background", "transparent"},
                                           {"color", t.accent_soft_fg},
                                           {"border", "none"},
                                           {"border-radius", "4px"},
                                           {"padding", "4px 8px"},
                                           {"font-size", px(t.font_body)},
                                           {"font-weight", num(t.weight_medium)}})
      .rule("QPushButton#pickBannerDone:hover", {{"background", t.accent_soft_hover_bg}})
      .rule("QPushButton#pickBannerDone:pressed", {{"background", t.accent_soft_pressed_bg}})
      .text();
}

QString device_action_guide_qss(const Theme& t) {
  // A bare QPushButton selector again, so it belongs on the button itself.
  return Sheet()
      .rule("QPushButton", {{"background", t.accent_soft_bg},
                            {"color", t.accent_soft_fg},
                            {"border", solid_border(1, t.accent_soft_border)},
                            {"border-radius", "4px"},
                            {"padding", "0px 12px"},
                            {"min-height", "28px"},
                            {"max-height", "28px"},
                            {"font-size", px(t.font_small)},
                            {"text-align", "center"}})
      .rule("QPushButton:hover", {{"background", t.accent_soft_hover_bg}, {"border-color", t.accent}})
      .rule("QPushButton:pressed", {{"background", t.accent_soft_pressed_bg}})
      .rule("QPushButton:disabled",
            {{"background", "transparent"}, {"color", t.text_disabled}, {"border-color", t.control_border}})
      .text();
}

// Case and outer blanks do not matter: " QQ " finds the same colour as "qq". Absent, blank and
// unfamiliar types all end at the colour for other sources.
QString playlist_source_color(const Theme& t, const std::optional<QString>& source_type) {
  QString key = source_type.value_or(QString()).trimmed().toLower();
  if (key.isEmpty()) key = QStringLiteral("local");
  if (key == QLatin1String("netease")) return t.platform_netease;
  if (key == QLatin1String("qq")) return t.platform_qq;
  if (key == QLatin1String("xiaoyuzhou")) return t.platform_xiaoyuzhou;
  return t.platform_other;
}

// Returns a reference into the theme or to the argument otherwise itself. With a temporary passed
// as otherwise, the result must be copied before the statement ends. Tones are compared exactly;
// "accent" is not among them and gives otherwise, though badge_qss() knows it.
const QString& tone_fg(const Theme& t, const QString& tone, const QString& otherwise) {
  if (tone == QLatin1String("ok")) return t.ok_fg;
  if (tone == QLatin1String("warn")) return t.warn_fg;
  if (tone == QLatin1String("danger")) return t.danger_fg;
  if (tone == QLatin1String("neutral")) return t.neutral_fg;
  return otherwise;
}

// Starts from the neutral colours, so "neutral", an empty tone and an unfamiliar one all give the
// neutral badge and never an unstyled one.
QString badge_qss(const Theme& t, const QString& tone) {
  QString fg = t.neutral_fg;
  QString bg = t.neutral_bg;
  if (tone == QLatin1String("ok")) {
    fg = t.ok_fg;
    bg = t.ok_bg;
  } else if (tone == QLatin1String("warn")) {
    fg = t.warn_fg;
    bg = t.warn_bg;
  } else if (tone == QLatin1String("danger")) {
    fg = t.danger_fg;
    bg = t.danger_bg;
  } else if (tone == QLatin1String("accent")) {
    // There is no background token for the accent tone, so the badge borrows the translucent track
    // colour.
    fg = t.accent;
    bg = t.track;
  }
  return properties({{"color", fg},
                     {"background", bg},
                     {"border-radius", px(t.badge_radius)},
                     {"padding", "2px 8px"},
                     {"font-size", px(t.font_small)},
                     {"font-weight", num(t.weight_medium)}});
}

}  // namespace corvalen::ui
