#include "plugins/sbt/bridge_file_handle.h"

#include <algorithm>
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
      zcbuf(std::make_shared<ZeroCopyBuffer>(0)),
      error(ErrorProto::kNoError, ""),
      // A handle without a slot would block its first block write forever.
      max_pending_writes(std::max<int32_t>(max_pending_writes, 1)),
      trigger(std::make_shared<thread::Trigger>()),
      is_temp_file(is_temp_file),
      write_mode(write_mode),
      open_time_usecs(WallTime::NowUsecs()) {
  trigger->Invoke(this->max_pending_writes);
}

BridgeFileHandle::BridgeFileHandle(
    std::string file_path,
    std::shared_ptr<const LookupFileHandleResult> lookup_result,
    bool is_temp_file, WriteMode write_mode)
    : BridgeFileHandle(std::move(file_path), std::move(lookup_result),
                       is_temp_file, FLAGS_sbt_max_pending_writes,
                       write_mode) {}

BridgeFileHandle::~BridgeFileHandle() {
  // No block write is in flight (each holds the handle), so the trigger
  // holds every slot. Take them back: a trigger destroyed with stored
  // invocations reports them as a leak.
  const int stored = trigger->num_invocations();
  if (stored > 0) trigger->Wait(stored);
}

Error BridgeFileHandle::StickyError() const {
  sl_.SharedAcquire();
  Error copy = error;
  sl_.Release();
  return copy;
}

void BridgeFileHandle::SetStickyError(const Error& new_error) const {
  sl_.ExclusiveAcquire();
  error = new_error;
  sl_.Release();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
