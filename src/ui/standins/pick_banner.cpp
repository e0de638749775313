/*
 * Builds a bare widget; the theme argument is not used.
 */
#include "ui/standins/pick_banner.h"

namespace corvalen::ui {

PickBanner::PickBanner(const Theme&, QWidget* parent) : QWidget(parent) {}

}  // namespace corvalen::ui
