// StorageOptions: the settings a storage accessor's units work with (the
// write and read pipelines and the namespace operations), as one value.
// The accessor takes them from the process's flags once, when it is made,
// and its timings from the StorageConnectionOptions it is made with
// (StorageTimings), and hands each unit its copy; the data-view accessor a catalog accessor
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

// The member defaults are the flags' defaults; the timings (the base) come
// from the options the accessor is made with.
struct StorageOptions : StorageTimings {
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
};

// The options as the process's flags hold them now, with `timings`; reads
// each flag once.
StorageOptions StorageOptionsFromFlags(const StorageTimings& timings);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_OPTIONS_H_
