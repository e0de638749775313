#pragma once
// The platform package's public names in one include: the provider contract and its records,
// the credential store, the platform errors, the in-memory provider, the NetEase provider with
// its QR codes, redaction and the NetEase address settings. The registry is its own unit
// (providers/platform/registry.h).
#include "providers/platform/base.h"
#include "providers/platform/credentials.h"
#include "providers/platform/errors.h"
#include "providers/platform/fake.h"
#include "providers/platform/netease.h"
#include "providers/platform/redact.h"
#include "providers/platform/settings.h"

namespace corvalen::providers::platform {

// The config.json key of the NetEase service address.
inline constexpr const char* NETEASE_BASE_URL_KEY = CONFIG_KEY;

using netease::QR_EXPIRED;
using netease::QR_SCANNED;
using netease::QR_SUCCESS;
using netease::QR_WAITING;

}  // namespace corvalen::providers::platform
