#include "application/platforms/outside_address.h"

#include <gtest/gtest.h>

namespace corvalen::application {
namespace {

TEST(OutsideAddress, InternalAddressesOfEveryKind) {
  for (const char* internal :
       {"10.1.2.3", "172.16.0.1", "192.168.1.1", "127.0.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0", "100.64.0.1",
        "::1", "fe80::1", "fd00::1", "ff02::1", "::ffff:192.168.0.1", "::", "not an address"})
    EXPECT_TRUE(is_internal_address(internal)) << internal;
  for (const char* outside : {"8.8.8.8", "172.32.0.1", "2001:4860:4860::8888", "::ffff:8.8.8.8"})
    EXPECT_FALSE(is_internal_address(outside)) << outside;
}

}  // namespace
}  // namespace corvalen::application
