// The mapping of the storage service's error types to the library's.

#include "plugins/sbt/error_type_mapping.h"

#include <iterator>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Pairs each storage type from 0 to 17 with the library type it must map to. Together with the
// next test, this covers every index of FromBridgeToSbtError's table and the numbers past it.
TEST(FromBridgeToSbtErrorTest, MapsTheFirstEighteenTypes) {
  using B = bridge::ErrorProto;
  const struct {
    B::Type from;
    ErrorProto::Type to;
  } table[] = {
      {B::kNoError, ErrorProto::kNoError},
      {B::kTransportError, ErrorProto::kRetry},
      {B::kTimeout, ErrorProto::kRetry},
      {B::kStale, ErrorProto::kRetry},
      {B::kNonExistent, ErrorProto::kNotFound},
      {B::kRetry, ErrorProto::kRetry},
      {B::kNotLeader, ErrorProto::kRetry},
      {B::kBusy, ErrorProto::kRetry},
      {B::kCASError, ErrorProto::kRetry},
      {B::kAlreadyExists, ErrorProto::kExists},
      {B::kInvalid, ErrorProto::kInvalid},
      {B::kPermissionDenied, ErrorProto::kAccessDenied},
      {B::kNeedFixing, ErrorProto::kRetry},
      {B::kQuotaExceeded, ErrorProto::kIOError},
      {B::kOutOfSpace, ErrorProto::kIOError},
      {B::kNotDirectory, ErrorProto::kIOError},
      {B::kIsDirectory, ErrorProto::kIOError},
      {B::kNameTooLong, ErrorProto::kIOError},
  };
  // Guards against a row being dropped or added, since either would shift the index check below.
  ASSERT_EQ(std::size(table), 18u);
  for (size_t i = 0; i < std::size(table); ++i) {
    // Row i must hold storage type i, so the table's order follows the enum's numbering; for
    // example, kNameTooLong must sit at index 17.
    EXPECT_EQ(static_cast<size_t>(table[i].from), i);
    EXPECT_EQ(FromBridgeToSbtError(table[i].from), table[i].to)
        << B::Type_Name(table[i].from);
  }
}

TEST(FromBridgeToSbtErrorTest, EveryOtherNumberIsUnknownError) {
  // 18 (kNotEmpty) up to 104 (kPasswordExpired), then numbers outside the
  // enum on both sides.
  for (int type = 18; type <= 104; ++type) {
    // Each of these enum values lies past the table, so the bounds check returns kUnknownError.
    EXPECT_EQ(FromBridgeToSbtError(static_cast<bridge::ErrorProto::Type>(type)),
              ErrorProto::kUnknownError)
        << type;
  }
  // -1 and -18 become very large unsigned indexes and fail the same bounds check, while 105 and
  // above lie outside the enum.
  for (int type : {-1, -18, 105, 200, 1 << 30}) {
    EXPECT_EQ(FromBridgeToSbtError(static_cast<bridge::ErrorProto::Type>(type)),
              ErrorProto::kUnknownError)
        << type;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
