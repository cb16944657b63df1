#include "plugins/sbt/sbt_api_types.h"

#include <stddef.h>

#include "gtest/gtest.h"

namespace {

// The host's 64-bit declarations: an 8-byte type word, then the pointer.
TEST(SbtApiTypesTest, HostLayout) {
  EXPECT_EQ(sizeof(sbtbfinfo), 16u);
  EXPECT_EQ(offsetof(sbtbfinfo, sbtbfinfo_type), 0u);
  EXPECT_EQ(offsetof(sbtbfinfo, sbtbfinfo_value), 8u);
  EXPECT_EQ(sizeof(sbtinit2_output), 16u);
  EXPECT_EQ(offsetof(sbtinit2_output, sbtinit2_output_type), 0u);
  EXPECT_EQ(offsetof(sbtinit2_output, sbtinit2_output_value), 8u);

  // A one-item output list, as a session hands it to the host.
  const sbtinit2_output end = {SBT_LIST_END, nullptr};
  EXPECT_EQ(end.sbtinit2_output_type, 9999u);
}

}  // namespace
