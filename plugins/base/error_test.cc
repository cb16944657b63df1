#include "plugins/base/error.h"

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace {

TEST(ErrorTest, ToStringForms) {
  EXPECT_EQ(Error().ToString(), "kNoError");
  EXPECT_EQ(Error(ErrorProto::kNoError, "ignored").ToString(), "kNoError");
  EXPECT_EQ(Error(ErrorProto::kRetry, "").ToString(), "[kRetry]: ");
  EXPECT_EQ(Error(ErrorProto::kNotFound, "no file a").ToString(),
            "[kNotFound]: no file a");
  EXPECT_EQ(Error::ToString(ErrorProto::kOperationNotPermittedError),
            "kOperationNotPermittedError");
  EXPECT_EQ(Error::ToString(static_cast<ErrorProto::Type>(15)), "");
}

TEST(ErrorTest, PresenceBitsSurviveCopies) {
  const Error explicit_ok(ErrorProto::kNoError, "");
  EXPECT_TRUE(explicit_ok.has_type());
  EXPECT_TRUE(explicit_ok.has_error_msg());
  EXPECT_TRUE(explicit_ok.Ok());
  const Error implicit_ok;
  EXPECT_FALSE(implicit_ok.has_type());
  EXPECT_FALSE(implicit_ok.has_error_msg());
  EXPECT_TRUE(implicit_ok.Ok());

  Error copy(explicit_ok);
  EXPECT_TRUE(copy.has_type());
  EXPECT_TRUE(copy.has_error_msg());
  copy = implicit_ok;
  EXPECT_FALSE(copy.has_type());
  EXPECT_FALSE(copy.has_error_msg());
}

TEST(ErrorTest, AssignmentReplacesFailure) {
  Error error(ErrorProto::kIOError, "disk");
  EXPECT_FALSE(error.Ok());
  error = Error();
  EXPECT_TRUE(error.Ok());
  EXPECT_EQ(error.error_msg(), "");
}

TEST(ErrorTest, TypeRangeAndUnknownWireValue) {
  EXPECT_TRUE(ErrorProto_Type_IsValid(14));
  EXPECT_FALSE(ErrorProto_Type_IsValid(15));
  EXPECT_FALSE(ErrorProto_Type_IsValid(-1));

  // A peer's type number we do not know stays unknown and the type unset.
  ErrorProto wire;
  wire.GetReflection()->MutableUnknownFields(&wire)->AddVarint(1, 99);
  ErrorProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire.SerializeAsString()));
  EXPECT_FALSE(parsed.has_type());
  EXPECT_EQ(parsed.unknown_fields().field_count(), 1);
  EXPECT_TRUE(Error(parsed).Ok());
}

TEST(ErrorTest, SerializesAsItsRecord) {
  const Error error(ErrorProto::kTimeout, "slow");
  ErrorProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(error.proto().SerializeAsString()));
  EXPECT_EQ(parsed.type(), ErrorProto::kTimeout);
  EXPECT_EQ(parsed.error_msg(), "slow");
}

}  // namespace
}  // namespace plugins
}  // namespace talvenor
