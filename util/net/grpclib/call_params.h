// Keys of the trailing metadata through which a server may add details to
// the status of a gRPC call: a text describing the error, and the
// application's own error number in decimal.

#ifndef UTIL_NET_GRPCLIB_CALL_PARAMS_H_
#define UTIL_NET_GRPCLIB_CALL_PARAMS_H_

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

// "keyerrordetail"
extern const char key_error_detail[];
// "keyapperror"
extern const char key_app_error[];

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_CALL_PARAMS_H_
