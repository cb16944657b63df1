#include "plugins/sbt/view_accessor_factory.h"

namespace talvenor {
namespace plugins {
namespace sbt {

std::shared_ptr<RemoteBridgeStorage> CreateViewAccessor(
    const std::string& /*vips*/, const std::string& /*mount_path*/,
    bool /*is_catalog*/, const std::string& /*certificate_file*/,
    Error* error) {
  *error = Error(ErrorProto::kInvalid,
                 "Storage accessors are not available in this build of the "
                 "library.");
  return nullptr;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
