/*
 * Checks a counter whose token is accepted only while it equals the current value, so each bump
 * rejects all tokens taken before it.
 */
#include "application/generation.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvalen::application {
namespace {

TEST(Generation, TokensTakenBeforeABumpAreRejected) {
  Generation g;
  EXPECT_EQ(g.value(), 0);
  const int64_t t0 = g.token();
  EXPECT_EQ(t0, 0);
  EXPECT_TRUE(g.accept(t0));
  EXPECT_TRUE(g.accept(t0));  // accepting changes nothing
  EXPECT_EQ(g.bump(), 1);
  EXPECT_FALSE(g.accept(t0));
  EXPECT_TRUE(g.accept(1));
  EXPECT_EQ(g.bump(), 2);
  EXPECT_FALSE(g.accept(t0));
  EXPECT_FALSE(g.accept(1));
  EXPECT_FALSE(g.accept(3));  // a token from the future is no token
  EXPECT_TRUE(g.accept(g.token()));
}

TEST(Generation, ConcurrentBumpsAreNotLost) {
  Generation g;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) g.bump();
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 1000 bumps. An increment that is not atomic could lose some and end lower; the
  // joins make sure all have finished.
  EXPECT_EQ(g.value(), 8000);
}

}  // namespace
}  // namespace corvalen::application
