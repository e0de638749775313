/*
 * Builds a bare child widget; the theme argument is not used.
 */
#include "ui/standins/coach_bubble.h"

namespace corvalen::ui {

CoachBubble::CoachBubble(const Theme&, QWidget* parent) : QWidget(parent) {}

}  // namespace corvalen::ui
