// The one place where a session gets the storage accessor of a view
// (RemoteBridgeStorage). The session start calls it for its data view; the
// catalog views come with their own session code.

#ifndef PLUGINS_SBT_VIEW_ACCESSOR_FACTORY_H_
#define PLUGINS_SBT_VIEW_ACCESSOR_FACTORY_H_

#include <memory>
#include <string>

#include "plugins/base/error.h"
#include "plugins/sbt/storage_connection_options.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class RemoteBridgeStorage;

// Creates the accessor of the view at `mount_path` ("host:/view" or
// "host:/view/dir...") served by one of the addresses in `vips`, with the
// TLS material of `certificate_file` when that is not empty; `is_catalog`
// marks a catalog view; transport, ports and the rest come from `options`,
// the session's own copy (RemoteBridgeStorage::CreatePtr); with
// `write_to_tmp_file` the accessor writes each file under a temporary name
// and gives it its own at a successful close (the data view: backup
// pieces). Returns the accessor, or null with *error filled (the
// accessor's own failure texts). Blocks while it resolves the address;
// never returns a half-made accessor.
std::shared_ptr<RemoteBridgeStorage> CreateViewAccessor(
    const std::string& vips, const std::string& mount_path, bool is_catalog,
    const std::string& certificate_file,
    const StorageConnectionOptions& options, Error* error,
    bool write_to_tmp_file = false);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_VIEW_ACCESSOR_FACTORY_H_
