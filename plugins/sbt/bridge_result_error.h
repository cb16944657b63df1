// Reads the storage service's error out of a result message (field 1
// `error` of every result) as the library-wide error value.

#ifndef PLUGINS_SBT_BRIDGE_RESULT_ERROR_H_
#define PLUGINS_SBT_BRIDGE_RESULT_ERROR_H_

#include <string>

#include "bridge/base/error.pb.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The outcome that a result reports through `error` (null: the field is
// absent):
//  - absent, or present with type kNoError: success (kNoError, empty
//    message);
//  - present with another type: FromBridgeToSbtError(type) (plugins/sbt/utils)
//    with the error's one-line text form (ShortDebugString) as the message;
//  - present with a type number this build does not know: kUnknownError with
//    the one-line text form, which shows the number and the service's
//    detail. The parser keeps such a number among the unknown fields and
//    the type then reads as kNoError, so without this check a failure of a
//    newer service would read as success.
// Pure; callable from any thread.
Error BridgeError(const bridge::ErrorProto* error);

// `text` with the labels of each storage error it carries (BridgeError's
// message behind Error::ToString's "]: ") left out, for a reader with
// little room (the host's error text): "]: type: kFsError error_detail:
// "disk failure"" becomes "]: kFsError: "disk failure"". Anything else is
// kept as it is. Pure; callable from any thread.
std::string WithoutBridgeErrorLabels(const std::string& text);

// BridgeError of any storage result message (anything with has_error()
// and error()): the call the stubs make.
template <typename Result>
Error BridgeResultError(const Result& result) {
  return BridgeError(result.has_error() ? &result.error() : nullptr);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_BRIDGE_RESULT_ERROR_H_
