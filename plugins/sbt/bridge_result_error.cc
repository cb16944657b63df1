#include "plugins/sbt/bridge_result_error.h"

#include <ctype.h>

#include "google/protobuf/unknown_field_set.h"
#include "plugins/sbt/error_type_mapping.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// True when the type field arrived with a number that is not a value of the
// enum: the parser then keeps it among the unknown fields.
bool HasUnknownType(const bridge::ErrorProto& error) {
  const google::protobuf::UnknownFieldSet& unknown = error.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == bridge::ErrorProto::kTypeFieldNumber) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string WithoutBridgeErrorLabels(const std::string& text) {
  static constexpr char kType[] = "]: type: ";
  static constexpr char kDetail[] = " error_detail: ";
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(kType); at != std::string::npos;
       at = text.find(kType, at + 1)) {
    const size_t name = at + sizeof(kType) - 1;
    size_t end = name;
    while (
        end < text.size() &&
        (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    if (end == name || text.compare(end, sizeof(kDetail) - 1, kDetail) != 0) {
      continue;
    }
    out.append(text, copied, at + 3 - copied);  // through "]: "
    out.append(text, name, end - name);
    out += ": ";
    copied = end + sizeof(kDetail) - 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

Error BridgeError(const bridge::ErrorProto* error) {
  if (error == nullptr) return Error();
  if (error->type() != bridge::ErrorProto::kNoError) {
    return Error(FromBridgeToSbtError(error->type()),
                 error->ShortDebugString());
  }
  // Any unknown type number counts, also next to an explicit kNoError: a
  // failure must never read as success.
  if (HasUnknownType(*error)) {
    return Error(ErrorProto::kUnknownError, error->ShortDebugString());
  }
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
