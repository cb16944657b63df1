// StorageRoot: every file-system access of the loopback storage service goes
// through here, so that no request can reach a path outside the root
// directory.
//
// Paths are handled as lists of components relative to the root. Each
// component is a plain name: never empty, never "." or "..", never holding
// "/" or a NUL byte, at most 255 bytes. Resolution opens one component at a
// time, starting from a descriptor of the root, with O_NOFOLLOW: a symbolic
// link anywhere in a path is never followed (the request fails with
// kInvalid), so neither a name nor a link placed in the tree can lead out of
// the root.
//
// Failures are reported as the storage service's error types; errno values
// map as ENOENT -> kNonExistent, EEXIST -> kAlreadyExists, ENOTDIR ->
// kNotDirectory, EISDIR -> kIsDirectory, ENAMETOOLONG -> kNameTooLong,
// ENOTEMPTY -> kNotEmpty, EACCES/EPERM/EROFS -> kPermissionDenied, ENOSPC ->
// kOutOfSpace, EDQUOT -> kQuotaExceeded, ELOOP -> kInvalid, EINVAL ->
// kInvalid, anything else -> kFsError.
//
// The root also holds the service's own state, in the directory
// kStateDirName: the verifiers of exclusive creates, so that a create sent
// again after the service was restarted on the same root is still known as
// a repeat of the first. That directory is no view: every path whose first
// component is its name is refused with kPermissionDenied.
//
// Thread-safe: the object holds only the root's descriptor. Saving and
// dropping one entity's verifier from two threads at once is the caller's to
// serialise.

#ifndef TESTING_LOOPBACK_STORAGE_STORAGE_ROOT_H_
#define TESTING_LOOPBACK_STORAGE_STORAGE_ROOT_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/base/error.pb.h"
#include "util/storage/file_descriptor.h"

namespace talvenor {
namespace loopback_storage {

// Outcome of one file-system step: a storage error type and a text.
struct FsStatus {
  bridge::ErrorProto_Type type = bridge::ErrorProto::kNoError;
  std::string detail;

  bool ok() const { return type == bridge::ErrorProto::kNoError; }
  static FsStatus Ok() { return FsStatus(); }
  static FsStatus Error(bridge::ErrorProto_Type type, std::string detail) {
    FsStatus status;
    status.type = type;
    status.detail = std::move(detail);
    return status;
  }
  // The error type of `err` (an errno value) with "<what>: <strerror>".
  static FsStatus FromErrno(int err, const std::string& what);
  // Copies type and text into a result's error field (nothing when ok).
  void FillIn(bridge::ErrorProto* error) const;
};

using PathComponents = std::vector<std::string>;

class StorageRoot {
 public:
  // Opens the directory `root_dir`, which must exist. Returns null, with
  // `*status` filled in, when it cannot be opened as a directory.
  static std::unique_ptr<StorageRoot> Open(const std::string& root_dir,
                                           FsStatus* status);

  StorageRoot(const StorageRoot&) = delete;
  StorageRoot& operator=(const StorageRoot&) = delete;

  const std::string& root_dir() const { return root_dir_; }

  // --- Parsing (no file-system access) ---

  // A single name: non-empty, not "." or "..", no "/" or NUL; kInvalid
  // otherwise, kNameTooLong beyond 255 bytes.
  static FsStatus CheckName(const std::string& name);

  // An absolute directory path "/a/b" or "/a/b/" ("/" is the root itself)
  // into its components. Anything else (relative, an empty component as in
  // "/a//b", a bad name) is kInvalid.
  static FsStatus ParseAbsolutePath(const std::string& path,
                                    PathComponents* components);

  // A path relative to a directory, "a/b/c", or "." for the directory
  // itself (no components). Leading, trailing or doubled "/" and every
  // other bad component are kInvalid.
  static FsStatus ParseRelativePath(const std::string& path,
                                    PathComponents* components);

  // A mount path "host:/view[/dir...]": the host part (up to the first ":")
  // is ignored; the rest must be an absolute path naming at least the view.
  static FsStatus ParseMountPath(const std::string& mount_path,
                                 PathComponents* components);

  // "a/b/c" from components (empty for the root).
  static std::string Join(const PathComponents& components);

  // --- File-system access ---

  // Opens the directory the components name (the root for none).
  FsStatus OpenDirectory(const PathComponents& components,
                         storage::FileDescriptor::Ptr* fd) const;

  // lstat of the entry the components name (at least one component); a
  // symbolic link is reported as one, never followed.
  FsStatus Stat(const PathComponents& components, struct stat* st) const;

  // Opens the regular file the components name with `flags` (O_RDONLY or
  // O_RDWR, possibly with O_CREAT | O_EXCL and `mode`). A directory is
  // kIsDirectory, a symbolic link kInvalid, any other kind of file kInvalid.
  FsStatus OpenFile(const PathComponents& components, int flags, mode_t mode,
                    storage::FileDescriptor::Ptr* fd) const;

  // The parent's components and the last name of `components` (which must
  // not be empty).
  static void SplitLast(const PathComponents& components,
                        PathComponents* parent, std::string* name);

  // The directory's entry names, sorted bytewise, without "." and "..".
  static FsStatus ListDirectory(int dir_fd, std::vector<std::string>* names);

  // --- Verifiers of exclusive creates ---

  // The directory under the root that keeps the service's own state.
  static constexpr char kStateDirName[] = ".loopback_state";

  // Records `verifier` for the entity `st` describes (keyed by its device
  // and inode), replacing an earlier one. The record is written whole or
  // not at all.
  FsStatus SaveCreateVerifier(const struct stat& st, int64_t verifier) const;
  // The verifier recorded for the entity `st` describes; false when there
  // is none (or it cannot be read).
  bool LoadCreateVerifier(const struct stat& st, int64_t* verifier) const;
  // Forgets the entity's verifier; nothing when there is none.
  void DropCreateVerifier(const struct stat& st) const;

 private:
  StorageRoot(std::string root_dir, storage::FileDescriptor::Ptr root_fd);

  // kPermissionDenied when `components` lead into the state directory.
  static FsStatus CheckNotState(const PathComponents& components);

  const std::string root_dir_;
  const storage::FileDescriptor::Ptr root_fd_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_STORAGE_ROOT_H_
