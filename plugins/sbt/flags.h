// The SBT library's configuration flags. Inside a database host they are set
// from the environment and the SBT parameter string at session start
// (see plugins/sbt/setting_loaders.h), from the configuration file and by
// the session code, and every flag of the process goes back to its default
// when a session ends. The driver sets them on its command line.
//
// The flags are process-wide: each is a plain global read directly by any
// thread of the library. Writers that go through the loaders of
// plugins/sbt/setting_loaders.h are serialised by GflagsWriteMutex();
// session code that assigns a FLAGS_ variable itself should hold it too.
//
// Numeric flags that size work, count calls in flight, set waits or count
// retries carry gflags validators (ranges listed beside the definitions in
// flags.cc): a value out of range is refused by every setter that goes
// through gflags, and the flag keeps its value. Plain assignments to a
// FLAGS_ variable are not checked.
//
// The logging library's own flags (`log_dir`, `minloglevel`, ...) are
// declared by "glog/logging.h" and used through it; they are not redefined
// here.

#ifndef PLUGINS_SBT_FLAGS_H_
#define PLUGINS_SBT_FLAGS_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gflags/gflags.h"

DECLARE_int32(sbt_quorvel_server_port);
DECLARE_int32(sbt_server_port);
DECLARE_int32(sbt_secure_server_port);
DECLARE_int32(sbt_sunrpc_server_port);
DECLARE_bool(sbt_use_grpc);
DECLARE_int32(sbt_max_write_size);
DECLARE_int32(log_level);
DECLARE_int32(sbt_max_pending_writes);
DECLARE_int32(sbt_num_quorvel_job_retries);
DECLARE_int32(sbt_num_rpc_retries);
DECLARE_int32(sbt_lookup_retries);
DECLARE_bool(sbt_dump_memory_usage);
DECLARE_bool(disable_source_side_dedup);
DECLARE_int32(sbt_max_read_size_bytes);
DECLARE_int32(sbt_max_pending_reads);
// Above this many deduplicating block writers still chunking, blocks are
// sent as plain writes. Range 0 to 1000000 (defined in file_writer.cc).
DECLARE_int32(sbt_max_inflight_chunking_requests);
// Lookups in flight in a file search. Range 1 to 10000 (defined in
// view_namespace.cc).
DECLARE_int32(sbt_max_outstanding_find_files_calls);
DECLARE_bool(sbt_use_catalog_view);
DECLARE_bool(sbt_use_ipv6);
DECLARE_bool(enable_sbt_list);
DECLARE_bool(sbt_disable_externally_triggered_backup);
DECLARE_string(sbt_metadata_dir);
DECLARE_string(sbt_metadata_dir_for_et);
DECLARE_string(sbt_marker_my_catalog_view_is_dir);
DECLARE_string(sbt_config_file);
DECLARE_string(sbt_certificate_file);
DECLARE_string(sbt_cluster_cert);
DECLARE_string(sbt_self_cert_priv_key_encrypted);
DECLARE_string(sbt_self_cert);
DECLARE_string(catalog_view);
DECLARE_string(catalog_vips);
DECLARE_string(data_view);
DECLARE_string(sbt_grpc_server_common_name);
DECLARE_int32(sbt_quorvel_keep_alive_seconds);
DECLARE_int32(sbt_quorvel_verbose_for_file_close);
DECLARE_int32(sbt_grpc_client_timeout_msecs);
DECLARE_string(sbt_local_hostname);
DECLARE_string(mount_path);
DECLARE_string(vips);
DECLARE_int32(sbt_trace_file_fd);
DECLARE_bool(sbt_is_log_backup);
DECLARE_bool(is_zdlra_copy_job);

namespace talvenor {
namespace plugins {
namespace sbt {

// True for the flags whose values are key or certificate material, whoever
// registered them. Their values never go into a log line or an error text.
bool IsSecretGflag(const std::string& name);

// What a log line or error text shows in place of a secret value.
inline constexpr char kRedactedGflagValue[] = "<redacted>";

// What a log line or error text shows for flag `name` holding `value`: the
// value itself, or kRedactedGflagValue for a secret flag.
std::string GflagValueForLog(const std::string& name, const std::string& value);

// The values that the check of numeric flag `name` (its own name) accepts:
// *low to *high, both included. False, with both untouched, for a flag
// whose check takes any value of its type, or that is none of this
// library's ranged flags. Every setting whose row in the README's table
// gives a range has it here.
bool GflagValueRange(const std::string& name, int64_t* low, int64_t* high);

// gflags validator of the ranged flags: true when `value` lies in the range
// of flag `flagname` (GflagValueRange). Every route that sets a flag by
// name (the environment, the SBT parameter string, a command line,
// SetCommandLineOption) runs it; a refused value leaves the flag as it was.
bool InItsRange(const char* flagname, int32_t value);

// The defining source file `filename` of a flag (as gflags records it) as a
// path under this tree's root, e.g. "open_util/thread/event_driver.cc"; ""
// when the file is not part of this tree (the logging library's, gflags'
// own, a host library's).
std::string GflagSourceInTree(const std::string& filename);

// True when the host may set the flag that `info` describes (gflags' record,
// looked up by name, so `info.name` is the flag's own name whatever
// spelling found it): the flag is on the allow list of the settings this
// library offers (storage, deduplication, retries, TLS, catalog,
// coordinator and logs; kept in flags.cc, beside the definitions), which
// also names the logging library's `log_dir` and `minloglevel`. Every other
// flag, the lower layers' tuning and debugging flags and the trace
// descriptor `sbt_trace_file_fd` among them, is not the host's to set.
bool IsHostSettableGflag(const gflags::CommandLineFlagInfo& info);

// The names on that allow list, in its order.
std::vector<std::string> HostSettableGflagNames();

// The one lock that serialises writes of the process's flags, so that two
// sessions starting or ending at once cannot interleave their settings (or
// tear a string flag). Not re-entrant: the loaders of
// plugins/sbt/setting_loaders.h take it themselves. Made when the library is loaded, never destroyed.
//
// Every call of the library into gflags that sets flags (or lists them to
// set them) runs under it; the library's other gflags calls are the
// readings of open_util/base/flag_util.h. The forking thread holds it
// across fork() and lets it go in both processes, so no thread of the
// library is inside gflags at a fork (a child would find gflags' own lock
// taken for good) and a child can take it. Its holder may take the reading
// lock of flag_util.h and the trace lock (TraceDescriptorLock()), which a
// fork therefore takes after this one; a lock held while this one is taken
// is registered for fork after a call of this function.
std::mutex& GflagsWriteMutex();

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FLAGS_H_
