/*
 * Hands only the parent on; the theme pointer is not used.
 */
#include "ui/standins/library_filter_panel.h"

namespace corvalen::ui {

LibraryFilterPanel::LibraryFilterPanel(QWidget* parent, const Theme*) : QWidget(parent) {}

}  // namespace corvalen::ui
