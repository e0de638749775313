#include "ui/standins/preview_dialog.h"
