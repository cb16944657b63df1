// Fuzz target: the Read replies of one refill of the read pipeline. The
// input's first bytes choose the refill (file size, start, wanted bytes and
// the call sizes); the rest is the replies, each a 2-byte little-endian
// length and that many bytes of a ReadResult, in call order (a missing
// reply reads as an empty one). Each reply goes through BridgeResultError
// and ReadRefill::Complete, as the storage accessor hands them over. A
// refill that succeeds must bring back exactly its planned bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/bridge_result_error.h"
#include "plugins/sbt/read_ahead.h"
#include "testing/fuzz/fuzz_input.h"

namespace {

using talvenor::ZeroCopyBuffer;
using talvenor::plugins::Error;
using talvenor::plugins::ErrorProto;
using talvenor::plugins::sbt::ReadPipelineSettings;
using talvenor::plugins::sbt::ReadRefill;
using talvenor::plugins::sbt::ReadRefillPlan;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvenor::fuzz::FuzzInput input(data, size);
  const uint64_t file_size = input.Number(2);
  const int64_t start_offset = static_cast<int64_t>(input.Number(2));
  const int64_t wanted = static_cast<int64_t>(input.Number(2));
  ReadPipelineSettings settings;
  settings.read_size_bytes = static_cast<int64_t>(input.Number(1)) + 1;
  settings.max_pending_reads = static_cast<int32_t>(input.Number(1) % 16) + 1;

  const ReadRefillPlan plan(file_size, start_offset, wanted, settings);
  ReadRefill refill(plan);
  for (int64_t i = 0; i < plan.num_calls(); ++i) {
    const std::string reply = input.Bytes(input.Number(2));
    talvenor::bridge::ddw_portal::stub::ReadResult result;
    if (!result.ParseFromString(reply)) {
      refill.Complete(i, Error(ErrorProto::kTransportError, "bad reply"),
                      nullptr);
      continue;
    }
    const Error error = talvenor::plugins::sbt::BridgeResultError(result);
    auto bytes = std::make_shared<ZeroCopyBuffer>();
    bytes->Append(result.data());
    refill.Complete(i, error, std::move(bytes));
  }
  if (!refill.error().Ok()) return 0;
  ZeroCopyBuffer out;
  refill.AppendTo(&out);
  if (out.size() != plan.TotalLength()) __builtin_trap();
  return 0;
}
