// The Read reply as it comes off the wire, decoded without copying its
// data: the result's other fields are parsed as usual, and the `data`
// field's bytes stay in gRPC's receive buffers, referenced by a
// ZeroCopyBuffer. gRPC decodes a reply into a ReadReply through the
// SerializationTraits specialisation below, so a client call whose reply
// type is ReadReply receives it this way.

#ifndef PLUGINS_SBT_READ_REPLY_DECODER_H_
#define PLUGINS_SBT_READ_REPLY_DECODER_H_

#include <memory>
#include <string>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/impl/serialization_traits.h"
#include "grpcpp/support/status.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// One Read reply: `result` holds every field but `data` (never set there),
// `data` the data bytes (empty when the reply carried none).
struct ReadReply {
  bridge::ddw_portal::stub::ReadResult result;
  ZeroCopyBuffer::Ptr data = std::make_shared<ZeroCopyBuffer>();

  // Forgets the fields and the bytes (the bytes' buffer is emptied, not
  // replaced).
  void Clear();
  // The name of the message the reply stands for (ReadResult's).
  std::string GetTypeName() const { return result.GetTypeName(); }
};

// Decodes the reply in `bytes` into *reply, as ReadResult's standard parse
// would: fields in any order, a repeated `data` field's last occurrence
// wins, fields this build does not know are kept in `result`. The data's
// slices are referenced, not copied, and stay alive as long as the
// ZeroCopyBuffer holds them. Returns false when the bytes are not a
// ReadResult; *reply is then in an unspecified state.
bool DecodeReadReply(const grpc::ByteBuffer& bytes, ReadReply* reply);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

namespace grpc {

// Lets gRPC decode a reply straight into a ReadReply.
template <>
class SerializationTraits<talvenor::plugins::sbt::ReadReply, void> {
 public:
  static Status Deserialize(ByteBuffer* buffer,
                            talvenor::plugins::sbt::ReadReply* reply);
};

}  // namespace grpc

#endif  // PLUGINS_SBT_READ_REPLY_DECODER_H_
