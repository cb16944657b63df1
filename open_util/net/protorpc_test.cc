#include "open_util/net/protorpc.pb.h"

#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace net {
namespace {

using google::protobuf::FieldDescriptor;

TEST(ProtoRpcOptionsTest, ExtensionTable) {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "open_util/net/protorpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "talvenor.net");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);

  const struct {
    const char* name;
    int number;
    const char* extendee;
    FieldDescriptor::Type type;
  } table[] = {
      {"default_timeout_msecs", 10000, "google.protobuf.ServiceOptions",
       FieldDescriptor::TYPE_INT32},
      {"default_timeout_exponential_backoff", 10001,
       "google.protobuf.ServiceOptions", FieldDescriptor::TYPE_BOOL},
      {"default_timeout_max_retries", 10002, "google.protobuf.ServiceOptions",
       FieldDescriptor::TYPE_INT32},
      {"timeout_msecs", 20000, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_INT32},
      {"timeout_exponential_backoff", 20001, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_BOOL},
      {"timeout_max_retries", 20002, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_INT32},
  };
  ASSERT_EQ(file->extension_count(), static_cast<int>(std::size(table)));
  EXPECT_EQ(file->message_type_count(), 0);
  for (int i = 0; i < file->extension_count(); ++i) {
    const FieldDescriptor* extension = file->extension(i);
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(extension->full_name(), std::string("talvenor.net.") +
                                          table[i].name);
    EXPECT_EQ(extension->number(), table[i].number);
    EXPECT_EQ(extension->containing_type()->full_name(), table[i].extendee);
    EXPECT_EQ(extension->type(), table[i].type);
    EXPECT_EQ(extension->label(), FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_FALSE(extension->has_default_value());
  }
}

TEST(ProtoRpcOptionsTest, OptionsReadThroughTheGeneratedExtensions) {
  // A service's options as a schema would set them, read back the way the
  // client reads them.
  google::protobuf::ServiceOptions service;
  EXPECT_FALSE(service.HasExtension(default_timeout_msecs));
  service.SetExtension(default_timeout_msecs, 60000);
  service.SetExtension(default_timeout_exponential_backoff, true);
  service.SetExtension(default_timeout_max_retries, 2);
  // Field 10000 varint 60000, 10001 varint 1, 10002 varint 2.
  EXPECT_EQ(service.SerializeAsString(),
            std::string("\x80\xf1\x04\xe0\xd4\x03"
                        "\x88\xf1\x04\x01"
                        "\x90\xf1\x04\x02",
                        14));
  google::protobuf::MethodOptions method;
  method.SetExtension(timeout_msecs, 5);
  EXPECT_EQ(method.SerializeAsString(), std::string("\x80\xe2\x09\x05", 4));
  EXPECT_FALSE(method.HasExtension(timeout_max_retries));
}

}  // namespace
}  // namespace net
}  // namespace talvenor
