#include "plugins/sbt/sbt_config.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "boost/filesystem.hpp"
#include "glog/logging.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/text_proto.h"
#include "util/storage/file_descriptor.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The system's text for `err` (strerror is not thread-safe).
std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof(buf));
}

// Logs `msg` and returns it as an error of `type`: every failure of the
// file reader is reported both ways.
Error LoggedError(ErrorProto::Type type, std::string msg) {
  LOG(ERROR) << msg;
  return Error(type, std::move(msg));
}

}  // namespace

SbtConfig::Ptr SbtConfig::CreatePtr(const std::string& config_file,
                                    Error* error) {
  Ptr config(new SbtConfig(config_file));
  *error = config->Init();
  if (!error->Ok()) {
    LOG(ERROR) << "Failed to init SbtConfig. Error: " << error->ToString();
    return nullptr;
  }
  return config;
}

SbtConfig::SbtConfig(std::string config_file)
    : config_file_(std::move(config_file)) {}

Error SbtConfig::Init() {
  LOG(INFO) << "Reading config file from: " << config_file_;
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  Error error = ReadFromFile(config_file_, zcbuf);
  if (!error.Ok()) {
    LOG(ERROR) << "Failed to read from config file: " << config_file_
               << " Error: " << error.ToString();
    return error;
  }
  // Parse into a fresh record so that a failure leaves ours empty.
  SbtConfigProto proto;
  std::string parse_error;
  if (!ParseTextProto(*zcbuf, &proto, &parse_error)) {
    LOG(ERROR) << config_file_ << ":" << parse_error;
    return LoggedError(ErrorProto::kInvalid,
                       StringPrintf("Failed to parse proto from file %s",
                                    config_file_.c_str()));
  }
  sbt_config_proto_.Swap(&proto);
  return Error(ErrorProto::kNoError, "");
}

Error SbtConfig::ReadFromFile(const std::string& path,
                              const ZeroCopyBuffer::Ptr& zcbuf) {
  LOG(INFO) << "Reading file from: " << path;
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
        StringPrintf("Config file %s does not exist", path.c_str()));
  }
  const std::string read_failed =
      StringPrintf("Failed to read from file %s with error: ", path.c_str());
  // Opening a FIFO would wait for a writer and reading it (or a device)
  // would wait for data: the session start would hang. Refuse anything but
  // a regular file before opening it.
  if (!boost::filesystem::is_regular_file(status)) {
    return LoggedError(ErrorProto::kReadError,
                       read_failed + (boost::filesystem::is_directory(status)
                                          ? ErrnoText(EISDIR)
                                          : "Not a regular file"));
  }

  // Non-blocking, so that a FIFO put in the file's place after the check
  // reads as empty instead of blocking; a regular file reads as usual.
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
  if (!zcbuf->ReadFromDescriptor(fd, st.st_size, -1 /* file_offset */)) {
    return LoggedError(ErrorProto::kReadError, read_failed + ErrnoText(errno));
  }
  return Error(ErrorProto::kNoError, "");
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
