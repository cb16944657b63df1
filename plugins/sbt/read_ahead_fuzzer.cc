// Fuzz target: the Read replies of the read pipeline's window. The
// input's first bytes choose the file size, the start and the call sizes;
// the rest is the replies, each a 2-byte little-endian length and that many
// bytes of a ReadResult, given to the calls in the order the window plans
// them (a missing reply reads as an empty one). Each reply goes through
// BridgeResultError and ReadWindow::Complete, as the storage accessor hands
// them over; the reader takes ranges in order and starts again after a
// failure. Whatever the replies, the bytes handed out must match the
// position exactly and never pass the end of the file.

#include <algorithm>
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
using talvenor::plugins::sbt::ReadWindow;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvenor::fuzz::FuzzInput input(data, size);
  const uint64_t file_size = input.Number(2);
  const int64_t start = static_cast<int64_t>(input.Number(2));
  ReadPipelineSettings settings;
  settings.read_size_bytes = static_cast<int64_t>(input.Number(1)) + 1;
  settings.max_pending_reads = static_cast<int32_t>(input.Number(1) % 16) + 1;

  ReadWindow window(file_size, start);
  ZeroCopyBuffer out;
  int64_t handed_out_from = start;
  for (int round = 0; round < 64; ++round) {
    const bool end_call = window.AtEnd();
    for (const ReadWindow::Call& call : window.NextCalls(settings, true)) {
      const std::string reply = input.Bytes(input.Number(2));
      talvenor::bridge::ddw_portal::stub::ReadResult result;
      if (!result.ParseFromString(reply)) {
        window.Complete(call, Error(ErrorProto::kTransportError, "bad reply"),
                        nullptr);
        continue;
      }
      const Error error = talvenor::plugins::sbt::BridgeResultError(result);
      auto bytes = std::make_shared<ZeroCopyBuffer>();
      bytes->Append(result.data());
      window.Complete(call, error, std::move(bytes));
    }
    const Error taken = window.TakeNext(&out);
    if (!taken.Ok()) {
      // As the reader does: nothing of this read is kept.
      out.Clear();
      window.Reset(window.position());
      handed_out_from = window.position();
      continue;
    }
    if (out.size() != window.position() - handed_out_from) __builtin_trap();
    if (window.position() >
        std::max<int64_t>(start, static_cast<int64_t>(file_size))) {
      __builtin_trap();
    }
    if (end_call) break;
  }
  if (window.calls_in_flight() != 0) __builtin_trap();
  return 0;
}
