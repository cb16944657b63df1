#include "plugins/sbt/claim_calls.h"

#include <algorithm>
#include <utility>

#include "open_util/base/monotonic_time.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using bridge::ddw_portal::stub::CreateFileOrDirResult;
using bridge::ddw_portal::stub::GetFileSizeArg;
using bridge::ddw_portal::stub::GetFileSizeResult;
using bridge::ddw_portal::stub::LookupFileHandleArg;
using bridge::ddw_portal::stub::LookupFileHandleResult;
using bridge::ddw_portal::stub::ReadDirArg;
using bridge::ddw_portal::stub::ReadDirResult;
using bridge::ddw_portal::stub::RemoveFileArg;
using bridge::ddw_portal::stub::RemoveFileResult;
using bridge::ddw_portal::stub::RenameArg;
using bridge::ddw_portal::stub::RenameResult;

namespace {

// Listings started again from the first page, after a service said that
// the folder changed since the cookie it gave, before the listing fails.
constexpr int kListingRestarts = 3;

int64_t MsecsUntil(int64_t deadline_usecs) {
  return (deadline_usecs - MonotonicTime::NowUsecs()) / 1000;
}

}  // namespace

Error ClaimCalls::SendDeadlinePassed() {
  Error passed(ErrorProto::kTimeout,
               "No call sent: the time allowed for the calls under the "
               "name's claim has passed");
  SBT_ACCESSOR_TRACE_ERROR("%s", passed.error_msg().c_str());
  return passed;
}

bool ClaimCalls::IsNoRoom(bridge::ErrorProto::Type refused) {
  return refused == bridge::ErrorProto::kOutOfSpace ||
         refused == bridge::ErrorProto::kQuotaExceeded;
}

int64_t ClaimCalls::After(int64_t delay_msecs,
                          std::function<void()> closure) const {
  return names_->calls()->RunDelayed(std::move(closure), delay_msecs);
}

void ClaimCalls::Cancel(int64_t id) const { names_->calls()->CancelDelayed(id); }

ResendPolicy ClaimCalls::FileRemovalPolicy() const {
  return RemovalPolicy(1 +
                       std::max(0, names_->calls()->policy().refused_resends));
}

ResendPolicy ClaimCalls::RemovalPolicy(int32_t max_sends_after_silence,
                                       bool resend_refused) const {
  ResendPolicy policy = names_->calls()->policy();
  policy.refused_resends = resend_refused ? ResendPolicy::kWhileRoom : 0;
  policy.max_sends_after_silence = max_sends_after_silence;
  return policy;
}

template <typename Result>
void ClaimCalls::Call(
    const ResendPolicy& policy, int64_t deadline_usecs, const GivenUp& given_up,
    const std::function<void(RetryingStub&, StubInterface::Callback<Result>)>&
        send,
    std::function<void(Error, std::shared_ptr<Result>)> done) {
  // Either the answer or the end of the wait finishes the call, whichever
  // comes first; both run on the worker, so `finished` needs no lock. The
  // timer's id is set on the caller's thread, possibly after the answer.
  struct Pending {
    bool finished = false;
    std::atomic<int64_t> timer{-1};
    std::function<void(Error, std::shared_ptr<Result>)> done;
  };
  // The wait ends at the send deadline, or sooner when a transport that
  // answers every send in its time must have answered by then (as
  // SendAndWait's): the call is then given up.
  const int32_t retries = policy.refused_resends;
  const int64_t left_msecs = MsecsUntil(deadline_usecs);
  const int64_t wait_msecs = std::min(left_msecs, policy.WaitMsecs());
  if (left_msecs <= 0 || (given_up != nullptr && given_up->load())) {
    const Error passed = left_msecs <= 0
                             ? SendDeadlinePassed()
                             : Error(ErrorProto::kTimeout,
                                     "No call sent: the call was given up");
    After(0, [done = std::move(done), passed] { done(passed, nullptr); });
    return;
  }
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  // Set when the wait ends: no re-send leaves afterwards, even one the
  // deadline's rounding would still let through. The view stops its
  // re-sends on the caller's flag too: a re-send queued after a refusal for
  // now does not leave once the caller gave the call up.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  RetryingStub view =
      names_->calls()
          ->WithPolicy(policy, given_up)
          .WithPolicy(policy, ended,
                      std::min(deadline_usecs,
                               MonotonicTime::NowUsecs() + wait_msecs * 1000));
  RetryingStub* calls = names_->calls();
  send(view, [pending, calls](Error error, std::shared_ptr<Result> result) {
    if (pending->finished) return;
    pending->finished = true;
    calls->CancelDelayed(pending->timer.load());
    // A timer scheduled after this answer keeps `pending` until it is due:
    // what the completion holds goes now.
    const auto finish = std::move(pending->done);
    pending->done = nullptr;
    finish(std::move(error), std::move(result));
  });
  pending->timer.store(calls->RunDelayed(
      [pending, ended, wait_msecs, retries, calls] {
        if (pending->finished) return;
        pending->finished = true;
        ended->store(true);
        const auto finish = std::move(pending->done);
        pending->done = nullptr;
        finish(StorageCallTimedOut(wait_msecs, retries, calls->server()),
               nullptr);
      },
      wait_msecs));
}

void ClaimCalls::Create(
    const std::string& dir, const std::string& entity, bool is_dir,
    int64_t deadline_usecs, const GivenUp& given_up,
    std::function<void(Error, bridge::ErrorProto::Type)> done) {
  Create(NewExclusiveCreateArg(dir, entity, is_dir), is_dir, deadline_usecs,
         given_up, std::move(done));
}

void ClaimCalls::Create(
    std::shared_ptr<StubInterface::CreateFileOrDirArg> arg, bool is_dir,
    int64_t deadline_usecs, const GivenUp& given_up,
    std::function<void(Error, bridge::ErrorProto::Type)> done) {
  // The re-sends share the request, so its verifier: a re-send of a create
  // whose reply was lost is answered with success for the file it made.
  Call<CreateFileOrDirResult>(
      names_->calls()->policy(), deadline_usecs, given_up,
      [&](RetryingStub& view,
          StubInterface::Callback<CreateFileOrDirResult> sent) {
        if (is_dir) {
          view.CreateDirectory(arg, std::move(sent));
        } else {
          view.CreateFile(arg, std::move(sent));
        }
      },
      [done = std::move(done)](Error error,
                               std::shared_ptr<CreateFileOrDirResult> result) {
        const bridge::ErrorProto::Type refused =
            !error.Ok() && result != nullptr && result->has_error()
                ? result->error().type()
                : bridge::ErrorProto::kNoError;
        done(std::move(error), refused);
      });
}

void ClaimCalls::Lookup(const std::string& path_in_view, int64_t deadline_usecs,
                        const GivenUp& given_up,
                        std::function<void(Error, std::string)> done) {
  auto arg = std::make_shared<LookupFileHandleArg>();
  arg->set_path_in_view(path_in_view);
  arg->set_nfs_mount_path(names_->mount_path());
  // A lookup under a claim is a storage call like the others made there:
  // lookup_retries is the catalog search's count (1 with two or more
  // catalog views), not the claims'.
  Call<LookupFileHandleResult>(
      names_->calls()->policy(), deadline_usecs, given_up,
      [&](RetryingStub& view,
          StubInterface::Callback<LookupFileHandleResult> sent) {
        view.LookupFileHandle(std::move(arg), std::move(sent));
      },
      [done = std::move(done)](Error error,
                               std::shared_ptr<LookupFileHandleResult> result) {
        std::string handle;
        if (error.Ok() && result != nullptr) handle = result->file_handle();
        done(std::move(error), std::move(handle));
      });
}

void ClaimCalls::FileSize(const std::string& file_handle,
                          int64_t deadline_usecs, const GivenUp& given_up,
                          std::function<void(Error, uint64_t)> done) {
  auto arg = std::make_shared<GetFileSizeArg>();
  arg->set_file_handle(file_handle);
  Call<GetFileSizeResult>(
      names_->calls()->policy(), deadline_usecs, given_up,
      [&](RetryingStub& view, StubInterface::Callback<GetFileSizeResult> sent) {
        view.GetFileSize(std::move(arg), std::move(sent));
      },
      [done = std::move(done)](Error error,
                               std::shared_ptr<GetFileSizeResult> result) {
        const uint64_t size =
            error.Ok() && result != nullptr ? result->file_size() : 0;
        done(std::move(error), size);
      });
}

void ClaimCalls::Rename(const std::string& dir, const std::string& from,
                        const std::string& to, int64_t deadline_usecs,
                        const GivenUp& given_up,
                        std::function<void(Error)> done) {
  auto arg = std::make_shared<RenameArg>();
  arg->set_src_parent_dir_name(dir + "/");
  arg->set_src_entity_name(from);
  arg->set_target_parent_dir_name(dir + "/");
  arg->set_target_entity_name(to);
  Call<RenameResult>(
      names_->calls()->policy(), deadline_usecs, given_up,
      [&](RetryingStub& view, StubInterface::Callback<RenameResult> sent) {
        view.Rename(std::move(arg), std::move(sent));
      },
      [done = std::move(done)](Error error, std::shared_ptr<RenameResult>) {
        done(std::move(error));
      });
}

void ClaimCalls::List(const std::string& path_in_view, int64_t deadline_usecs,
                      const GivenUp& given_up,
                      std::function<void(Error, Entries)> done) {
  Lookup(path_in_view, deadline_usecs, given_up,
         [this, path_in_view, deadline_usecs, given_up, done = std::move(done)](
             Error error, std::string handle) mutable {
           if (!error.Ok()) {
             done(std::move(error), Entries());
             return;
           }
           ListHandle(handle, path_in_view, deadline_usecs, given_up,
                      std::move(done));
         });
}

void ClaimCalls::ListHandle(const std::string& file_handle,
                            const std::string& path_in_view,
                            int64_t deadline_usecs, const GivenUp& given_up,
                            std::function<void(Error, Entries)> done) {
  ListFrom(std::make_shared<std::string>(file_handle), 0, 0,
           std::make_shared<Entries>(), path_in_view, deadline_usecs, given_up,
           std::move(done));
}

void ClaimCalls::ListFrom(std::shared_ptr<std::string> file_handle,
                          int64_t cookie, int restarts,
                          std::shared_ptr<Entries> entries,
                          std::string path_in_view, int64_t deadline_usecs,
                          const GivenUp& given_up,
                          std::function<void(Error, Entries)> done) {
  auto arg = std::make_shared<ReadDirArg>();
  arg->set_file_handle(*file_handle);
  arg->set_cookie(cookie);
  arg->set_max_entries(kListingPageEntries);
  arg->set_read_metadata(true);
  Call<ReadDirResult>(
      names_->calls()->policy(), deadline_usecs, given_up,
      [&](RetryingStub& view, StubInterface::Callback<ReadDirResult> sent) {
        view.ReadDir(std::move(arg), std::move(sent));
      },
      [this, file_handle, cookie, restarts, entries, path_in_view,
       deadline_usecs, given_up, done = std::move(done)](
          Error error, std::shared_ptr<ReadDirResult> page) mutable {
        // The folder changed between pages: the pages so far may no
        // longer fit together, so the listing starts again.
        if (cookie != 0 && page != nullptr && page->has_error() &&
            page->error().type() == bridge::ErrorProto::kBadCookie) {
          if (restarts >= kListingRestarts) {
            done(Error(ErrorProto::kRetry,
                       "The listing of " + path_in_view +
                           " changed between its pages each time it was "
                           "listed"),
                 Entries());
            return;
          }
          entries->clear();
          ListFrom(file_handle, 0, restarts + 1, entries, path_in_view,
                   deadline_usecs, given_up, std::move(done));
          return;
        }
        if (!error.Ok() || page == nullptr) {
          done(error.Ok() ? Error(ErrorProto::kIOError, "Empty ReadDir reply")
                          : std::move(error),
               Entries());
          return;
        }
        for (const auto& entry : page->entry_vec()) {
          ViewListing::TimedEntry timed;
          timed.name = entry.name();
          if (entry.has_metadata()) {
            timed.changed_usecs = entry.metadata().ctime_usecs();
            timed.is_directory = entry.metadata().type() ==
                                 ReadDirResult::EntryMetadata::kDirectory;
            if (entry.metadata().has_size()) {
              timed.size = entry.metadata().size();
            }
          }
          entries->push_back(std::move(timed));
        }
        if (!page->has_cookie()) {
          done(Error(), std::move(*entries));
          return;
        }
        // A service whose pages never end, or do not move on, would hold
        // the caller for ever.
        if (page->cookie() == cookie ||
            entries->size() > ViewListing::kMaxListedEntries) {
          done(Error(ErrorProto::kIOError,
                     "The listing of " + path_in_view +
                         " does not end: the service repeats its pages"),
               Entries());
          return;
        }
        ListFrom(file_handle, page->cookie(), restarts, entries, path_in_view,
                 deadline_usecs, given_up, std::move(done));
      });
}

void ClaimCalls::Remove(const std::string& dir, const std::string& entity,
                        const ResendPolicy& policy, int64_t deadline_usecs,
                        const GivenUp& given_up,
                        std::function<void(RemovalOutcome)> done) {
  auto arg = std::make_shared<RemoveFileArg>();
  arg->set_parent_dir_name(dir + "/");
  arg->set_file_name(entity);
  // The stub makes every send and re-send under the policy; it counts them
  // here as they go, so that a removal whose wait ends while a send is out
  // still reports that send.
  auto made = std::make_shared<RetryingStub::SendsMade>();
  Call<RemoveFileResult>(
      policy, deadline_usecs, given_up,
      [&](RetryingStub& view, StubInterface::Callback<RemoveFileResult> sent) {
        view.RemoveFileOnce(std::move(arg), made, std::move(sent));
      },
      [made, done = std::move(done)](Error error,
                                     std::shared_ptr<RemoveFileResult> result) {
        RemovalOutcome outcome;
        outcome.unanswered = made->unanswered || LeftUnanswered(error, result);
        outcome.sends = made->sends;
        outcome.last = std::move(error);
        done(std::move(outcome));
      });
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
