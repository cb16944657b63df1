// StubInterface: the transport-neutral asynchronous client of the storage
// service, one operation per service method. Every storage call of the
// library goes through one; callers never learn which transport carries it
// (GRpcStub by default).
//
// Contract of every implementation:
//  1. An operation sends exactly one request to the service method of the
//     same name and returns at once. The stub never re-sends; re-sending a
//     call that completed with kRetry is the caller's job.
//  2. The callback runs exactly once per call, later, on a worker of the
//     EventDriver the stub was built with, never inside the operation call.
//     This holds while the stub lives: a call still in flight when the stub
//     is destroyed may never call back, so an owner that needs every
//     callback keeps the stub until its calls have completed.
//  3. The error handed to the callback is, in this order:
//     - the transport failed: kRetry for failures a later attempt may cure,
//       otherwise a type the implementation decides; the message names the
//       transport status;
//     - the result's `error` is present with a type other than kNoError (or
//       with a type number this build does not know: kUnknownError): the
//       type is FromBridgeToSbtError of it and the message the one-line
//       text form of the `error` field;
//     - otherwise kNoError with an empty message.
//  4. The result is never null and is handed over in every case, also with
//     an error; after a transport failure none of its fields is set.
//  5. Read: the callback's third argument holds the bytes read; it may be
//     null or empty when the reply carried none. Callers accept both.
//  6. Write: the bytes to write travel as the payload (null or empty for a
//     write without data); callers leave the request's `data` unset.
//  7. A stub never changes the caller's request and keeps it alive until the
//     call has completed. Callbacks passed in are never empty.
//  8. A call with a send deadline (CallOptions) leaves the client only
//     before it, at every layer of the transport: no send of it, first or
//     again (after a timeout, over a new connection), starts from then on.
//     A call due at or after it fails without being sent, and one in
//     flight ends by then at the latest; either way with the type a
//     timeout of the transport gets (kRetry).
//
// Operations may be called from any thread, concurrently; each call's state
// lives in its own per-call object. Callbacks run on the stub's event
// driver; with a single-worker driver they never run concurrently.
// Stubs are held through shared pointers and are neither copyable nor
// assignable.

#ifndef PLUGINS_SBT_STUB_INTERFACE_H_
#define PLUGINS_SBT_STUB_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// What a call asks of the transport besides its request.
struct StubCallOptions {
  // MonotonicTime microseconds; 0: none (contract 8).
  int64_t send_deadline_usecs = 0;
};

class StubInterface {
 public:
  using Ptr = std::shared_ptr<StubInterface>;

  template <typename Arg>
  using ArgPtr = std::shared_ptr<const Arg>;

  // Completion callback of an operation whose result is `Result`.
  template <typename Result>
  using Callback = std::function<void(Error, std::shared_ptr<Result>)>;

  using LookupFileHandleArg = bridge::ddw_portal::stub::LookupFileHandleArg;
  using LookupFileHandleResult =
      bridge::ddw_portal::stub::LookupFileHandleResult;
  using SetFileSizeArg = bridge::ddw_portal::stub::SetFileSizeArg;
  using SetFileSizeResult = bridge::ddw_portal::stub::SetFileSizeResult;
  using ReadDirArg = bridge::ddw_portal::stub::ReadDirArg;
  using ReadDirResult = bridge::ddw_portal::stub::ReadDirResult;
  using CloneDirectoryArg = bridge::ddw_portal::stub::CloneDirectoryArg;
  using CloneDirectoryResult = bridge::ddw_portal::stub::CloneDirectoryResult;
  using RenameArg = bridge::ddw_portal::stub::RenameArg;
  using RenameResult = bridge::ddw_portal::stub::RenameResult;
  using GetFileSizeArg = bridge::ddw_portal::stub::GetFileSizeArg;
  using GetFileSizeResult = bridge::ddw_portal::stub::GetFileSizeResult;
  using RemoveFileArg = bridge::ddw_portal::stub::RemoveFileArg;
  using RemoveFileResult = bridge::ddw_portal::stub::RemoveFileResult;
  using CreateFileOrDirArg = bridge::ddw_portal::stub::CreateFileOrDirArg;
  using CreateFileOrDirResult =
      bridge::ddw_portal::stub::CreateFileOrDirResult;
  using WriteArg = bridge::ddw_portal::stub::WriteArg;
  using WriteResult = bridge::ddw_portal::stub::WriteResult;
  using ReadArg = bridge::ddw_portal::stub::ReadArg;
  using ReadResult = bridge::ddw_portal::stub::ReadResult;

  using LookupFileHandleCallback = Callback<LookupFileHandleResult>;
  using SetFileSizeCallback = Callback<SetFileSizeResult>;
  using ReadDirCallback = Callback<ReadDirResult>;
  using CloneDirectoryCallback = Callback<CloneDirectoryResult>;
  using RenameCallback = Callback<RenameResult>;
  using GetFileSizeCallback = Callback<GetFileSizeResult>;
  using RemoveFileCallback = Callback<RemoveFileResult>;
  using CreateFileOrDirCallback = Callback<CreateFileOrDirResult>;
  using WriteCallback = Callback<WriteResult>;
  // Read also hands over the bytes read (possibly null or empty).
  using ReadCallback = std::function<void(Error, std::shared_ptr<ReadResult>,
                                          ZeroCopyBuffer::PtrConst)>;

  using CallOptions = StubCallOptions;

  StubInterface() = default;
  virtual ~StubInterface() = default;

  StubInterface(const StubInterface&) = delete;
  StubInterface& operator=(const StubInterface&) = delete;

  // The address and port the stub sends to ("10.0.0.5:11113", an IPv6
  // address in brackets), which the texts of failures that no transport
  // named name; empty when the stub has none of its own.
  virtual std::string server() const { return ""; }

  // The operations; each hands its call to the implementation's Do<name>.
  void LookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                        LookupFileHandleCallback done,
                        const CallOptions& options = CallOptions()) {
    DoLookupFileHandle(std::move(arg), std::move(done), options);
  }

  // Part of the protocol; nothing in the library calls it.
  void SetFileSize(ArgPtr<SetFileSizeArg> arg, SetFileSizeCallback done,
                   const CallOptions& options = CallOptions()) {
    DoSetFileSize(std::move(arg), std::move(done), options);
  }

  void ReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
               const CallOptions& options = CallOptions()) {
    DoReadDir(std::move(arg), std::move(done), options);
  }

  void CloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                      CloneDirectoryCallback done,
                      const CallOptions& options = CallOptions()) {
    DoCloneDirectory(std::move(arg), std::move(done), options);
  }

  void Rename(ArgPtr<RenameArg> arg, RenameCallback done,
              const CallOptions& options = CallOptions()) {
    DoRename(std::move(arg), std::move(done), options);
  }

  void GetFileSize(ArgPtr<GetFileSizeArg> arg, GetFileSizeCallback done,
                   const CallOptions& options = CallOptions()) {
    DoGetFileSize(std::move(arg), std::move(done), options);
  }

  void RemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                  const CallOptions& options = CallOptions()) {
    DoRemoveFile(std::move(arg), std::move(done), options);
  }

  // RemoveFile that reaches the service at most once: no layer below sends
  // it again, neither after a timeout nor over a new connection; a request
  // that may have been written before its connection ended fails instead.
  // Once a later call finds the file gone, no copy of this removal can
  // still come and remove a file made anew under the name.
  void RemoveFileOnce(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                      const CallOptions& options = CallOptions()) {
    DoRemoveFileOnce(std::move(arg), std::move(done), options);
  }

  void CreateFile(ArgPtr<CreateFileOrDirArg> arg, CreateFileOrDirCallback done,
                  const CallOptions& options = CallOptions()) {
    DoCreateFile(std::move(arg), std::move(done), options);
  }

  // `payload`: the bytes to write; null or empty for a write without data.
  void Write(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
             WriteCallback done, const CallOptions& options = CallOptions()) {
    DoWrite(std::move(arg), std::move(payload), std::move(done), options);
  }

  void Read(ArgPtr<ReadArg> arg, ReadCallback done,
            const CallOptions& options = CallOptions()) {
    DoRead(std::move(arg), std::move(done), options);
  }

  void CreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                       CreateFileOrDirCallback done,
                       const CallOptions& options = CallOptions()) {
    DoCreateDirectory(std::move(arg), std::move(done), options);
  }

 private:
  virtual void DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                                  LookupFileHandleCallback done,
                                  const CallOptions& options) = 0;

  virtual void DoSetFileSize(ArgPtr<SetFileSizeArg> arg,
                             SetFileSizeCallback done,
                             const CallOptions& options) = 0;

  virtual void DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                         const CallOptions& options) = 0;

  virtual void DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                                CloneDirectoryCallback done,
                                const CallOptions& options) = 0;

  virtual void DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                        const CallOptions& options) = 0;

  virtual void DoGetFileSize(ArgPtr<GetFileSizeArg> arg,
                             GetFileSizeCallback done,
                             const CallOptions& options) = 0;

  virtual void DoRemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                            const CallOptions& options) = 0;

  virtual void DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg,
                                RemoveFileCallback done,
                                const CallOptions& options) = 0;

  virtual void DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                            CreateFileOrDirCallback done,
                            const CallOptions& options) = 0;

  virtual void DoWrite(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
                       WriteCallback done, const CallOptions& options) = 0;

  virtual void DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
                      const CallOptions& options) = 0;

  virtual void DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                                 CreateFileOrDirCallback done,
                                 const CallOptions& options) = 0;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_STUB_INTERFACE_H_
