#pragma once
// The window's slots use the one slot guard of the widgets.
#include "ui/common/slot_guard.h"
