#pragma once
// Fitting a top-level window onto its screen with the frame the window manager draws around it
// (title bar and borders). Qt sizes a window by its client area alone, so a window as tall as
// the screen's free area puts its bottom edge, and what lies there, below the screen.
#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace corvalen::ui {

// The client geometry that puts the whole frame (the client grown by `frame`) inside `available`:
// the client keeps its size where that fits, else shrinks to what does, never below `minimum`;
// a frame that reaches past an edge moves back in, and one too large for the area keeps its top
// left corner (the title bar) on screen. A frame already inside keeps its place and size.
QRect fit_frame(const QRect& client, const QMargins& frame, const QRect& available, const QSize& minimum = {});

// What the window manager's frame adds around a shown top-level window on each side; none before
// the window manager has framed it (and never without one).
QMargins frame_margins(const QWidget& window);

// Fits `window`'s frame onto its screen (fit_frame, never below its minimum size hint) once the
// window manager has framed it: after each show, move and resize within the first seconds after
// it was shown, a few times at most, so that a window moved or resized by the user later stays
// as the user left it.
void fit_frame_once_shown(QWidget& window);

}  // namespace corvalen::ui
