#include "plugins/sbt/view_accessor_factory.h"

#include "plugins/sbt/remote_bridge_storage.h"

namespace talvenor {
namespace plugins {
namespace sbt {

std::shared_ptr<RemoteBridgeStorage> CreateViewAccessor(
    const std::string& vips, const std::string& mount_path, bool is_catalog,
    const std::string& certificate_file,
    const StorageConnectionOptions& options, Error* error,
    bool write_to_tmp_file) {
  return RemoteBridgeStorage::CreatePtr(vips, mount_path, is_catalog, error,
                                        certificate_file, options,
                                        write_to_tmp_file);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
