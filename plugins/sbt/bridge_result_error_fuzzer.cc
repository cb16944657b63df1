// Fuzz target: a storage service's reply bytes parsed as each result type
// the stubs receive, then read with BridgeResultError, as the stubs read
// every reply. An error of a type number this build does not know must never
// read as success.

#include <cstddef>
#include <cstdint>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "plugins/base/error.h"
#include "plugins/sbt/bridge_result_error.h"

namespace {

using talvenor::bridge::ErrorProto;
using talvenor::plugins::Error;
namespace stub = talvenor::bridge::ddw_portal::stub;

template <typename Result>
void ParseAndRead(const uint8_t* data, size_t size) {
  Result result;
  if (!result.ParseFromArray(data, static_cast<int>(size))) return;
  const Error error = talvenor::plugins::sbt::BridgeResultError(result);
  // No error field is success; an error of another type than kNoError,
  // known or not, is a failure.
  if (!result.has_error()) {
    if (!error.Ok()) __builtin_trap();
    return;
  }
  const ErrorProto& reported = result.error();
  bool unknown_type = false;
  const auto& unknown = reported.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == ErrorProto::kTypeFieldNumber) {
      unknown_type = true;
    }
  }
  const bool failure = reported.type() != ErrorProto::kNoError || unknown_type;
  if (failure == error.Ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  ParseAndRead<stub::LookupFileHandleResult>(data, size);
  ParseAndRead<stub::GetFileSizeResult>(data, size);
  ParseAndRead<stub::SetFileSizeResult>(data, size);
  ParseAndRead<stub::ReadResult>(data, size);
  ParseAndRead<stub::WriteResult>(data, size);
  ParseAndRead<stub::ReadDirResult>(data, size);
  ParseAndRead<stub::CloneDirectoryResult>(data, size);
  ParseAndRead<stub::CreateFileOrDirResult>(data, size);
  ParseAndRead<stub::RemoveFileResult>(data, size);
  ParseAndRead<stub::RenameResult>(data, size);
  return 0;
}
