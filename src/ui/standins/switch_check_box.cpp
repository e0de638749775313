#include "ui/standins/switch_check_box.h"
