// The new-playlist dialog: the palette with and without the current-cover cell, the selection,
// the name rules of acceptance, and the check badge.
#include "support/ui/pixels.h"
#include "ui/playlists/new_playlist_dialog.h"
#include "ui/playlists/playlist_cover.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

// Builds NewPlaylistDialog from options and drives it by key presses, mouse clicks and direct
// calls, then reads back its cells, preview and values(). No test calls exec(): acceptance is
// watched through a QSignalSpy, and only the badge test shows the window, because it grabs painted
// pixels. The helpers find a cell's place in the grid and the one checked cell, which is held
// against what the dialog reports as selected. The fixture's folder outlives the dialogs, which
// are local to the tests.
class NewPlaylist : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  NewPlaylistOptions options(QString mode = MODE_CREATE, QString name = {}, QString kind = QStringLiteral("auto"),
                             QString value = {}) {
    NewPlaylistOptions o;
    o.theme = &LIGHT;
    o.mode = std::move(mode);
    o.name = std::move(name);
    o.cover_kind = std::move(kind);
    o.cover_value = std::move(value);
    // No test puts a picture in this folder, so an image cover such as pl_7.jpg names a file that
    // is not there.
    o.covers_dir = stdfs::path(dir_.path().toStdString());
    return o;
  }

  static std::pair<int, int> position(const NewPlaylistDialog& dialog, const CoverCell* cell) {
    auto* grid = qobject_cast<QGridLayout*>(cell->parentWidget()->layout());
    // A cell that is not in the grid has index -1, for which getItemPosition writes nothing; the
    // -1 start values then fail the comparison.
    int row = -1, column = -1, rs = 0, cs = 0;
    grid->getItemPosition(grid->indexOf(cell), &row, &column, &rs, &cs);
    (void)dialog;
    return {row, column};
  }

  // Goes through all cells instead of stopping at the first checked one, so that a second check
  // fails the test. Returns null when none is checked. EXPECT is used because ASSERT cannot stand
  // in a function that returns a value.
  static const CoverCell* checked_cell(const NewPlaylistDialog& dialog) {
    const CoverCell* found = nullptr;
    for (const CoverCell* cell : dialog.cells()) {
      if (cell->isChecked()) {
        EXPECT_EQ(found, nullptr) << "more than one cell checked";
        found = cell;
      }
    }
    return found;
  }

  QTemporaryDir dir_;
};

TEST_F(NewPlaylist, CreateModeOpensEmptyWithThePaletteInTwoRows) {
  NewPlaylistDialog dialog(options());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("新建歌单"));
  EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("新建歌单"));
  ASSERT_NE(dialog.name_edit(), nullptr);
  EXPECT_EQ(dialog.name_label(), nullptr);
  EXPECT_TRUE(dialog.name_edit()->text().isEmpty());
  EXPECT_EQ(dialog.ok_button()->text(), QStringLiteral("创建"));
  EXPECT_FALSE(dialog.ok_button()->isEnabled());

  ASSERT_EQ(dialog.cells().size(), 13u);
  EXPECT_EQ(dialog.cells()[0]->kind, QStringLiteral("auto"));
  EXPECT_EQ(dialog.cells()[0]->label, AUTO_LABEL);
  EXPECT_EQ(position(dialog, dialog.cells()[0]), std::make_pair(0, 0));
  for (size_t i = 1; i < 13; ++i) {
    // The automatic cell comes first, so cell i shows style i - 1. With seven to a row, cell 6
    // sits at (0,6), cell 7 at (1,0) and the last, 12, at (1,5).
    const CoverStyle& style = COVER_STYLES[i - 1];
    EXPECT_EQ(dialog.cells()[i]->kind, style.kind);
    EXPECT_EQ(dialog.cells()[i]->value, style.id);
    EXPECT_EQ(position(dialog, dialog.cells()[i]), std::make_pair(int(i) / 7, int(i) % 7));
  }
  EXPECT_EQ(dialog.cells()[6]->kind, QStringLiteral("solid"));     // row 0 ends with the sixth solid
  EXPECT_EQ(dialog.cells()[7]->kind, QStringLiteral("gradient"));  // row 1 holds the gradients
  EXPECT_EQ(checked_cell(dialog), dialog.cells()[0]);
  EXPECT_EQ(dialog.values(), std::make_tuple(QString(), QStringLiteral("auto"), QString()));
  EXPECT_EQ(dialog.cells()[0]->accessibleName(), QStringLiteral("封面：") + AUTO_LABEL);
}

TEST_F(NewPlaylist, BlankNamesNeverAccept) {
  NewPlaylistDialog dialog(options());
  QSignalSpy accepted(&dialog, &QDialog::accepted);
  QTest::keyClicks(dialog.name_edit(), QStringLiteral("   "));
  EXPECT_FALSE(dialog.ok_button()->isEnabled());
  QTest::keyClick(dialog.name_edit(), Qt::Key_Return);
  // Called directly, past the disabled button, so accept() itself has to refuse a blank name.
  dialog.accept();
  EXPECT_EQ(accepted.count(), 0);
  EXPECT_NE(dialog.result(), QDialog::Accepted);

  dialog.name_edit()->setText(QStringLiteral("  晨泳 "));
  EXPECT_TRUE(dialog.ok_button()->isEnabled());
  QTest::keyClick(dialog.name_edit(), Qt::Key_Return);
  // The spy has listened since before the first key press, so a count of 1 also shows that the
  // earlier blank attempts sent nothing.
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(std::get<0>(dialog.values()), QStringLiteral("晨泳"));
}

TEST_F(NewPlaylist, TheNameRerendersTheAutomaticCellAndThePreview) {
  NewPlaylistDialog dialog(options());
  const QImage cell_before = dialog.cells()[0]->icon().pixmap(SWATCH_SIZE).toImage();
  const QImage preview_before = dialog.preview()->pixmap().toImage();
  dialog.name_edit()->setText(QStringLiteral("晨泳"));
  EXPECT_NE(dialog.cells()[0]->icon().pixmap(SWATCH_SIZE).toImage(), cell_before);
  const QImage preview_named = dialog.preview()->pixmap().toImage();
  EXPECT_NE(preview_named, preview_before);
  EXPECT_EQ(dialog.preview()->pixmap().width(), PREVIEW_SIZE);

  // The preview follows the selection and shows the chosen style.
  for (CoverCell* cell : dialog.cells())
    if (cell->value == QStringLiteral("grad-rose")) QTest::mouseClick(cell, Qt::LeftButton);
  EXPECT_EQ(dialog.values(),
            std::make_tuple(QStringLiteral("晨泳"), QStringLiteral("gradient"), QStringLiteral("grad-rose")));
  // The expected preview is drawn by cover_pixmap itself with the same name, size and radius; a
  // difference in one of them would change the initials or corners and break the exact comparison.
  CoverRequest rose;
  rose.kind = QStringLiteral("gradient");
  rose.value = QStringLiteral("grad-rose");
  rose.name = QStringLiteral("晨泳");
  rose.size = PREVIEW_SIZE;
  rose.radius = PREVIEW_RADIUS;
  rose.covers_dir = stdfs::path(dir_.path().toStdString());
  EXPECT_EQ(dialog.preview()->pixmap().toImage(), cover_pixmap(LIGHT, rose).toImage());
}

TEST_F(NewPlaylist, ChangeCoverKeepsACoverThePaletteDoesNotHave) {
  struct Case {
    QString kind, value;
    // True when the palette lacks the cover: an image or a free colour gets a cell of its own in
    // front. A palette style checks its existing cell, and an automatic cover checks the automatic
    // cell and loses its stray value.
    bool current_cell;
    QString checked_value;  // the value of the cell checked on opening
  };
  const Case cases[] = {
      {QStringLiteral("image"), QStringLiteral("pl_7.jpg"), true, QStringLiteral("pl_7.jpg")},
      {QStringLiteral("solid"), QStringLiteral("#123456"), true, QStringLiteral("#123456")},
      {QStringLiteral("solid"), QStringLiteral("solid-teal"), false, QStringLiteral("solid-teal")},
      {QStringLiteral("auto"), QStringLiteral("stray"), false, QString()},
      {QString(), QString(), false, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.toStdString() + "/" + c.value.toStdString());
    NewPlaylistDialog dialog(options(MODE_CHANGE_COVER, QStringLiteral("<b>晨泳</b>"), c.kind, c.value));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("更换封面"));
    EXPECT_EQ(dialog.name_edit(), nullptr);
    ASSERT_NE(dialog.name_label(), nullptr);
    EXPECT_EQ(dialog.name_label()->text(), QStringLiteral("<b>晨泳</b>"));
    // Plain text keeps the tags in the name visible instead of making it bold.
    EXPECT_EQ(dialog.name_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.ok_button()->text(), QStringLiteral("保存"));
    EXPECT_TRUE(dialog.ok_button()->isEnabled());
    ASSERT_EQ(dialog.cells().size(), c.current_cell ? 14u : 13u);
    const CoverCell* checked = checked_cell(dialog);
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(checked->value, c.checked_value);
    if (c.current_cell) {
      EXPECT_EQ(checked, dialog.cells()[0]);
      EXPECT_EQ(checked->label, QStringLiteral("当前封面"));
      // The extra cell pushes the others along by one: 0 is the current cover, 1 the automatic
      // cell, 2 to 7 the solids, so the sixth solid wraps to the second row.
      EXPECT_EQ(position(dialog, dialog.cells()[6]), std::make_pair(0, 6));  // the fifth solid
      EXPECT_EQ(position(dialog, dialog.cells()[7]), std::make_pair(1, 0));  // the sixth solid
      EXPECT_EQ(dialog.cells()[7]->kind, QStringLiteral("solid"));
    }
    // An empty kind is reported back as "auto"; the other kinds come back unchanged.
    const QString kind = c.kind.isEmpty() || c.kind == QStringLiteral("auto") ? QStringLiteral("auto") : c.kind;
    EXPECT_EQ(dialog.values(), std::make_tuple(QStringLiteral("<b>晨泳</b>"), kind, c.checked_value));
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.ok_button()->click();
    EXPECT_EQ(accepted.count(), 1);
  }
}

TEST_F(NewPlaylist, ModeAndNameRules) {
  // A mode the dialog does not know is treated as create.
  NewPlaylistDialog other(options(QStringLiteral("Cover"), QStringLiteral("名字")));
  EXPECT_EQ(other.mode(), MODE_CREATE);
  ASSERT_NE(other.name_edit(), nullptr);
  EXPECT_TRUE(other.name_edit()->text().isEmpty());  // the name only counts when changing a cover

  NewPlaylistDialog unnamed(options(MODE_CHANGE_COVER, QStringLiteral("  ")));
  EXPECT_FALSE(unnamed.ok_button()->isEnabled());
  QSignalSpy accepted(&unnamed, &QDialog::accepted);
  // With no field to type a name into, a blank one blocks both the button and accept().
  unnamed.accept();
  EXPECT_EQ(accepted.count(), 0);
}

TEST_F(NewPlaylist, SelectCoverMovesTheCheckOrChangesNothing) {
  NewPlaylistDialog dialog(options());
  dialog.name_edit()->setText(QStringLiteral("晨泳"));
  EXPECT_TRUE(dialog.select_cover(QStringLiteral("solid"), QStringLiteral("solid-blue")));
  EXPECT_EQ(dialog.selected_cover(), std::make_pair(QStringLiteral("solid"), QStringLiteral("solid-blue")));
  EXPECT_EQ(checked_cell(dialog)->value, QStringLiteral("solid-blue"));
  const QImage preview = dialog.preview()->pixmap().toImage();

  // solid-blue exists, but as a solid: kind and value must both match a cell.
  EXPECT_FALSE(dialog.select_cover(QStringLiteral("gradient"), QStringLiteral("solid-blue")));
  EXPECT_FALSE(dialog.select_cover(QStringLiteral("image"), QStringLiteral("x.png")));
  EXPECT_EQ(dialog.selected_cover(), std::make_pair(QStringLiteral("solid"), QStringLiteral("solid-blue")));
  EXPECT_EQ(dialog.preview()->pixmap().toImage(), preview);

  // Clicking the checked cell leaves it checked.
  CoverCell* blue = const_cast<CoverCell*>(checked_cell(dialog));
  // A lone checkable button would switch off on a second click and leave no cover selected.
  QTest::mouseClick(blue, Qt::LeftButton);
  EXPECT_TRUE(blue->isChecked());
}

TEST_F(NewPlaylist, OnlyTheCheckedCellCarriesTheBadge) {
  NewPlaylistDialog dialog(options());
  // Two slate cells, whose colours are far from the accent and from the white mark.
  ASSERT_TRUE(dialog.select_cover(QStringLiteral("gradient"), QStringLiteral("grad-slate")));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const QColor accent(LIGHT.accent);
  const QColor mark(LIGHT.accent_fg);
  for (CoverCell* cell : dialog.cells()) {
    if (cell->value != QStringLiteral("grad-slate") && cell->value != QStringLiteral("solid-slate")) continue;
    SCOPED_TRACE(cell->value.toStdString());
    const QImage image = test::grab_image(cell);
    // The badge is centred 15 pixels from the cell's top and right edges; the samples sit 6 pixels
    // right of the centre, and 1 left and 3 below it.
    const int cx = CELL_SIZE - 15;
    // Inside the badge away from the check mark, and on the mark's corner.
    const QColor inside = test::pixel_at(image, {cx + 6, 15});
    const QColor stroke = test::pixel_at(image, {cx - 1, 15 + 3});
    // The unchecked slate cell runs through the same checks with the opposite outcome, so a badge
    // drawn on every cell would fail.
    EXPECT_EQ(test::colour_near(inside, accent, test::PIXEL_TOLERANCE), cell->isChecked())
        << test::hex_of(inside).toStdString();
    EXPECT_EQ(test::colour_near(stroke, mark, 40), cell->isChecked()) << test::hex_of(stroke).toStdString();
  }
}

}  // namespace
}  // namespace corvalen::ui
