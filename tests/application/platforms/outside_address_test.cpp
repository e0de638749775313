/*
 * Checks which addresses is_internal_address counts as internal, first for plain IPv4 and IPv6
 * forms and then for IPv6 forms that carry an IPv4 address.
 */
#include "application/platforms/outside_address.h"

#include <gtest/gtest.h>

namespace corvalen::application {
namespace {

TEST(OutsideAddress, InternalAddressesOfEveryKind) {
  // Text that is no address at all counts as internal too, so a caller that refuses internal
  // addresses also refuses what cannot be parsed.
  for (const char* internal :
       {"10.1.2.3", "172.16.0.1", "192.168.1.1", "127.0.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0", "100.64.0.1",
        "::1", "fe80::1", "fd00::1", "ff02::1", "::ffff:192.168.0.1", "::", "not an address"})
    EXPECT_TRUE(is_internal_address(internal)) << internal;
  for (const char* outside : {"8.8.8.8", "172.32.0.1", "2001:4860:4860::8888", "::ffff:8.8.8.8"})
    EXPECT_FALSE(is_internal_address(outside)) << outside;
}

// IPv6 forms that reach an IPv4 address are judged by the address inside them.
TEST(OutsideAddress, TranslatedRangesAreJudgedByTheirIpv4) {
  const struct {
    const char* address;
    bool internal;
  } cases[] = {
      {"64:ff9b::7f00:1", true},    {"64:ff9b::10.0.0.1", true},    {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::8.8.8.8", true}, {"64:ff9b:1:ffff::1", true},    {"2002:7f00:1::", true},
      {"2002:c0a8:101::1", true},   {"2002:a9fe:a9fe::", true},     {"2002:808:808::1", false},
      {"::127.0.0.1", true},        {"::10.1.2.3", true},           {"::8.8.8.8", false},
      {"::ffff:0:127.0.0.1", true}, {"::ffff:0:192.168.1.1", true}, {"::ffff:0:8.8.8.8", false},
      {"64:ff9a::7f00:1", false},   {"2003:7f00:1::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_internal_address(c.address), c.internal) << c.address;
}

}  // namespace
}  // namespace corvalen::application
