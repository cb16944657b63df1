// The one rule by which the storage and coordinator stubs turn the final
// status of a gRPC call into the library-wide error value.

#ifndef PLUGINS_SBT_GRPC_STATUS_ERROR_H_
#define PLUGINS_SBT_GRPC_STATUS_ERROR_H_

#include <string>

#include "grpcpp/support/status.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// "[<code>]:<status message>" for a failed status, e.g. "[14]:Socket
// closed"; "0", the decimal code alone, for an OK status.
std::string GRpcStatusToString(const grpc::Status& status);

// An OK status gives no error (kNoError, empty message). Any other status
// gives the message GRpcStatusToString(status) and the type kRetry for
// DEADLINE_EXCEEDED (4), INTERNAL (13) and UNAVAILABLE (14), the failures a
// re-send may cure, and kTransportError for every other code. Pure; callable
// from any thread.
Error GRpcStatusToError(const grpc::Status& status);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_GRPC_STATUS_ERROR_H_
