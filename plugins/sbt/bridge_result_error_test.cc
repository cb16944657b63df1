#include "plugins/sbt/bridge_result_error.h"

#include <string>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using bridge::ddw_portal::stub::ReadResult;
using bridge::ddw_portal::stub::WriteResult;
using ::testing::HasSubstr;

TEST(BridgeResultErrorTest, AbsentOrNoErrorIsSuccess) {
  WriteResult result;
  EXPECT_TRUE(BridgeResultError(result).Ok());
  EXPECT_EQ(BridgeResultError(result).error_msg(), "");

  // Present with an explicit kNoError, even with a text: success.
  result.mutable_error()->set_type(bridge::ErrorProto::kNoError);
  result.mutable_error()->set_error_detail("all fine");
  EXPECT_TRUE(BridgeResultError(result).Ok());
  EXPECT_EQ(BridgeResultError(result).error_msg(), "");

  // Present but empty.
  ReadResult empty_error;
  empty_error.mutable_error();
  EXPECT_TRUE(BridgeResultError(empty_error).Ok());
}

TEST(BridgeResultErrorTest, KnownTypeIsMappedWithOneLineText) {
  WriteResult result;
  result.mutable_error()->set_type(bridge::ErrorProto::kBusy);
  result.mutable_error()->set_error_detail("try later");
  Error error = BridgeResultError(result);
  EXPECT_EQ(error.type(), ErrorProto::kRetry);
  EXPECT_EQ(error.error_msg(), result.error().ShortDebugString());
  EXPECT_THAT(error.error_msg(), HasSubstr("kBusy"));
  EXPECT_THAT(error.error_msg(), HasSubstr("try later"));

  result.mutable_error()->set_type(bridge::ErrorProto::kAlreadyExists);
  EXPECT_EQ(BridgeResultError(result).type(), ErrorProto::kExists);
  // A known type past the mapped ones.
  result.mutable_error()->set_type(bridge::ErrorProto::kNotEmpty);
  EXPECT_EQ(BridgeResultError(result).type(), ErrorProto::kUnknownError);
}

TEST(BridgeResultErrorTest, ReplyWithTypeThisBuildDoesNotKnowIsAFailure) {
  // WriteResult { error { type: 200 error_detail: "new" } }, as a newer
  // service would send it.
  const std::string wire("\x0a\x08\x08\xc8\x01\x12\x03" "new", 10);
  WriteResult result;
  ASSERT_TRUE(result.ParseFromString(wire));
  ASSERT_TRUE(result.has_error());
  // The parser keeps 200 aside and the type reads as success ...
  EXPECT_FALSE(result.error().has_type());
  EXPECT_EQ(result.error().type(), bridge::ErrorProto::kNoError);
  // ... which the reader does not take for one.
  const Error error = BridgeResultError(result);
  EXPECT_EQ(error.type(), ErrorProto::kUnknownError);
  EXPECT_THAT(error.error_msg(), HasSubstr("200"));
  EXPECT_THAT(error.error_msg(), HasSubstr("new"));

  // Also when an explicit kNoError comes with it, in either order.
  ASSERT_TRUE(result.ParseFromString(
      std::string("\x0a\x08\x08\xc8\x01\x12\x01" "x" "\x08\x00", 10)));
  EXPECT_EQ(BridgeResultError(result).type(), ErrorProto::kUnknownError);
  ASSERT_TRUE(result.ParseFromString(
      std::string("\x0a\x08\x08\x00\x08\xc8\x01\x12\x01" "x", 10)));
  EXPECT_EQ(BridgeResultError(result).type(), ErrorProto::kUnknownError);

  // A negative number on the wire is unknown as well.
  ASSERT_TRUE(result.ParseFromString(std::string(
      "\x0a\x0b\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13)));
  EXPECT_EQ(BridgeResultError(result).type(), ErrorProto::kUnknownError);
}

TEST(BridgeResultErrorTest, UnknownFieldOtherThanTypeDoesNotFail) {
  // error { 7: 1 }: an unknown field of another number says nothing about
  // the type.
  ReadResult result;
  ASSERT_TRUE(result.ParseFromString(std::string("\x0a\x02\x38\x01", 4)));
  ASSERT_TRUE(result.has_error());
  EXPECT_TRUE(BridgeResultError(result).Ok());
}

TEST(BridgeResultErrorTest, NullErrorIsSuccess) {
  EXPECT_TRUE(BridgeError(nullptr).Ok());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
