#include "plugins/sbt/flags.h"

#include <algorithm>
#include <iterator>

// Registered in this order; gflags keeps each default so a flag can be told
// apart from it and reset to it.

DEFINE_int32(sbt_quorvel_server_port, 21000,
             "Port on which quorvel grpc server will be listening.");
DEFINE_int32(sbt_server_port, 11113,
             "Port on which remote grpc server will be listening.");
DEFINE_int32(sbt_secure_server_port, 11117,
             "Port on which remote secure grpc server will be listening.");
DEFINE_int32(sbt_sunrpc_server_port, 11111,
             "Port on which remote sunrpc server will be listening.");
DEFINE_bool(sbt_use_grpc, true,
            "If true, grpc transport will be used instead of sunrpc.");
DEFINE_int32(sbt_max_write_size, 4194304,
             "Max size of buffer that will be sent over RPC.");
DEFINE_int32(log_level, 1, "The sbt log level, default is SBT_INFO");
DEFINE_int32(sbt_max_pending_writes, 40,
             "Maximum number of pending writes rpcs allowed on remote bridge.");
DEFINE_int32(sbt_num_quorvel_job_retries, 30,
             "Maximum number of retries to start the Quorvel job.");
DEFINE_int32(sbt_num_rpc_retries, 10,
             "Maximum number of retries for grpc in case of errors.");
DEFINE_int32(sbt_lookup_retries, 0,
             "Maximum number of retries for lookup grpc.");
DEFINE_bool(sbt_dump_memory_usage, false,
            "If true, then dumps memory usage of sbt process.");
DEFINE_bool(disable_source_side_dedup, false,
            "If true, then disable source side dedup.");
DEFINE_int32(sbt_max_read_size_bytes, 1048576,
             "Max size of data in bytes to read in one RPC call.");
DEFINE_int32(sbt_max_pending_reads, 20,
             "Maximum number of pending read RPCs allowed on remote bridge.");
DEFINE_bool(sbt_use_catalog_view, false,
            "If true, then catalog view will be used.");
DEFINE_bool(sbt_use_ipv6, false, "If true, then ipv6 will be used.");
DEFINE_bool(enable_sbt_list, false,
            "If true, then the metadata for sbt_list will be saved.To be "
            "deprecated");
DEFINE_bool(sbt_disable_externally_triggered_backup, false,
            "If true, the data will be written to live view instead of"
            "snapshot. This flag is for test purpose.");
DEFINE_string(sbt_metadata_dir, ".sbt_metadata_dir",
              "Metadata directory for backup piece db map");
DEFINE_string(sbt_metadata_dir_for_et, ".sbt_metadata_dir_for_et",
              "Metadata directory created by externally triggered"
              "backup job for backup piece db map");
DEFINE_string(sbt_marker_my_catalog_view_is_dir,
              ".sbt_marker_my_catalog_view_is_dir",
              "A directory in the data view to facilitate locking in the"
              "referred catalog view with this data view");
DEFINE_string(sbt_config_file, "/opt/talvenor_sbt/config/sbt_config.cfg",
              "Sbt configuration file.");
DEFINE_string(sbt_certificate_file, "", "Sbt certificate file.");
DEFINE_string(sbt_cluster_cert, "", "Sbt cluster certificate.");
DEFINE_string(sbt_self_cert_priv_key_encrypted, "",
              "Sbt self encrypted certificate.");
DEFINE_string(sbt_self_cert, "", "Sbt self certificate.");
DEFINE_string(catalog_view, "", "The catalog view name.");
DEFINE_string(catalog_vips, "", "The catalog view vips.");
DEFINE_string(data_view, "", "The data view name.");
DEFINE_string(sbt_grpc_server_common_name, "Talvenor Inc Server",
              "server name for SNI");
DEFINE_int32(sbt_quorvel_keep_alive_seconds, 120,
             "The interval to send keep alive message to Quorvel.");
DEFINE_int32(sbt_quorvel_verbose_for_file_close, 1,
             "The verbose level of the message sent to Quorvel"
             "for a successful file backup.");
DEFINE_int32(sbt_grpc_client_timeout_msecs, -1,
             "The timeout in milliseconds for all sbt calls over grpc. If set "
             "to a negative value, the default rpc timeout is not overridden.");
DEFINE_string(sbt_local_hostname, "", "The local hostname running SBT.");
DEFINE_string(mount_path, "", "The mount_path in SBT_PARMS or ENV.");
DEFINE_string(vips, "", "The vips in SBT_PARMS or ENV.");
DEFINE_int32(sbt_trace_file_fd, -1, "The fd of the sbtio.log.");
DEFINE_bool(sbt_is_log_backup, false,
            "If true, the current file to be backed up is archive log.");
DEFINE_bool(is_zdlra_copy_job, false,
            "If true, the current backup is for ZDLRA, the sbt_config.cfg"
            "will be validated.");

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Flags holding key or certificate material. Flags of other units that hold
// secrets are listed here by name as well, so every logger of flag values
// consults one table.
constexpr const char* kSecretGflags[] = {
    "cert_priv_key_encryption_key",
    "sbt_cluster_cert",
    "sbt_self_cert",
    "sbt_self_cert_priv_key_encrypted",
};

constexpr char kSecretPlaceholder[] = "<redacted>";

}  // namespace

bool IsSecretGflag(const std::string& name) {
  return std::find(std::begin(kSecretGflags), std::end(kSecretGflags), name) !=
         std::end(kSecretGflags);
}

std::string GflagValueForLog(const std::string& name,
                             const std::string& value) {
  return IsSecretGflag(name) ? kSecretPlaceholder : value;
}

std::mutex& GflagsWriteMutex() {
  // Leaked on purpose: sessions may still end while static destructors run.
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
