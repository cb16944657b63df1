#include "plugins/sbt/error_type_mapping.h"

#include <iterator>

namespace talvenor {
namespace plugins {
namespace sbt {

ErrorProto::Type FromBridgeToSbtError(bridge::ErrorProto::Type type) {
  // Indexed by the storage type; the types past the table have no meaning of
  // their own to the library.
  static constexpr ErrorProto::Type kTable[] = {
      ErrorProto::kNoError,     // kNoError
      ErrorProto::kRetry,       // kTransportError
      ErrorProto::kRetry,       // kTimeout
      ErrorProto::kRetry,       // kStale
      ErrorProto::kNotFound,    // kNonExistent
      ErrorProto::kRetry,       // kRetry
      ErrorProto::kRetry,       // kNotLeader
      ErrorProto::kRetry,       // kBusy
      ErrorProto::kRetry,       // kCASError
      ErrorProto::kExists,      // kAlreadyExists
      ErrorProto::kInvalid,     // kInvalid
      ErrorProto::kAccessDenied,  // kPermissionDenied
      ErrorProto::kRetry,       // kNeedFixing
      ErrorProto::kIOError,     // kQuotaExceeded
      ErrorProto::kIOError,     // kOutOfSpace
      ErrorProto::kIOError,     // kNotDirectory
      ErrorProto::kIOError,     // kIsDirectory
      ErrorProto::kIOError,     // kNameTooLong
  };
  // Compared as unsigned so that a negative number falls outside the table.
  const auto index = static_cast<unsigned int>(type);
  if (index >= std::size(kTable)) return ErrorProto::kUnknownError;
  return kTable[index];
}

ErrorProto::Type FromQuorvelApiToSbtError(
    quorvel::api::QuorvelErrorTypeProto_Type type) {
  using quorvel::api::QuorvelErrorTypeProto;
  // The coordinator's type numbers are sparse: a table over 0 to 45 with
  // kUnknownError everywhere the coordinator names no meaning for us.
  constexpr unsigned int kTableSize = QuorvelErrorTypeProto::kInvalid + 1;
  // Compared as unsigned so that a negative number falls outside the table.
  const auto index = static_cast<unsigned int>(type);
  if (index >= kTableSize) return ErrorProto::kUnknownError;
  switch (type) {
    case QuorvelErrorTypeProto::kNoError:
      return ErrorProto::kNoError;
    case QuorvelErrorTypeProto::kNonExistent:
      return ErrorProto::kNotFound;
    case QuorvelErrorTypeProto::kRetry:
      return ErrorProto::kRetry;
    case QuorvelErrorTypeProto::kInvalidRequest:
    case QuorvelErrorTypeProto::kInvalid:
      return ErrorProto::kInvalid;
    case QuorvelErrorTypeProto::kCancelled:
      return ErrorProto::kCancelled;
    default:
      // kRejected and every unnamed number.
      return ErrorProto::kUnknownError;
  }
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
