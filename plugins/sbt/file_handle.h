// FileHandle: an open remote file as the session and the storage accessor's
// public operations pass it around. The base has no state and no
// operations besides its destructor; the storage accessor creates the one
// concrete kind of handle and casts back to it in its operations.
//
// Handles are shared: the session holds its open piece's handle, and the
// accessor's operations and writes in flight hold copies. A handle is
// destroyed when its last holder lets go.

#ifndef PLUGINS_SBT_FILE_HANDLE_H_
#define PLUGINS_SBT_FILE_HANDLE_H_

#include <memory>

namespace talvenor {
namespace plugins {
namespace sbt {

class FileHandle {
 public:
  typedef std::shared_ptr<FileHandle> Ptr;
  typedef std::shared_ptr<const FileHandle> PtrConst;

  // Pure, so that only concrete handles can be made.
  virtual ~FileHandle() = 0;

  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

 protected:
  FileHandle() = default;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FILE_HANDLE_H_
