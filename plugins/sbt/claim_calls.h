// ClaimCalls: the storage calls that closes and removals make under names'
// claims (name_claim.h, piece_names.h), made asynchronously through one
// view's calls (ViewNamespace::calls()), so that many names' claims can be
// in flight on the accessor's event driver without a thread each.
//
// Every call carries a send deadline (MonotonicTime microseconds): no send
// of it, nor any re-send at any layer of the transport, leaves the client
// at or after it, and its completion runs at the deadline at the latest:
// with kTimeout, the call given up, when no answer came by then. A call due
// at or after its deadline is not sent and completes with kTimeout ("No
// call sent: the time allowed for the calls under the name's claim has
// passed"). Every call may also be given up by its caller (GivenUp): from
// then on nothing of it is sent again.
//
// Every call follows a re-send policy (ResendPolicy) that the view's
// RetryingStub applies. A removal's (RemovalPolicy): each send reaches the
// service at most once (RemoveFileOnce); a send the service refused for now
// (kRetry: busy, not the leader, retry later) was answered, leaves nothing
// that may still be carried out, and is sent again after the pause while
// the deadline leaves room for the pause and a whole send's wait; a send
// without an answer is sent again only as the policy allows; any other
// answer ends the removal.
//
// Threads. Operations may be called from any thread, the event driver's
// worker included; every completion runs on that worker, never inside the
// operation's own call. Lifetime: the namespace, and the RetryingStub and
// event driver behind it, must outlive every call; once the RetryingStub
// is destroyed the completions still due do not run.

#ifndef PLUGINS_SBT_CLAIM_CALLS_H_
#define PLUGINS_SBT_CLAIM_CALLS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/base/error.pb.h"
#include "plugins/base/error.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/view_listing.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The outcome of a removal sent under the re-send policy.
struct RemovalOutcome {
  // The last send's outcome: kNoError when removed, kNotFound when no file
  // had the name, kRetry when the service refused every send for now until
  // the deadline, or another failure.
  Error last;
  // Some send went without an answer that settles it (LeftUnanswered):
  // the removal may still be carried out.
  bool unanswered = false;
  // Sends made.
  int32_t sends = 0;
};

class ClaimCalls {
 public:
  using GivenUp = RetryingStub::GivenUp;
  using Entries = std::vector<ViewListing::TimedEntry>;

  explicit ClaimCalls(ViewNamespace* names) : names_(names) {}

  ClaimCalls(const ClaimCalls&) = delete;
  ClaimCalls& operator=(const ClaimCalls&) = delete;

  ViewNamespace* names() const { return names_; }

  // The exclusive create of `entity` in `dir` (an absolute path on the
  // service), a directory when `is_dir`, as ViewNamespace::CreateExclusive
  // sends it (a verifier of its own on every re-send): kNoError, an
  // existing directory counted as created; kExists for an existing file;
  // the failure otherwise. `refused` is the storage error the service
  // answered the last send with (kNoError when none).
  void Create(
      const std::string& dir, const std::string& entity, bool is_dir,
      int64_t deadline_usecs, const GivenUp& given_up,
      std::function<void(Error, bridge::ErrorProto::Type refused)> done);

  // The lookup of `path_in_view` (relative to the mount path): kNoError
  // with the service's file handle, kNotFound when no entry has the name.
  // A refusal for now is sent again as every call here is (the view's
  // policy: StorageOptions::num_rpc_retries times), never by the lookups'
  // own count (lookup_retries).
  void Lookup(const std::string& path_in_view, int64_t deadline_usecs,
              const GivenUp& given_up,
              std::function<void(Error, std::string file_handle)> done);

  // Whether `refused`, a create's refusal, says the service has no room
  // for the entity (kOutOfSpace, kQuotaExceeded).
  static bool IsNoRoom(bridge::ErrorProto::Type refused);

  // The size of the file of `file_handle` as the service reports it now.
  void FileSize(const std::string& file_handle, int64_t deadline_usecs,
                const GivenUp& given_up,
                std::function<void(Error, uint64_t size)> done);

  // Create of the request `arg` (NewExclusiveCreateArg's): sent again by a
  // caller, with its verifier, it is answered with success for the entity
  // the request made.
  void Create(
      std::shared_ptr<StubInterface::CreateFileOrDirArg> arg, bool is_dir,
      int64_t deadline_usecs, const GivenUp& given_up,
      std::function<void(Error, bridge::ErrorProto::Type refused)> done);

  // Renames `from` to `to` within `dir` (an absolute path on the service),
  // replacing a file named `to`.
  void Rename(const std::string& dir, const std::string& from,
              const std::string& to, int64_t deadline_usecs,
              const GivenUp& given_up, std::function<void(Error)> done);

  // Lists the directory `path_in_view` whole, page after page, with the
  // change time of each entry (ViewListing::ListDirectory's rules). Each
  // page asks for kListingPageEntries entries, so that a directory of up
  // to that many is listed in one page, which no change of the directory
  // can make the service refuse. A service that answers a cookie with
  // kBadCookie (the directory changed since it gave the cookie) gets the
  // listing again from the start, a few times at most; then the listing
  // fails with kRetry.
  void List(const std::string& path_in_view, int64_t deadline_usecs,
            const GivenUp& given_up, std::function<void(Error, Entries)> done);
  // List of the directory whose handle a Lookup of `path_in_view` gave.
  void ListHandle(const std::string& file_handle,
                  const std::string& path_in_view, int64_t deadline_usecs,
                  const GivenUp& given_up,
                  std::function<void(Error, Entries)> done);

  // The entries one page of List asks for: a reply of that many entries
  // of the longest names (255 bytes) with their metadata takes about 3 MB,
  // within gRPC's default message limit of 4 MiB.
  static constexpr int32_t kListingPageEntries = 10000;

  // The re-send policy of a removal (see above), with the view's pause and
  // send wait: at most `max_sends_after_silence` sends after one that went
  // without an answer (0: as long as the deadline leaves room). A send of a
  // claim's own removal that goes unanswered is never followed by another:
  // a copy still on its way could remove the claim a later holder made
  // under the same name (1). Without `resend_refused` (a removal that goes
  // without a claim) a refusal for now is not sent again.
  ResendPolicy RemovalPolicy(int32_t max_sends_after_silence,
                             bool resend_refused = true) const;
  // The re-send policy of the removal of a file (not a claim) under its
  // name's claim, or of a probe: RemovalPolicy that sends again after
  // silence as every storage call is, 1 + r sends (r: the view's policy's
  // refused_resends), and after refusals for now while the deadline lasts.
  ResendPolicy FileRemovalPolicy() const;

  // Removes `entity` in `dir` under `policy` (a RemovalPolicy).
  void Remove(const std::string& dir, const std::string& entity,
              const ResendPolicy& policy, int64_t deadline_usecs,
              const GivenUp& given_up,
              std::function<void(RemovalOutcome)> done);

  // Runs `closure` on the worker after `delay_msecs` (see
  // RetryingStub::RunDelayed); returns the id Cancel takes.
  int64_t After(int64_t delay_msecs, std::function<void()> closure) const;
  // Withdraws a closure After scheduled, unless it has run or runs now.
  void Cancel(int64_t id) const;

  // The failure of a call due at or after its send deadline, traced.
  static Error SendDeadlinePassed();

 private:
  // Sends one call through `send` on a view that applies `policy` and
  // carries the deadline and `given_up`; `done` runs once: with the call's
  // outcome and result, or at the deadline (see above).
  template <typename Result>
  void Call(const ResendPolicy& policy, int64_t deadline_usecs,
            const GivenUp& given_up,
            const std::function<void(RetryingStub&,
                                     StubInterface::Callback<Result>)>& send,
            std::function<void(Error, std::shared_ptr<Result>)> done);

  // One page of the listing from `cookie` on, appended to *entries; the
  // listing was started again `restarts` times.
  void ListFrom(std::shared_ptr<std::string> file_handle, int64_t cookie,
                int restarts, std::shared_ptr<Entries> entries,
                std::string path_in_view,
                int64_t deadline_usecs, const GivenUp& given_up,
                std::function<void(Error, Entries)> done);

  ViewNamespace* const names_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CLAIM_CALLS_H_
