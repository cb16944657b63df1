/*
 * Builds a StorageConnectionOptions from the process's flags, reading each flag once into its
 * member. The timings, the budgets and the gRPC connection limit keep their member defaults, since
 * no flag is read for them.
 */
#include "plugins/sbt/storage_connection_options.h"

#include "bridge/snap_fs/utils/utils.h"
#include "open_util/base/flag_util.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {

StorageConnectionOptions StorageConnectionOptionsFromFlags() {
  StorageConnectionOptions options;
  options.use_grpc = FLAGS_sbt_use_grpc;
  options.server_port = FLAGS_sbt_server_port;
  options.secure_server_port = FLAGS_sbt_secure_server_port;
  options.sunrpc_server_port = FLAGS_sbt_sunrpc_server_port;
  options.use_ipv6 = FLAGS_sbt_use_ipv6;
  options.default_server_common_name =
      GetStringFlag("sbt_grpc_server_common_name");
  // The key is taken from Utils rather than a flag variable, and it has no member default to fall
  // back on.
  options.cert_priv_key_encryption_key =
      bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey();
  options.stub.client_timeout_msecs = FLAGS_sbt_grpc_client_timeout_msecs;
  options.stub.max_read_size_bytes = FLAGS_sbt_max_read_size_bytes;
  return options;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
