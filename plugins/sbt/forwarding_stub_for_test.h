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

  void LookupFileHandle(ArgPtr<LookupFileHandleArg> arg,
                        LookupFileHandleCallback done) override {
    inner_->LookupFileHandle(std::move(arg), std::move(done));
  }
  void SetFileSize(ArgPtr<SetFileSizeArg> arg,
                   SetFileSizeCallback done) override {
    inner_->SetFileSize(std::move(arg), std::move(done));
  }
  void ReadDir(ArgPtr<ReadDirArg> arg, ReadDirCallback done) override {
    inner_->ReadDir(std::move(arg), std::move(done));
  }
  void CloneDirectory(ArgPtr<CloneDirectoryArg> arg,
                      CloneDirectoryCallback done) override {
    inner_->CloneDirectory(std::move(arg), std::move(done));
  }
  void Rename(ArgPtr<RenameArg> arg, RenameCallback done) override {
    inner_->Rename(std::move(arg), std::move(done));
  }
  void GetFileSize(ArgPtr<GetFileSizeArg> arg,
                   GetFileSizeCallback done) override {
    inner_->GetFileSize(std::move(arg), std::move(done));
  }
  void RemoveFile(ArgPtr<RemoveFileArg> arg, RemoveFileCallback done) override {
    inner_->RemoveFile(std::move(arg), std::move(done));
  }
  void RemoveFileOnce(ArgPtr<RemoveFileArg> arg,
                      RemoveFileCallback done) override {
    inner_->RemoveFileOnce(std::move(arg), std::move(done));
  }
  void CreateFile(ArgPtr<CreateFileOrDirArg> arg,
                  CreateFileOrDirCallback done) override {
    inner_->CreateFile(std::move(arg), std::move(done));
  }
  void Write(ArgPtr<WriteArg> arg, ZeroCopyBuffer::PtrConst payload,
             WriteCallback done) override {
    inner_->Write(std::move(arg), std::move(payload), std::move(done));
  }
  void CreateDirectory(ArgPtr<CreateFileOrDirArg> arg,
                       CreateFileOrDirCallback done) override {
    inner_->CreateDirectory(std::move(arg), std::move(done));
  }
  void Read(ArgPtr<ReadArg> arg, ReadCallback done) override {
    inner_->Read(std::move(arg), std::move(done));
  }

 protected:
  const StubInterface::Ptr inner_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FORWARDING_STUB_FOR_TEST_H_
