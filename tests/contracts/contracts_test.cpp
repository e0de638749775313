#include "contracts/contracts.h"

#include <gtest/gtest.h>

using namespace corvalen::contracts;

TEST(ContractsPackage, OffersEveryContractUnderOneHeader) {
  EXPECT_EQ(CONTRACT_VERSION, 1);
  EXPECT_EQ(parse_build_channel("preview"), BuildChannel::PREVIEW);
  EXPECT_EQ(resolve_build_channel(BuildChannel::STABLE), BuildChannel::STABLE);
  EXPECT_NO_THROW(baked_build_channel());
  EXPECT_FALSE(allows_playlist_read(std::nullopt, "v1"));
  EXPECT_EQ(POSTPROCESS_CONTRACT_VERSION, 1);
}
