#include "ui/standins/settings_dialog.h"
