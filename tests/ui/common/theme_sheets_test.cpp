// The application and dialog sheets, rule by rule, against tables written from the tokens; and
// the fragments single widgets set on themselves.
#include "support/ui/qt_print.h"
#include "theme_fields.h"
#include "ui/common/theme.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QHeaderView>
#include <QImage>
#include <QStyle>
#include <QTableWidget>
#include <gtest/gtest.h>
#include <cstdlib>
#include <utility>
#include <vector>

namespace corvalen::ui {
namespace {

using test::fill_tokens;

// One style rule in a form that can be compared. Actual sheets and expected tables are both turned
// into lists of these, so differences in line breaks and indentation do not matter, while the
// order of rules and declarations does.
struct Rule {
  QString selector;
  QStringList declarations;  // "property: value", in order
  // Compares the selector and then the declarations as ordered text. Two declarations in swapped
  // order make the rules unequal, even where Qt would draw the same.
  bool operator==(const Rule&) const = default;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Rule. Without it
// a mismatch would be printed as raw bytes instead of a readable rule.
void PrintTo(const Rule& r, std::ostream* os) {
  *os << r.selector.toStdString() << " { " << r.declarations.join(QStringLiteral("; ")).toStdString() << " }";
}

// A sheet text as its rules.
std::vector<Rule> parse_sheet(const QString& sheet) {
  // Splitting at each closing brace is enough because the sheets do not nest blocks. A selector
  // that occurs twice yields two entries, in sheet order, and nothing is merged.
  std::vector<Rule> rules;
  for (const QString& chunk : sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
    const qsizetype open = chunk.indexOf(QLatin1Char('{'));
    // Skips a piece without an opening brace, such as the line break after the last rule.
    if (open < 0) continue;
    // Only the ends are trimmed. Spaces inside a grouped selector such as "QMainWindow, QDialog"
    // are kept and have to match the table exactly.
    Rule r{chunk.left(open).trimmed(), {}};
    for (const QString& d : chunk.mid(open + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      // The semicolon after the last declaration leaves a piece of blank text, which would
      // otherwise count as an empty declaration.
      if (!d.trimmed().isEmpty()) r.declarations << d.trimmed();
    }
    rules.push_back(r);
  }
  return rules;
}

// "selector | property: value; property: value" per line, tokens as {name}.
std::vector<Rule> expected_rules(const char* table, const Theme& t,
                                 const std::vector<std::pair<QString, QString>>& extra = {}) {
  std::vector<Rule> rules;
  // Empty lines are skipped, so the line break before the closing delimiter of a table adds no
  // rule.
  for (const QString& line : QString::fromUtf8(table).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // Looks for the bar with a space on each side, and the first one ends the selector. The `bar +
    // 3` below steps over exactly these three characters.
    const qsizetype bar = line.indexOf(QStringLiteral(" | "));
    Rule r{line.left(bar).trimmed(), {}};
    // Tokens are filled only after the split, one declaration at a time, and the selector is never
    // filled. "QLabel:disabled | color: {text_disabled}" becomes the selector "QLabel:disabled"
    // with the single declaration "color: " followed by the theme's text_disabled.
    for (const QString& d : line.mid(bar + 3).split(QStringLiteral("; ")))
      r.declarations << fill_tokens(d.trimmed(), t, extra);
    rules.push_back(r);
  }
  return rules;
}

// The expected application sheet, one rule per line and in the order of the real sheet. The order
// carries meaning: where two rules match with equal weight Qt takes the later one, so
// QPushButton:pressed has to follow QPushButton:hover to show while the pointer is over the
// button. A change to the real sheet needs the same change here, at the same place. "{surface}" is
// the solid panel colour and "{family}" is supplied by the test, since neither is a field of Theme
// in the token tables.
const char* APP_SHEET = R"(QMainWindow, QDialog | background: {window_bg}; color: {text}
QWidget#playlistPane | background: {panel_bg}; border: none; border-radius: {radius}px
QWidget | color: {text}; font-size: {font_body}px; font-family: "{family}"
QToolTip | background: {header_bg}; color: {text}; border: 1px solid {panel_border}; padding: 6px 10px; border-radius: 3px
QToolBar | background: {panel_bg}; border: none; border-bottom: 1px solid {panel_border}; spacing: {space_xs}px; padding: {space_xs}px {space_sm}px
QToolBar::separator | background: {panel_border}; width: 1px; margin: {space_xs}px {space_xs}px
QToolButton | color: {text}; background: transparent; border: 1px solid transparent; border-radius: 4px; padding: 6px 12px
QToolButton:hover | background: {hover_bg}; border-color: {panel_border}
QToolButton:pressed, QToolButton:checked | background: {selection_bg}; color: {selection_fg}; border-color: {accent}
QStatusBar | background: {panel_bg}; color: {text_muted}; border: none; padding: 4px 12px
QLineEdit#feedbackLine | background: transparent; border: none; padding: 0px; color: {text_muted}; font-size: {font_small}px
QStatusBar QLabel | color: {text_muted}; font-size: {font_small}px
QWidget#contextBar | background: {panel_bg}; border: none; border-radius: {radius}px
QLabel#contextFieldLabel | color: {text}; font-size: {font_body}px; font-weight: {weight_medium}; background: transparent
QLabel#sectionTitle | color: {text}; font-size: {font_title}px; font-weight: {weight_strong}; background: transparent
QFrame#contextSeparator | background: {panel_border}; border: none
QWidget#contextBar QPushButton#primaryAction | background: {accent_button_bg}; color: {accent_fg}; border: 1px solid {accent_button_bg}; border-radius: 3px; padding: 5px 14px; font-weight: {weight_strong}
QWidget#contextBar QPushButton#primaryAction:disabled | background: {control_bg}; color: {text_disabled}; border: 1px solid {control_border}
QLabel | background: transparent; color: {text}; font-size: {font_body}px
QLabel:disabled | color: {text_disabled}
QPushButton | background: {control_bg}; color: {text}; border: 1px solid {control_border}; border-radius: 4px; padding: 7px 16px; font-weight: {weight_medium}
QPushButton:hover | background: {hover_bg}; border-color: {accent}
QPushButton:pressed | background: {selection_bg}; color: {selection_fg}
QPushButton:disabled | color: {text_disabled}; border-color: {track}
QPushButton:default | background: {accent_button_bg}; color: {accent_fg}; border: 1px solid {accent_button_bg}; font-weight: {weight_strong}
QPushButton:default:hover | background: {accent}; border-color: {accent}
QCheckBox | color: {text}; font-size: {font_body}px; spacing: 8px; padding: 2px 0px
QCheckBox:disabled | color: {text_disabled}
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox | background: {control_bg}; color: {text}; border: 1px solid {control_border}; border-radius: 4px; padding: 6px 10px; selection-background-color: {selection_bg}; selection-color: {selection_fg}
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled | color: {text_disabled}
QLineEdit:focus, QComboBox:focus, QSpinBox:focus | border: 1px solid {accent}
QComboBox::drop-down | border: none; width: 18px
QTextEdit, QPlainTextEdit | background: {control_bg}; color: {text}; border: 1px solid {control_border}; border-radius: 4px; padding: 8px 10px; selection-background-color: {selection_bg}; selection-color: {selection_fg}
QListWidget, QTreeWidget, QTableWidget, QListView, QTreeView, QTableView | background: {surface}; alternate-background-color: {surface_alt}; color: {text}; border: none; border-radius: {badge_radius}px; gridline-color: transparent; outline: none; selection-background-color: {selection_bg}; selection-color: {selection_fg}
QListWidget::item, QTreeWidget::item | padding: 8px 10px; border-radius: 3px
QListWidget#computerPlaylistList::item | padding: 0px; margin: 0px; border-radius: 6px
QListWidget::item:hover, QTreeWidget::item:hover | background: {hover_bg}
QListWidget::item:selected, QTreeWidget::item:selected | background: {selection_bg}; color: {selection_fg}
QTableWidget::item | padding: 6px 8px
QTableWidget::item:selected | background: {selection_bg}; color: {selection_fg}; padding: 0px
QHeaderView | background: {header_bg}; border: none
QHeaderView::section | background: {header_bg}; color: {text}; border: none; border-bottom: 1px solid {panel_border}; padding: 8px 10px; font-weight: {weight_medium}
QTableCornerButton::section | background: {header_bg}; border: none
QScrollBar:vertical | background: transparent; width: 10px; margin: 2px
QScrollBar:horizontal | background: transparent; height: 10px; margin: 2px
QScrollBar::handle:vertical | background: {track}; border-radius: 2px; min-height: 24px
QScrollBar::handle:horizontal | background: {track}; border-radius: 2px; min-width: 24px
QScrollBar::handle:hover | background: {accent}
QScrollBar::add-line, QScrollBar::sub-line | width: 0px; height: 0px; border: none; background: transparent
QScrollBar::add-page, QScrollBar::sub-page | background: transparent
QProgressBar | background: {track}; border: none; border-radius: 2px; color: {text}; font-size: {font_small}px; text-align: center
QProgressBar::chunk | background: {accent}; border-radius: 2px
QTabWidget::pane | background: transparent; border: none; top: -1px
QTabWidget::tab-bar | left: 8px
QTabBar::tab | background: transparent; color: {text_muted}; border: none; border-bottom: 2px solid transparent; padding: 8px 18px; margin-right: 4px; font-weight: {weight_medium}
QTabBar::tab:hover | color: {text}
QTabBar::tab:selected | color: {text}; background: {hover_bg}; border-top-left-radius: 6px; border-top-right-radius: 6px; border-bottom: 3px solid {accent}; font-weight: {weight_medium}
QLabel#playlistDetailTitle | font-size: {font_display}px; font-weight: {weight_strong}; background: transparent
QLineEdit#playlistSongSearch | min-height: 20px; padding: 7px 12px
QLabel#playlistDetailSummary | color: {text_muted}; font-size: {font_small}px; background: transparent
QLabel#playlistEmptyTitle | color: {text}; font-size: {font_title}px; font-weight: {weight_strong}; background: transparent
QLabel#playlistEmptyHint | color: {text_muted}; font-size: {font_small}px; background: transparent
QLabel#deviceSyncedTitle | color: {text}; font-size: {font_title}px; font-weight: {weight_strong}; background: transparent
QLabel#deviceSyncedCount | color: {text_muted}; font-size: {font_small}px; background: transparent
QLabel#deviceSyncedEmpty | color: {text_muted}; font-size: {font_small}px; background: transparent
QPushButton#deviceViewAll, QPushButton#deviceSyncedAction | background: transparent; border: none; color: {accent_soft_fg}; font-size: {font_small}px; padding: 0px; text-align: left
QPushButton#deviceViewAll:hover, QPushButton#deviceSyncedAction:hover | color: {accent}
QListWidget#deviceSyncedPlaylists | background: transparent; border: none; outline: none
QListWidget#deviceSyncedPlaylists::item | background: transparent; border: none; margin: 0px; padding: 0px
QListWidget#deviceSyncedPlaylists::item:hover | background: {hover_bg}; border-radius: {badge_radius}px
QListWidget#deviceSyncedPlaylists::item:selected | background: {selection_bg}; color: {selection_fg}
QLabel#libraryFilterTitle, QLabel#libraryFilterEmptyHint, QLabel#libraryRowLimit | color: {text_muted}; font-size: {font_small}px; background: transparent
QPushButton#folderChip | background: {surface_alt}; color: {text}; border: 1px solid {panel_border}; border-radius: 16px; padding: 0px 12px; font-size: {font_small}px; text-align: center
QPushButton#folderChip:hover | background: {hover_bg}; border-color: {accent}; color: {text}
QPushButton#folderChip:checked | background: {accent_soft_bg}; border: 1px solid {accent}; color: {accent_soft_fg}
QPushButton#folderChip:checked:hover | background: {accent_soft_hover_bg}
QPushButton#folderChip:focus | border: 2px solid {accent_soft_fg}
QWidget#libraryFolderContent | background: transparent
QSplitter::handle | background: transparent
QSplitter::handle:horizontal | width: 10px
QSplitter::handle:vertical | height: 10px
QSplitter::handle:hover | background: {accent}
QMenuBar | background: {surface}; color: {text}; border: none
QMenuBar::item | background: transparent; padding: 6px 12px; color: {text}
QMenuBar::item:selected | background: {accent_button_bg}; color: {accent_fg}; border-radius: 2px
QMenuBar::item:disabled | color: {text_disabled}
QMenu | background: {panel_bg}; color: {text}; border: 1px solid {panel_border}; padding: {space_xs}px
QMenu::item | padding: 7px 18px; border-radius: 3px
QMenu::item:disabled | color: {text_disabled}
QMenu::item:selected | background: {selection_bg}; color: {selection_fg}
QMessageBox | background: {window_bg}
QMessageBox QLabel | color: {text}; font-size: {font_body}px
)";

// The expected dialog sheet, in the same notation. Many rules repeat an application rule with
// "QDialog" in front, which makes the selector more specific. Rules such as
// `QLabel#probeStatus[tone="ok"]` match on a property of the widget, so a label only takes that
// colour while its `tone` property holds that text.
const char* DIALOG_SHEET = R"(QDialog | background: {window_bg}; color: {text}
QDialog#customDeviceDialog | background: {window_bg}
QDialog QLabel | color: {text}; font-size: {font_body}px; background: transparent
QLabel#dialogTitle | color: {text}; font-size: {font_title}px; font-weight: {weight_strong}
QListWidget#importPlaylistList::indicator | width: 0px; height: 0px
QListWidget#importPlaylistList::item | padding: 0px; border: none
QLabel#dialogHint, QLabel#platformAccountHint, QLabel#platformQualityHint, QLabel#importPlaylistHint | color: {text_muted}; font-size: {font_small}px
QLabel#platformAccountStatus | color: {text}; font-size: {font_title}px; font-weight: {weight_strong}
QLabel#platformQrStatus | color: {text_muted}; font-size: {font_small}px
QLabel#probePreview | color: {text}; font-size: {font_body}px
QLabel#playlistFieldCaption | color: {text_muted}; font-size: {font_small}px; font-weight: {weight_medium}
QLabel#playlistNameValue | color: {text}; font-size: {font_body}px; font-weight: {weight_medium}
QDialog QToolButton#coverSwatch | background: transparent; border: 2px solid transparent; border-radius: 12px; padding: 2px
QDialog QToolButton#coverSwatch:hover | border-color: {panel_border}
QDialog QToolButton#coverSwatch:checked | border-color: {accent}; background: {hover_bg}
QLabel#probeStatus | color: {text_muted}; font-size: {font_small}px
QLabel#probeStatus[tone="ok"] | color: {ok_fg}
QLabel#probeStatus[tone="danger"] | color: {danger_fg}; font-weight: 600
QLabel#platformQrCode | border: 1px dashed {control_border}; border-radius: {badge_radius}px; color: {text_muted}; background: {control_bg}
QDialog QLineEdit, QDialog QComboBox, QDialog QSpinBox | background: {control_bg}; color: {text}; border: 1px solid {control_border}; border-radius: 4px; padding: 6px 10px; selection-background-color: {selection_bg}; selection-color: {selection_fg}
QDialog QLineEdit:focus, QDialog QComboBox:focus | border: 1px solid {accent}
QDialog QTextEdit, QDialog QPlainTextEdit | background: {control_bg}; color: {text}; border: 1px solid {control_border}; border-radius: 4px; padding: 8px 10px
QDialog QPushButton | background: {control_bg}; color: {text}; border: 1px solid {control_border}; border-radius: 4px; padding: 7px 16px; font-weight: {weight_medium}
QDialog QPushButton:hover | background: {hover_bg}; border-color: {accent}
QDialog QPushButton:disabled | color: {text_disabled}; border-color: {track}
QDialog QPushButton:default | background: {accent_button_bg}; color: {accent_fg}; border: 1px solid {accent_button_bg}; font-weight: {weight_strong}
QDialog QPushButton:default:disabled | background: {track}; color: {text_disabled}; border-color: {control_border}
QDialog QPushButton#primaryAction | background: {accent_button_bg}; color: {accent_fg}; border: 1px solid {accent_button_bg}; font-weight: {weight_strong}
QDialog QPushButton#primaryAction:hover | background: {accent}; border-color: {accent}
QDialog QPushButton#primaryAction:disabled | background: {track}; color: {text_disabled}; border-color: {control_border}
QDialogButtonBox QPushButton | min-width: 96px
QDialog QCheckBox | color: {text}; font-size: {font_body}px; spacing: 8px; padding: 2px 0px
QDialog QRadioButton | color: {text}; font-size: {font_body}px; spacing: 8px; padding: 4px 0px
QDialog QRadioButton::indicator | width: 16px; height: 16px; border-radius: 8px; border: 1px solid {control_border}; background: {control_bg}
QDialog QRadioButton::indicator:hover | border-color: {accent}
QDialog QRadioButton::indicator:checked | background: {accent}; border-color: {accent}
QDialog QLabel#settingsSection | color: {text}; font-size: {font_body}px; font-weight: {weight_medium}; padding-top: 6px
QDialog QTableWidget, QDialog QListWidget, QDialog QTreeWidget | background: {surface}; alternate-background-color: {surface_alt}; color: {text}; border: none; border-radius: {badge_radius}px; gridline-color: transparent; selection-background-color: {selection_bg}; selection-color: {selection_fg}
QDialog QTableWidget::item | padding: 6px 8px
QDialog QTableWidget::item:selected | background: {selection_bg}; color: {selection_fg}; padding: 0px
QDialog QHeaderView::section | background: {header_bg}; color: {text}; border: none; border-bottom: 1px solid {panel_border}; padding: 8px 10px; font-weight: {weight_medium}
QDialog QListWidget::item | padding: 8px 10px; border-radius: 3px
QDialog QListWidget::item:selected | background: {selection_bg}; color: {selection_fg}
QDialog QProgressBar | background: {track}; border: none; border-radius: 2px; color: {text}; font-size: {font_small}px; text-align: center
QDialog QProgressBar::chunk | background: {accent}; border-radius: 2px
)";

// Reduces a sheet to its selectors in order, so two sheets can be compared by structure while
// their colours differ.
QStringList selectors_of(const std::vector<Rule>& rules) {
  QStringList out;
  for (const Rule& r : rules) out << r.selector;
  return out;
}

// The parameter is a pointer to one of the token sets, so no Theme is copied and the tests read
// the same objects as the application code.
class ThemeSheets : public ::testing::TestWithParam<const Theme*> {};

TEST_P(ThemeSheets, ApplicationSheetIsTheTableOfItsTokens) {
  const Theme& t = *GetParam();
  // The family depends on the fonts of the machine and may be empty, in which case the sheet is
  // expected to name "Sans Serif". The same choice is repeated here so that the test passes on
  // either kind of machine.
  QString family = ui_font_family();
  if (family.isEmpty()) family = QStringLiteral("Sans Serif");
  // Whole lists are compared, so an extra rule, a lost rule or a moved one fails just as a wrong
  // value does.
  EXPECT_EQ(parse_sheet(app_qss(t)), expected_rules(APP_SHEET, t, {{QStringLiteral("family"), family}}));
}

// No extra names are passed: a "{family}" in the dialog table would throw, since that sheet sets
// no font family.
TEST_P(ThemeSheets, DialogSheetIsTheTableOfItsTokens) {
  const Theme& t = *GetParam();
  EXPECT_EQ(parse_sheet(dialog_qss(t)), expected_rules(DIALOG_SHEET, t));
}

// The second argument names the cases, so a failure reads "BothSets/ThemeSheets.<test>/dark" and
// not just an index.
INSTANTIATE_TEST_SUITE_P(BothSets, ThemeSheets, ::testing::Values(&LIGHT, &DARK),
                         [](const auto& info) { return info.param->dark ? "dark" : "light"; });

// Needs both sets at once, so it is a plain test and not a parameterised one. Equal selector lists
// mean that a theme cannot add, drop or reorder a rule; the last line makes sure the theme has an
// effect on the sheet at all.
TEST(ThemeSheets, LightAndDarkShareTheirSelectorsAndDifferOnlyInTokens) {
  EXPECT_EQ(selectors_of(parse_sheet(app_qss(LIGHT))), selectors_of(parse_sheet(app_qss(DARK))));
  EXPECT_EQ(selectors_of(parse_sheet(dialog_qss(LIGHT))), selectors_of(parse_sheet(dialog_qss(DARK))));
  EXPECT_NE(app_qss(LIGHT), app_qss(DARK));
}

// The panel token may be translucent, and these widgets are expected to use the colour panel_solid
// computes from it. The text must therefore be exactly that colour and must not contain "rgba".
TEST(ThemeSheets, ListsAndTheMenuBarTakeTheSolidPanelColour) {
  for (const Theme* t : {&LIGHT, &DARK}) {
    for (const Rule& r : parse_sheet(app_qss(*t))) {
      // The comma and space in the prefix pick the grouped rule for the views themselves;
      // "QListWidget::item" and "QListWidget#..." do not match it.
      if (r.selector.startsWith(QLatin1String("QListWidget, ")) || r.selector == QLatin1String("QMenuBar")) {
        // Relies on the background being the first declaration of both rules, as it is in the
        // table, so moving it within the rule fails here too.
        EXPECT_EQ(r.declarations.first(), QStringLiteral("background: ") + panel_solid(*t)) << r.selector.toStdString();
        EXPECT_FALSE(r.declarations.first().contains(QLatin1String("rgba")));
      }
    }
  }
}

// Qt reads every rule of both sheets: a rule it cannot parse makes the whole sheet fail, with the
// warning the test main turns into a failure.
TEST(ThemeSheets, QtParsesBothSheetsOnRealWidgets) {
  // The style sheet belongs to the whole application. It is saved here and put back at the end, so
  // later tests do not run under the last theme of the loop.
  const QString before = qApp->styleSheet();
  for (const Theme* t : {&LIGHT, &DARK}) {
    const QString applied = apply_app_stylesheet(t);
    // The returned text has to be the one that was installed, and the next line ties it to
    // app_qss, so callers can rely on the return value without asking the application again.
    EXPECT_EQ(applied, qApp->styleSheet());
    EXPECT_EQ(applied, app_qss(*t));
    // A new dialog for each theme, on the stack. The label and the button are its children and are
    // deleted along with it.
    QDialog dialog;
    dialog.setStyleSheet(dialog_qss(*t));
    auto* label = new QLabel(QStringLiteral("标题"), &dialog);
    // The object name is what makes the `QLabel#dialogTitle` rule match; without it the label
    // would only take the general dialog label rule.
    label->setObjectName(QStringLiteral("dialogTitle"));
    auto* button = new QPushButton(QStringLiteral("确定"), &dialog);
    // Puts the button in the state that the `:default` rules select, so these are applied to a
    // real widget as well.
    button->setDefault(true);
    // Qt applies a sheet when a widget is polished, which normally happens just before it is first
    // shown. Nothing is shown here, so each widget is polished by hand; otherwise the palette read
    // below could still be the unstyled one.
    dialog.ensurePolished();
    label->ensurePolished();
    button->ensurePolished();
    // Proves that the sheet was not only parsed but took effect: the `color` of the rule arrives
    // in the label's palette as the colour of its text.
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(t->text));
  }
  qApp->setStyleSheet(before);
}

// A link in a label's rich text is drawn in the theme's accent, not the platform's dark blue.
TEST(ThemeSheets, RichTextLinksTakeTheThemeAccent) {
  const QString before = qApp->styleSheet();
  // Neither table has a rule for links, and their colour is read from the palette. The application
  // palette is therefore saved and restored along with the sheet.
  const QPalette palette_before = QApplication::palette();
  for (const Theme* t : {&LIGHT, &DARK}) {
    apply_app_stylesheet(t);
    QDialog dialog;
    dialog.setStyleSheet(dialog_qss(*t));
    // Created after the application sheet and the dialog sheet are in place, so the label picks up
    // its palette with both in effect.
    auto* link = new QLabel(QStringLiteral("<a href=\"https://example.org\">说明</a>"), &dialog);
    link->ensurePolished();
    EXPECT_EQ(link->palette().color(QPalette::Link), QColor(t->accent)) << (t->dark ? "dark" : "light");
    // Visited links get the same accent, so a link keeps its colour after it has been followed.
    EXPECT_EQ(link->palette().color(QPalette::LinkVisited), QColor(t->accent)) << (t->dark ? "dark" : "light");
  }
  qApp->setStyleSheet(before);
  QApplication::setPalette(palette_before);
}

// The text of a selected table row starts where the other rows' text starts.
TEST(ThemeSheets, SelectingATableRowKeepsItsTextInPlace) {
  // The sheet gives table items a padding of "6px 8px" but selected ones "0px", so whether the
  // text stays in place cannot be told from the rules. It is measured on a painted table instead.
  const QString before = qApp->styleSheet();
  for (const Theme* t : {&LIGHT, &DARK}) {
    apply_app_stylesheet(t);
    // Three rows with the middle one selected, so an unselected row above and one below can serve
    // for comparison.
    QTableWidget table(3, 1);
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    // Grid lines would be pixels that differ from the background, and the scan below could take
    // one for the start of the text.
    table.setShowGrid(false);
    // The table takes ownership of the items. All rows hold the same text, so a difference in the
    // start can only come from how the row is drawn.
    for (int r = 0; r < 3; ++r) table.setItem(r, 0, new QTableWidgetItem(QStringLiteral("MMMM")));
    table.resize(240, 160);
    table.show();
    table.selectRow(1);
    // Lets the pending show, layout and selection events run before the picture is taken.
    QApplication::processEvents();
    // The viewport is grabbed and not the table, so that the row positions, which are relative to
    // the viewport, can be used directly as image coordinates.
    const QImage image = table.viewport()->grab().toImage();
    // The first column, from the left, where the row has a pixel unlike its own background.
    const auto text_start = [&](int row) {
      const int top = table.rowViewportPosition(row);
      const int bottom = top + table.rowHeight(row);
      // The reference is taken for each row anew, 3 pixels from the right edge and 2 below the
      // row's top, away from the text that starts at the left.
      const QColor background = image.pixelColor(image.width() - 3, top + 2);
      // x is the outer loop, so a whole column is checked before the next one. The first hit is
      // therefore the leftmost text pixel at any height of the row.
      for (int x = 0; x < image.width(); ++x)
        for (int y = top; y < bottom; ++y) {
          const QColor c = image.pixelColor(x, y);
          // Lightness runs from 0 to 255, and the limit of 60 passes over faint smoothed edges.
          // Against a background of 250 a pixel of 200 differs by 50 and is ignored, while one of
          // 180 differs by 70 and ends the scan.
          if (std::abs(c.lightness() - background.lightness()) > 60) return x;
        }
      return -1;
    };
    // Without this check three rows in which no text was found would all give -1 and compare as
    // equal.
    ASSERT_GE(text_start(0), 0) << (t->dark ? "dark" : "light");
    EXPECT_EQ(text_start(1), text_start(0)) << (t->dark ? "dark" : "light");
    EXPECT_EQ(text_start(2), text_start(0)) << (t->dark ? "dark" : "light");
  }
  qApp->setStyleSheet(before);
}

// These builders return declarations without a selector or braces, for a widget's own style sheet.
// parse_sheet would find no rule in them, so the full text is compared, with literal values that
// pin the tokens as well.
TEST(ThemeFragments, OneRuleBuildersGiveBareProperties) {
  EXPECT_EQ(hint_qss(LIGHT), QStringLiteral("color: #4a6279; font-size: 12px;"));
  EXPECT_EQ(section_title_qss(DARK), QStringLiteral("color: #e6eef8; font-size: 16px; font-weight: 600;"));
  EXPECT_EQ(context_label_qss(LIGHT), QStringLiteral("color: #16273a; font-size: 14px; font-weight: 500;"));
  EXPECT_EQ(display_title_qss(LIGHT), QStringLiteral("color: #16273a; font-size: 20px; font-weight: 600;"));
  EXPECT_EQ(scrim_qss(160), QStringLiteral("background: rgba(0, 0, 0, 160);"));
  // The alpha is cut down to a whole number and not rounded: 159.9 gives 159, where rounding would
  // give 160.
  EXPECT_EQ(scrim_qss(159.9), QStringLiteral("background: rgba(0, 0, 0, 159);"));
}

TEST(ThemeFragments, BadgeTonesAreExactAndOthersAreNeutral) {
  // The members are pointers into Theme, so a row names the token a tone should use and the loop
  // reads its value from DARK. The "accent" tone has no background of its own and takes the track
  // colour.
  const struct {
    const char* tone;
    QString Theme::*fg;
    QString Theme::*bg;
  } cases[] = {
      {"ok", &Theme::ok_fg, &Theme::ok_bg},
      {"warn", &Theme::warn_fg, &Theme::warn_bg},
      {"danger", &Theme::danger_fg, &Theme::danger_bg},
      {"neutral", &Theme::neutral_fg, &Theme::neutral_bg},
      {"accent", &Theme::accent, &Theme::track},
      {"OK", &Theme::neutral_fg, &Theme::neutral_bg},
      {" ok", &Theme::neutral_fg, &Theme::neutral_bg},
      {"", &Theme::neutral_fg, &Theme::neutral_bg},
  };
  for (const auto& c : cases) {
    // The tone is matched exactly. "OK" and " ok" are not folded to "ok" but get the neutral pair,
    // and so does an empty tone; no input is rejected.
    EXPECT_EQ(badge_qss(DARK, QString::fromUtf8(c.tone)),
              QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 2px 8px; font-size: 12px; "
                             "font-weight: 500;")
                  .arg(DARK.*c.fg, DARK.*c.bg))
        << c.tone;
  }
}

// Sources are matched more loosely than badge tones: "  NetEase " is stripped of its blanks and
// lowered to "netease" before the lookup. An unknown name, an empty one and an absent one all end
// at platform_other, so a caller need not check first.
TEST(ThemeFragments, SourceColourFoldsCaseAndBlanks) {
  const struct {
    // Optional, so that a source that is absent and one that is empty can be tested as separate
    // inputs.
    std::optional<QString> source;
    QString Theme::*token;
  } cases[] = {
      {QStringLiteral("  NetEase "), &Theme::platform_netease},
      {QStringLiteral("QQ"), &Theme::platform_qq},
      {QStringLiteral("xiaoyuzhou"), &Theme::platform_xiaoyuzhou},
      {QStringLiteral("local"), &Theme::platform_other},
      {QStringLiteral(""), &Theme::platform_other},
      {std::nullopt, &Theme::platform_other},
      {QStringLiteral("spotify"), &Theme::platform_other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(playlist_source_color(LIGHT, c.source), LIGHT.*c.token)
        << c.source.value_or(QStringLiteral("<absent>")).toStdString();
  }
}

TEST(ThemeFragments, MultiRuleFragmentsFollowTheirTables) {
  // This fragment has to be identical for both themes, so a widget that carries it needs no new
  // sheet when the theme changes.
  EXPECT_EQ(list_qss(LIGHT), list_qss(DARK));
  const std::vector<Rule> tabs = parse_sheet(segmented_qss(DARK));
  // An assertion and not an expectation, because the lines below index into the list and would
  // read past its end if a rule were missing.
  ASSERT_EQ(tabs.size(), 3u);
  // The underline is 3 px in every state, so that checking a tab does not shift its text.
  EXPECT_TRUE(tabs[0].declarations.contains(QStringLiteral("border-bottom: 3px solid transparent")));
  // The third rule is the one with the accent underline. It has the same 3 pixel width as the
  // transparent one in the first rule, and only the colour differs.
  EXPECT_TRUE(tabs[2].declarations.contains(QStringLiteral("border-bottom: 3px solid ") + DARK.accent));
  // For several of these fragments only the number of rules is pinned. Adding a rule, or merging
  // two into one, means updating the count here.
  EXPECT_EQ(parse_sheet(guide_button_qss(LIGHT)).size(), 5u);
  EXPECT_EQ(parse_sheet(empty_state_primary_qss(LIGHT)).front().selector, QStringLiteral("QPushButton"));
  EXPECT_EQ(parse_sheet(empty_state_ghost_qss(LIGHT)).size(), 4u);
  EXPECT_EQ(parse_sheet(pick_banner_qss(LIGHT)).size(), 6u);
  // The last rule is compared whole and in order, with its colours written as literals, so a
  // changed colour, an added declaration or a new rule at the end fails here.
  EXPECT_EQ(parse_sheet(device_action_guide_qss(LIGHT)).back().declarations,
            QStringList({QStringLiteral("background: transparent"), QStringLiteral("color: #9aa0a6"),
                         QStringLiteral("border-color: rgba(120, 160, 210, 150)")}));
}

}  // namespace
}  // namespace corvalen::ui
