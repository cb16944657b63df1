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
// the session's own copy. Returns the accessor, or null with *error
// filled in (*error is left untouched on success); never returns a
// half-made accessor.
//  1. `vips` empty: kInvalid "No vips to create the view accessor.";
//     `mount_path` empty: kInvalid "No mount_path to create the view
//     accessor." (in this order, before anything else); a mount path not
//     of the form host:/view[/dir...] or holding "." or ".." components or
//     control characters: kInvalid (ValidateMountPath).
//  2. A non-empty `certificate_file` is read as a text-format
//     SbtCertificateProto; its first entry gives the TLS material (an
//     empty server name there takes the options'
//     default_server_common_name). A file that cannot be read, does not
//     parse or holds no entry: kInvalid "Unable to parse sbt certificate
//     file <path>: <cause>" (ReadTlsMaterial). A client certificate or
//     key without the cluster certificate: kInvalid
//     (CheckTlsMaterialCombination). The trace line
//     "Enable secureGRPC with certificate file <path>" (with when the
//     certificates expire, see ReadTlsMaterial) is written only when the
//     entry has a cluster certificate, that is when TLS is used.
//  3. One address of `vips` is chosen at random (vip_list.h; "|"-separated
//     when the options' use_ipv6 is set, else ":"-separated) and resolved
//     once, IPv6 results allowed with use_ipv6; a list of separators only,
//     or a name that does not resolve, fails with kInvalid (no other
//     address is tried).
//  4. The accessor and its transport are built as
//     RemoteBridgeStorage::CreateForVip says, from `options`.
// Everything the accessor is built from comes from the arguments: no
// process flag is read, so sessions that start at the same time with
// different settings each reach their own service. With
// `write_to_tmp_file` the accessor writes each file under a temporary name
// and gives it its own at a successful close (the data view: backup
// pieces; see "Temporary names" in remote_bridge_storage.h). Blocks while
// it resolves the address.
std::shared_ptr<RemoteBridgeStorage> CreateViewAccessor(
    const std::string& vips, const std::string& mount_path, bool is_catalog,
    const std::string& certificate_file,
    const StorageConnectionOptions& options, Error* error,
    bool write_to_tmp_file = false);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_VIEW_ACCESSOR_FACTORY_H_
