// Fuzz target: a storage service's Read reply bytes, cut into slices where
// the input says, through DecodeReadReply, checked against ReadResult's
// standard parse of the same bytes. The two must agree on whether the bytes
// are a ReadResult and, when they are, on every field and on the data
// bytes, however the bytes were sliced.
//
// Input: one byte giving the number of cuts (modulo 8), that many bytes each
// the length of one slice (0 makes an empty slice), then the reply; the
// slices take the reply's bytes in order and the last slice the rest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/slice.h"
#include "plugins/sbt/read_reply_decoder.h"
#include "testing/fuzz/fuzz_input.h"

namespace {

using talvenor::bridge::ddw_portal::stub::ReadResult;
using talvenor::plugins::sbt::DecodeReadReply;
using talvenor::plugins::sbt::ReadReply;

[[noreturn]] void Disagree(const char* what) {
  std::fprintf(stderr, "DecodeReadReply and ReadResult's parse disagree: %s\n",
               what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvenor::fuzz::FuzzInput input(data, size);
  std::vector<uint64_t> slice_sizes(input.Number(1) % 8);
  for (uint64_t& slice_size : slice_sizes) slice_size = input.Number(1);
  const std::string bytes = input.Rest();

  std::vector<grpc::Slice> slices;
  size_t at = 0;
  for (const uint64_t slice_size : slice_sizes) {
    const size_t count = std::min<size_t>(slice_size, bytes.size() - at);
    slices.emplace_back(bytes.data() + at, count);
    at += count;
  }
  slices.emplace_back(bytes.data() + at, bytes.size() - at);
  const grpc::ByteBuffer buffer(slices.data(), slices.size());

  ReadResult expected;
  const bool parsed = expected.ParseFromString(bytes);
  ReadReply reply;
  const bool decoded = DecodeReadReply(buffer, &reply);
  if (parsed != decoded) {
    Disagree(parsed ? "only the parse accepts the bytes"
                    : "only the decoder accepts the bytes");
  }
  if (!parsed) return 0;
  if (reply.result.has_data()) Disagree("the decoded result holds data");
  const std::string expected_data = expected.data();
  expected.clear_data();
  if (reply.result.SerializeAsString() != expected.SerializeAsString()) {
    Disagree("the fields other than the data differ");
  }
  if (reply.data->MakeAccessor()->FetchString(-1) != expected_data) {
    Disagree("the data bytes differ");
  }
  return 0;
}
