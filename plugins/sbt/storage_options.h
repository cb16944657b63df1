// StorageOptions: the settings a storage accessor's units work with (the
// write and read pipelines and the namespace operations), as one value.
// The accessor takes them from the process's flags once, when it is made,
// and hands each unit its copy; the data-view accessor a catalog accessor
// makes is made with the options of the one that makes it. A flag changed
// later does not reach an accessor already made: a host sets its flags when
// its session starts, and the session makes its accessors then.
//
// The values are not checked here. Each operation checks the ones it uses
// when it starts and refuses a value out of range with kInvalid, as the
// units' headers say.
//
// Plain values: copyable, no locking, usable from any thread.

#ifndef PLUGINS_SBT_STORAGE_OPTIONS_H_
#define PLUGINS_SBT_STORAGE_OPTIONS_H_

#include <cstdint>

#include "plugins/sbt/storage_connection_options.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The member defaults are the flags' defaults.
struct StorageOptions {
  // Bytes of one block write (--sbt_max_write_size).
  int32_t max_write_size = 4194304;
  // Block writes of one file in flight (--sbt_max_pending_writes).
  int32_t max_pending_writes = 40;
  // Above this many deduplicating block writers still chunking, blocks go
  // plain (--sbt_max_inflight_chunking_requests).
  int32_t max_inflight_chunking_requests = 25;
  // No block is deduplicated (--disable_source_side_dedup).
  bool disable_source_side_dedup = false;
  // Bytes one Read call asks for (--sbt_max_read_size_bytes).
  int32_t max_read_size_bytes = 1048576;
  // Read calls of one file in flight (--sbt_max_pending_reads).
  int32_t max_pending_reads = 20;
  // Re-sends of a storage call answered "retry" (--sbt_num_rpc_retries).
  int32_t num_rpc_retries = 10;
  // Re-sends of a lookup (--sbt_lookup_retries).
  int32_t lookup_retries = 0;
  // Lookups of FindFiles in flight
  // (--sbt_max_outstanding_find_files_calls).
  int32_t max_outstanding_find_files_calls = 10;

  // Timings no host sets (no flag); tests shorten them
  // (storage_options_for_test.h).
  // How often the files open under temporary names are looked at, and the
  // quiet ones touched (temp_file_toucher.h): 4 minutes. A file's change
  // time is then never more than two intervals, and a touch's delivery,
  // old while the service answers. Below 1 counts as 1.
  int32_t temp_file_touch_interval_msecs = 4 * 60 * 1000;
  // The first timeout of a SunRPC call made without a call deadline of its
  // own (sunrpc_stub.h); negative: the service options' (60000 ms).
  int32_t sunrpc_first_call_timeout_msecs = -1;
  // gRPC's connection limit (GRpcStubSettings::connect_timeout_msecs).
  int32_t grpc_connect_timeout_msecs = kDefaultGRpcConnectTimeoutMsecs;
  // The times of a name's claim (name_claim.h): how long after its send
  // window opened a holder may send calls under it, 10 minutes; and the
  // age, by the service's clock, beyond which it is stale, 30 minutes.
  int64_t claim_send_window_msecs = int64_t{10} * 60 * 1000;
  int64_t claim_life_usecs = int64_t{30} * 60 * 1000000;
  // The pause before a storage call is sent again (ResendPolicy).
  int32_t resend_pause_msecs = kDefaultStorageResendDelayMsecs;
  // When positive, every blocking wait for a storage call lasts at most
  // this long (ResendPolicy::wait_cap_msecs); 0: none, the wait
  // StorageCallWaitMsecs computes.
  int64_t call_wait_cap_msecs = 0;
};

// The options as the process's flags hold them now; reads each flag once.
StorageOptions StorageOptionsFromFlags();

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_OPTIONS_H_
