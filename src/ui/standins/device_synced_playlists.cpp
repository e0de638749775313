/*
 * Builds a bare widget; the theme argument is not used.
 */
#include "ui/standins/device_synced_playlists.h"

namespace corvalen::ui {

DeviceSyncedPlaylists::DeviceSyncedPlaylists(const Theme&, QWidget* parent) : QWidget(parent) {}

}  // namespace corvalen::ui
