#include "plugins/sbt/library_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "boost/filesystem.hpp"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/text_proto.h"
#include "util/storage/file_descriptor.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Logs `msg` and returns it as an error of `type`: every failure of
// ReadRegularFile is reported both ways. The path in it comes from outside:
// control characters are escaped in the log line.
Error LoggedError(ErrorProto::Type type, std::string msg) {
  FORK_SAFE_LOG(ERROR) << EscapeControlCharacters(msg);
  return Error(type, std::move(msg));
}

}  // namespace

Error ReadRegularFile(const std::string& file_kind, const std::string& path,
                      ZeroCopyBuffer* zcbuf, bool require_content) {
  boost::filesystem::file_status status;
  try {
    status = boost::filesystem::status(path);
  } catch (const std::exception& e) {
    return LoggedError(
        ErrorProto::kIOError,
        StringPrintf("Checking path exists for path %s failed with error: %s",
                     path.c_str(), e.what()));
  }
  if (!boost::filesystem::exists(status)) {
    return LoggedError(
        ErrorProto::kNotFound,
        StringPrintf("%s %s does not exist", file_kind.c_str(), path.c_str()));
  }
  const std::string read_failed =
      StringPrintf("Failed to read from file %s with error: ", path.c_str());
  const auto not_regular = [&](bool is_directory) {
    return LoggedError(ErrorProto::kReadError,
                       read_failed + (is_directory ? ErrnoText(EISDIR)
                                                   : "Not a regular file"));
  };
  // Opening a FIFO waits for a writer, reading it (or a device) waits for
  // data, and opening some devices acts on them: refuse anything but a
  // regular file before opening it.
  if (!boost::filesystem::is_regular_file(status)) {
    return not_regular(boost::filesystem::is_directory(status));
  }

  // The path may be replaced between the check and the open: non-blocking,
  // so that even opening a FIFO returns at once, and checked again below on
  // what was opened. A regular file reads as usual.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return LoggedError(ErrorProto::kReadError,
                       StringPrintf("Failed to open file %s with error: %s",
                                    path.c_str(), ErrnoText(errno).c_str()));
  }
  // Closes the descriptor on every way out. Nothing was written through it,
  // so a failing close loses nothing: it is logged, not fatal.
  const storage::FileDescriptor::Ptr closer =
      storage::FileDescriptor::Create(fd);

  struct stat st;
  if (fstat(fd, &st) < 0) {
    return LoggedError(ErrorProto::kReadError,
                       StringPrintf("Failed to stat file %s with error: %s",
                                    path.c_str(), ErrnoText(errno).c_str()));
  }
  if (!S_ISREG(st.st_mode)) return not_regular(S_ISDIR(st.st_mode));
  const auto too_large = [&] {
    return LoggedError(ErrorProto::kReadError,
                       read_failed + ErrnoText(EFBIG) + " (more than " +
                           std::to_string(kMaxLibraryFileBytes) + " bytes)");
  };
  if (st.st_size > kMaxLibraryFileBytes) return too_large();
  // Read to the end of file rather than the size fstat reported: files of
  // /proc and /sys report 0 and still have content. One byte beyond the cap
  // tells a file that grew too large.
  const int64_t start_size = zcbuf->size();
  for (;;) {
    const int64_t have = zcbuf->size() - start_size;
    if (have > kMaxLibraryFileBytes) return too_large();
    if (!zcbuf->ReadFromDescriptor(fd, kMaxLibraryFileBytes + 1 - have,
                                   -1 /* file_offset */)) {
      return LoggedError(ErrorProto::kReadError,
                         read_failed + ErrnoText(errno));
    }
    if (zcbuf->size() - start_size == have) break;  // End of file.
  }
  if (require_content && zcbuf->size() == start_size) {
    return LoggedError(ErrorProto::kReadError, read_failed + "File is empty");
  }
  return Error(ErrorProto::kNoError, "");
}

bool ReadSbtCertificateProto(SbtCertificateProto* proto,
                             const std::string& path, std::string* why) {
  std::string cause;
  ZeroCopyBuffer zcbuf;
  const Error read = ReadRegularFile("Certificate file", path, &zcbuf,
                                     /*require_content=*/true);
  if (!read.Ok()) {
    // The caller's text names the path already: of a read that failed after
    // the open, only the reason ("File is empty", "Not a regular file").
    const std::string read_failed =
        "Failed to read from file " + path + " with error: ";
    cause = read.error_msg();
    if (cause.compare(0, read_failed.size(), read_failed) == 0) {
      cause.erase(0, read_failed.size());
    }
  } else if (!ParseTextProto(zcbuf, proto, &cause)) {
    // The parser's line, column, field and reason, so that a hand-written
    // file can be mended without guessing; never the text it read.
  } else if (proto->connection_config_vec_size() == 0) {
    // A record without an entry parses (a comment alone, say) but gives the
    // accessor nothing to connect with: report it as unreadable too.
    cause = "no connection_config_vec entry";
  } else {
    return true;
  }
  if (why != nullptr) *why = std::move(cause);
  return false;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
