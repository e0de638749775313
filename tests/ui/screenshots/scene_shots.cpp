// Screenshot states of the scene controls: the mode toggle and the check circles on a dialog
// background, the guide bubble as the tool-tip window it is, and the recovery question.
#include "gallery.h"

#include "ui/scenes/scene_recovery_dialog.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/common/theme.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace corvalen::gallery {

namespace {

// Builds the scene widgets in their resting looks and samples their painted parts. The two toggles
// and two circles stand side by side in opposite states and are told apart by object name. The
// guide bubble is the odd one: it is a window of its own that can only be placed once its host is
// on screen, so it is shown from a timer and its check converts between screen and host
// coordinates. The recovery dialog is built straight from its options.
QWidget* scene_controls(const ui::Theme& t) {
  auto* window = new QDialog;
  window->setWindowTitle(QStringLiteral("场景控件"));
  window->setStyleSheet(ui::dialog_qss(t));
  window->resize(360, 160);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(24, 20, 24, 20);
  auto* toggles = new QHBoxLayout;
  auto* off = new ui::SceneModeToggle(t);
  off->setObjectName(QStringLiteral("toggleOff"));
  auto* on = new ui::SceneModeToggle(t);
  on->setObjectName(QStringLiteral("toggleOn"));
  // The other toggle stays in the mode it starts with. The check finds the handle at x 52 here and
  // at x 12 there, so the handle must be at its end position when the picture is taken.
  on->set_mode(ui::SceneModeToggle::MODE_SCENE, false);
  toggles->addWidget(new QLabel(QStringLiteral("设备歌单")));
  toggles->addWidget(off);
  toggles->addSpacing(16);
  toggles->addWidget(on);
  toggles->addStretch();
  layout->addLayout(toggles);
  auto* circles = new QHBoxLayout;
  auto* ticked = new ui::SceneCheckCircle(true, t);
  ticked->setObjectName(QStringLiteral("circleTicked"));
  auto* unticked = new ui::SceneCheckCircle(false, t);
  unticked->setObjectName(QStringLiteral("circleUnticked"));
  circles->addWidget(ticked);
  circles->addWidget(new QLabel(QStringLiteral("晨泳")));
  circles->addSpacing(16);
  circles->addWidget(unticked);
  circles->addWidget(new QLabel(QStringLiteral("夜跑")));
  circles->addStretch();
  layout->addLayout(circles);
  layout->addStretch();
  return window;
}

void check_scene_controls(Shot& shot) {
  const ui::Theme& t = shot.theme;
  shot.pixel(&shot.window, {4, 4}, t.window_bg, "window");
  auto* off = shot.find<ui::SceneModeToggle>(QStringLiteral("toggleOff"));
  auto* on = shot.find<ui::SceneModeToggle>(QStringLiteral("toggleOn"));
  shot.pixel(off, {40, 2}, "#141a22", "toggle off track");
  shot.pixel(off, {12, 12}, "#ffffff", "toggle off handle");
  shot.pixel(on, {40, 2}, t.accent_button_bg, "toggle on track");
  shot.pixel(on, {52, 12}, "#ffffff", "toggle on handle");
  // Each pointer is tested before its text is read, so a toggle that was not found gives a failed
  // expectation.
  shot.expect(off && off->text() == QStringLiteral("常规") && on && on->text() == QStringLiteral("场景"),
              "toggle labels");
  shot.pixel(shot.find<ui::SceneCheckCircle>(QStringLiteral("circleTicked")), {0, 10}, t.accent, "ticked ring", 70);
  // The window colour in the middle shows that an unticked circle is an outline with nothing
  // filled in.
  shot.pixel(shot.find<ui::SceneCheckCircle>(QStringLiteral("circleUnticked")), {10, 10}, t.window_bg,
             "unticked centre");
}

// The bubble is a tool-tip window of its own: it is shown over a host window (the state's
// window, shown at the screen's origin), whose grab then holds it.
QWidget* guide_bubble(const ui::Theme& t) {
  auto* host = new QDialog;
  host->setStyleSheet(ui::dialog_qss(t));
  host->resize(400, 220);
  auto* layout = new QVBoxLayout(host);
  layout->addStretch();
  layout->addWidget(new QLabel(QStringLiteral("设备歌单列表从这里开始")));
  // As a child of the host the bubble is deleted with it and can be found from the shot's window,
  // although it is a window of its own.
  auto* bubble = new ui::SceneGuideBubble(t, host);
  bubble->setObjectName(QStringLiteral("sceneGuideBubble"));
  // A zero timer fires once the event loop runs again, after this function has returned the host
  // to be shown. With the bubble as context object, the call is dropped if the bubble is deleted
  // first.
  QTimer::singleShot(0, bubble, [bubble] { bubble->show_at(QPoint(24, 190)); });
  return host;
}

void check_guide_bubble(Shot& shot) {
  auto* bubble = shot.find<ui::SceneGuideBubble>();
  // Position and size mean nothing until the timer has shown the bubble, so the check ends here if
  // it has not.
  if (!bubble || !bubble->isVisible()) {
    shot.expect(false, "bubble shown");
    return;
  }
  // pos() of a window is in screen coordinates; taking off the host's origin gives the place
  // inside the grabbed picture, which the samples below build on.
  const QPoint at = bubble->pos() - shot.window.mapToGlobal(QPoint(0, 0));
  // 190 is the y passed to show_at. A bubble 60 px high with a gap of 8, for instance, would have
  // to start at y 122.
  shot.expect(at.y() + bubble->height() + ui::SceneGuideBubble::ANCHOR_GAP == 190, "bubble above its anchor");
  // Without a compositor the corners outside the rounded body may be black: sample the body.
  shot.pixel(&shot.window, at + QPoint(bubble->width() / 2, 4), shot.theme.header_bg, "bubble body");
  shot.pixel(&shot.window, at + QPoint(6, bubble->height() - 6), shot.theme.header_bg, "bubble body, lower left");
  auto* ack = bubble->ack();
  // The button's geometry is relative to the bubble, so the bubble's offset is added to reach
  // window coordinates.
  shot.pixel(&shot.window, at + ack->geometry().topLeft() + QPoint(4, ack->height() / 2), shot.theme.accent_soft_bg,
             "ack button");
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "host window");
}

QWidget* recovery_dialog(const ui::Theme& t) {
  // The check expects these two numbers in the title as 3/10.
  return new ui::SceneRecoveryDialog(nullptr, {.done = 3, .total = 10, .theme = &t});
}

void check_recovery_dialog(Shot& shot) {
  // The cast is unchecked and relies on this check being registered together with recovery_dialog,
  // which returns exactly this type.
  auto* dialog = static_cast<ui::SceneRecoveryDialog*>(&shot.window);
  auto* go_on = dialog->continue_button();
  shot.pixel(go_on, {6, go_on->height() / 2}, shot.theme.accent_button_bg, "继续");
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "window");
  shot.expect(
      shot.find<QLabel>(QStringLiteral("dialogTitle"))->text() == QStringLiteral("上次场景变更未完成（已完成 3/10）。"),
      "title text");
}

// Builder and check are tied together by position in each entry: name, builder, check.
const bool registered = add_state({"scene_controls", scene_controls, check_scene_controls}) &&
                        add_state({"scene_guide_bubble", guide_bubble, check_guide_bubble}) &&
                        add_state({"scene_recovery_dialog", recovery_dialog, check_recovery_dialog});

}  // namespace

}  // namespace corvalen::gallery
