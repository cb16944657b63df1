/*
 * Checks the generated ErrorProto against its schema and its wire form. The file's name, package,
 * syntax and fields are compared through the descriptors with the shared table helpers. The Type
 * enum is held to one name per number, counting up from 0 with no holes. Hand-encoded bytes pin
 * down what is written and how a type number this build lacks is read back. Each test stands alone
 * and shares no state.
 */
#include "bridge/base/error.pb.h"

#include <string>

#include "bridge/base/schema_table_for_test.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace bridge {
namespace {

using namespace schema_test;  // NOLINT(build/namespaces)

TEST(BridgeErrorTest, SchemaTable) {
  // Every descriptor fact below is read from the file that owns ErrorProto, so moving the message
  // to another schema file fails here first.
  const FileDescriptor* file = ErrorProto::descriptor()->file();
  EXPECT_EQ(file->name(), "bridge/base/error.proto");
  EXPECT_EQ(file->package(), "talvenor.bridge");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  // The vector is compared whole, so an added or reordered top-level message fails the test.
  EXPECT_EQ(MessageNames(file), std::vector<std::string>{"ErrorProto"});

  // The row's "kNoError" is an explicit default, so ExpectFields also requires has_default_value()
  // to be true for the type field.
  ExpectFields(ErrorProto::descriptor(),
               {{1, "type", kOptional, FieldDescriptor::TYPE_ENUM,
                 "talvenor.bridge.ErrorProto.Type", "kNoError"},
                {2, "error_detail", kOptional, FieldDescriptor::TYPE_STRING,
                 "", nullptr}});
}

TEST(BridgeErrorTest, TypeHas105ValuesWithoutGaps) {
  const char* const names[] = {
      "kNoError", "kTransportError", "kTimeout", "kStale", "kNonExistent",
      "kRetry", "kNotLeader", "kBusy", "kCASError", "kAlreadyExists",
      "kInvalid", "kPermissionDenied", "kNeedFixing", "kQuotaExceeded",
      "kOutOfSpace", "kNotDirectory", "kIsDirectory", "kNameTooLong",
      "kNotEmpty", "kTooManyHardLinks", "kNotSynchronized", "kBadCookie",
      "kCrossDeviceLink", "kNeedExclusivePin", "kNotActionOwner", "kCorrupt",
      "kSkipped", "kVixError", "kFsError", "kRejected", "kDuplicate",
      "kNotSupported", "kMoreProcessingRequired", "kLogonFailure",
      "kInvalidInfoClass", "kNtError", "kCanceled", "kNotConnected",
      "kResumeIncomplete", "kNotOwner", "kAgentError", "kLdapError",
      "kNoAdServices", "kNoneMapped", "kSomeNotMapped", "kKerberosInternal",
      "kIncorrectPassword", "kUnknownUser", "kAdNotReachable",
      "kInternalError", "kResourceTemporarilyUnavailable", "kSSLError",
      "kDiskLibError", "kCloneDataJournalFailed", "kRangeNotSatisfiable",
      "kNotEnoughNodes", "kNotMinionLeader", "kIsStubNode",
      "kVixTimeoutError", "kFileForcedClosed", "kDeletePending",
      "kInterrupted", "kFileDataLocked", "kWinbindError", "kDiskReadOnly",
      "kNeedExclusiveLock", "kNeedSharedLock", "kDiskNotFound",
      "kEncryptionKeyNotFound", "kBadRpcVersion", "kViewNotEmpty",
      "kEntityHandleAffinityChanged", "kActiveAntivirusProviderNotFound",
      "kNivalisJobFailed", "kWaitFailed", "kUnsupportedContext",
      "kDataMismatch", "kNeedForwarding", "kReserved78", "kMSGraphError",
      "kOutlookEwsError", "kIsMegaFile", "kInodeMissing",
      "kDomainControllerNotReachable", "kDomainControllerIncompatible",
      "kNivalisFileNotSupported", "kNisError", "kCloudError",
      "kKeystoneCommunicationError", "kKeystoneError", "kArcelonError",
      "kStoppedOnSymlink", "kCloudResourceNotAvailable", "kEOF", "kKMSError",
      "kProtoParseError", "kDnsError", "kPathNonExistent",
      "kNivalisNodeNotSerialized", "kSequencerError", "kEncryptionFailure",
      "kBlurFlushRequired", "kTrackingViewAlreadyLive",
      "kInsufficientResources", "kPasswordExpired",
  };
  // Each name is paired with its index, so the table states that the i-th declared value has
  // number i; kRetry, sixth in the list, must be 5.
  std::vector<std::pair<const char*, int>> values;
  for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
    values.emplace_back(names[i], i);
  }
  // Guards the list itself, since a name dropped or added here would otherwise only shift every
  // expected number after it.
  ASSERT_EQ(values.size(), 105u);
  ExpectEnumValues(ErrorProto_Type_descriptor(), values);

  EXPECT_EQ(ErrorProto_Type_Type_MIN, ErrorProto::kNoError);
  EXPECT_EQ(ErrorProto_Type_Type_MAX, ErrorProto::kPasswordExpired);
  // ARRAYSIZE is MAX plus one, 104 + 1, which equals the value count only while the numbers start
  // at 0 and have no gaps.
  EXPECT_EQ(ErrorProto_Type_Type_ARRAYSIZE, 105);
  EXPECT_TRUE(ErrorProto_Type_IsValid(0));
  EXPECT_TRUE(ErrorProto_Type_IsValid(104));
  EXPECT_FALSE(ErrorProto_Type_IsValid(-1));
  EXPECT_FALSE(ErrorProto_Type_IsValid(105));
}

TEST(BridgeErrorTest, WireForm) {
  ErrorProto error;
  error.set_type(ErrorProto::kRetry);
  error.set_error_detail("busy");
  // 0x08 is field 1 as a varint and 0x05 is kRetry; 0x12 is field 2 length-delimited, followed by
  // the length 4 and the bytes of "busy".
  EXPECT_EQ(error.SerializeAsString(),
            std::string("\x08\x05\x12\x04" "busy", 8));

  // An absent type reads as kNoError and is not written.
  ErrorProto empty;
  EXPECT_EQ(empty.type(), ErrorProto::kNoError);
  // Nothing was set, so proto2 writes no field and the result is the empty string.
  EXPECT_EQ(empty.SerializeAsString(), "");
}

TEST(BridgeErrorTest, TypeNumberThisBuildDoesNotKnowParsesAsAbsent) {
  // { type: 200 }: kept among the unknown fields, written back unchanged.
  const std::string wire("\x08\xc8\x01", 3);
  ErrorProto error;
  // 0xc8 0x01 is the varint 0x48 + 1 * 128 = 200; proto2 keeps an enum number it does not know
  // among the unknown fields instead of setting the field.
  ASSERT_TRUE(error.ParseFromString(wire));
  EXPECT_FALSE(error.has_type());
  EXPECT_EQ(error.type(), ErrorProto::kNoError);
  ASSERT_EQ(error.unknown_fields().field_count(), 1);
  EXPECT_EQ(error.unknown_fields().field(0).number(), 1);
  EXPECT_EQ(error.unknown_fields().field(0).varint(), 200u);
  // The unknown field is written back as it came, so a type number from a newer peer survives a
  // pass through this build.
  EXPECT_EQ(error.SerializeAsString(), wire);
}

}  // namespace
}  // namespace bridge
}  // namespace talvenor
