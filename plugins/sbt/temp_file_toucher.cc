#include "plugins/sbt/temp_file_toucher.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// What the toucher knows of one file kept; guarded by the toucher's mu_.
struct TempFileToucher::Kept {
  std::weak_ptr<const BridgeFileHandle> handle;
  // For the trace lines, which may come once the handle is gone.
  std::string file_path;
  // The file's finished block writes at the last check.
  int64_t seen_block_writes = 0;
  // At most one touch of a file is in flight: a service that holds one
  // gets no pile of them.
  bool touch_in_flight = false;
  // Forget was called, or the handle went.
  bool forgotten = false;
};

TempFileToucher::TempFileToucher(Parts parts) : parts_(std::move(parts)) {}

void TempFileToucher::Keep(const BridgeFileHandle::PtrConst& handle) {
  if (handle == nullptr) return;
  auto kept = std::make_shared<Kept>();
  kept->handle = handle;
  kept->file_path = handle->file_path;
  kept->seen_block_writes = handle->write_state().finished_block_writes();
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Kept>& slot = kept_[handle.get()];
    // A handle gone without Forget, whose memory this one took over.
    if (slot != nullptr) slot->forgotten = true;
    slot = std::move(kept);
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) ScheduleCheck();
}

void TempFileToucher::Forget(const BridgeFileHandle& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = kept_.find(&handle);
  if (it == kept_.end()) return;
  it->second->forgotten = true;
  kept_.erase(it);
}

int TempFileToucher::kept_files() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(kept_.size());
}

void TempFileToucher::ScheduleCheck() {
  // Refers to the toucher without holding it: muted once the accessor's
  // destruction begins, so a check that comes later does nothing.
  std::function<void()> check = [this] { Check(); };
  parts_.muter->Wrap(&check);
  parts_.ed->Add(std::move(check), std::max(parts_.check_interval_msecs, 1));
}

void TempFileToucher::Check() {
  struct Due {
    std::shared_ptr<Kept> kept;
    BridgeFileHandle::PtrConst handle;
    int first_byte;
  };
  std::vector<Due> due;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      Kept& kept = *it->second;
      BridgeFileHandle::PtrConst handle = kept.handle.lock();
      if (handle == nullptr) {
        kept.forgotten = true;
        it = kept_.erase(it);
        continue;
      }
      // A block write that finished since the last check reached the
      // service, which stamped the file then: no touch is needed yet.
      const FileWriteState& state = handle->write_state();
      const int64_t finished = state.finished_block_writes();
      const bool quiet = finished == kept.seen_block_writes;
      kept.seen_block_writes = finished;
      const int first_byte = state.first_byte();
      if (quiet && first_byte >= 0 && !kept.touch_in_flight) {
        kept.touch_in_flight = true;
        due.push_back(Due{it->second, std::move(handle), first_byte});
      }
      ++it;
    }
    scheduled_ = !kept_.empty();
    schedule = scheduled_;
  }
  // Sent without the lock: a transport may complete a call at once.
  for (const Due& file : due) Touch(file.kept, *file.handle, file.first_byte);
  if (schedule) ScheduleCheck();
}

void TempFileToucher::Touch(const std::shared_ptr<Kept>& kept,
                            const BridgeFileHandle& handle, int first_byte) {
  // The byte the file holds at offset 0, or will hold once its first block
  // lands: written again, before or after that block, late or not, it
  // changes nothing of the file's bytes, and the service stamps the file's
  // change time. A write of no bytes would change nothing either, but a
  // POSIX file system (an NFS server included) then leaves the change time
  // as it is too.
  auto arg = std::make_shared<StubInterface::WriteArg>();
  arg->set_file_handle(handle.handle_bytes());
  arg->set_offset(0);
  const char byte = static_cast<char>(first_byte);
  auto payload = std::make_shared<ZeroCopyBuffer>();
  payload->Append(&byte, 1);
  std::function<void(Error)> done = [this, kept](Error error) {
    Touched(kept, error);
  };
  parts_.muter->Wrap(&done);
  parts_.calls->Write(
      std::move(arg), std::move(payload), RetryingStub::WriteHooks(),
      [done = std::move(done)](
          Error error, std::shared_ptr<StubInterface::WriteResult> /*result*/) {
        done(error);
      });
}

void TempFileToucher::Touched(const std::shared_ptr<Kept>& kept,
                              const Error& error) {
  std::string failed_path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kept->touch_in_flight = false;
    // A file forgotten meanwhile is being named or removed: a touch that
    // finds it gone tells nothing.
    if (error.Ok() || kept->forgotten) return;
    failed_path = kept->file_path;
  }
  SBT_ACCESSOR_TRACE_ERROR(
      "Unable to keep the change time of %s fresh, error: %s. The backup goes "
      "on; its next write reports its own failure",
      failed_path.c_str(), error.ToString().c_str());
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
