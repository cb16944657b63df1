// SbtConfig: the library's configuration file, read and parsed once at
// session start. The file holds one SbtConfigProto record in protobuf text
// format (catalog views and their clusters, certificate files, log
// directory and trace level); by default it is
// "/opt/talvenor_sbt/config/sbt_config.cfg" (FLAGS_sbt_config_file).
//
// Made only by CreatePtr, which reads and parses the whole file; the object
// is read-only afterwards and may be shared between threads.

#ifndef PLUGINS_SBT_SBT_CONFIG_H_
#define PLUGINS_SBT_SBT_CONFIG_H_

#include <memory>
#include <string>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/sbt_config.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// How SbtConfig's refusal of a file that does not parse begins.
inline constexpr char kConfigFileUnparsed[] =
    "Failed to parse proto from file ";

class SbtConfig {
 public:
  typedef std::shared_ptr<SbtConfig> Ptr;

  // Reads and parses the file at `config_file`. On success returns the
  // object and sets *error to kNoError. On failure returns null, fills
  // *error and logs "Failed to init SbtConfig. Error: <error text>":
  //   kIOError    "Checking path exists for path <path> failed with error:
  //               <reason>" (the path's status cannot be queried)
  //   kNotFound   "Config file <path> does not exist"
  //   kReadError  "Failed to open file <path> with error: <reason>",
  //               "Failed to stat file <path> with error: <reason>",
  //               "Failed to read from file <path> with error: <reason>";
  //               the last also for a path that is not a regular file (a
  //               directory, FIFO or device), which is refused without
  //               being read, even when it replaces the file between the
  //               check and the open
  //   kInvalid    "Failed to parse proto from file <path>: <line>:<column>:
  //               <reason>[ in <field>]", where the text parser stopped
  //               (both counted from 1), the field it was reading and the
  //               kind of fault, never the text read (ParseTextProto)
  // An empty file is an empty record.
  static Ptr CreatePtr(const std::string& config_file, Error* error);

  SbtConfig(const SbtConfig&) = delete;
  SbtConfig& operator=(const SbtConfig&) = delete;

  // The parsed record; valid while the object lives.
  const SbtConfigProto& GetSbtConfigProto() const { return sbt_config_proto_; }

 private:
  explicit SbtConfig(std::string config_file);

  // Reads and parses config_file_ into sbt_config_proto_, which stays empty
  // on failure.
  Error Init();

  // Reads the whole file at `path` into `zcbuf` (ReadRegularFile, with the
  // not-found text "Config file <path> does not exist").
  static Error ReadFromFile(const std::string& path,
                            const ZeroCopyBuffer::Ptr& zcbuf);

  const std::string config_file_;
  SbtConfigProto sbt_config_proto_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SBT_CONFIG_H_
