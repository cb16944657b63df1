// Tells whether the first bytes a server sent on a connection begin an
// HTTP/2 server's connection preface: every HTTP/2 server, a gRPC port
// among them, starts by sending a SETTINGS frame, unprompted, before it has
// read anything of the client's. A client of another protocol that reads
// those bytes where its own server's reply should be knows that the port
// speaks HTTP/2.
//
// Pure; callable from any thread.

#ifndef OPEN_UTIL_NET_HTTP2_PREFACE_H_
#define OPEN_UTIL_NET_HTTP2_PREFACE_H_

#include <cstddef>
#include <string>

namespace talvenor {
namespace net {

// The bytes of an HTTP/2 frame's header.
inline constexpr size_t kHttp2FrameHeaderSize = 9;

// Whether `first_bytes`, the first bytes received on a connection, begin
// with the header of a SETTINGS frame as an HTTP/2 server's preface sends
// it: a payload length that is a multiple of 6 (one setting is 6 bytes) and
// at most 16384 (the largest frame before the peer's settings allow more),
// type 0x4, no flags (an acknowledgement would answer settings the client
// sent), stream 0. False while fewer than kHttp2FrameHeaderSize bytes are
// given: only the whole header tells.
//
// Read as SunRPC record marking, such a header is a fragment that is not
// the last of its message, whose length ends in the byte 0x04, followed by
// five zero bytes: a SunRPC server's reply, a single last fragment, never
// begins so.
bool IsHttp2ServerPrefaceStart(const std::string& first_bytes);

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_HTTP2_PREFACE_H_
