#include "contracts/postprocess.h"

// The contract is header-only; this unit keeps the module's pair complete.
