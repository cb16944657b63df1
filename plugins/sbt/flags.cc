#include "plugins/sbt/flags.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "open_util/base/flag_util.h"
#include "open_util/base/fork_held_mutex.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/sbt_trace_log.h"

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kMaxPort = 65535;
// The largest block of one write call. The gRPC client lets messages of up
// to 64 MiB through; a write carries its block plus the deduplication range
// list and headers, so blocks stay at half of that.
constexpr int32_t kMaxWriteSize = 32 << 20;
// One read call's reply must pass the same 64 MiB limit.
constexpr int32_t kMaxReadSize = 32 << 20;
// Calls of one file in flight. With the size limits above the read-ahead
// (read size x pending reads) stays at most 2^33 bytes, computed in 64 bits.
constexpr int32_t kMaxPendingCalls = 256;
constexpr int32_t kMaxRetries = 1000;
constexpr int32_t kMaxKeepAliveSeconds = 3600;

// The ranges of the numeric flags that size work, count calls in flight,
// set waits or count retries, by flag name. The flags of this file are
// checked against their rows by their validators (InItsRange), as are two
// settings defined by other units, so that a refusal of any setting can
// name its range (GflagValueRange); the README's table of settings is
// tested against them.
// sbt_grpc_client_timeout_msecs takes any value: negative leaves each
// call's own deadline, 0 and more is the deadline in milliseconds.
struct ValueRange {
  const char* name;
  int32_t low;
  int32_t high;
};
constexpr ValueRange kValueRanges[] = {
    {"sbt_quorvel_server_port", 1, kMaxPort},
    {"sbt_server_port", 1, kMaxPort},
    {"sbt_secure_server_port", 1, kMaxPort},
    {"sbt_sunrpc_server_port", 1, kMaxPort},
    {"sbt_max_write_size", 1, kMaxWriteSize},
    {"sbt_max_pending_writes", 1, kMaxPendingCalls},
    {"sbt_num_quorvel_job_retries", 0, kMaxRetries},
    // 0 for sbt_lookup_retries: take the session's choice.
    {"sbt_num_rpc_retries", 0, kMaxRetries},
    {"sbt_lookup_retries", 0, kMaxRetries},
    {"sbt_max_read_size_bytes", 1, kMaxReadSize},
    {"sbt_max_pending_reads", 1, kMaxPendingCalls},
    {"sbt_quorvel_keep_alive_seconds", 1, kMaxKeepAliveSeconds},
    // -1: no trace; else a descriptor.
    {"sbt_trace_file_fd", -1, kInt32Max},
    // Defined in view_namespace.cc and file_writer.cc.
    {"sbt_max_outstanding_find_files_calls", 1, 10000},
    {"sbt_max_inflight_chunking_requests", 0, 1000000},
};

const ValueRange* FindValueRange(const char* name) {
  for (const ValueRange& range : kValueRanges) {
    if (strcmp(range.name, name) == 0) return &range;
  }
  return nullptr;
}

}  // namespace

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

using talvenor::plugins::sbt::InItsRange;

DEFINE_validator(sbt_quorvel_server_port, &InItsRange);
DEFINE_validator(sbt_server_port, &InItsRange);
DEFINE_validator(sbt_secure_server_port, &InItsRange);
DEFINE_validator(sbt_sunrpc_server_port, &InItsRange);
DEFINE_validator(sbt_max_write_size, &InItsRange);
DEFINE_validator(sbt_max_pending_writes, &InItsRange);
DEFINE_validator(sbt_num_quorvel_job_retries, &InItsRange);
DEFINE_validator(sbt_num_rpc_retries, &InItsRange);
DEFINE_validator(sbt_lookup_retries, &InItsRange);
DEFINE_validator(sbt_max_read_size_bytes, &InItsRange);
DEFINE_validator(sbt_max_pending_reads, &InItsRange);
DEFINE_validator(sbt_quorvel_keep_alive_seconds, &InItsRange);
DEFINE_validator(sbt_trace_file_fd, &InItsRange);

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

// The flags the host may set through the environment and the SBT parameter
// text: the settings this library offers. Every other flag of the process
// (the lower layers' tuning and debugging flags, the logging library's and
// gflags' own flags, a host program's flags) is ignored on those routes as
// if gflags did not know it: such a flag would crash sessions on purpose
// (callback_muter_crash_on_spin_file_pattern), write the key-encryption key
// into data (encryptor_store_key_for_debugging), load a library
// (libssl_path), run a command at the next error line (logmailer) or change
// sizes the library relies on (zero_copy_buffer_page_size).
//
// Left out on purpose:
//   sbt_trace_file_fd    the descriptor the session opened for its trace; a
//                        value from outside would send trace lines into any
//                        descriptor of the process.
//   ipv6_enabled         copied from sbt_use_ipv6 by every session start.
//   grpc_client_polling_duration_secs, event_driver_*, threadpool_*,
//   concurrent_*_GC_threshold, closure_runner_catch_exceptions,
//   callback_muter_crash_on_spin_file_pattern, zero_copy_buffer_page_size,
//   encryptor_*, libssl_*
//                        the lower layers' own tuning and debugging flags.
//   sunrpc_*             the SunRPC transport's own limits and timings
//                        (message size cap, send buffer, reconnect delay,
//                        what to do with an oversized call). They bound what
//                        a peer may send; the host picks the transport and
//                        its port (sbt_use_grpc, sbt_sunrpc_server_port), and
//                        the block sizes it may set stay within them.
// Every name here must be a registered flag.
constexpr const char* kHostSettableGflags[] = {
    // Storage service: address, transport, sizes and calls in flight.
    "vips",
    "mount_path",
    "data_view",
    "sbt_server_port",
    "sbt_secure_server_port",
    "sbt_sunrpc_server_port",
    "sbt_use_grpc",
    "sbt_use_ipv6",
    "sbt_max_write_size",
    "sbt_max_pending_writes",
    "sbt_max_read_size_bytes",
    "sbt_max_pending_reads",
    "sbt_grpc_client_timeout_msecs",
    "sbt_max_inflight_chunking_requests",
    "sbt_max_outstanding_find_files_calls",
    // Source-side deduplication.
    "disable_source_side_dedup",
    "use_fixed_dedup_chunking",
    "deduplication_marker_allow_skipping_data",
    // Retries.
    "sbt_num_rpc_retries",
    "sbt_lookup_retries",
    // TLS: the certificate file, the server name, the key-encryption key,
    // and the certificate flags the library registers but does not read.
    "sbt_certificate_file",
    "sbt_grpc_server_common_name",
    "cert_priv_key_encryption_key",
    "sbt_cluster_cert",
    "sbt_self_cert",
    "sbt_self_cert_priv_key_encrypted",
    // Catalog, configuration file and the session's options.
    "catalog_view",
    "catalog_vips",
    "sbt_use_catalog_view",
    "sbt_config_file",
    "enable_sbt_list",
    "is_zdlra_copy_job",
    "sbt_metadata_dir",
    "sbt_metadata_dir_for_et",
    "sbt_marker_my_catalog_view_is_dir",
    "sbt_is_log_backup",
    "sbt_local_hostname",
    // Coordinator job.
    "sbt_quorvel_server_port",
    "sbt_num_quorvel_job_retries",
    "sbt_quorvel_keep_alive_seconds",
    "sbt_quorvel_verbose_for_file_close",
    "sbt_disable_externally_triggered_backup",
    "sbt_disable_ddw_portal_to_quorvel_forwarder",
    // Logs: the trace level and resource lines, and the logging library's
    // folder (where the session's trace file "sbtio.log" goes too) and
    // minimum level.
    "log_level",
    "sbt_dump_memory_usage",
    "log_dir",
    "minloglevel",
};

// The top folders of this tree: a flag whose defining file lies under one
// of them is the tree's own.
constexpr const char* kTreeFolders[] = {
    "bridge/", "open_util/", "plugins/", "quorvel/", "testing/", "util/",
};

// This file as the build names it, which is how gflags records the defining
// file of every flag of the tree: relative to the source root (the prefix
// map), relative to the build folder ("../../../plugins/sbt/flags.cc", when
// a compiler cache rewrote the paths) or absolute.
constexpr char kThisFile[] = __FILE__;
constexpr char kThisFileInTree[] = "plugins/sbt/flags.cc";

template <size_t N>
bool Contains(const char* const (&table)[N], const std::string& name) {
  return std::find(std::begin(table), std::end(table), name) !=
         std::end(table);
}

}  // namespace

std::string GflagSourceInTree(const std::string& filename) {
  const std::string this_file = kThisFile;
  const size_t tail = sizeof(kThisFileInTree) - 1;
  std::string root;
  if (this_file.size() >= tail &&
      this_file.compare(this_file.size() - tail, tail, kThisFileInTree) == 0) {
    root = this_file.substr(0, this_file.size() - tail);
  }
  std::string path;
  if (!root.empty() && root[0] == '/') {
    // Absolute names: only those under this tree's root.
    if (!HasPrefix(filename, root)) return "";
    path = filename.substr(root.size());
  } else {
    // Relative names: drop the leading "./" and "../" steps, which depend on
    // the folder the compiler ran in.
    size_t pos = 0;
    for (;;) {
      if (filename.compare(pos, 2, "./") == 0) {
        pos += 2;
      } else if (filename.compare(pos, 3, "../") == 0) {
        pos += 3;
      } else {
        break;
      }
    }
    path = filename.substr(pos);
    if (path.empty() || path[0] == '/') return "";
  }
  for (const char* folder : kTreeFolders) {
    if (HasPrefix(path, folder)) return path;
  }
  return "";
}

bool IsHostSettableGflag(const gflags::CommandLineFlagInfo& info) {
  return Contains(kHostSettableGflags, info.name);
}

std::vector<std::string> HostSettableGflagNames() {
  return std::vector<std::string>(std::begin(kHostSettableGflags),
                                  std::end(kHostSettableGflags));
}

bool IsSecretGflag(const std::string& name) {
  return Contains(kSecretGflags, name);
}

bool InItsRange(const char* flagname, int32_t value) {
  const ValueRange* const range = FindValueRange(flagname);
  return range != nullptr && value >= range->low && value <= range->high;
}

bool GflagValueRange(const std::string& name, int64_t* low, int64_t* high) {
  const ValueRange* const range = FindValueRange(name.c_str());
  if (range == nullptr) return false;
  *low = range->low;
  *high = range->high;
  return true;
}

std::string GflagValueForLog(const std::string& name,
                             const std::string& value) {
  return IsSecretGflag(name) ? kRedactedGflagValue : value;
}

namespace {

// Made while the library is loaded, before any session.
[[maybe_unused]] const bool made_at_load = (GflagsWriteMutex(), true);

}  // namespace

std::mutex& GflagsWriteMutex() {
  static std::mutex* const mu = [] {
    // The locks taken while this one is held are made first, so that a
    // fork takes them after this one.
    GflagsReadMutex();
    TraceDescriptorLock();
    return NewForkHeldMutex<&GflagsWriteMutex>();
  }();
  return *mu;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
