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
#include <cstdint>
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
// Read as SunRPC record marking (a 4-byte fragment header, then the
// message), such a header is a first fragment of at least 4 bytes that is
// not its message's last, whose message begins with the xid
// kHttp2ServerPrefaceXid. A SunRPC reply sent in several fragments can
// begin with these very bytes (a first fragment of 4 or of 1540 bytes, say)
// when it answers a call of that xid: the header tells HTTP/2 only to a
// client that has no call of that xid awaiting its reply.
bool IsHttp2ServerPrefaceStart(const std::string& first_bytes);

// The xid that the header IsHttp2ServerPrefaceStart accepts holds where a
// SunRPC reply's xid would be: the frame's flags and the first three bytes
// of its stream identifier, all zero.
inline constexpr uint32_t kHttp2ServerPrefaceXid = 0;

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_HTTP2_PREFACE_H_
