#pragma once
// The small contracts that cross layers, under one name: the build channel, the consent and
// post-processing contracts and the contract version. They carry decision shapes only.
#include "contracts/build_channel.h"
#include "contracts/consent.h"
#include "contracts/postprocess.h"

namespace corvalen::contracts {

// Raised whenever a field or an enumeration value of any contract changes.
inline constexpr int CONTRACT_VERSION = 1;

}  // namespace corvalen::contracts
