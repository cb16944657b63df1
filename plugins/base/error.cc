#include "plugins/base/error.h"

#include <utility>

#include "open_util/base/string_util.h"

namespace talvenor {
namespace plugins {

Error::Error(Type type, std::string error_msg) {
  proto_.set_type(type);
  proto_.set_error_msg(std::move(error_msg));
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

}  // namespace plugins
}  // namespace talvenor
