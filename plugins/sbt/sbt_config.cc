#include "plugins/sbt/sbt_config.h"

#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "plugins/sbt/library_files.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/text_proto.h"

namespace talvenor {
namespace plugins {
namespace sbt {

SbtConfig::Ptr SbtConfig::CreatePtr(const std::string& config_file,
                                    Error* error) {
  Ptr config(new SbtConfig(config_file));
  *error = config->Init();
  if (!error->Ok()) {
    FORK_SAFE_LOG(ERROR) << "Failed to init SbtConfig. Error: "
                         << EscapeControlCharacters(error->ToString());
    return nullptr;
  }
  return config;
}

SbtConfig::SbtConfig(std::string config_file)
    : config_file_(std::move(config_file)) {}

Error SbtConfig::Init() {
  // The path may come from outside: control characters are escaped in log
  // lines.
  const std::string path_for_log = EscapeControlCharacters(config_file_);
  FORK_SAFE_LOG(INFO) << "Reading config file from: " << path_for_log;
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  Error error = ReadFromFile(config_file_, zcbuf);
  if (!error.Ok()) {
    FORK_SAFE_LOG(ERROR) << "Failed to read from config file: " << path_for_log
                         << " Error: "
                         << EscapeControlCharacters(error.ToString());
    return error;
  }
  // Parse into a fresh record so that a failure leaves ours empty.
  SbtConfigProto proto;
  std::string parse_error;
  if (!ParseTextProto(*zcbuf, &proto, &parse_error)) {
    // Where the parser stopped, in which field and why, so that the file
    // can be mended without guessing; never the text read there.
    const std::string msg =
        kConfigFileUnparsed + config_file_ + ": " + parse_error;
    FORK_SAFE_LOG(ERROR) << EscapeControlCharacters(msg);
    return Error(ErrorProto::kInvalid, msg);
  }
  sbt_config_proto_.Swap(&proto);
  return Error(ErrorProto::kNoError, "");
}

Error SbtConfig::ReadFromFile(const std::string& path,
                              const ZeroCopyBuffer::Ptr& zcbuf) {
  FORK_SAFE_LOG(INFO) << "Reading file from: " << EscapeControlCharacters(path);
  return ReadRegularFile("Config file", path, zcbuf.get());
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
