/*
 * Builds a view's storage accessor only from its arguments. It checks that vips and the mount path
 * are present, validates the mount path, reads the TLS material, and picks and resolves one
 * service address. It then hands all of it to RemoteBridgeStorage::CreateForVip. Every failure
 * goes through one helper that stores the error and returns null.
 */
#include "plugins/sbt/view_accessor_factory.h"

#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/storage_connection.h"
#include "plugins/sbt/storage_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {

std::shared_ptr<RemoteBridgeStorage> CreateViewAccessor(
    const std::string& vips, const std::string& mount_path, bool is_catalog,
    const std::string& certificate_file,
    const StorageConnectionOptions& options, Error* error,
    bool write_to_tmp_file) {
  // Copies the failure into *error and returns a null accessor, so *error is written only on the
  // failure paths.
  const auto fail = [error](const Error& failure) {
    *error = failure;
    return std::shared_ptr<RemoteBridgeStorage>();
  };
  if (vips.empty()) {
    return fail(
        Error(ErrorProto::kInvalid, "No vips to create the view accessor."));
  }
  if (mount_path.empty()) {
    return fail(Error(ErrorProto::kInvalid,
                      "No mount_path to create the view accessor."));
  }
  Error checked = ValidateMountPath(mount_path);
  if (!checked.Ok()) return fail(checked);
  TlsMaterial tls;
  checked = ReadTlsMaterial(certificate_file, options, &tls);
  if (!checked.Ok()) return fail(checked);
  std::string ip_text;
  checked = ChooseServiceAddress(vips, options.use_ipv6, &ip_text);
  if (!checked.Ok()) return fail(checked);

  Error created;
  std::shared_ptr<RemoteBridgeStorage> accessor =
      RemoteBridgeStorage::CreateForVip(ip_text, mount_path, is_catalog, tls,
                                        write_to_tmp_file, options, &created);
  // A null accessor means creation failed, and created holds the reason.
  if (accessor == nullptr) return fail(created);
  return accessor;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
