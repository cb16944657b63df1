// ParseGrpcWriteRequest: a Write request as gRPC received it, taken apart
// without copying its data. The small fields (file handle, offset, range
// list) are parsed into a WriteArg; the `data` field's bytes stay in the
// memory gRPC received them in, shared, not copied: a parse of the whole
// message would copy every megabyte a client writes once more.

#ifndef TESTING_LOOPBACK_STORAGE_GRPC_WRITE_REQUEST_H_
#define TESTING_LOOPBACK_STORAGE_GRPC_WRITE_REQUEST_H_

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "grpcpp/support/byte_buffer.h"
#include "testing/loopback_storage/shared_bytes.h"

namespace talvenor {
namespace loopback_storage {

// Parses the serialized WriteArg `request`: every field but `data` into
// *arg (whose `data` is left empty) and the bytes of `data` into *data
// (empty when absent; the last one when the field comes more than once, as
// a parse would take), which shares `request`'s slices. False, with *arg
// and *data unspecified, when `request` is not a WriteArg: malformed, or
// without a required field.
bool ParseGrpcWriteRequest(const grpc::ByteBuffer& request,
                           bridge::ddw_portal::stub::WriteArg* arg,
                           SharedBytes::Ptr* data);

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_GRPC_WRITE_REQUEST_H_
