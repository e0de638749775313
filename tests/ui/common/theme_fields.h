/*
 * Tables pair the name of each listed Theme token with a pointer to its member, and a small
 * template filler uses them to turn patterns into concrete style text. A pattern is scanned once
 * from left to right, and each placeholder is looked up first in the caller's extra pairs, then as
 * the solid panel colour, then among the colours and last among the integers. The tables hold no
 * values, so the same pattern can be filled from either theme. A name that is found nowhere
 * throws, which makes a misspelt token fail the test instead of ending up in the expected text.
 */
#pragma once
// The token fields of Theme by name, for tests that describe expected sheets with placeholders
// such as "{panel_bg}" or "{radius}px".
#include "ui/common/theme.h"

#include <QRegularExpression>
#include <QString>
#include <stdexcept>
#include <vector>

namespace corvalen::test {

// Holds a pointer to member and not a value: `t.*f.member` reads the token from whichever Theme
// the caller has at hand.
struct TextField {
  const char* name;
  QString ui::Theme::*member;
};
// Kept apart from the text fields because the member type differs and the value has to be turned
// into digits before it can be inserted.
struct IntField {
  const char* name;
  int ui::Theme::*member;
};

// The name is made from the member identifier itself, so the two cannot drift apart, and a token
// removed from Theme stops the build here. Both macros are undefined again after the tables, so
// they do not leak into the including tests.
#define CORVALEN_TEXT_FIELD(f) \
  TextField { #f, &ui::Theme::f }
#define CORVALEN_INT_FIELD(f) \
  IntField { #f, &ui::Theme::f }

// The vector is built on the first call and lives until the program ends, so the returned
// reference stays valid. A new colour token has to be added here before a pattern can name it.
inline const std::vector<TextField>& colour_fields() {
  static const std::vector<TextField> fields = {
      CORVALEN_TEXT_FIELD(window_bg),
      CORVALEN_TEXT_FIELD(panel_bg),
      CORVALEN_TEXT_FIELD(panel_border),
      CORVALEN_TEXT_FIELD(shadow),
      CORVALEN_TEXT_FIELD(overlay_bg),
      CORVALEN_TEXT_FIELD(overlay_hover_bg),
      CORVALEN_TEXT_FIELD(text),
      CORVALEN_TEXT_FIELD(text_muted),
      CORVALEN_TEXT_FIELD(text_disabled),
      CORVALEN_TEXT_FIELD(accent),
      CORVALEN_TEXT_FIELD(track),
      CORVALEN_TEXT_FIELD(ok_fg),
      CORVALEN_TEXT_FIELD(ok_bg),
      CORVALEN_TEXT_FIELD(warn_fg),
      CORVALEN_TEXT_FIELD(warn_bg),
      CORVALEN_TEXT_FIELD(danger_fg),
      CORVALEN_TEXT_FIELD(danger_bg),
      CORVALEN_TEXT_FIELD(neutral_fg),
      CORVALEN_TEXT_FIELD(neutral_bg),
      CORVALEN_TEXT_FIELD(surface_alt),
      CORVALEN_TEXT_FIELD(hover_bg),
      CORVALEN_TEXT_FIELD(selection_bg),
      CORVALEN_TEXT_FIELD(selection_fg),
      CORVALEN_TEXT_FIELD(header_bg),
      CORVALEN_TEXT_FIELD(control_bg),
      CORVALEN_TEXT_FIELD(control_border),
      CORVALEN_TEXT_FIELD(accent_fg),
      CORVALEN_TEXT_FIELD(accent_button_bg),
      CORVALEN_TEXT_FIELD(accent_soft_bg),
      CORVALEN_TEXT_FIELD(accent_soft_hover_bg),
      CORVALEN_TEXT_FIELD(accent_soft_pressed_bg),
      CORVALEN_TEXT_FIELD(accent_soft_fg),
      CORVALEN_TEXT_FIELD(accent_soft_border),
      CORVALEN_TEXT_FIELD(platform_netease),
      CORVALEN_TEXT_FIELD(platform_qq),
      CORVALEN_TEXT_FIELD(platform_xiaoyuzhou),
      CORVALEN_TEXT_FIELD(platform_other),
      CORVALEN_TEXT_FIELD(match_bg),
      CORVALEN_TEXT_FIELD(mismatch_bg),
  };
  return fields;
}

// fill_tokens does not search this list. A pattern that names one of these tokens throws unless
// the caller passes the name in `extra`.
inline const std::vector<TextField>& shared_text_fields() {
  static const std::vector<TextField> fields = {
      CORVALEN_TEXT_FIELD(cover_initials_fg), CORVALEN_TEXT_FIELD(cover_dot_ring_fg),
      CORVALEN_TEXT_FIELD(switch_handle),     CORVALEN_TEXT_FIELD(switch_track_off),
      CORVALEN_TEXT_FIELD(switch_label_off),
  };
  return fields;
}

// These are inserted as bare numbers, so the pattern has to supply the unit, as in "{radius}px";
// weights are written without one.
inline const std::vector<IntField>& int_fields() {
  static const std::vector<IntField> fields = {
      CORVALEN_INT_FIELD(space_xs),
      CORVALEN_INT_FIELD(space_sm),
      CORVALEN_INT_FIELD(space_md),
      CORVALEN_INT_FIELD(space_lg),
      CORVALEN_INT_FIELD(space_xl),
      CORVALEN_INT_FIELD(space_xxl),
      CORVALEN_INT_FIELD(page_margin_h),
      CORVALEN_INT_FIELD(page_margin_v),
      CORVALEN_INT_FIELD(control_height),
      CORVALEN_INT_FIELD(radius),
      CORVALEN_INT_FIELD(badge_radius),
      CORVALEN_INT_FIELD(font_display),
      CORVALEN_INT_FIELD(font_title),
      CORVALEN_INT_FIELD(font_body),
      CORVALEN_INT_FIELD(font_small),
      CORVALEN_INT_FIELD(weight_body),
      CORVALEN_INT_FIELD(weight_medium),
      CORVALEN_INT_FIELD(weight_strong),
      CORVALEN_INT_FIELD(card_height),
      CORVALEN_INT_FIELD(bar_height),
      CORVALEN_INT_FIELD(cover_size),
      CORVALEN_INT_FIELD(cover_gap),
      CORVALEN_INT_FIELD(cover_initials_alpha),
      CORVALEN_INT_FIELD(cover_dot_ring_alpha),
  };
  return fields;
}

#undef CORVALEN_TEXT_FIELD
#undef CORVALEN_INT_FIELD

// "{name}" replaced by the token of that name in `t` (colours as their text, sizes as integers);
// "{surface}" is panel_solid(t). Extra names come from `extra` first.
inline QString fill_tokens(const QString& pattern, const ui::Theme& t,
                           const std::vector<std::pair<QString, QString>>& extra = {}) {
  // Only lower case letters and underscores form a name. Braces around anything else, such as
  // digits or capitals, are not a placeholder and stay in the text as they are.
  static const QRegularExpression re(QStringLiteral(R"(\{([a-z_]+)\})"));
  QString out;
  qsizetype last = 0;
  auto it = re.globalMatch(pattern);
  while (it.hasNext()) {
    const auto m = it.next();
    // Copies the literal text between the previous placeholder and this one. With a radius of 8,
    // "{radius}px" adds an empty piece, then "8", sets `last` to 8, and the final return appends
    // "px".
    out += pattern.mid(last, m.capturedStart() - last);
    const QString name = m.captured(1);
    QString value;
    bool found = false;
    // The loop does not stop at a match, so when a name occurs twice in `extra` the later pair
    // wins.
    for (const auto& [k, v] : extra)
      if (k == name) value = v, found = true;
    if (!found && name == QLatin1String("surface")) value = ui::panel_solid(t), found = true;
    for (const TextField& f : colour_fields())
      if (!found && name == QLatin1String(f.name)) value = t.*f.member, found = true;
    for (const IntField& f : int_fields())
      if (!found && name == QLatin1String(f.name)) value = QString::number(t.*f.member), found = true;
    // Reached when neither `extra`, "surface" nor the two tables know the name. The exception
    // carries that name, so the failing test shows which placeholder is wrong.
    if (!found) throw std::logic_error("unknown token in a test pattern: " + name.toStdString());
    out += value;
    last = m.capturedEnd();
  }
  // Appends what follows the last placeholder; a pattern without placeholders comes back whole,
  // because `last` is still 0.
  return out + pattern.mid(last);
}

}  // namespace corvalen::test
