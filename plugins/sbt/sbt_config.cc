#include "plugins/sbt/sbt_config.h"

#include <utility>

#include "glog/logging.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/text_proto.h"
#include "plugins/sbt/utils.h"

namespace talvenor {
namespace plugins {
namespace sbt {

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
    const std::string msg = StringPrintf("Failed to parse proto from file %s",
                                         config_file_.c_str());
    LOG(ERROR) << msg;
    return Error(ErrorProto::kInvalid, msg);
  }
  sbt_config_proto_.Swap(&proto);
  return Error(ErrorProto::kNoError, "");
}

Error SbtConfig::ReadFromFile(const std::string& path,
                              const ZeroCopyBuffer::Ptr& zcbuf) {
  LOG(INFO) << "Reading file from: " << path;
  return ReadRegularFile("Config file", path, zcbuf.get());
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
