#include "ui/standins/import_playlist_dialog.h"
