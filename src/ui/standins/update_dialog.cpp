/*
 * Keeps its own copy of the check result it was given.
 */
#include "ui/standins/update_dialog.h"

namespace corvalen::ui {

UpdateDialog::UpdateDialog(const UpdateCheck& check, QWidget* parent, const Theme&) : QDialog(parent), check_(check) {}

}  // namespace corvalen::ui
