#include "plugins/sbt/storage_options.h"

#include <atomic>

#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// The timings tests set (storage_options_for_test.h); null: the defaults.
std::atomic<const StorageOptions*> timings_for_test{nullptr};

}  // namespace

// Declared in storage_options_for_test.h.
const StorageOptions* ExchangeStorageTimingsForTest(
    const StorageOptions* timings) {
  return timings_for_test.exchange(timings);
}

StorageOptions StorageOptionsFromFlags() {
  StorageOptions options;
  options.max_write_size = FLAGS_sbt_max_write_size;
  options.max_pending_writes = FLAGS_sbt_max_pending_writes;
  options.max_inflight_chunking_requests =
      FLAGS_sbt_max_inflight_chunking_requests;
  options.disable_source_side_dedup = FLAGS_disable_source_side_dedup;
  options.max_read_size_bytes = FLAGS_sbt_max_read_size_bytes;
  options.max_pending_reads = FLAGS_sbt_max_pending_reads;
  options.num_rpc_retries = FLAGS_sbt_num_rpc_retries;
  options.lookup_retries = FLAGS_sbt_lookup_retries;
  options.max_outstanding_find_files_calls =
      FLAGS_sbt_max_outstanding_find_files_calls;
  if (const StorageOptions* timings = timings_for_test.load()) {
    options.temp_file_touch_interval_msecs =
        timings->temp_file_touch_interval_msecs;
    options.sunrpc_first_call_timeout_msecs =
        timings->sunrpc_first_call_timeout_msecs;
    options.grpc_connect_timeout_msecs = timings->grpc_connect_timeout_msecs;
    options.claim_send_window_msecs = timings->claim_send_window_msecs;
    options.claim_life_usecs = timings->claim_life_usecs;
    options.resend_pause_msecs = timings->resend_pause_msecs;
    options.call_wait_cap_msecs = timings->call_wait_cap_msecs;
  }
  return options;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
