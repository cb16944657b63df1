#include "plugins/sbt/bridge_result_error.h"

#include "google/protobuf/unknown_field_set.h"
#include "plugins/sbt/utils.h"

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
