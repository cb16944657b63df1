#include "plugins/sbt/write_request_encoder.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"
#include "util/net/grpclib/zero_copy_slices.h"

namespace talvenor {
namespace plugins {
namespace sbt {

using bridge::ddw_portal::stub::WriteArg;
using google::protobuf::internal::WireFormatLite;

bool EncodeWriteRequest(const WriteArg& arg,
                        const ZeroCopyBuffer::PtrConst& payload,
                        grpc::ByteBuffer* out) {
  // `data` is the highest field number: the standard form writes it after
  // every other known field and before unknown ones.
  static_assert(WriteArg::kDataFieldNumber > WriteArg::kOffsetFieldNumber &&
                    WriteArg::kDataFieldNumber >
                        WriteArg::kDedupRangeFieldNumber &&
                    WriteArg::kDataFieldNumber >
                        WriteArg::kFileHandleFieldNumber,
                "data must be the last field");
  if (arg.has_data() || !arg.unknown_fields().empty()) return false;
  const int64_t data_bytes = payload == nullptr ? 0 : payload->size();
  if (data_bytes > std::numeric_limits<int32_t>::max()) return false;

  // The request's fields, as gRPC's own serialiser writes them (required
  // fields are not checked there either).
  std::string head = arg.SerializePartialAsString();
  if (payload != nullptr && data_bytes > 0) {
    uint8_t field_head[16];
    uint8_t* end = WireFormatLite::WriteTagToArray(
        WriteArg::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED,
        field_head);
    end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(data_bytes), end);
    head.append(reinterpret_cast<const char*>(field_head), end - field_head);
  }
  std::vector<grpc::Slice> slices;
  slices.emplace_back(head);
  util::net::grpclib::AppendZeroCopySlices(
      data_bytes > 0 ? payload : nullptr, &slices);
  grpc::ByteBuffer encoded(slices.data(), slices.size());
  out->Swap(&encoded);
  return true;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
