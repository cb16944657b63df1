// Test helper: a transport that hands every call to another one
// unchanged. Tests derive from it and override the calls they watch or
// change. Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_FORWARDING_STUB_FOR_TEST_H_
#define PLUGINS_SBT_FORWARDING_STUB_FOR_TEST_H_

#include <memory>
#include <utility>

#include "plugins/sbt/stub_interface.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class ForwardingStub : public StubInterface {
 public:
  explicit ForwardingStub(StubInterface::Ptr inner)
      : inner_(std::move(inner)) {}

  void DoLookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                          LookupFileHandleCallback done,
                          const CallOptions& options) override {
    inner_->LookupFileHandle(std::move(arg), std::move(done), options);
  }
  void DoSetFileSize(ArgPtr<SetFileSizeArg> arg, SetFileSizeCallback done,
                     const CallOptions& options) override {
    inner_->SetFileSize(std::move(arg), std::move(done), options);
  }
  void DoReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done,
                 const CallOptions& options) override {
    inner_->ReadDir(std::move(arg), std::move(done), options);
  }
  void DoCloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                        CloneDirectoryCallback done,
                        const CallOptions& options) override {
    inner_->CloneDirectory(std::move(arg), std::move(done), options);
  }
  void DoRename(ArgPtr<RenameArg> arg, RenameCallback done,
                const CallOptions& options) override {
    inner_->Rename(std::move(arg), std::move(done), options);
  }
  void DoGetFileSize(ArgPtr<GetFileSizeArg> arg, GetFileSizeCallback done,
                     const CallOptions& options) override {
    inner_->GetFileSize(std::move(arg), std::move(done), options);
  }
  void DoRemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                    const CallOptions& options) override {
    inner_->RemoveFile(std::move(arg), std::move(done), options);
  }
  void DoRemoveFileOnce(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done,
                        const CallOptions& options) override {
    inner_->RemoveFileOnce(std::move(arg), std::move(done), options);
  }
  void DoCreateFile(ArgPtr<CreateFileOrDirArg> arg,
                    CreateFileOrDirCallback done,
                    const CallOptions& options) override {
    inner_->CreateFile(std::move(arg), std::move(done), options);
  }
  void DoWrite(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
               WriteCallback done, const CallOptions& options) override {
    inner_->Write(std::move(arg), std::move(payload), std::move(done), options);
  }
  void DoCreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                         CreateFileOrDirCallback done,
                         const CallOptions& options) override {
    inner_->CreateDirectory(std::move(arg), std::move(done), options);
  }
  void DoRead(ArgPtr<ReadArg> arg, ReadCallback done,
              const CallOptions& options) override {
    inner_->Read(std::move(arg), std::move(done), options);
  }

 protected:
  const StubInterface::Ptr inner_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FORWARDING_STUB_FOR_TEST_H_
