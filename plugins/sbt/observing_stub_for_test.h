// Test helper: what the storage-call tests share: a fault rule of the
// loopback storage service in one call, and a transport that counts what
// passes through it. Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_OBSERVING_STUB_FOR_TEST_H_
#define PLUGINS_SBT_OBSERVING_STUB_FOR_TEST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "plugins/sbt/stub_interface.h"
#include "testing/loopback_storage/fault_plan.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// A rule that answers every call of `method` from `call` on (or `times`
// calls) with a storage error or a gRPC status.
inline loopback_storage::FaultRule Fault(const std::string& method,
                                         int storage_error, int grpc_status,
                                         int64_t times = -1, int64_t call = 1) {
  loopback_storage::FaultRule rule;
  rule.set_method(method);
  rule.set_call(call);
  rule.set_times(times);
  rule.set_storage_error(storage_error);
  rule.set_grpc_status(grpc_status);
  if (grpc_status != 0) rule.set_grpc_message("injected");
  return rule;
}

// Counts what reaches the transport and what it calls back, and delegates
// to a real stub. `after_callback` runs after each callback has returned,
// on the worker of the driver it delivers onto.
class ObservingStub : public StubInterface {
 public:
  explicit ObservingStub(StubInterface::Ptr inner) : inner_(std::move(inner)) {}

  std::atomic<int> sent{0};
  std::atomic<int> called_back{0};
  std::function<void()> after_callback;

  void DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                          LookupFileHandleCallback done,
                          const CallOptions& options) override {
    inner_->LookupFileHandle(std::move(arg), Observe(std::move(done)), options);
  }
  void DoSetFileSize(ArgPtr<SetFileSizeArg> arg, SetFileSizeCallback done,
                     const CallOptions& options) override {
    inner_->SetFileSize(std::move(arg), Observe(std::move(done)), options);
  }
  void DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                 const CallOptions& options) override {
    inner_->ReadDir(std::move(arg), Observe(std::move(done)), options);
  }
  void DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                        CloneDirectoryCallback done,
                        const CallOptions& options) override {
    inner_->CloneDirectory(std::move(arg), Observe(std::move(done)), options);
  }
  void DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                const CallOptions& options) override {
    inner_->Rename(std::move(arg), Observe(std::move(done)), options);
  }
  void DoGetFileSize(ArgPtr<GetFileSizeArg> arg, GetFileSizeCallback done,
                     const CallOptions& options) override {
    inner_->GetFileSize(std::move(arg), Observe(std::move(done)), options);
  }
  void DoRemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                    const CallOptions& options) override {
    inner_->RemoveFile(std::move(arg), Observe(std::move(done)), options);
  }
  void DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                        const CallOptions& options) override {
    inner_->RemoveFileOnce(std::move(arg), Observe(std::move(done)), options);
  }
  void DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                    CreateFileOrDirCallback done,
                    const CallOptions& options) override {
    inner_->CreateFile(std::move(arg), Observe(std::move(done)), options);
  }
  void DoWrite(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
               WriteCallback done, const CallOptions& options) override {
    inner_->Write(std::move(arg), std::move(payload), Observe(std::move(done)),
                  options);
  }
  void DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
              const CallOptions& options) override {
    ++sent;
    inner_->Read(
        std::move(arg),
        [this, done = std::move(done)](Error error,
                                       std::shared_ptr<ReadResult> result,
                                       ZeroCopyBuffer::PtrConst data) {
          done(std::move(error), std::move(result), std::move(data));
          Finished();
        },
        options);
  }
  void DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                         CreateFileOrDirCallback done,
                         const CallOptions& options) override {
    inner_->CreateDirectory(std::move(arg), Observe(std::move(done)), options);
  }

 private:
  template <typename Result>
  Callback<Result> Observe(Callback<Result> done) {
    ++sent;
    return [this, done = std::move(done)](Error error,
                                          std::shared_ptr<Result> result) {
      done(std::move(error), std::move(result));
      Finished();
    };
  }

  void Finished() {
    ++called_back;
    if (after_callback) after_callback();
  }

  const StubInterface::Ptr inner_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_OBSERVING_STUB_FOR_TEST_H_
