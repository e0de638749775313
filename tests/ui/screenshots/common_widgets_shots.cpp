// Screenshot states of the theme and the shared widgets: a window with the common controls, the
// settings dialog and the feedback page.
#include "gallery.h"

#include "ui/common/flash.h"
#include "ui/common/folder_chip.h"
#include "ui/common/message_feedback.h"
#include "ui/common/segmented.h"
#include "ui/common/settings_dialog.h"
#include "ui/common/switch.h"
#include "ui/common/theme.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace corvalen::gallery {

namespace {

// Builds one window with every control the check function samples. Object names and the
// `galleryRole` property set here are the keys it searches by, so a rename has to be made in both
// places. Layouts and the main window take over the widgets handed to them, which is why nothing
// is deleted here.
QWidget* common_widgets(const ui::Theme& t) {
  auto* window = new QMainWindow;
  window->setWindowTitle(QStringLiteral("Corvalen 常用控件"));
  window->resize(960, 600);
  for (const char* menu : {"文件", "设备", "平台", "设置", "帮助"}) window->menuBar()->addMenu(QString::fromUtf8(menu));

  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("galleryPage"));
  auto* layout = new QVBoxLayout(page);
  // Margins and spacing come from the theme, so its metrics show in the picture as well as its
  // colours. The background is sampled at (4, 4) of this page, which has to stay clear of
  // controls.
  layout->setContentsMargins(t.page_margin_h, t.page_margin_v, t.page_margin_h, t.page_margin_v);
  layout->setSpacing(t.space_md);

  auto* title = new QLabel(QStringLiteral("电脑歌单"));
  title->setObjectName(QStringLiteral("sectionTitle"));
  layout->addWidget(title);
  auto* hint = new QLabel(QStringLiteral("登录平台后即可导入歌单，同步到游泳耳机或骨传导耳机。"));
  hint->setStyleSheet(ui::hint_qss(t));
  layout->addWidget(hint);

  // Opens on the middle segment, so the selected one has a neighbour on both sides.
  layout->addWidget(new ui::SegmentedControl({{"netease", "网易云音乐"}, {"qq", "QQ音乐"}, {"xiaoyuzhou", "小宇宙"}},
                                             QStringLiteral("qq")));

  // One switch on and one off, as the check compares track and knob colours in both states.
  auto* switches = new QHBoxLayout;
  auto* on = new ui::SwitchCheckBox(QStringLiteral("去重 (1) 副本"), t);
  on->setObjectName(QStringLiteral("switchOn"));
  on->setChecked(true);
  auto* off = new ui::SwitchCheckBox(QStringLiteral("只看未同步的歌曲"), t);
  off->setObjectName(QStringLiteral("switchOff"));
  switches->addWidget(on);
  switches->addSpacing(t.space_lg);
  switches->addWidget(off);
  switches->addStretch();
  layout->addLayout(switches);

  auto* filter_title = new QLabel(QStringLiteral("音乐文件夹"));
  filter_title->setObjectName(QStringLiteral("libraryFilterTitle"));
  layout->addWidget(filter_title);
  auto* chips = new ui::FolderChipGroup;
  auto* checked = new ui::FolderChip(QStringLiteral("周杰伦"), QStringLiteral("/home/用户/音乐/周杰伦"), "root", true);
  // Marks this chip alone for the colour check. The long-named chip below starts checked too, but
  // has no such property and is passed over.
  checked->setProperty("galleryRole", QStringLiteral("checked"));
  chips->add_chip(checked);
  chips->add_chip(
      new ui::FolderChip(QStringLiteral("陈奕迅 精选"), QStringLiteral("/home/用户/音乐/陈奕迅 精选"), "root", false));
  chips->add_chip(new ui::FolderChip(QStringLiteral("一个名字很长很长很长很长很长很长的音乐文件夹"),
                                     QStringLiteral("/media/u/一个名字很长很长很长很长很长很长的音乐文件夹"), "root",
                                     true));
  // An ampersand can be read as a shortcut marker and angle brackets as rich text, so this name
  // shows whether the chip draws it literally.
  chips->add_chip(new ui::FolderChip(QStringLiteral("Podcasts & <播客>"),
                                     QStringLiteral("/home/用户/Podcasts & <播客>"), "root", false));
  layout->addWidget(chips);
  // The same names in a narrow column: each chip is capped at 0.32 of it and elides its name.
  auto* narrow = new QWidget;
  // The fixed width makes the cap predictable: 0.32 * 420 = 134.4, hence the limit of 134 px in
  // the check. The zero margins below leave the full 420 px to the chip group.
  narrow->setFixedWidth(420);
  auto* narrow_layout = new QVBoxLayout(narrow);
  narrow_layout->setContentsMargins(0, 0, 0, 0);
  auto* narrow_chips = new ui::FolderChipGroup;
  narrow_chips->setObjectName(QStringLiteral("narrowChips"));
  for (const char* name : {"周杰伦", "一个名字很长很长很长很长很长很长的音乐文件夹", "Podcasts & <播客>"}) {
    narrow_chips->add_chip(
        new ui::FolderChip(QString::fromUtf8(name), QStringLiteral("/music/") + QString::fromUtf8(name), "root", true));
  }
  narrow_layout->addWidget(narrow_chips);
  layout->addWidget(narrow);

  auto* table = new QTableWidget(4, 3);
  table->setHorizontalHeaderLabels({QStringLiteral("标题"), QStringLiteral("歌手"), QStringLiteral("专辑")});
  const char* rows[][3] = {{"晴天", "周杰伦", "叶惠美"},
                           {"十年", "陈奕迅", "黑白灰"},
                           {"小幸运", "田馥甄", "我的少女时代"},
                           {"Yesterday", "The Beatles", "Help!"}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) table->setItem(r, c, new QTableWidgetItem(QString::fromUtf8(rows[r][c])));
  table->setAlternatingRowColors(true);
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->setVisible(false);
  // Selects the second row, so the picture shows selection and alternating row colours together.
  table->selectRow(1);
  // The stretch factor gives the table the height left over by the other rows of the page.
  layout->addWidget(table, 1);

  auto* buttons = new QHBoxLayout;
  // The leading stretch pushes both buttons to the right edge.
  buttons->addStretch();
  buttons->addWidget(new QPushButton(QStringLiteral("扫描曲库")));
  auto* primary = new QPushButton(QStringLiteral("同步到设备"));
  primary->setDefault(true);
  buttons->addWidget(primary);
  layout->addLayout(buttons);
  window->setCentralWidget(page);

  auto* bar = new ui::MessageFeedback;
  window->setStatusBar(bar);
  auto* cat = new ui::FlashLabel;
  cat->apply_theme(t);
  // A permanent widget sits at the right end of the status bar, where a temporary message does not
  // cover it.
  bar->addPermanentWidget(cat);
  bar->showMessage(
      QStringLiteral("同步完成：复制 12 首，跳过 3 首（已存在），耗时 1 分 05 秒。详细结果见“详细提示”页。"));
  return window;
}

// Samples single pixels at places where one plain colour is expected and compares them with the
// theme. The coordinates are relative to the widget passed in, so changing a control's size or
// layout can move a point onto another part.
void check_common_widgets(Shot& shot) {
  const ui::Theme& t = shot.theme;
  shot.pixel(shot.find<QWidget>("galleryPage"), {4, 4}, t.window_bg, "window background");
  QMenuBar* menu = shot.find<QMenuBar>();
  // Ten pixels from the right edge is past the menu titles, which start at the left, so only the
  // bar's own colour is there.
  shot.pixel(menu, {menu->width() - 10, menu->height() / 2}, ui::panel_solid(t), "menu bar");
  // The two switches mirror each other: when on, the track shows at x = 6 and the knob at 24; when
  // off, the knob is at 10 and the track at 28.
  auto* on = shot.find<ui::SwitchCheckBox>("switchOn");
  shot.pixel(on, {6, 12}, t.accent_button_bg, "switch on: track");
  shot.pixel(on, {24, 12}, t.switch_handle, "switch on: knob");
  auto* off = shot.find<ui::SwitchCheckBox>("switchOff");
  shot.pixel(off, {10, 12}, t.switch_handle, "switch off: knob");
  // The expected track colour is the border token flattened over the solid panel colour, because
  // the screenshot holds the blended result and not the token itself.
  shot.pixel(off, {28, 12}, ui::flatten(t.control_border, ui::panel_solid(t)), "switch off: track");
  for (ui::FolderChip* chip : shot.window.findChildren<ui::FolderChip*>()) {
    if (chip->property("galleryRole").toString() == QLatin1String("checked")) {
      shot.pixel(chip, {6, chip->height() / 2}, t.accent_soft_bg, "checked folder chip");
    }
  }
  // Covers the short name as well as the long ones; a chip narrower than the cap passes.
  for (ui::FolderChip* chip : shot.find<ui::FolderChipGroup>("narrowChips")->chips()) {
    shot.expect(chip->width() <= 134, QStringLiteral("a chip in the narrow column is capped at 134 px"));
  }
  auto* cat = shot.find<ui::FlashLabel>();
  // Either text is accepted for the mascot. The pointer is tested first, so a label that was not
  // found fails the expectation instead of being dereferenced.
  shot.expect(cat && (cat->text() == ui::CAT || cat->text() == QLatin1String("=^.^=")),
              QStringLiteral("the mascot shows the still cat"));
  auto* feedback = shot.find<ui::MessageFeedback>();
  // Comparing only the start leaves the counts and the duration in the message free to change.
  shot.expect(feedback && feedback->line()->text().startsWith(QStringLiteral("同步完成")),
              QStringLiteral("the status line shows the message"));
}

QWidget* settings_dialog(const ui::Theme& t) { return new ui::SettingsDialog(nullptr, &t); }

void check_settings_dialog(Shot& shot) {
  const ui::Theme& t = shot.theme;
  shot.pixel(&shot.window, {4, 4}, t.window_bg, "dialog background");
  QPushButton* ok = shot.find<QDialogButtonBox>()->button(QDialogButtonBox::Ok);
  // Six pixels in from the left edge is button background, ahead of the centred caption.
  shot.pixel(ok, {6, ok->height() / 2}, t.accent_button_bg, "default button");
}

// The page lives in the main window's workspace; it is shown in a window of its own here.
QWidget* feedback_page(const ui::Theme&) {
  // The page becomes the central widget of a plain window, which gives it a fixed 720 by 420 area
  // for the picture.
  auto* window = new QMainWindow;
  window->resize(720, 420);
  auto* page = new ui::FeedbackPage;
  window->setCentralWidget(page);
  // The first list holds the messages, the second the log lines. One message spans three lines,
  // and the last carries a cookie value that the check function searches for.
  page->set_messages({QStringLiteral("正在扫描曲库…"), QStringLiteral("同步完成\n复制 12 首\n跳过 3 首（已存在）"),
                      QStringLiteral("登录失败：Cookie: MUSIC_U=abcdef")},
                     {QStringLiteral("2026-11-01 10:00:01.120 INFO    [corvalen.sync] 同步开始: /media/游泳耳机"),
                      QStringLiteral("2026-11-01 10:01:06.004 WARNING [corvalen.sync] 跳过: 晴天.flac（已存在）")});
  return window;
}

void check_feedback_page(Shot& shot) {
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "window background");
  auto* page = shot.find<ui::FeedbackPage>();
  // Searches the plain text of the view, so the value has to be gone from the content, not just
  // hidden by styling.
  shot.expect(page && !page->text()->toPlainText().contains(QLatin1String("abcdef")),
              QStringLiteral("the page masks the cookie"));
}

// Initialising this constant at namespace scope registers the states as a side effect, each as a
// name, a builder and its check. The calls run in the order written, and because of `&&` one that
// returns false keeps the later ones from being registered.
const bool registered = add_state({"common_widgets", common_widgets, check_common_widgets}) &&
                        add_state({"settings_dialog", settings_dialog, check_settings_dialog}) &&
                        add_state({"feedback_page", feedback_page, check_feedback_page});

}  // namespace

}  // namespace corvalen::gallery
