#include "ui/standins/flash_label.h"
