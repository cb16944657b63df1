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

TEST(ErrorTest, TypeRange) {
  EXPECT_TRUE(ErrorProto_Type_IsValid(14));
  EXPECT_FALSE(ErrorProto_Type_IsValid(15));
  EXPECT_FALSE(ErrorProto_Type_IsValid(-1));
}

// The type field (1) as a varint on the wire.
std::string WireType(int number) {
  return std::string{0x08, static_cast<char>(number)};
}

// A peer's type number we do not know is kept among the unknown fields and
// leaves the type unset; the record is a failure all the same.
TEST(ErrorTest, UnknownWireTypeIsAnUnknownError) {
  const std::string kMsg = std::string{0x12, 4} + "boom";
  struct Case {
    std::string wire;
    ErrorProto::Type type;
  };
  const Case cases[] = {
      {WireType(99) + kMsg, ErrorProto::kUnknownError},
      // A later number wins on the wire, so a known kNoError before an
      // unknown number cannot be trusted either.
      {WireType(0) + WireType(99) + kMsg, ErrorProto::kUnknownError},
      // A known failure type stays what it is.
      {WireType(99) + WireType(9) + kMsg, ErrorProto::kNotFound},
      {WireType(0) + kMsg, ErrorProto::kNoError},
  };
  for (const Case& c : cases) {
    ErrorProto parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.wire));
    for (bool copy_from : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.type << " copy_from " << copy_from);
      Error error;
      if (copy_from) {
        error.CopyFrom(parsed);
      } else {
        error = Error(parsed);
      }
      EXPECT_EQ(error.type(), c.type);
      EXPECT_EQ(error.Ok(), c.type == ErrorProto::kNoError);
      EXPECT_EQ(error.error_msg(), "boom");
    }
  }

  // Sent on, the record still ends with the peer's number.
  ErrorProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(WireType(99) + kMsg));
  EXPECT_FALSE(parsed.has_type());
  EXPECT_EQ(parsed.unknown_fields().field_count(), 1);
  const Error error(parsed);
  EXPECT_EQ(error.ToString(), "[kUnknownError]: boom");
  const std::string resent = error.proto().SerializeAsString();
  EXPECT_EQ(resent.substr(resent.size() - 2), WireType(99));
  ErrorProto reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(resent));
  EXPECT_EQ(Error(reparsed).type(), ErrorProto::kUnknownError);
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
