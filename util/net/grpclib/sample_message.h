// SampleMessageBytes: for tests of code that carries messages it does not
// look into (the generated gRPC clients). It gives the wire bytes of a
// message of any type that parses completely (every required field set,
// also in required sub-messages) and that carries a marker text in a field
// number no schema of this system uses, so that the bytes of different
// samples differ and survive a parse and serialisation unchanged.

#ifndef UTIL_NET_GRPCLIB_SAMPLE_MESSAGE_H_
#define UTIL_NET_GRPCLIB_SAMPLE_MESSAGE_H_

#include <string>

#include "google/protobuf/message.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace test {

// The field number of the marker (length-delimited, unknown to the type).
constexpr int kSampleMarkerField = 100000;

// The bytes of a message of prototype's type, prototype's content ignored:
// each required field holds its default value, and kSampleMarkerField holds
// marker.
std::string SampleMessageBytes(const google::protobuf::Message& prototype,
                               const std::string& marker);

}  // namespace test
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_SAMPLE_MESSAGE_H_
