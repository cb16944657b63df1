#include "plugins/sbt/read_reply_decoder.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/wire_format_lite.h"
#include "grpcpp/support/proto_buffer_reader.h"
#include "grpcpp/support/slice.h"
#include "open_util/base/contiguous_buffer.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using google::protobuf::internal::WireFormatLite;

// Appends [begin, begin + length) of the message whose bytes are `slices`
// to *out as references to those slices.
void ReferenceRange(const std::vector<grpc::Slice>& slices, int64_t begin,
                    int64_t length, ZeroCopyBuffer* out) {
  int64_t slice_start = 0;
  for (const grpc::Slice& slice : slices) {
    if (length == 0) return;
    const int64_t size = static_cast<int64_t>(slice.size());
    if (begin < slice_start + size) {
      const int64_t from = begin - slice_start;
      const int64_t count = std::min(length, size - from);
      // The block holds its own reference to the bytes and drops it when
      // the last holder lets go, on whatever thread that is.
      auto* held = new grpc::Slice(slice.sub(from, from + count));
      auto block = std::make_shared<ContiguousBuffer>();
      block->Reset(const_cast<uint8_t*>(held->begin()), count,
                   [held](void*) { delete held; });
      out->Append(std::move(block));
      begin += count;
      length -= count;
    }
    slice_start += size;
  }
}

}  // namespace

void ReadReply::Clear() {
  result.Clear();
  data->Clear();
}

bool DecodeReadReply(const grpc::ByteBuffer& bytes, ReadReply* reply) {
  reply->Clear();
  std::vector<grpc::Slice> slices;
  if (!bytes.Dump(&slices).ok()) return false;
  int64_t total = 0;
  for (const grpc::Slice& slice : slices) total += slice.size();

  // Every field but the data goes to `head`, tag and all, for the
  // standard parse; the data field's place is remembered.
  std::string head;
  int64_t data_begin = 0;
  int data_length = 0;
  {
    grpc::ByteBuffer view(bytes);  // A reader consumes its buffer.
    grpc::ProtoBufferReader reader(&view);
    google::protobuf::io::CodedInputStream in(&reader);
    google::protobuf::io::StringOutputStream head_stream(&head);
    google::protobuf::io::CodedOutputStream head_out(&head_stream);
    while (in.CurrentPosition() < total) {
      // 0 is no field's tag, also what a tag that does not decode gives.
      const uint32_t tag = in.ReadTag();
      if (tag == 0) return false;
      if (WireFormatLite::GetTagFieldNumber(tag) ==
              bridge::ddw_portal::stub::ReadResult::kDataFieldNumber &&
          WireFormatLite::GetTagWireType(tag) ==
              WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        int length = 0;
        if (!in.ReadVarintSizeAsInt(&length)) return false;
        const int64_t begin = in.CurrentPosition();
        if (!in.Skip(length)) return false;
        data_begin = begin;
        data_length = length;
        continue;
      }
      if (!WireFormatLite::SkipField(&in, tag, &head_out)) return false;
    }
  }
  if (!reply->result.ParseFromString(head)) return false;
  if (data_length > 0) {
    ReferenceRange(slices, data_begin, data_length, reply->data.get());
  }
  return true;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

namespace grpc {

Status SerializationTraits<talvenor::plugins::sbt::ReadReply, void>::Deserialize(
    ByteBuffer* buffer, talvenor::plugins::sbt::ReadReply* reply) {
  if (buffer == nullptr) {
    return Status(StatusCode::INTERNAL, "No payload");
  }
  const bool decoded = talvenor::plugins::sbt::DecodeReadReply(*buffer, reply);
  buffer->Clear();
  if (!decoded) {
    return Status(StatusCode::INTERNAL, "Reply does not decode as ReadResult");
  }
  return Status::OK;
}

}  // namespace grpc
