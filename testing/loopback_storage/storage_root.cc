/*
 * Serves paths from clients out of a directory tree held open by one root descriptor. Path strings
 * are first parsed into checked components, whether absolute paths, relative paths or mount paths
 * with a colon before the absolute part. The components are then walked one directory at a time
 * from the root with openat and O_NOFOLLOW, so each name resolves within the tree and no symbolic
 * link is followed. errno values become FsStatus errors of the bridge's ErrorProto types. A
 * reserved state directory under the root holds create-verifier records named by device and inode,
 * and path lookups refuse to enter it.
 */
#include "testing/loopback_storage/storage_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace talvenor {
namespace loopback_storage {

namespace {

using bridge::ErrorProto;

// Longer names are rejected as kNameTooLong before any system call sees them.
constexpr size_t kMaxNameBytes = 255;

// open(2) again after EINTR; every other outcome is returned as is.
int OpenAtRetrying(int dir_fd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Splits `path` on "/" into `components`, each of which must be a valid
// name.
FsStatus SplitComponents(const std::string& path, const std::string& whole,
                         PathComponents* components) {
  // An empty component comes from "//" or from a trailing slash in a relative path, and CheckName
  // rejects it; "a//b" yields "a" and then fails with "Invalid path \"a//b\": empty name".
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string name = path.substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    FsStatus status = StorageRoot::CheckName(name);
    if (!status.ok()) {
      status.detail = "Invalid path \"" + whole + "\": " + status.detail;
      return status;
    }
    components->push_back(name);
    // The text after the last slash is the final component.
    if (slash == std::string::npos) return FsStatus::Ok();
    start = slash + 1;
  }
}

}  // namespace

// Errors without a case here become kFsError. The detail is `what` followed by the system's text
// for the error.
FsStatus FsStatus::FromErrno(int err, const std::string& what) {
  ErrorProto::Type type;
  switch (err) {
    case ENOENT:
      type = ErrorProto::kNonExistent;
      break;
    case EEXIST:
      type = ErrorProto::kAlreadyExists;
      break;
    case ENOTDIR:
      type = ErrorProto::kNotDirectory;
      break;
    case EISDIR:
      type = ErrorProto::kIsDirectory;
      break;
    case ENAMETOOLONG:
      type = ErrorProto::kNameTooLong;
      break;
    case ENOTEMPTY:
      type = ErrorProto::kNotEmpty;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      type = ErrorProto::kPermissionDenied;
      break;
    case ENOSPC:
      type = ErrorProto::kOutOfSpace;
      break;
    case EDQUOT:
      type = ErrorProto::kQuotaExceeded;
      break;
    case ELOOP:
      // Only O_NOFOLLOW gives ELOOP here: the path runs through a link.
      return Error(ErrorProto::kInvalid,
                   what + ": symbolic links are not followed");
    case EINVAL:
      type = ErrorProto::kInvalid;
      break;
    default:
      type = ErrorProto::kFsError;
      break;
  }
  return Error(type, what + ": " + strerror(err));
}

// Leaves `error` untouched for an OK status.
void FsStatus::FillIn(bridge::ErrorProto* error) const {
  if (ok()) return;
  error->set_type(type);
  error->set_error_detail(detail);
}

std::unique_ptr<StorageRoot> StorageRoot::Open(const std::string& root_dir,
                                               FsStatus* status) {
  // O_DIRECTORY makes a root that is not a directory fail as ENOTDIR, which becomes kNotDirectory.
  const int fd = OpenAtRetrying(AT_FDCWD, root_dir.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    *status = FsStatus::FromErrno(errno, "Cannot open root " + root_dir);
    return nullptr;
  }
  *status = FsStatus::Ok();
  return std::unique_ptr<StorageRoot>(
      new StorageRoot(root_dir, storage::FileDescriptor::Create(fd)));
}

StorageRoot::StorageRoot(std::string root_dir,
                         storage::FileDescriptor::Ptr root_fd)
    : root_dir_(std::move(root_dir)), root_fd_(std::move(root_fd)) {}

FsStatus StorageRoot::CheckName(const std::string& name) {
  if (name.empty()) return FsStatus::Error(ErrorProto::kInvalid, "empty name");
  if (name == "." || name == "..") {
    return FsStatus::Error(ErrorProto::kInvalid,
                           "\"" + name + "\" is not allowed as a name");
  }
  if (name.find('/') != std::string::npos) {
    return FsStatus::Error(ErrorProto::kInvalid, "a name may not hold \"/\"");
  }
  // A NUL would end the name at c_str(), so "a\0b" would otherwise open "a".
  if (name.find('\0') != std::string::npos) {
    return FsStatus::Error(ErrorProto::kInvalid, "a name may not hold NUL");
  }
  if (name.size() > kMaxNameBytes) {
    return FsStatus::Error(ErrorProto::kNameTooLong,
                           "name longer than 255 bytes");
  }
  return FsStatus::Ok();
}

FsStatus StorageRoot::ParseAbsolutePath(const std::string& path,
                                        PathComponents* components) {
  components->clear();
  if (path.empty() || path[0] != '/') {
    return FsStatus::Error(ErrorProto::kInvalid,
                           "Not an absolute path: \"" + path + "\"");
  }
  std::string rest = path.substr(1);
  // Only one trailing slash is dropped: "/a/b/" becomes "a/b", while "/a//" becomes "a/" and fails
  // on its empty last name.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) {
    // "/" or "//": only the first is the root.
    if (path.size() == 1) return FsStatus::Ok();
    return FsStatus::Error(ErrorProto::kInvalid,
                           "Invalid path \"" + path + "\": empty name");
  }
  FsStatus status = SplitComponents(rest, path, components);
  // Cleared on failure so a caller never sees a partial list of components.
  if (!status.ok()) components->clear();
  return status;
}

FsStatus StorageRoot::ParseRelativePath(const std::string& path,
                                        PathComponents* components) {
  components->clear();
  // "." is the only way to name the starting directory; "" reaches SplitComponents and fails as an
  // empty name.
  if (path == ".") return FsStatus::Ok();
  FsStatus status = SplitComponents(path, path, components);
  if (!status.ok()) components->clear();
  return status;
}

FsStatus StorageRoot::ParseMountPath(const std::string& mount_path,
                                     PathComponents* components) {
  components->clear();
  // The first colon splits the path, and the text before it is not looked at here. "h:/v/a" gives
  // v and a, while "h:/" parses but names no view.
  const size_t colon = mount_path.find(':');
  if (colon == std::string::npos) {
    return FsStatus::Error(ErrorProto::kInvalid,
                           "Mount path without \":\": \"" + mount_path + "\"");
  }
  FsStatus status =
      ParseAbsolutePath(mount_path.substr(colon + 1), components);
  if (!status.ok()) return status;
  if (components->empty()) {
    return FsStatus::Error(ErrorProto::kInvalid,
                           "Mount path names no view: \"" + mount_path + "\"");
  }
  return FsStatus::Ok();
}

// No leading slash is added, so callers prepend "/" for messages; no components give "".
std::string StorageRoot::Join(const PathComponents& components) {
  std::string joined;
  for (const std::string& name : components) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

// `components` must not be empty, since it takes end() - 1 and back(); every caller here checks
// for that first.
void StorageRoot::SplitLast(const PathComponents& components,
                            PathComponents* parent, std::string* name) {
  parent->assign(components.begin(), components.end() - 1);
  *name = components.back();
}

FsStatus StorageRoot::CheckNotState(const PathComponents& components) {
  // Only the first component is checked, so the state directory is reserved only at the top of the
  // tree.
  if (!components.empty() && components[0] == kStateDirName) {
    return FsStatus::Error(ErrorProto::kPermissionDenied,
                           std::string("/") + kStateDirName +
                               " is the service's own directory, not a view");
  }
  return FsStatus::Ok();
}

FsStatus StorageRoot::OpenDirectory(const PathComponents& components,
                                    storage::FileDescriptor::Ptr* fd) const {
  FsStatus state = CheckNotState(components);
  if (!state.ok()) return state;
  storage::FileDescriptor::Ptr current = root_fd_;
  std::string walked;
  for (const std::string& name : components) {
    // Error messages name the prefix walked so far, e.g. "/a/b" when b fails.
    walked += "/" + name;
    const int next =
        OpenAtRetrying(current->fd(), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) {
      const int err = errno;
      // O_DIRECTORY reports a link as "not a directory"; say what it is.
      struct stat st;
      // A link met on the way fails O_DIRECTORY as ENOTDIR; fstatat without following tells it
      // apart from a plain file, and the link is reported as ELOOP. A regular file in the middle
      // of a path stays ENOTDIR.
      if (err == ENOTDIR &&
          fstatat(current->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          S_ISLNK(st.st_mode)) {
        return FsStatus::FromErrno(ELOOP, walked);
      }
      return FsStatus::FromErrno(err, walked);
    }
    current = storage::FileDescriptor::Create(next);
  }
  *fd = std::move(current);
  return FsStatus::Ok();
}

FsStatus StorageRoot::Stat(const PathComponents& components,
                           struct stat* st) const {
  FsStatus state = CheckNotState(components);
  if (!state.ok()) return state;
  if (components.empty()) {
    // No components means the root itself, which is stat'ed through its own descriptor.
    if (fstat(root_fd_->fd(), st) != 0) return FsStatus::FromErrno(errno, "/");
    return FsStatus::Ok();
  }
  PathComponents parent;
  std::string name;
  SplitLast(components, &parent, &name);
  storage::FileDescriptor::Ptr dir;
  FsStatus status = OpenDirectory(parent, &dir);
  if (!status.ok()) return status;
  // A final component that is a link is described as the link, not as its target.
  if (fstatat(dir->fd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsStatus::FromErrno(errno, "/" + Join(components));
  }
  return FsStatus::Ok();
}

FsStatus StorageRoot::OpenFile(const PathComponents& components, int flags,
                               mode_t mode,
                               storage::FileDescriptor::Ptr* fd) const {
  if (components.empty()) {
    return FsStatus::Error(ErrorProto::kIsDirectory, "/ is a directory");
  }
  FsStatus state = CheckNotState(components);
  if (!state.ok()) return state;
  PathComponents parent;
  std::string name;
  SplitLast(components, &parent, &name);
  storage::FileDescriptor::Ptr dir;
  FsStatus status = OpenDirectory(parent, &dir);
  if (!status.ok()) return status;
  const std::string what = "/" + Join(components);
  // O_NONBLOCK keeps a FIFO placed in the tree from blocking the open; it
  // has no effect on a regular file.
  const int raw = OpenAtRetrying(dir->fd(), name.c_str(),
                                 flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                 mode);
  if (raw < 0) return FsStatus::FromErrno(errno, what);
  storage::FileDescriptor::Ptr file = storage::FileDescriptor::Create(raw);
  struct stat st;
  if (fstat(raw, &st) != 0) return FsStatus::FromErrno(errno, what);
  // The directory check comes first, so a directory gets kIsDirectory while FIFOs, sockets and
  // devices get kInvalid.
  if (S_ISDIR(st.st_mode)) {
    return FsStatus::Error(ErrorProto::kIsDirectory, what + " is a directory");
  }
  if (!S_ISREG(st.st_mode)) {
    return FsStatus::Error(ErrorProto::kInvalid,
                           what + " is not a regular file");
  }
  *fd = std::move(file);
  return FsStatus::Ok();
}

FsStatus StorageRoot::ListDirectory(int dir_fd,
                                    std::vector<std::string>* names) {
  names->clear();
  // fdopendir takes over the descriptor it is given: hand it a duplicate.
  const int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return FsStatus::FromErrno(errno, "dup");
  DIR* dir = fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    // fdopendir did not take over the descriptor, so it is closed here.
    close(dup_fd);
    return FsStatus::FromErrno(err, "fdopendir");
  }
  // The duplicate shares its position with dir_fd, so an earlier listing through that descriptor
  // could leave it at the end; rewinding starts from the first entry.
  rewinddir(dir);
  while (true) {
    // readdir returns null both at the end and on failure; only a failure sets errno.
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(name);
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) return FsStatus::FromErrno(err, "readdir");
  // Sorted so that the order does not depend on how the file system stores entries.
  std::sort(names->begin(), names->end());
  return FsStatus::Ok();
}

namespace {

// The verifier record's name: "<device>-<inode>" of the entity.
std::string VerifierName(const struct stat& st) {
  // For example, device 2049 and inode 12 give "2049-12".
  return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

}  // namespace

// The out-of-line definition of the static constexpr array gives it storage when it is used by
// address.
constexpr char StorageRoot::kStateDirName[];

FsStatus StorageRoot::SaveCreateVerifier(const struct stat& st,
                                         int64_t verifier) const {
  const std::string what = std::string("/") + kStateDirName;
  // EEXIST means an earlier call already made the state directory.
  if (mkdirat(root_fd_->fd(), kStateDirName, 0700) != 0 && errno != EEXIST) {
    return FsStatus::FromErrno(errno, what);
  }
  const int dir_raw =
      OpenAtRetrying(root_fd_->fd(), kStateDirName,
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (dir_raw < 0) return FsStatus::FromErrno(errno, what);
  storage::FileDescriptor::Ptr dir = storage::FileDescriptor::Create(dir_raw);
  // Written under a scratch name and renamed into place, so that a process
  // killed half-way leaves the old record or the new one, never a piece.
  const std::string name = VerifierName(st);
  const std::string scratch = name + ".new";
  const int raw =
      OpenAtRetrying(dir->fd(), scratch.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     0600);
  if (raw < 0) return FsStatus::FromErrno(errno, what + "/" + scratch);
  storage::FileDescriptor::Ptr file = storage::FileDescriptor::Create(raw);
  const std::string text = std::to_string(verifier);
  // A short write need not set errno, so a zero errno afterwards is reported as EIO.
  errno = 0;
  if (write(raw, text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    return FsStatus::FromErrno(errno == 0 ? EIO : errno, what + "/" + scratch);
  }
  // The rename replaces any older record for the same entity in one step.
  if (renameat(dir->fd(), scratch.c_str(), dir->fd(), name.c_str()) != 0) {
    return FsStatus::FromErrno(errno, what + "/" + name);
  }
  return FsStatus::Ok();
}

bool StorageRoot::LoadCreateVerifier(const struct stat& st,
                                     int64_t* verifier) const {
  const std::string path =
      std::string(kStateDirName) + "/" + VerifierName(st);
  const int raw = OpenAtRetrying(root_fd_->fd(), path.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (raw < 0) return false;
  storage::FileDescriptor::Ptr file = storage::FileDescriptor::Create(raw);
  char text[32];
  // At most 31 bytes are read, which holds any decimal int64 with room for the NUL added below.
  const ssize_t n = read(raw, text, sizeof(text) - 1);
  // A missing, empty or unreadable record all give false, which the caller cannot tell apart.
  if (n <= 0) return false;
  text[n] = '\0';
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  // Every byte read must belong to the number: "42" loads, while "42\n" stops at the newline and
  // gives false.
  if (errno != 0 || end != text + n) return false;
  *verifier = value;
  return true;
}

void StorageRoot::DropCreateVerifier(const struct stat& st) const {
  const std::string path =
      std::string(kStateDirName) + "/" + VerifierName(st);
  // The result is ignored, so dropping a record that does not exist is no error.
  unlinkat(root_fd_->fd(), path.c_str(), 0);
}

}  // namespace loopback_storage
}  // namespace talvenor
