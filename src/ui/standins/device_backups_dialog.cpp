#include "ui/standins/device_backups_dialog.h"
