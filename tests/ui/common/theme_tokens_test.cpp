// The two token sets and the cover palettes, and the colour arithmetic over them.
#include "support/ui/qt_print.h"
#include "theme_fields.h"
#include "ui/common/theme.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace corvalen::ui {

// Checks the light and dark token sets through tables of member pointers, then the cover palettes,
// then the colour parser and the two mixing functions over literal cases. The form test and the
// arithmetic tests depend on each other: every token that is mixed has to be one the parser reads,
// so a new notation has to be settled in both. Order counts in the cover list, because a later
// check picks a style by its index. The printer stands outside the unnamed namespace so that gtest
// finds it by argument-dependent lookup and a failed comparison shows the four channels.
void PrintTo(const Rgba& c, std::ostream* os) { *os << '(' << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ')'; }

namespace {

using test::colour_fields;
using test::int_fields;
using test::shared_text_fields;

// The translucent tokens are the same fourteen in both sets; every other colour is "#rrggbb" in
// lower case; every colour but the two fractional overlays passes the colour arithmetic.
TEST(ThemeTokens, ColourTokensHaveTheFormsTheirConsumersRead) {
  // Names are matched against f.name, so a token that turns translucent in one set must do so in
  // the other and be listed here, or the opaque pattern rejects it.
  const QStringList translucent = {"panel_bg",    "panel_border", "shadow",     "overlay_bg",    "overlay_hover_bg",
                                   "track",       "ok_bg",        "warn_bg",    "danger_bg",     "neutral_bg",
                                   "surface_alt", "hover_bg",     "control_bg", "control_border"};
  // Stricter than the parser, which also reads upper case and short forms: "#2F7FD1" parses but
  // would fail here.
  const QRegularExpression opaque(QStringLiteral("^#[0-9a-f]{6}$"));
  const QRegularExpression rgba(QStringLiteral(R"(^rgba\(\d+, \d+, \d+, [0-9.]+\)$)"));
  for (const Theme* t : {&LIGHT, &DARK}) {
    for (const auto& f : colour_fields()) {
      const QString value = t->*f.member;
      const bool is_translucent = translucent.contains(QString::fromUtf8(f.name));
      EXPECT_TRUE(is_translucent ? rgba.match(value).hasMatch() : opaque.match(value).hasMatch())
          << f.name << " = " << value.toStdString();
      // The form check above has already covered the overlays. The parser would take them too, but
      // it reads 0.45 on the 0 to 255 scale, which makes the colour almost invisible when mixed.
      if (QString::fromUtf8(f.name).startsWith(QLatin1String("overlay_"))) continue;
      EXPECT_NO_THROW(parse_color(value)) << f.name;
    }
  }
  EXPECT_EQ(LIGHT.overlay_bg, QStringLiteral("rgba(0, 0, 0, 0.45)"));
  EXPECT_EQ(DARK.overlay_hover_bg, QStringLiteral("rgba(0, 0, 0, 0.65)"));
}

TEST(ThemeTokens, SharedFieldsAreEqualInBothSetsAndReadableFromTheType) {
  for (const auto& f : int_fields()) EXPECT_EQ(LIGHT.*f.member, DARK.*f.member) << f.name;
  for (const auto& f : shared_text_fields()) EXPECT_EQ(LIGHT.*f.member, DARK.*f.member) << f.name;
  // Read from the type without a Theme object, then compared with the instances, so the two ways
  // to reach a shared value cannot drift apart.
  EXPECT_EQ(Theme::Defaults::cover_size, 48);
  EXPECT_EQ(Theme::Defaults::cover_gap, 12);
  EXPECT_EQ(LIGHT.cover_size, Theme::Defaults::cover_size);
  EXPECT_EQ(DARK.switch_track_off, QStringLiteral("#141a22"));
  EXPECT_FALSE(LIGHT.dark);
  EXPECT_TRUE(DARK.dark);
}

TEST(ThemeTokens, EqualValuesCompareEqualAndSeparateFieldsStaySeparate) {
  Theme copy = DARK;
  EXPECT_EQ(copy, DARK);
  EXPECT_NE(LIGHT, DARK);
  // Changing one field of the copy has to break equality, and accent has to keep its value
  // although both fields start out equal.
  copy.accent_button_bg = QStringLiteral("#000000");
  EXPECT_NE(copy, DARK);
  EXPECT_EQ(DARK.accent, QStringLiteral("#5aa9f0"));  // equal in value to accent_button_bg, yet its own field
}

TEST(CoverStyles, OrderAndColoursFollowTheTokenSet) {
  QStringList ids;
  for (const CoverStyle& s : COVER_STYLES) ids << s.id;
  // The order is part of the contract: the gradients start at position 6, which the two checks by
  // position below rely on.
  EXPECT_EQ(ids, QStringList({"solid-blue", "solid-teal", "solid-amber", "solid-rose", "solid-violet", "solid-slate",
                              "grad-blue", "grad-teal", "grad-amber", "grad-rose", "grad-violet", "grad-slate"}));
  QStringList gradients;
  for (const CoverStyle& s : GRADIENTS) gradients << s.id;
  EXPECT_EQ(gradients, ids.mid(6));
  for (const CoverStyle& s : COVER_STYLES) {
    // A solid style still returns a pair of colours, with both ends equal, in either token set.
    if (s.kind == QLatin1String("solid")) {
      EXPECT_EQ(s.colors(LIGHT).first, s.colors(LIGHT).second) << s.id.toStdString();
      EXPECT_EQ(s.colors(DARK).first, s.colors(DARK).second) << s.id.toStdString();
    }
  }
  // Index 6 is grad-blue by the order checked above. Cover colours are written in upper case,
  // unlike the tokens, and QString compares case-sensitively.
  const CoverStyle& blue = COVER_STYLES[6];
  EXPECT_EQ(blue.colors(LIGHT), std::make_pair(QStringLiteral("#2F7FD1"), QStringLiteral("#6BC6F0")));
  EXPECT_EQ(blue.colors(DARK), std::make_pair(QStringLiteral("#3E8FE0"), QStringLiteral("#7FD2FF")));
  EXPECT_EQ(blue.label, QStringLiteral("渐变·蓝"));
}

struct ParseCase {
  const char* input;
  // Channels hold fractions and values outside 0 to 255, since parsing neither rounds nor clamps.
  Rgba expected;
};

TEST(ColourArithmetic, ParsesTheTokenForms) {
  // In "#abc" each digit is doubled, so a becomes aa, 170. The last pair of "#11223344" is the
  // alpha, 0x44 = 68. The count of numbers decides about alpha, not the prefix: "rgb(1, 2, 3, 4)"
  // keeps its 4, and "rgba(1, 2, 3)" gets 255.
  const ParseCase cases[] = {
      {"#2F7FD1", {47, 127, 209, 255}},         {"#abc", {170, 187, 204, 255}},
      {"#11223344", {17, 34, 51, 68}},          {"  rgb(1,2,3)  ", {1, 2, 3, 255}},
      {"rgba(0, 0, 0, 0.45)", {0, 0, 0, 0.45}}, {"rgb(1, 2, 3, 4)", {1, 2, 3, 4}},
      {"rgba(1, 2, 3)", {1, 2, 3, 255}},        {"rgba(300, -1, 2.5, 255)", {300, -1, 2.5, 255}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(parse_color(QString::fromUtf8(c.input)), c.expected) << c.input;
}

TEST(ColourArithmetic, RejectsOtherFormsWithTheQuotedArgument) {
  const char* rejected[] = {"", "red", "transparent", "RGB(1,2,3)", "rgb (1,2,3)", "rgba(1,2)", "#abcd", " red "};
  for (const char* input : rejected) {
    try {
      parse_color(QString::fromUtf8(input));
      ADD_FAILURE() << "accepted '" << input << "'";
    } catch (const std::invalid_argument& e) {
      // The message quotes the argument as it came in: " red " keeps its blanks, although the
      // parser ignores blanks around a valid colour.
      EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("无法解析颜色: '") + QString::fromUtf8(input) + "'");
    }
  }
  // A piece that is no number fails with the number reader's error, not with the colour message.
  const char* unreadable[] = {"rgb(a, b, c)", "rgb(12px, 1, 2)", "#zz0000"};
  for (const char* input : unreadable) {
    try {
      parse_color(QString::fromUtf8(input));
      ADD_FAILURE() << "accepted '" << input << "'";
    } catch (const std::invalid_argument& e) {
      // Both failures share the exception type, so only the start of the text tells them apart.
      // "#zz0000" has a valid length and therefore gets as far as reading digits.
      EXPECT_FALSE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("无法解析颜色"))) << e.what();
    }
  }
}

TEST(ColourArithmetic, MixesOntoAnOpaqueBaseRoundingHalvesToEven) {
  // The results are computed while the table is built, so an exception from one entry ends the
  // test before any row is compared. In the plain tint row, red is 47 * 0.1 + 255 * 0.9 = 234.2,
  // which gives ea. In the first flatten row, alpha 128 of 255 leaves red 128 (80) and blue 127
  // (7f).
  const struct {
    QString result;
    QString expected;
    const char* what;
  } cases[] = {
      {tint("#ffffff", "#000000", 0.5), "#808080", "127.5 rounds to 128"},
      {tint("#010101", "#000000", 0.5), "#000000", "0.5 rounds to 0"},
      {tint("#030303", "#000000", 0.5), "#020202", "1.5 rounds to 2"},
      {tint("#2f7fd1", "#ffffff", 0.1), "#eaf2fa", "tint"},
      {tint("#2f7fd1", "#000000", 1.7), "#2f7fd1", "alpha above 1 clamps"},
      {tint("#2f7fd1", "#123456", -0.3), "#123456", "alpha below 0 clamps"},
      {tint("rgba(255, 0, 0, 10)", "#000000", 1.0), "#ff0000", "tint ignores the colour's alpha"},
      {flatten("rgba(255, 0, 0, 128)", "#0000ff"), "#80007f", "flatten"},
      {flatten("#00000080", "#ffffff"), "#7f7f7f", "hex alpha"},
      {flatten("#2F7FD1", "#000000"), "#2f7fd1", "opaque flattens to itself, lower case"},
      {flatten("#fff", "#000"), "#ffffff", "short form"},
      {flatten("rgba(0, 0, 0, 0.45)", "#ffffff"), "#ffffff", "a fractional fourth number is nearly transparent"},
      {flatten("#ffffff80", "rgba(0, 0, 0, 0)"), "#808080", "the base's alpha is ignored"},
      {panel_solid(LIGHT), "#fcfdfe", "light panel"},
      {panel_solid(DARK), "#242d3b", "dark panel"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // A bad colour throws in either position: the first argument here, the base in the next line.
  EXPECT_THROW(flatten("red", "#000000"), std::invalid_argument);
  EXPECT_THROW(tint("#000000", "nope", 0.5), std::invalid_argument);
}

}  // namespace
}  // namespace corvalen::ui
