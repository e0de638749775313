// The availability rules are templates over the caller's state type; see availability.h.
#include "ui/common/availability.h"
