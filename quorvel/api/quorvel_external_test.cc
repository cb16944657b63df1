/*
 * Pins down the schema of the coordinator's external messages and their wire behaviour. It checks
 * the file's name, package, syntax and message list, each listed message's fields by number, name,
 * label, type and referenced type, and the enum values. Hand-built byte strings are then parsed
 * and re-serialised, which catches changes to field numbers and to how proto3 treats defaults,
 * unknown fields, open enums and UTF-8. A change to a field's number, type or name in the schema
 * makes these tables fail until they are updated to match.
 */
#include "quorvel/api/quorvel_external.pb.h"

#include <string>
#include <vector>

#include "bridge/base/schema_table_for_test.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace quorvel {
namespace api {
namespace {

using namespace schema_test;  // NOLINT(build/namespaces)

// Short names for the field types that the rows below compare against.
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;

// Field 1 of each Arg message tested here is the shared ArgumentBase header, and field 1 of each
// result is ResultBase. These helpers keep that first row identical across the tables.
FieldRow ArgumentBaseRow() {
  return {1, "base", kOptional, kMessage, "talvenor.quorvel.api.ArgumentBase",
          nullptr};
}
FieldRow ResultBaseRow() {
  return {1, "base", kOptional, kMessage, "talvenor.quorvel.api.ResultBase",
          nullptr};
}

// The file is reached through ErrorProto, but every message of one file shares the same
// FileDescriptor. A dependency count of 0 means every type referenced in the field tables must be
// defined in this file.
TEST(QuorvelExternalTest, FileTable) {
  const FileDescriptor* file = ErrorProto::descriptor()->file();
  EXPECT_EQ(file->name(), "quorvel/api/quorvel_external.proto");
  EXPECT_EQ(file->package(), "talvenor.quorvel.api");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(MessageNames(file),
            (std::vector<std::string>{
                "QuorvelErrorTypeProto", "ErrorProto", "ArgumentBase",
                "ResultBase", "LocateMasterResult",
                "StartExternallyTriggeredBackupArg",
                "StartExternallyTriggeredBackupResult",
                "EndExternallyTriggeredBackupArg",
                "EndExternallyTriggeredBackupResult",
                "ExternallyTriggeredKeepAliveArg",
                "ExternallyTriggeredKeepAliveResult"}));
}

// The enum numbers are sparse (0, 5, 6, 9, 14, 29, 45), so code must not treat them as a dense
// range. kNoError is 0, which is also what an unset type reads as under proto3.
TEST(QuorvelExternalTest, ErrorAndHeaderTables) {
  ExpectFields(QuorvelErrorTypeProto::descriptor(),
               {{1, "type", kOptional, kEnum,
                 "talvenor.quorvel.api.QuorvelErrorTypeProto.Type", nullptr}});
  ExpectEnumValues(QuorvelErrorTypeProto_Type_descriptor(),
                   {{"kNoError", 0},
                    {"kNonExistent", 5},
                    {"kRetry", 6},
                    {"kInvalidRequest", 9},
                    {"kRejected", 14},
                    {"kCancelled", 29},
                    {"kInvalid", 45}});
  ExpectFields(ErrorProto::descriptor(),
               {{1, "error_type", kOptional, kMessage,
                 "talvenor.quorvel.api.QuorvelErrorTypeProto", nullptr},
                {2, "error_detail", kOptional, kString, "", nullptr}});
  ExpectFields(ArgumentBase::descriptor(),
               {{1, "is_forwarded", kOptional, kBool, "", nullptr},
                {2, "max_count", kOptional, kInt32, "", nullptr},
                {3, "pagination_cookie", kOptional, kString, "", nullptr}});
  ExpectFields(ResultBase::descriptor(),
               {{1, "error", kOptional, kMessage,
                 "talvenor.quorvel.api.ErrorProto", nullptr},
                {2, "pagination_cookie", kOptional, kString, "", nullptr}});
  // LocateMasterResult's own fields start at 2 because field 1 is the shared base.
  ExpectFields(LocateMasterResult::descriptor(),
               {ResultBaseRow(),
                {2, "ip", kOptional, kString, "", nullptr},
                {3, "api_server_grpc_port", kOptional, kInt32, "", nullptr}});
}

TEST(QuorvelExternalTest, JobMessageTables) {
  ExpectFields(
      StartExternallyTriggeredBackupArg::descriptor(),
      {ArgumentBaseRow(),
       {2, "session_id", kOptional, kInt64, "", nullptr},
       {3, "view_name", kOptional, kString, "", nullptr},
       {4, "tag", kOptional, kString, "", nullptr},
       {5, "job_instance_start_time", kOptional, kInt64, "", nullptr},
       {6, "job_params", kOptional, kMessage,
        "talvenor.quorvel.api.StartExternallyTriggeredBackupArg."
        "ExternallyTriggeredJobParams",
        nullptr}});
  ExpectFields(
      StartExternallyTriggeredBackupArg_ExternallyTriggeredJobParams::
          descriptor(),
      {{1, "client_type", kOptional, kEnum,
        "talvenor.quorvel.api.StartExternallyTriggeredBackupArg."
        "ExternallyTriggeredJobParams.ClientType",
        nullptr},
       {2, "sbt_params", kOptional, kMessage,
        "talvenor.quorvel.api.StartExternallyTriggeredBackupArg."
        "ExternallyTriggeredJobParams.ExternallyTriggeredSbtParams",
        nullptr}});
  // kGeneric is 0, the proto3 default, so a job_params without a client_type reads as kGeneric,
  // and an explicitly set kGeneric is not written.
  ExpectEnumValues(
      StartExternallyTriggeredBackupArg_ExternallyTriggeredJobParams_ClientType_descriptor(),
      {{"kGeneric", 0}, {"kSbt", 1}});
  ExpectFields(
      StartExternallyTriggeredBackupArg_ExternallyTriggeredJobParams_ExternallyTriggeredSbtParams::
          descriptor(),
      {{1, "catalog_view", kOptional, kString, "", nullptr}});
  ExpectFields(
      StartExternallyTriggeredBackupResult::descriptor(),
      {ResultBaseRow(),
       {2, "job_id", kOptional, kInt64, "", nullptr},
       {3, "job_instance_start_time", kOptional, kInt64, "", nullptr},
       {4, "snapshot_view_name", kOptional, kString, "", nullptr}});
  ExpectFields(
      EndExternallyTriggeredBackupArg::descriptor(),
      {ArgumentBaseRow(),
       {2, "session_id", kOptional, kInt64, "", nullptr},
       {3, "job_id", kOptional, kInt64, "", nullptr},
       {4, "tag", kOptional, kString, "", nullptr},
       {5, "job_instance_start_time", kOptional, kInt64, "", nullptr},
       {6, "backup_error", kOptional, kBool, "", nullptr},
       {7, "error_msg", kOptional, kString, "", nullptr}});
  ExpectFields(EndExternallyTriggeredBackupResult::descriptor(),
               {ResultBaseRow()});
  ExpectFields(
      ExternallyTriggeredKeepAliveArg::descriptor(),
      {ArgumentBaseRow(),
       {2, "session_id", kOptional, kInt64, "", nullptr},
       {3, "job_id", kOptional, kInt64, "", nullptr},
       {4, "tag", kOptional, kString, "", nullptr},
       {5, "job_instance_start_time", kOptional, kInt64, "", nullptr},
       {6, "verbose", kOptional, kInt32, "", nullptr},
       {7, "msg", kOptional, kString, "", nullptr}});
  ExpectFields(ExternallyTriggeredKeepAliveResult::descriptor(),
               {ResultBaseRow()});

  // proto3 singular fields: no explicit presence on scalars.
  EXPECT_FALSE(StartExternallyTriggeredBackupArg::descriptor()
                   ->FindFieldByName("job_instance_start_time")
                   ->has_presence());
}

// Each tag byte is the field number times 8 plus the wire type: 0x10 is field 2 as a varint, 0x1a
// is field 3 length-delimited, and 0x32 is field 6 length-delimited.
TEST(QuorvelExternalTest, StartArgumentGoldenBytes) {
  // First attempt: no base, no start time (0 is not written).
  StartExternallyTriggeredBackupArg arg;
  // 0x1234 is 4660. Its low 7 bits 0x34 plus the continuation bit give 0xb4, and 4660 >> 7 = 36
  // gives 0x24.
  arg.set_session_id(0x1234);
  arg.set_view_name("v1");
  arg.set_tag("DB");
  arg.mutable_job_params()->set_client_type(
      StartExternallyTriggeredBackupArg_ExternallyTriggeredJobParams::kSbt);
  arg.mutable_job_params()->mutable_sbt_params()->set_catalog_view("cat");
  // The job_params length of 9 is 2 for client_type, 2 for the sbt_params tag and length, and 5
  // for the catalog_view tag, length and "cat". The total is 3 + 4 + 4 + 2 + 9 = 22.
  const std::string wire("\x10\xb4\x24"          // session_id 0x1234
                         "\x1a\x02" "v1"          // view_name
                         "\x22\x02" "DB"          // tag
                         "\x32\x09"               // job_params, 9 bytes
                         "\x08\x01"               // client_type kSbt
                         "\x12\x05\x0a\x03" "cat",  // sbt_params.catalog_view
                         22);
  EXPECT_EQ(arg.SerializeAsString(), wire);

  // A retry carries the last start time; a session id may be negative.
  arg.set_session_id(-1);
  arg.set_job_instance_start_time(1700000000000000);
  // Clearing these leaves only fields 2 and 5, which are written in field-number order.
  arg.clear_job_params();
  arg.clear_view_name();
  arg.clear_tag();
  // An int64 of -1 is sign-extended to 64 bits, so it takes ten varint bytes: nine 0xff and then
  // 0x01. The start time fits in 51 bits, so it takes eight bytes after tag 0x28 (field 5), for 11
  // + 9 = 20 bytes in all.
  EXPECT_EQ(arg.SerializeAsString(),
            std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"
                        "\x28\x80\x80\xf9\xc0\xc1\xc4\x82\x03",
                        20));

  // An empty catalog view still sends sbt_params, as an empty message.
  StartExternallyTriggeredBackupArg empty_view;
  empty_view.mutable_job_params()->set_client_type(
      StartExternallyTriggeredBackupArg_ExternallyTriggeredJobParams::kSbt);
  empty_view.mutable_job_params()->mutable_sbt_params();
  // sbt_params is a message field, which keeps presence even in proto3. mutable_sbt_params alone
  // therefore marks it set, and it is written as tag 0x12 with length 0, leaving job_params 4
  // bytes long.
  EXPECT_EQ(empty_view.SerializeAsString(),
            std::string("\x32\x04\x08\x01\x12\x00", 6));
}

// The lengths nest as follows: error_type is 4 bytes (0a 02 08 06) and error_detail is 7, so error
// is 11 and base is 2 + 11 = 13. The whole message is 2 + 13 + 4 + 6 = 25. Re-serialising matches
// because each level emits its fields in number order.
TEST(QuorvelExternalTest, NestedErrorOfAResult) {
  // StartExternallyTriggeredBackupResult {
  //   base { error { error_type { type: 6 } error_detail: "again" } }
  //   job_id: 7 job_instance_start_time: 9 snapshot_view_name: "snap" }
  const std::string wire("\x0a\x0d"                  // base, 13 bytes
                         "\x0a\x0b"                  // error, 11 bytes
                         "\x0a\x02\x08\x06"          // error_type.type 6
                         "\x12\x05" "again"          // error_detail
                         "\x10\x07\x18\x09"          // job_id, start time
                         "\x22\x04" "snap",          // snapshot_view_name
                         25);
  StartExternallyTriggeredBackupResult result;
  ASSERT_TRUE(result.ParseFromString(wire));
  ASSERT_TRUE(result.has_base());
  ASSERT_TRUE(result.base().has_error());
  ASSERT_TRUE(result.base().error().has_error_type());
  EXPECT_EQ(result.base().error().error_type().type(),
            QuorvelErrorTypeProto::kRetry);
  EXPECT_EQ(result.base().error().error_detail(), "again");
  EXPECT_EQ(result.job_id(), 7);
  EXPECT_EQ(result.job_instance_start_time(), 9);
  EXPECT_EQ(result.snapshot_view_name(), "snap");
  EXPECT_EQ(result.SerializeAsString(), wire);

  // A type written one level too shallow, straight into the error as a
  // varint field 1 (where the schema has the wrapper message), is not the
  // error type: the parse keeps it among the unknown fields and the type
  // reads 0.
  // EndExternallyTriggeredBackupResult { base { error { 1: 6 } } }
  EndExternallyTriggeredBackupResult shallow;
  // ErrorProto's field 1 is declared as a message, which is length-delimited, but it arrives here
  // with the varint wire type (tag 0x08). The parser keeps such a mismatched field as unknown, so
  // base and error are present while error_type is not.
  ASSERT_TRUE(shallow.ParseFromString(
      std::string("\x0a\x04\x0a\x02\x08\x06", 6)));
  EXPECT_FALSE(shallow.base().error().has_error_type());
  EXPECT_EQ(shallow.base().error().error_type().type(),
            QuorvelErrorTypeProto::kNoError);

  // An end result that carries no error at all is a success.
  EndExternallyTriggeredBackupResult ok;
  // Empty input parses to an all-default message. An unset message field reads as its default
  // instance, so the chain of accessors reaches type 0 without null checks.
  ASSERT_TRUE(ok.ParseFromString(""));
  EXPECT_FALSE(ok.has_base());
  EXPECT_EQ(ok.base().error().error_type().type(),
            QuorvelErrorTypeProto::kNoError);
}

// proto3 enums are open: a number that names no value is kept as that number and re-serialised
// unchanged. 14 (kRejected) is a named value included among the unnamed ones. -1 takes ten varint
// bytes, like a negative int64.
TEST(QuorvelExternalTest, ErrorTypeNumbersOutsideTheEnumSurvive) {
  // ExternallyTriggeredKeepAliveResult { base { error { error_type { type:
  // N } error_detail: "x" } } } for N = 3, 100, 14 and -1.
  const struct {
    std::string type_varint;
    int type;
  } cases[] = {{std::string("\x03", 1), 3},
               {std::string("\x64", 1), 100},
               {std::string("\x0e", 1), 14},
               {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10),
                -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string error_type = std::string("\x08", 1) + c.type_varint;
    // Each length is written as one raw byte, which is valid only below 128. The largest case is
    // -1: error_type is 11 bytes, error is 2 + 11 + 3 = 16, base is 18 and the whole input is 20.
    const std::string error = std::string("\x0a", 1) +
                              static_cast<char>(error_type.size()) +
                              error_type + std::string("\x12\x01" "x", 3);
    const std::string base =
        std::string("\x0a", 1) + static_cast<char>(error.size()) + error;
    const std::string wire =
        std::string("\x0a", 1) + static_cast<char>(base.size()) + base;
    ExternallyTriggeredKeepAliveResult result;
    ASSERT_TRUE(result.ParseFromString(wire));
    EXPECT_EQ(static_cast<int>(result.base().error().error_type().type()),
              c.type);
    EXPECT_EQ(result.base().error().error_detail(), "x");
    EXPECT_EQ(result.SerializeAsString(), wire);
  }
}

// proto3 string fields are checked for valid UTF-8 during the parse. A bad string anywhere,
// including inside the nested base and error, fails the whole parse.
TEST(QuorvelExternalTest, InvalidUtf8InAStringFieldFailsTheParse) {
  // StartExternallyTriggeredBackupResult { snapshot_view_name: "\xff" }
  StartExternallyTriggeredBackupResult result;
  EXPECT_FALSE(result.ParseFromString(std::string("\x22\x01\xff", 3)));
  // ErrorProto { error_detail: "caf\xe9" } nested in a result.
  EndExternallyTriggeredBackupResult end;
  EXPECT_FALSE(end.ParseFromString(
      std::string("\x0a\x08\x0a\x06\x12\x04" "caf\xe9", 10)));
  // The same texts as valid UTF-8 parse.
  EXPECT_TRUE(result.ParseFromString(std::string("\x22\x02\xc3\xbf", 4)));
}

}  // namespace
}  // namespace api
}  // namespace quorvel
}  // namespace talvenor
