#include "testing/loopback_storage/grpc_write_request.h"

#include <sys/uio.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"
#include "grpcpp/support/proto_buffer_reader.h"
#include "grpcpp/support/slice.h"

namespace talvenor {
namespace loopback_storage {

using bridge::ddw_portal::stub::WriteArg;
using google::protobuf::internal::WireFormatLite;

bool ParseGrpcWriteRequest(const grpc::ByteBuffer& request, WriteArg* arg,
                           SharedBytes::Ptr* data) {
  // The message's slices, referenced: the data is left in them.
  auto slices = std::make_shared<std::vector<grpc::Slice>>();
  if (!request.Dump(slices.get()).ok()) return false;
  std::vector<iovec> pieces;
  pieces.reserve(slices->size());
  for (const grpc::Slice& slice : *slices) {
    pieces.push_back({const_cast<uint8_t*>(slice.begin()), slice.size()});
  }
  const SharedBytes message(pieces, slices);

  // Walks the top-level fields: the data field's bytes are only stepped
  // over, the others' are noted to be parsed.
  grpc::ByteBuffer stream_bytes(request);
  grpc::ProtoBufferReader reader(&stream_bytes);
  google::protobuf::io::CodedInputStream input(&reader);
  const uint32_t data_tag = WireFormatLite::MakeTag(
      WriteArg::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  std::string fields;
  int64_t data_begin = 0;
  int64_t data_size = 0;
  while (true) {
    const int64_t field_begin = input.CurrentPosition();
    const uint32_t tag = input.ReadTag();
    if (tag == 0) {
      // The end, or no tag at all (a zero or a broken varint).
      if (field_begin != message.size()) return false;
      break;
    }
    if (tag == data_tag) {
      uint32_t size;
      if (!input.ReadVarint32(&size) || size > INT_MAX) return false;
      data_begin = input.CurrentPosition();
      if (!input.Skip(static_cast<int>(size))) return false;
      data_size = size;
      continue;
    }
    if (!WireFormatLite::SkipField(&input, tag)) return false;
    fields += message.Copy(field_begin, input.CurrentPosition() - field_begin);
  }
  // The fields in their order without the data: what a parse of the whole
  // message gives, the data aside (and the checks of required fields).
  if (!arg->ParseFromString(fields)) return false;
  std::vector<iovec> data_pieces;
  message.AppendPieces(data_begin, data_size, &data_pieces);
  *data = std::make_shared<const SharedBytes>(data_pieces, std::move(slices));
  return true;
}

}  // namespace loopback_storage
}  // namespace talvenor
