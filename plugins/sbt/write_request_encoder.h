// The wire form of a Write request with its data, built without copying
// the data: the request's other fields are serialised as usual, and the
// `data` field's bytes are slices referencing the payload's buffers. The
// bytes are exactly those of the request with `data` set to the payload,
// serialised the standard way.

#ifndef PLUGINS_SBT_WRITE_REQUEST_ENCODER_H_
#define PLUGINS_SBT_WRITE_REQUEST_ENCODER_H_

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "grpcpp/support/byte_buffer.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Fills *out with `arg` plus `payload` as its data. Returns false, leaving
// *out alone, when the straight form cannot be built: `arg` already holds
// data or fields this build does not know (which the standard form would
// place after `data`), or the payload does not fit a length field. The
// caller then sends a copy of the request with the data in it. A null or
// empty payload gives the request alone.
bool EncodeWriteRequest(const bridge::ddw_portal::stub::WriteArg& arg,
                        const ZeroCopyBuffer::PtrConst& payload,
                        grpc::ByteBuffer* out);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_WRITE_REQUEST_ENCODER_H_
