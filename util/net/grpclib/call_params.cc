#include "util/net/grpclib/call_params.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

// Constant arrays: initialised at load time, so every static initialiser of
// the process may read them.
const char key_error_detail[] = "keyerrordetail";
const char key_app_error[] = "keyapperror";

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
