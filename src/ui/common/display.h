#pragma once
// Whether the window can reach a display, asked before the toolkit starts: Qt's platform plugin
// ends the process with an abort when it cannot connect to one.
#include <QString>

#include <optional>

namespace corvalen::ui {

// The one line to print when no display is reachable; absent when the window can open: an X
// server accepts a connection (DISPLAY), a Wayland compositor listens (WAYLAND_DISPLAY), or
// QT_QPA_PLATFORM names a platform that needs neither (offscreen, for example).
std::optional<QString> display_problem();

}  // namespace corvalen::ui
