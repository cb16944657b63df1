// The library-wide error type of the storage service's and the
// coordinator's error types.

#ifndef PLUGINS_SBT_ERROR_TYPE_MAPPING_H_
#define PLUGINS_SBT_ERROR_TYPE_MAPPING_H_

#include "bridge/base/error.pb.h"
#include "plugins/base/error.h"
#include "quorvel/api/quorvel_external.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The library-wide type of a storage-service error type: kNoError for
// kNoError; kRetry for the transient kTransportError, kTimeout, kStale,
// kRetry, kNotLeader, kBusy, kCASError and kNeedFixing; kNotFound for
// kNonExistent; kExists for kAlreadyExists; kInvalid for kInvalid;
// kAccessDenied for kPermissionDenied; kIOError for kQuotaExceeded,
// kOutOfSpace, kNotDirectory, kIsDirectory and kNameTooLong; kUnknownError
// for every other number, the remaining enum values as well as numbers
// outside the enum (negative ones included). Pure; callable from any thread.
ErrorProto::Type FromBridgeToSbtError(bridge::ErrorProto::Type type);

// The library-wide type of a coordinator error type: kNoError for kNoError
// (0), kNotFound for kNonExistent (5), kRetry for kRetry (6), kInvalid for
// kInvalidRequest (9) and kInvalid (45), kCancelled for kCancelled (29);
// kUnknownError for kRejected (14) and for every other number, those
// outside 0 to 45 (negative ones included) as well. Pure; callable from any
// thread.
ErrorProto::Type FromQuorvelApiToSbtError(
    quorvel::api::QuorvelErrorTypeProto_Type type);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_ERROR_TYPE_MAPPING_H_
