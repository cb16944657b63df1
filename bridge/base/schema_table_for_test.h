// Test helpers that hold a generated message's schema against a table:
// every field's number, name, label, type and explicit default, read
// through the descriptors. A wrong field number or default survives a round
// trip through the same classes; it does not survive this comparison.

#ifndef BRIDGE_BASE_SCHEMA_TABLE_FOR_TEST_H_
#define BRIDGE_BASE_SCHEMA_TABLE_FOR_TEST_H_

#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace schema_test {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

constexpr FieldDescriptor::Label kOptional = FieldDescriptor::LABEL_OPTIONAL;
constexpr FieldDescriptor::Label kRequired = FieldDescriptor::LABEL_REQUIRED;
constexpr FieldDescriptor::Label kRepeated = FieldDescriptor::LABEL_REPEATED;

// One field of a message as the schema table gives it.
struct FieldRow {
  int number;
  const char* name;
  FieldDescriptor::Label label;
  FieldDescriptor::Type type;
  // Full name of the message or enum type; "" for scalar types.
  const char* type_name;
  // The explicit default in text form ("8192", "true", "kFile", ...);
  // nullptr when the field has none.
  const char* default_value;
};

// The explicit default of `field` in text form; "" when it has none.
inline std::string DefaultText(const FieldDescriptor* field) {
  if (!field->has_default_value()) return "";
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(field->default_value_int32());
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(field->default_value_int64());
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(field->default_value_uint32());
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(field->default_value_uint64());
    case FieldDescriptor::CPPTYPE_BOOL:
      return field->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return field->default_value_enum()->name();
    case FieldDescriptor::CPPTYPE_STRING:
      return field->default_value_string();
    default:
      return "<unexpected default>";
  }
}

// Expects `message` to have exactly the fields of `rows`, declared in that
// order, each as the row says.
inline void ExpectFields(const Descriptor* message,
                         const std::vector<FieldRow>& rows) {
  ASSERT_NE(message, nullptr);
  SCOPED_TRACE(message->full_name());
  ASSERT_EQ(message->field_count(), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const FieldRow& row = rows[i];
    SCOPED_TRACE(row.name);
    const FieldDescriptor* field = message->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->index(), static_cast<int>(i));
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->label(), row.label);
    EXPECT_EQ(field->type(), row.type)
        << field->type_name() << " instead of "
        << FieldDescriptor::TypeName(row.type);
    std::string type_name;
    if (field->message_type() != nullptr) {
      type_name = field->message_type()->full_name();
    } else if (field->enum_type() != nullptr) {
      type_name = field->enum_type()->full_name();
    }
    EXPECT_EQ(type_name, row.type_name);
    EXPECT_EQ(field->has_default_value(), row.default_value != nullptr);
    if (row.default_value != nullptr) {
      EXPECT_EQ(DefaultText(field), row.default_value);
    }
    EXPECT_FALSE(field->is_extension());
    EXPECT_EQ(field->containing_oneof(), nullptr);
  }
}

// Expects `type` to hold exactly these (name, number) values in this order.
inline void ExpectEnumValues(
    const EnumDescriptor* type,
    const std::vector<std::pair<const char*, int>>& values) {
  ASSERT_NE(type, nullptr);
  SCOPED_TRACE(type->full_name());
  ASSERT_EQ(type->value_count(), static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(type->value(i)->name(), values[i].first);
    EXPECT_EQ(type->value(i)->number(), values[i].second);
  }
}

// Names of the top-level messages of `file`, in declaration order.
inline std::vector<std::string> MessageNames(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.push_back(file->message_type(i)->name());
  }
  return names;
}

// Names of the files `file` imports, in import order.
inline std::vector<std::string> ImportNames(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->dependency_count(); ++i) {
    names.push_back(file->dependency(i)->name());
  }
  return names;
}

// The gRPC service `full_name` from the generated pool, after expecting its
// schema file to be `file_name` in `package`, importing `imports` in that
// order and declaring this one service and no message. Null, with a test
// failure, when the pool lacks the service. The caller must name the
// file's descriptor table first, or the linker may leave the schema out of
// a binary that refers only to the service's paths.
inline const google::protobuf::ServiceDescriptor* FindServiceInOwnFile(
    const std::string& full_name, const std::string& file_name,
    const std::string& package, const std::vector<std::string>& imports) {
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          full_name);
  if (service == nullptr) {
    ADD_FAILURE() << "no service " << full_name << " in the generated pool";
    return nullptr;
  }
  const FileDescriptor* file = service->file();
  EXPECT_EQ(file->name(), file_name);
  EXPECT_EQ(file->package(), package);
  EXPECT_EQ(ImportNames(file), imports);
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  return service;
}

// One method of a service: its name, the gRPC path it is called on, and the
// full names of its argument and result messages.
struct MethodRow {
  const char* name;
  const char* path;
  const char* input;
  const char* output;
};

// Expects `service` to declare exactly the unary methods of `rows`, in that
// order.
inline void ExpectMethods(const google::protobuf::ServiceDescriptor* service,
                          const std::vector<MethodRow>& rows) {
  ASSERT_NE(service, nullptr);
  SCOPED_TRACE(service->full_name());
  ASSERT_EQ(service->method_count(), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const google::protobuf::MethodDescriptor* method =
        service->method(static_cast<int>(i));
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(method->name(), rows[i].name);
    // gRPC calls a method on "/<service full name>/<method name>".
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              rows[i].path);
    EXPECT_EQ(method->input_type()->full_name(), rows[i].input);
    EXPECT_EQ(method->output_type()->full_name(), rows[i].output);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
  }
}

}  // namespace schema_test
}  // namespace talvenor

#endif  // BRIDGE_BASE_SCHEMA_TABLE_FOR_TEST_H_
