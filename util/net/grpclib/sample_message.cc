/*
 * Builds serialised bytes of a sample message of any protobuf type through reflection. A fresh
 * instance of the prototype's type gets every required field set, recursing into required
 * sub-messages, and then an unknown length-delimited field carrying the marker is added before
 * serialising.
 */
#include "util/net/grpclib/sample_message.h"

#include <memory>

#include "glog/logging.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Gives each required field its default value; setting a field explicitly, even to its default,
// marks it present, which is what IsInitialized checks. Optional and repeated fields stay unset.
void SetRequiredFields(Message* message) {
  const google::protobuf::Descriptor* type = message->GetDescriptor();
  const Reflection* reflection = message->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (!field->is_required()) continue;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        reflection->SetInt32(message, field, field->default_value_int32());
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        reflection->SetInt64(message, field, field->default_value_int64());
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        reflection->SetUInt32(message, field, field->default_value_uint32());
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        reflection->SetUInt64(message, field, field->default_value_uint64());
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        reflection->SetDouble(message, field, field->default_value_double());
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        reflection->SetFloat(message, field, field->default_value_float());
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        reflection->SetBool(message, field, field->default_value_bool());
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        reflection->SetEnum(message, field, field->default_value_enum());
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        reflection->SetString(message, field, field->default_value_string());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // MutableMessage creates the sub-message and marks it present; the recursion then fills
        // its own required fields.
        SetRequiredFields(reflection->MutableMessage(message, field));
        break;
    }
  }
}

}  // namespace

std::string SampleMessageBytes(const Message& prototype,
                               const std::string& marker) {
  // New() makes an empty message of the same type, so the prototype's contents never reach the
  // result.
  std::unique_ptr<Message> message(prototype.New());
  SetRequiredFields(message.get());
  // Ends the process, naming the missing fields, if anything required is still unset.
  CHECK(message->IsInitialized()) << message->InitializationErrorString();
  // Unknown fields are kept when serialising, so the marker is written out with the message.
  message->GetReflection()
      ->MutableUnknownFields(message.get())
      ->AddLengthDelimited(kSampleMarkerField, marker);
  return message->SerializeAsString();
}

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
