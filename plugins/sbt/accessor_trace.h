// The trace lines of the storage accessor's units. The accessor was once
// one file; its units (retrying_stub, storage_connection, view_namespace,
// file_writer, file_reader, catalog_files) write their lines naming
// kAccessorTraceFile as their source, so the trace log reads the same
// whichever unit writes a line.

#ifndef PLUGINS_SBT_ACCESSOR_TRACE_H_
#define PLUGINS_SBT_ACCESSOR_TRACE_H_

#include "plugins/sbt/sbt_trace_log.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The source file the accessor's trace lines name.
inline constexpr char kAccessorTraceFile[] =
    "plugins/sbt/remote_bridge_storage.cc";

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#define SBT_ACCESSOR_TRACE_ERROR(...)                             \
  SBT_TRACE_IN_FILE(::talvenor::plugins::sbt::kAccessorTraceFile, \
                    ::talvenor::plugins::sbt::kSbtError, __VA_ARGS__)
#define SBT_ACCESSOR_TRACE_INFO(...)                              \
  SBT_TRACE_IN_FILE(::talvenor::plugins::sbt::kAccessorTraceFile, \
                    ::talvenor::plugins::sbt::kSbtInfo, __VA_ARGS__)
#define SBT_ACCESSOR_TRACE_DEBUG(...)                             \
  SBT_TRACE_IN_FILE(::talvenor::plugins::sbt::kAccessorTraceFile, \
                    ::talvenor::plugins::sbt::kSbtDebug, __VA_ARGS__)

#endif  // PLUGINS_SBT_ACCESSOR_TRACE_H_
