// Test helper: makes a test binary register every flag the library's
// layers define. The layers are static libraries, and the linker takes a
// flag's defining file only when something refers to it; a test that walks
// every registered flag calls LinkEveryLayersFlags() first. Header-only;
// used by tests, never by the library.

#ifndef PLUGINS_SBT_LINKED_FLAGS_FOR_TEST_H_
#define PLUGINS_SBT_LINKED_FLAGS_FOR_TEST_H_

#include "bridge/snap_fs/dedup_range_util.h"
#include "bridge/snap_fs/utils/utils.h"
#include "open_util/base/aes_encryptor.h"
#include "open_util/base/openssl_api_wrapper.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/closure_runner.h"
#include "open_util/thread/concurrent_hash_map.h"
#include "open_util/thread/concurrent_queue.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/thread_pool.h"
#include "plugins/sbt/control_stub.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "util/misc/deduplication_marker.h"
#include "util/net/dns_resolver.h"
#include "util/net/grpclib/grpc_client.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Refers to one flag of each file that defines flags.
inline void LinkEveryLayersFlags() {
  const void* volatile linked[] = {
      &FLAGS_log_level,
      &FLAGS_sbt_disable_ddw_portal_to_quorvel_forwarder,
      &FLAGS_sbt_max_inflight_chunking_requests,
      &FLAGS_sbt_max_outstanding_find_files_calls,
      &FLAGS_use_fixed_dedup_chunking,
      &FLAGS_deduplication_marker_allow_skipping_data,
      &FLAGS_cert_priv_key_encryption_key,
      &FLAGS_grpc_client_polling_duration_secs,
      &FLAGS_ipv6_enabled,
      &FLAGS_event_driver_stack_threshold_percentage,
      &FLAGS_threadpool_per_thread_default_stack_size,
      &FLAGS_concurrent_queue_default_GC_threshold,
      &FLAGS_concurrent_hash_map_default_GC_threshold,
      &FLAGS_callback_muter_crash_on_spin_file_pattern,
      &FLAGS_closure_runner_catch_exceptions,
      &FLAGS_zero_copy_buffer_page_size,
      &FLAGS_encryptor_use_fips,
      &FLAGS_libssl_path,
  };
  static_cast<void>(linked);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_LINKED_FLAGS_FOR_TEST_H_
