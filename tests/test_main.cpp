// The main of the test programs that have none of their own: GoogleTest's, inside a sandbox.
#include "support/sandbox.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const corvalen::test::TestSandbox sandbox;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
