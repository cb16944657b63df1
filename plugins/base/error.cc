#include "plugins/base/error.h"

#include <utility>

#include "google/protobuf/unknown_field_set.h"
#include "open_util/base/string_util.h"

namespace talvenor {
namespace plugins {

Error::Error(Type type, std::string error_msg) {
  proto_.set_type(type);
  proto_.set_error_msg(std::move(error_msg));
}

Error::Error(const ErrorProto& proto) : proto_(proto) {
  MarkUnknownTypeAsError();
}

void Error::CopyFrom(const ErrorProto& proto) {
  proto_.CopyFrom(proto);
  MarkUnknownTypeAsError();
}

void Error::MarkUnknownTypeAsError() {
  // The parser keeps an enum number it does not know among the unknown
  // fields and leaves the type at its default, kNoError: without this a
  // newer peer's failure would read as success. A known type other than
  // kNoError is a failure already and is kept. The unknown field itself
  // stays, so the record still carries the peer's number when sent on.
  if (proto_.type() != ErrorProto::kNoError) return;
  const google::protobuf::UnknownFieldSet& unknown = proto_.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == ErrorProto::kTypeFieldNumber) {
      proto_.set_type(ErrorProto::kUnknownError);
      return;
    }
  }
}

std::string Error::ToString() const {
  if (Ok()) return ToString(ErrorProto::kNoError);
  return StringPrintf("[%s]: %s", ToString(type()).c_str(),
                      error_msg().c_str());
}

const std::string& Error::ToString(Type type) {
  static const std::string* const kEmpty = new std::string();
  const google::protobuf::EnumValueDescriptor* value =
      ErrorProto::Type_descriptor()->FindValueByNumber(type);
  return value == nullptr ? *kEmpty : value->name();
}

std::string ErrnoText(int error_number) {
  char buf[256];
  return strerror_r(error_number, buf, sizeof(buf));
}

Error SystemRefusal(const std::string& what, int error_number) {
  return Error(ErrorProto::kUnknownError,
               what + ": " + ErrnoText(error_number));
}

}  // namespace plugins
}  // namespace talvenor
