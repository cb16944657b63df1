/*
 * Builds open storage file handles. The full constructor stamps the open time from the wall clock
 * and passes the write-slot count to FileWriteState. The shorter constructor delegates to the full
 * one with the flag's current value.
 */
#include "plugins/sbt/bridge_file_handle.h"

#include <utility>

#include "open_util/base/walltime.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {

BridgeFileHandle::BridgeFileHandle(
    std::string file_path,
    std::shared_ptr<const LookupFileHandleResult> lookup_result,
    bool is_temp_file, int32_t max_pending_writes, WriteMode write_mode)
    : file_path(std::move(file_path)),
      lookup_result(std::move(lookup_result)),
      is_temp_file(is_temp_file),
      write_mode(write_mode),
      open_time_usecs(WallTime::NowUsecs()),
      write_state_(max_pending_writes) {}

// Reads FLAGS_sbt_max_pending_writes once, here, so changing the flag later leaves this handle's
// slot count as it was.
BridgeFileHandle::BridgeFileHandle(
    std::string file_path,
    std::shared_ptr<const LookupFileHandleResult> lookup_result,
    bool is_temp_file, WriteMode write_mode)
    : BridgeFileHandle(std::move(file_path), std::move(lookup_result),
                       is_temp_file, FLAGS_sbt_max_pending_writes,
                       write_mode) {}

BridgeFileHandle::~BridgeFileHandle() = default;

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
