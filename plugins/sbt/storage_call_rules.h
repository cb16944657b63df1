// The rules of each kind of storage call that RetryingStub
// (retrying_stub.h) sends: how the call goes through the transport, the
// trace lines written before its send, on its success and on its failure,
// the check of a reply the transport reported as a success, and whether
// each send reaches the service at most once; and what the caller of one
// Write adds to them (WriteHooks). The one re-send loop applies them; the
// table here is the only place that differs from call to call.

#ifndef PLUGINS_SBT_STORAGE_CALL_RULES_H_
#define PLUGINS_SBT_STORAGE_CALL_RULES_H_

#include <functional>
#include <memory>
#include <string>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/stub_interface.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// What the caller of one Write adds to the rules.
struct WriteHooks {
  // Asked on every answer and before every re-send; a failure ends the
  // call at once: the callback gets it (with a null result) and nothing
  // is re-sent. May be empty.
  std::function<Error()> stop;
  // Called before a re-send is scheduled, with the answer and the
  // re-sends left before this one. May be empty.
  std::function<void(const Error& received, int32_t retries_left)> on_resend;
};

// What one call carries besides its request: a Write's bytes and its
// caller's hooks (both null for the other calls).
struct CallExtras {
  ZeroCopyBuffer::PtrConst payload;
  std::shared_ptr<const WriteHooks> hooks;

  // The failure that ends the call at once (the caller's stop hook), or
  // kNoError.
  Error Stopped() const {
    return hooks != nullptr && hooks->stop ? hooks->stop() : Error();
  }
};

// Returns the extras of every call but Write (shared, never null).
const std::shared_ptr<const CallExtras>& NoExtras();

// How one kind of call is sent and traced. Members other than `call` and
// `send` may be null: nothing is traced or checked then.
template <typename Arg, typename Result, typename... Data>
struct CallRules {
  using Done = std::function<void(Error, std::shared_ptr<Result>, Data...)>;
  StorageCall call;
  void (*send)(StubInterface* transport, std::shared_ptr<const Arg> arg,
               const CallExtras& extras, Done done,
               const StubInterface::CallOptions& options);
  // The line written before every send.
  void (*trace_arg)(const std::string& vip, const Arg& arg);
  // The line written on success.
  void (*trace_result)(const Arg& arg, const Result& result);
  // The line written on failure, with the failure the caller receives.
  void (*trace_failure)(const Error& failure);
  // The error of a reply the transport reported as a success but that
  // lacks what the call relies on; kNoError when it is sound.
  Error (*check_reply)(const Result& result);
  // Each send reaches the service at most once: silence is told from a
  // refusal.
  bool once = false;
  // Every re-send is traced (StorageCallRetryLine), unless the caller's
  // hooks trace it in its own words.
  bool trace_resends = true;
};

// The rules of each call, by the name of the transport's method.
namespace call_rules {

using CreateRules = CallRules<StubInterface::CreateFileOrDirArg,
                              StubInterface::CreateFileOrDirResult>;

extern const CreateRules kCreateFile;
extern const CreateRules kCreateDirectory;
extern const CallRules<StubInterface::LookupFileHandleArg,
                       StubInterface::LookupFileHandleResult>
    kLookupFileHandle;
extern const CallRules<StubInterface::GetFileSizeArg,
                       StubInterface::GetFileSizeResult>
    kGetFileSize;
extern const CallRules<StubInterface::ReadArg, StubInterface::ReadResult,
                       ZeroCopyBuffer::PtrConst>
    kRead;
extern const CallRules<StubInterface::RenameArg, StubInterface::RenameResult>
    kRename;
extern const CallRules<StubInterface::RemoveFileArg,
                       StubInterface::RemoveFileResult>
    kRemoveFile;
// RemoveFile through the transport's RemoveFileOnce: reaches the service
// at most once per send; its re-sends are not traced.
extern const CallRules<StubInterface::RemoveFileArg,
                       StubInterface::RemoveFileResult>
    kRemoveFileOnce;
extern const CallRules<StubInterface::CloneDirectoryArg,
                       StubInterface::CloneDirectoryResult>
    kCloneDirectory;
extern const CallRules<StubInterface::ReadDirArg, StubInterface::ReadDirResult>
    kReadDir;
// Writes carry their bytes in the extras; their re-sends are traced by
// the caller's hooks, not here.
extern const CallRules<StubInterface::WriteArg, StubInterface::WriteResult>
    kWrite;

}  // namespace call_rules
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STORAGE_CALL_RULES_H_
