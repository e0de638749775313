/*
 * Builds a bare widget; the theme argument is not used.
 */
#include "ui/standins/platform_status_bar.h"

namespace corvalen::ui {

PlatformStatusBar::PlatformStatusBar(const Theme&, QWidget* parent) : QWidget(parent) {}

}  // namespace corvalen::ui
