// Fuzz target: the storage service's reply to the hash list of a
// deduplicated write, checked against the block by MatchMissingRanges. The
// input's first bytes make the block (up to 31 ranges, end to end, each
// with its length, whether it is all zero, whether it is a plain range and
// whether its bytes are held); the rest is the WriteResult. When the check
// passes, the ranges to send must be the distinct offsets the reply names,
// ascending, each with has_data set, and the bytes exactly theirs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/dedup_range_writer.h"
#include "testing/fuzz/fuzz_input.h"

namespace {

using talvenor::ZeroCopyBuffer;
using talvenor::bridge::snap_fs::DedupRange;
using talvenor::bridge::snap_fs::RangeInfo;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvenor::fuzz::FuzzInput input(data, size);
  DedupRange ranges;
  std::vector<ZeroCopyBuffer::PtrConst> buffers;
  const int num_ranges = static_cast<int>(input.Number(1) % 32);
  int64_t offset = static_cast<int64_t>(input.Number(2));
  for (int i = 0; i < num_ranges; ++i) {
    const int64_t length = static_cast<int64_t>(input.Number(1)) + 1;
    const uint64_t shape = input.Number(1);
    RangeInfo* range = ranges.add_range_vec();
    range->set_offset(offset);
    range->set_chunk_len(length);
    range->set_is_zero(shape & 1);
    if (shape & 2) {
      range->set_is_dedup_chunk(false);
      range->set_range_len(static_cast<int32_t>(length));
    }
    if (shape & 4) {
      buffers.push_back(nullptr);
    } else {
      auto bytes = std::make_shared<ZeroCopyBuffer>();
      bytes->Append(std::string(length, static_cast<char>('a' + i)));
      buffers.push_back(std::move(bytes));
    }
    offset += length;
  }
  talvenor::bridge::ddw_portal::stub::WriteResult reply;
  if (!reply.ParseFromString(input.Rest())) return 0;

  DedupRange missing;
  ZeroCopyBuffer bytes;
  const talvenor::plugins::Error error =
      talvenor::plugins::sbt::MatchMissingRanges(
          /*block_offset=*/0, reply, ranges, buffers, &missing, &bytes);
  if (!error.Ok()) return 0;

  const std::set<int64_t> named(reply.missing_range_offset_vec().begin(),
                                reply.missing_range_offset_vec().end());
  if (static_cast<size_t>(missing.range_vec_size()) != named.size()) {
    __builtin_trap();
  }
  int64_t expected_bytes = 0;
  auto next = named.begin();
  for (const RangeInfo& range : missing.range_vec()) {
    if (!range.has_data() || range.offset() != *next++) __builtin_trap();
    expected_bytes += range.chunk_len();
  }
  if (bytes.size() != expected_bytes) __builtin_trap();
  return 0;
}
