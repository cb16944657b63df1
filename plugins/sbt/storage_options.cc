/*
 * Builds StorageOptions by copying the given timings into its base part and reading each flag once
 * into the matching member.
 */
#include "plugins/sbt/storage_options.h"

#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {

StorageOptions StorageOptionsFromFlags(const StorageTimings& timings) {
  StorageOptions options;
  // The cast assigns only the StorageTimings base, which leaves the flag members at their defaults
  // until the lines below set them.
  static_cast<StorageTimings&>(options) = timings;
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
  return options;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
