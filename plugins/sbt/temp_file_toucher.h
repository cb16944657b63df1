// TempFileToucher: keeps fresh, on the storage service, the change times of
// the files an accessor has open for writing under temporary names.
//
// The service stamps a file's change time (ctime) when it carries out a
// write into it, and administrators tell what failed sessions left by that
// time alone: a temporary file unchanged for 30 minutes is taken for the
// leftover of a session that has ended, and removed. An open backup may
// send nothing for far longer: its host may stay idle with less than one
// block gathered, and a catalog file waits for its record until the close.
// So every Parts::check_interval_msecs the toucher looks at each file it
// keeps, and when none of the file's block writes has finished since it
// last looked, it touches the file: it writes the file's first byte again,
// one plain Write of that byte at offset 0. The service stamps the file's
// change time, and none of the file's bytes changes.
//
// A file whose first byte is not known (FileWriteState::first_byte:
// nothing handed to it yet, nothing declared) is not touched.
//
// A touch is no write of the file: it takes no write slot, no flush or
// close waits for it, and its failure is traced, never kept as the file's
// error; the next check touches again, and the file's own next write
// reports whatever failed.
//
// Threads. Keep and Forget are called on the accessor's calling thread; the
// checks and the touches' completions run on the accessor's event-driver
// worker. One lock guards the files kept.
//
// Lifetime. Owned by the accessor, which mutes its callbacks before it
// destroys the toucher: the checks and completions the toucher hands out
// are wrapped with the accessor's muter, so none of them runs once the
// accessor goes, and a check still waiting is dropped with the accessor's
// event driver. The toucher refers to the files it keeps without holding
// them, and to nothing of the session.

#ifndef PLUGINS_SBT_TEMP_FILE_TOUCHER_H_
#define PLUGINS_SBT_TEMP_FILE_TOUCHER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/storage_options.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class TempFileToucher {
 public:
  // What the toucher works with; all owned by the accessor.
  struct Parts {
    // The accessor's one-worker driver: checks and completions run on it.
    thread::EventDriver::Ptr ed;
    // Touches go through it, under its policy.
    RetryingStub* calls = nullptr;
    // Wraps every check and completion the toucher hands out.
    const thread::CallbackMuter* muter = nullptr;
    // How often the files kept are looked at, in milliseconds
    // (StorageOptions::temp_file_touch_interval_msecs); below 1 counts as
    // 1.
    int32_t check_interval_msecs =
        StorageOptions().temp_file_touch_interval_msecs;
  };

  explicit TempFileToucher(Parts parts);

  TempFileToucher(const TempFileToucher&) = delete;
  TempFileToucher& operator=(const TempFileToucher&) = delete;

  // Keeps the file of `handle` (opened for writing under a temporary name)
  // fresh from now on: until Forget, or until the last holder drops the
  // handle. A null handle is ignored.
  void Keep(const BridgeFileHandle::PtrConst& handle) ABSL_LOCKS_EXCLUDED(mu_);

  // Stops keeping the file of `handle` (nothing when it is not kept). A
  // touch of it in flight goes on; its failure is no longer traced.
  void Forget(const BridgeFileHandle& handle) ABSL_LOCKS_EXCLUDED(mu_);

  // The files kept now, for tests.
  int kept_files() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Kept;

  // Schedules the next check, check_interval_msecs from now.
  void ScheduleCheck();

  // Looks at every file kept and touches those due; schedules the next
  // check while any file is kept.
  void Check() ABSL_LOCKS_EXCLUDED(mu_);

  // Sends the touch of `handle`'s file, whose first byte is `first_byte`.
  void Touch(const std::shared_ptr<Kept>& kept, const BridgeFileHandle& handle,
             int first_byte);

  // A touch of `kept` ended with `error`.
  void Touched(const std::shared_ptr<Kept>& kept, const Error& error)
      ABSL_LOCKS_EXCLUDED(mu_);

  const Parts parts_;

  mutable std::mutex mu_;
  std::unordered_map<const BridgeFileHandle*, std::shared_ptr<Kept>> kept_
      ABSL_GUARDED_BY(mu_);
  // A check is scheduled.
  bool scheduled_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TEMP_FILE_TOUCHER_H_
