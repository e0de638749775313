#include "contracts/postprocess.h"

#include <gtest/gtest.h>

using namespace corvalen::contracts;

TEST(PostprocessRecords, DefaultsAreFreshAndHooksAreNotCompared) {
  PostprocessRequest a{.source_path = "/m/a.flac", .output_path = "/m/.corvalen-postprocess/a.flac"};
  EXPECT_EQ(a.target_format, "copy");
  EXPECT_EQ(a.metadata, TrackMetadata{});
  EXPECT_FALSE(a.metadata.duration_ms.has_value());
  EXPECT_TRUE(a.params.isEmpty());
  EXPECT_FALSE(a.check_cancelled);

  PostprocessRequest b = a;
  b.check_cancelled = [] {};
  EXPECT_EQ(a, b);
  b.params.insert("metadata.write_tags", "1");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.params.isEmpty());  // copies never share their mapping

  const PostprocessResult failed{.ok = false};
  EXPECT_FALSE(failed.output_path || failed.metadata);
  EXPECT_TRUE(failed.output_format.isEmpty() && failed.error_code.isEmpty() && failed.error_message.isEmpty());
  EXPECT_EQ(POSTPROCESS_CONTRACT_VERSION, 1);
}
